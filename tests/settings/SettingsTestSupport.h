#pragma once

#include "SettingsJSON.h"
#include "SettingsRecords.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace calmora::test {

using nlohmann::json;

// 2025-03-14T11:26:53Z (date -u -d @$((978307200 + 763644413))) plus a fraction the stored form must keep.
inline constexpr double calibratedAt = 763'644'413.123456789;
// 2000-02-29T12:34:56Z, before the reference date, plus a quarter second.
inline constexpr double leapDayBefore2001 = -26'479'504 + 0.25;

// One profile of each shape: calibrated with and without a volume, and never calibrated.
inline std::vector<DeviceProfile> sampleProfiles() {
    DeviceProfile withVolume = DeviceProfile::makeDefault("alsa_output.pci-0000_00_1f.3.analog-stereo",
                                                          "Built-in Audio Analog Stereo");
    withVolume.calibration = CalibrationRecord{Timestamp{calibratedAt}, 0.7f, false};
    withVolume.mode = SoundMode::dialogue;
    withVolume.intensity = 0.75;
    withVolume.dialogueClarity = 0.3;
    withVolume.volume = 0.42;
    withVolume.muted = true;

    DeviceProfile withoutVolume = DeviceProfile::makeDefault("bluez_output.A0_B1_C2_D3_E4_F5.1", "Kopfhörer");
    withoutVolume.calibration = CalibrationRecord{Timestamp{leapDayBefore2001}, std::nullopt, true};
    withoutVolume.mode = SoundMode::night;
    withoutVolume.intensity = 1.0;
    withoutVolume.volume = 0.0;

    DeviceProfile uncalibrated = DeviceProfile::makeDefault("alsa_output.hdmi-stereo", "HDMI / DisplayPort");
    return {withVolume, withoutVolume, uncalibrated};
}

inline GlobalPreferences samplePreferences() {
    return GlobalPreferences{.processingEnabled = true,
                             .followDefaultDevice = false,
                             .selectedDeviceUID = "bluez_output.A0_B1_C2_D3_E4_F5.1",
                             .launchAtLogin = true,
                             .livePreviewEnabled = false};
}

inline SettingsExport settingsOf(std::vector<DeviceProfile> profiles, GlobalPreferences preferences = {}) {
    SettingsExport settings;
    settings.globalPreferences = std::move(preferences);
    settings.deviceProfiles = std::move(profiles);
    return settings;
}

inline SettingsExport sampleExport() {
    return settingsOf(sampleProfiles(), samplePreferences());
}

// Everything encoded through this must encode; a failure is a fault of the test data or the encoder.
inline std::string encoded(const EncodeResult& result) {
    EXPECT_TRUE(result.ok()) << result.error().description;
    return result.ok() ? result.value() : std::string();
}

// nlohmann's strict serializer throws on anything that is not valid UTF-8.
inline bool isValidUTF8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// The three payloads the decoders accept, to run one table of inputs through all of them.
enum class Payload { storedPreferences, storedProfiles, settingsFile };

inline constexpr Payload allPayloads[] = {Payload::storedPreferences, Payload::storedProfiles,
                                          Payload::settingsFile};

inline const char* payloadName(Payload payload) {
    switch (payload) {
    case Payload::storedPreferences:
        return "stored preferences";
    case Payload::storedProfiles:
        return "stored profiles";
    case Payload::settingsFile:
        return "settings file";
    }
    return "?";
}

// The error description, or nothing when the bytes decoded.
inline std::optional<std::string> decodeFailure(Payload payload, std::string_view bytes) {
    switch (payload) {
    case Payload::storedPreferences: {
        auto result = decodeStoredPreferences(bytes);
        return result.ok() ? std::nullopt : std::optional(result.error().description);
    }
    case Payload::storedProfiles: {
        auto result = decodeStoredProfiles(bytes);
        return result.ok() ? std::nullopt : std::optional(result.error().description);
    }
    case Payload::settingsFile: {
        auto result = decodeSettingsFile(bytes);
        return result.ok() ? std::nullopt : std::optional(result.error().description);
    }
    }
    return "unknown payload";
}

// A valid document of each payload, written by hand rather than by the encoder; the tables change one member
// at a time through a JSON pointer. The profile arrays hold two profiles so that a description has to name
// the right element, and no value equals its default so that a default read in its place shows.
inline json validDocument(Payload payload) {
    const json preferences = {{"processingEnabled", true},
                              {"followDefaultDevice", false},
                              {"selectedDeviceUID", "uid-b"},
                              {"launchAtLogin", true},
                              {"livePreviewEnabled", true}};
    const auto profile = [](const char* uid, json completedAt) {
        return json{
            {"deviceUID", uid},
            {"deviceName", "Speakers"},
            {"calibration",
             {{"completedAt", completedAt}, {"volumeAtCalibration", 0.7}, {"needsConfirmation", false}}},
            {"mode", "night"},
            {"intensity", 0.25},
            {"dialogueClarity", 0.5},
            {"volume", 0.8},
            {"muted", true}};
    };
    switch (payload) {
    case Payload::storedPreferences:
        return preferences;
    case Payload::storedProfiles:
        return json::array({profile("uid-a", 763'644'413.5), profile("uid-b", 763'644'413.5)});
    case Payload::settingsFile:
        return {{"schemaVersion", 1},
                {"globalPreferences", preferences},
                {"deviceProfiles", json::array({profile("uid-a", "2025-03-14T11:26:53Z"),
                                                profile("uid-b", "2025-03-14T11:26:53Z")})}};
    }
    return nullptr;
}

// The valid document with the value at `pointer` replaced by raw JSON text, so that tables can feed literals
// nlohmann would never write (1e400, 1.0 as a version).
inline std::string withRawValue(Payload payload, const char* pointer, std::string_view raw) {
    json document = validDocument(payload);
    document[json::json_pointer(pointer)] = "@RAW@";
    std::string text = document.dump();
    text.replace(text.find("\"@RAW@\""), 7, raw);
    return text;
}

// The valid document with the member at `pointer` removed, or set to null.
inline std::string withAbsentMember(Payload payload, const char* pointer, bool asNull) {
    json document = validDocument(payload);
    const json::json_pointer member(pointer);
    if (asNull) {
        document[member] = nullptr;
    } else {
        document[member.parent_pointer()].erase(member.back());
    }
    return document.dump();
}

} // namespace calmora::test
