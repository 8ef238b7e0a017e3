#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calmora {

// The order is the index order of the mode selectors in the menu and the main window.
enum class SoundMode { balanced, dialogue, night };

inline constexpr std::array<SoundMode, 3> allSoundModes{SoundMode::balanced, SoundMode::dialogue,
                                                        SoundMode::night};

// The stored raw value ("balanced", "dialogue", "night").
std::string_view rawValue(SoundMode mode);
// Exact, case-sensitive match of a raw value; anything else yields no mode.
std::optional<SoundMode> soundModeFromRawValue(std::string_view raw);

// A point in time as seconds since 2001-01-01 00:00:00 UTC, with fraction. This is the stored form of dates,
// so a stored date reads back exactly.
struct Timestamp {
    double secondsSinceReferenceDate = 0;

    static Timestamp now();
    bool operator==(const Timestamp&) const = default;
};

struct CalibrationRecord {
    Timestamp completedAt;
    // The output's volume scalar (0…1) when the level was saved; none when the output had no readable volume.
    std::optional<float> volumeAtCalibration;
    // Set on records that came from an imported settings file until the user saves a level on this machine.
    bool needsConfirmation = false;

    bool operator==(const CalibrationRecord&) const = default;
};

struct DeviceProfile {
    std::string deviceUID;
    std::string deviceName; // taken when the profile is created; never refreshed
    std::optional<CalibrationRecord> calibration;
    SoundMode mode = SoundMode::balanced;
    double intensity = 0.5;       // 0 (subtle) … 1 (strong)
    double dialogueClarity = 0.0; // 0 … 1
    double volume = 1.0;          // the application's own volume for this output, 0 … 1
    bool muted = false;

    // A new profile for an output device: everything but the UID and name from the defaults.
    static DeviceProfile makeDefault(std::string uid, std::string name);
    const std::string& id() const { return deviceUID; }
    bool operator==(const DeviceProfile&) const = default;
};

struct GlobalPreferences {
    bool processingEnabled = false;
    bool followDefaultDevice = true;
    std::optional<std::string> selectedDeviceUID;
    bool launchAtLogin = false;
    bool livePreviewEnabled = false;

    bool operator==(const GlobalPreferences&) const = default;
};

// The envelope of an exported settings file.
struct SettingsExport {
    static constexpr int currentSchemaVersion = 1;

    // Fixed when the record is built; a decoded file carries whatever version it declared.
    int schemaVersion = currentSchemaVersion;
    GlobalPreferences globalPreferences;
    std::vector<DeviceProfile> deviceProfiles;

    bool operator==(const SettingsExport&) const = default;
};

} // namespace calmora
