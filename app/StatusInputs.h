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
    // The sound server refuses us: no output can be listed or played, and the lines say what a refused
    // route says rather than that no output exists.
    bool accessRefused = false;
    // The selected output's own volume is muted: an active route plays nothing.
    bool muted = false;
    // The route is down for the system's sleep and comes back on wake.
    bool asleep = false;
    float levelChangeDB = 0;
    float inputLoudness = -120.691f;

    // Field by field; the floats by value, so a NaN is never equal.
    bool operator==(const StatusInputs&) const = default;
};

} // namespace calmora
