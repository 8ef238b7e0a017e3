/*
 * Converts sound modes to and from their stored names, reads the clock for timestamps and builds
 * default profiles. Name lookup runs through the same switch that produces the names, so each
 * spelling is kept once.
 */
#include "SettingsRecords.h"

#include "SettingsDates.h"

#include <chrono>
#include <utility>

namespace calmora {

std::string_view rawValue(SoundMode mode) {
    switch (mode) {
    case SoundMode::balanced:
        return "balanced";
    case SoundMode::dialogue:
        return "dialogue";
    case SoundMode::night:
        return "night";
    }
    // Only reachable with a value cast from outside the enumeration; the encoder refuses the empty name.
    return {};
}

std::optional<SoundMode> soundModeFromRawValue(std::string_view raw) {
    // A mode absent from allSoundModes would be written but not read back.
    for (SoundMode mode : allSoundModes) {
        if (rawValue(mode) == raw) {
            return mode;
        }
    }
    return std::nullopt;
}

Timestamp Timestamp::now() {
    // Counting in double keeps fractions of a second; a clock set before 2001 gives a negative
    // count.
    const std::chrono::duration<double> sinceReference = std::chrono::system_clock::now() - referenceDate;
    return Timestamp{sinceReference.count()};
}

DeviceProfile DeviceProfile::makeDefault(std::string uid, std::string name) {
    DeviceProfile profile;
    profile.deviceUID = std::move(uid);
    profile.deviceName = std::move(name);
    return profile;
}

} // namespace calmora
