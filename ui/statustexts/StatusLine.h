#pragma once

#include "SettingsRecords.h"
#include "StatusInputs.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace calmora {

inline constexpr std::size_t statusNameCharacters = 24;

// The two-line summary of what the application is doing. Pure; any thread.
std::string statusTitle(const StatusInputs& inputs);
std::string statusSubtitle(const StatusInputs& inputs);

// A name of at most `maximumCharacters` user-perceived characters is kept whole; a longer one becomes its
// first `maximumCharacters` - 1 and "…". The status lines use 24; the output menu 36.
std::string shortenedName(std::string_view name, std::size_t maximumCharacters = statusNameCharacters);

// How the output pickers name a chosen output that is unplugged: "USB DAC (disconnected)". The name is
// shortened first, to `maximumCharacters`, so the mark always shows.
std::string disconnectedOutputName(std::string_view name, std::size_t maximumCharacters);
inline constexpr std::string_view disconnectedMark = " (disconnected)";

// "Balanced", "Dialogue", "Night".
std::string modeDisplayName(SoundMode mode);

// The modes in the order the mode pickers (the window's and the tray's) show them, and a mode's place there.
inline constexpr SoundMode soundModesInPickerOrder[] = {SoundMode::balanced, SoundMode::dialogue,
                                                        SoundMode::night};
constexpr int pickerIndexOf(SoundMode mode) {
    for (int index = 0; index < 3; ++index) {
        if (soundModesInPickerOrder[index] == mode) {
            return index;
        }
    }
    return 0;
}
// The mode at a picker's `index`, or none for an index outside it.
constexpr std::optional<SoundMode> soundModeAtPickerIndex(int index) {
    if (index < 0 || index >= 3) {
        return std::nullopt;
    }
    return soundModesInPickerOrder[index];
}

// The route controller's fixed number of reconnection attempts, shown as "(n of 3)".
inline constexpr int reconnectionAttempts = 3;

} // namespace calmora
