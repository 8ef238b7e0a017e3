#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calmora {

// The calibration sample: stereo pink noise between 500 Hz and 2 kHz, two independent channels, built as one
// period of a periodic signal so that it loops without a seam. Everything is fixed (seed, length, level), so
// every run makes the same samples.
struct CalibrationSample {
    static constexpr int sampleRateHz = 48000;
    static constexpr int channels = 2;
    static constexpr std::uint32_t frames = 4 * sampleRateHz;
    static constexpr double lowHz = 500;
    static constexpr double highHz = 2000;
    // The leveller's own loudness target, so that a level found comfortable for the sample is comfortable
    // for the levelled output too.
    static constexpr double loudnessLUFS = -23.3;

    std::vector<std::int16_t> samples; // interleaved
    double measuredLoudnessLUFS = 0;   // of `samples` as written, EBU R128 integrated
};

// Empty samples and the reason in `error` when the loudness meter could not be made.
CalibrationSample makeCalibrationSample(std::string& error);

} // namespace calmora
