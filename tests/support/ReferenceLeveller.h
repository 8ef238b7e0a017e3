#pragma once

#include "DSPProfile.h"

#include <cstdint>
#include <vector>

namespace calmora::testing {

// A plain, frame-by-frame reading of the leveller's definition with the C library's logarithms and powers:
// no caches, no linear-domain shortcuts, no flushing of denormals. The processor must agree with it; the
// benchmarks use it as the straightforward peer.
class ReferenceLeveller {
public:
    ReferenceLeveller(const DSPProfile& profile, double sampleRateHz);

    void update(const DSPProfile& profile, bool bypass);
    // Non-interleaved: `right` may be null for mono input; `outRight` null for mono output.
    void process(const float* left, const float* right, float* outLeft, float* outRight,
                 std::uint32_t frames);

    float levelChangeDB = 0;
    float limiterReductionDB = 0;
    float inputLoudnessLUFS = -120;
    float outputLoudnessLUFS = -120;
    std::vector<float> originalWaveform; // every pushed pair, in order
    std::vector<float> processedWaveform;
    std::uint32_t lookahead = 0;

private:
    struct Biquad {
        double b0, b1, b2, a1, a2, z1 = 0, z2 = 0;
        double run(double x) {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };

    DSPProfile m_profile;
    bool m_bypass = false;
    float m_bypassCoefficient, m_volumeCoefficient, m_clarityCoefficient;
    double m_loudnessCoefficient;
    float m_reduceCoefficient, m_raiseCoefficient, m_attackCoefficient, m_releaseCoefficient,
        m_limiterReleaseCoefficient;
    std::uint32_t m_analysisInterval;
    float m_volumeGain, m_currentGain = 1;
    Biquad m_shelfL, m_shelfR, m_highPassL, m_highPassR;
    double m_meanSquare = 0;
    float m_bypassMix = 0, m_clarityGainDB = 0;
    float m_x1L = 0, m_y1L = 0, m_x1R = 0, m_y1R = 0;
    float m_compressorReductionDB = 0;
    std::uint32_t m_framesUntilAnalysisSample = 0;
    std::vector<float> m_processedL, m_processedR, m_dryL, m_dryR, m_targetRing, m_holdRing;
    std::uint32_t m_ringIndex = 0;
    double m_holdSum;
    float m_holdMin = 1, m_limiterGain = 1;
};

} // namespace calmora::testing
