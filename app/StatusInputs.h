#pragma once

#include "AudioRouteState.h"
#include "SettingsRecords.h"

#include <optional>
#include <string>

namespace calmora {

// What the two-line status summary is computed from; the application model builds one afresh on every read.
struct StatusInputs {
    AudioRouteState routeState;
    bool processingEnabled = false;
    bool listenToOriginal = false;
    bool calibrating = false;
    SoundMode mode = SoundMode::balanced;
    std::optional<std::string> deviceName; // none: no output selected
    float levelChangeDB = 0;
    float inputLoudness = -120.691f;

    // Field by field; the floats by value, so a NaN is never equal.
    bool operator==(const StatusInputs&) const = default;
};

} // namespace calmora
