#pragma once

namespace calmora {

// Everything the processor needs for one output. Derived from a DeviceProfile by dspProfile().
struct DSPProfile {
    float targetLUFS = -23.3f;
    float maxBoostDB = 0;            // ≥ 0
    float maxAttenuationDB = 0;      // ≥ 0
    float compressionRatio = 1;      // below 1 acts as 1
    float compressorThresholdDB = 0; // against the sample peak of both channels
    float limiterCeiling = 0.96f;    // linear amplitude
    float clarityGainDB = 0;         // ≥ 0
    float outputGain = 1;            // linear, 0 … 1, applied last

    bool operator==(const DSPProfile&) const = default;
};

} // namespace calmora
