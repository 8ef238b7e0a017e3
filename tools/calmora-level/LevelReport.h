#pragma once

#include "LevelOptions.h"
#include "LoudnessMeter.h"
#include "RealtimeDSP.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace calmora {

// What a finished run of calmora-level tells the user.
struct LevelReport {
    LevelOptions options;
    int sampleRateHz = 0;
    int channels = 0;
    std::int64_t inputFrames = 0;
    std::int64_t outputFrames = 0;
    std::uint32_t latencyFrames = 0;
    std::optional<LoudnessMeasurement> input;  // none with --no-measure
    std::optional<LoudnessMeasurement> output; // none with --no-measure
    DSPMeterSnapshot meters;                   // the processor's meters after the last block
    double processingSeconds = 0;

    double durationSeconds() const;
    // How many times faster than playback the run was; 0 when it took no measurable time.
    double realtimeFactor() const;
};

// "Levelled 6 channels with one gain", or "Levelled 1 channel".
std::string levelledChannelsText(int channels);
std::string reportText(const LevelReport& report);
// Loudness that is −inf (silence) is null.
nlohmann::ordered_json reportJson(const LevelReport& report);

} // namespace calmora
