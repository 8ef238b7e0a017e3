/*
 * Evens out the loudness of a stereo signal one frame at a time. The constructor derives the
 * filters, smoothing steps and buffer lengths from the sample rate, update() only stores new
 * goals, and process() glides towards them. Each frame passes through loudness measurement, a slow
 * gain, the clarity lift, a compressor and a look-ahead limiter, and is then mixed with the
 * equally delayed input for bypass and scaled by the volume. Filters, gains and rings carry over
 * between calls, so consecutive buffers continue one signal. The level readings are rewritten at
 * the end of each call.
 */
#include "ReferenceLeveller.h"

#include <algorithm>
#include <cmath>

namespace calmora::testing {
namespace {

// The share of the remaining distance that a smoothed value covers per sample; after tau seconds
// it has covered about 63 %. For 0.01 s at 48000 Hz the step is about 0.00208.
float coefficient(float tau, float fs) {
    return 1.0f - std::exp(-1.0f / (tau * fs));
}

// A comparison with NaN is false, so NaN becomes 0, as do infinities and values beyond 1e9. One
// such sample would otherwise stay in the recursive filters and gains for good.
float sanitized(float x) {
    return std::fabs(x) <= 1e9f ? x : 0.0f;
}

} // namespace

ReferenceLeveller::ReferenceLeveller(const DSPProfile& profile, double sampleRateHz) : m_profile(profile) {
    // Lower rates, zero and negative ones included, are treated as 8000 Hz, which keeps the
    // divisions below meaningful.
    const float fs = static_cast<float>(std::max(8000.0, sampleRateHz));
    m_bypassCoefficient = coefficient(0.0003f, fs);
    m_volumeCoefficient = coefficient(0.01f, fs);
    m_clarityCoefficient = coefficient(0.005f, fs);
    m_loudnessCoefficient = coefficient(0.3f, fs);
    m_reduceCoefficient = coefficient(0.5f, fs);
    m_raiseCoefficient = coefficient(3.0f, fs);
    m_attackCoefficient = coefficient(0.01f, fs);
    m_releaseCoefficient = coefficient(0.2f, fs);
    m_limiterReleaseCoefficient = coefficient(0.05f, fs);
    const double f = fs;
    {
        // The tangent maps the corner frequency onto the digital filter for this rate. All terms
        // are divided by a0, so a0 itself need not be stored.
        const double k = std::tan(M_PI * 1681.974450955533 / f);
        const double vh = 1.5848647011308556, vb = 1.2587209302325617, q = 0.7071752369554196;
        const double a0 = 1 + k / q + k * k;
        m_shelfL = {(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                    2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
    }
    {
        const double k = std::tan(M_PI * 38.13547087602444 / f);
        const double q = 0.5003270373238773;
        const double a0 = 1 + k / q + k * k;
        // The numerator 1, -2, 1 adds up to 0, so a constant offset in the signal adds nothing to
        // the loudness once the filter has settled.
        m_highPassL = {1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
    }
    // Each channel needs filter memory of its own; the copies are made before any sample has run
    // through.
    m_shelfR = m_shelfL;
    m_highPassR = m_highPassL;
    m_analysisInterval = static_cast<std::uint32_t>(std::max(1L, std::lround(f / 1000)));
    // 1.5 ms, which is 72 frames at 48000 Hz and never less than one, since the rings are indexed
    // modulo this length.
    lookahead = static_cast<std::uint32_t>(std::max(1L, std::lround(f * 0.0015)));
    m_processedL.assign(lookahead, 0);
    m_processedR.assign(lookahead, 0);
    m_dryL.assign(lookahead, 0);
    m_dryR.assign(lookahead, 0);
    m_targetRing.assign(lookahead, 1);
    m_holdRing.assign(lookahead, 1);
    // m_holdSum always equals the sum of m_holdRing. With all entries at 1 the average starts at
    // 1, meaning no limiting.
    m_holdSum = lookahead;
    // Starts at its goal, so the first frames do not fade in.
    m_volumeGain = profile.outputGain;
}

// Takes effect from the next process() call, where volume, bypass and clarity glide to the new
// values instead of jumping.
void ReferenceLeveller::update(const DSPProfile& profile, bool bypass) {
    m_profile = profile;
    m_bypass = bypass;
}

void ReferenceLeveller::process(const float* left, const float* right, float* outLeft, float* outRight,
                                std::uint32_t frames) {
    const DSPProfile p = m_profile;
    const float beta = m_bypass ? 1.0f : 0.0f;
    // The share of the excess that is taken away: ratio 4 gives 0.75, so 8 dB over the threshold
    // is reduced by 6 dB. Ratios of 1 or less give 0 and switch the compressor off.
    const float slope = 1.0f - 1.0f / std::max(1.0f, p.compressionRatio);
    float lambda = -120;
    float m = 0;
    for (std::uint32_t j = 0; j < frames; ++j) {
        m_volumeGain += (p.outputGain - m_volumeGain) * m_volumeCoefficient;
        m_bypassMix += (beta - m_bypassMix) * m_bypassCoefficient;
        m_clarityGainDB += (p.clarityGainDB - m_clarityGainDB) * m_clarityCoefficient;

        const float l = sanitized(left[j]);
        // Without a right input the left one serves as both, which leaves the measured mean the
        // same as for that one channel.
        const float r = right != nullptr ? sanitized(right[j]) : l;

        const double hL = m_highPassL.run(m_shelfL.run(l));
        const double hR = m_highPassR.run(m_shelfR.run(r));
        m_meanSquare += (0.5 * (hL * hL + hR * hR) - m_meanSquare) * m_loudnessCoefficient;
        lambda = static_cast<float>(10 * std::log10(std::max(1e-12, m_meanSquare)) - 0.691);

        float target = m_currentGain;
        // Below -50 the target stays at the current gain, so the gain holds through pauses instead
        // of lifting the background noise.
        if (!(lambda < -50)) {
            // A loudness of -33.3 asks for +10 dB; with a maximum boost of 6 dB the target becomes
            // +6 dB, a factor of about 2.
            float d = -23.3f - lambda;
            d = std::max(d, -p.maxAttenuationDB);
            d = std::min(d, p.maxBoostDB);
            target = std::pow(10.0f, d / 20.0f);
        }
        // Rises with the 3 s constant and falls with the 0.5 s one, so loud passages are brought
        // down sooner than quiet ones are lifted.
        m_currentGain +=
            (target - m_currentGain) * (m_currentGain <= target ? m_raiseCoefficient : m_reduceCoefficient);

        float gL = l * m_currentGain;
        float gR = r * m_currentGain;
        if (m_clarityGainDB > 0.001f) {
            const float a = std::pow(10.0f, m_clarityGainDB / 20.0f) - 1.0f;
            // A first-order high-pass whose output is added on top: it passes nothing of a
            // constant signal and reaches a gain of 1 at half the sample rate, where the full
            // clarity gain applies.
            const float yL = 0.78f * (gL - m_x1L) + 0.56f * m_y1L;
            m_x1L = gL;
            m_y1L = yL;
            gL += a * yL;
            const float yR = 0.78f * (gR - m_x1R) + 0.56f * m_y1R;
            m_x1R = gR;
            m_y1R = yR;
            gR += a * yR;
        }

        // The louder channel decides for both, so the stereo balance does not shift.
        const float peak = std::max(std::fabs(gL), std::fabs(gR));
        const float over = 20.0f * std::log10(std::max(1e-6f, peak)) - p.compressorThresholdDB;
        const float wanted = std::max(over, 0.0f) * slope;
        m_compressorReductionDB +=
            (wanted - m_compressorReductionDB) *
            (wanted > m_compressorReductionDB ? m_attackCoefficient : m_releaseCoefficient);
        const float c = std::pow(10.0f, -m_compressorReductionDB / 20.0f);
        const float cL = gL * c, cR = gR * c;

        // This frame is written at i, and the output is read from the slot after it, the oldest
        // one. The delay is therefore lookahead - 1 frames, 71 at 48000 Hz, for the processed and
        // the dry signal alike.
        const std::uint32_t i = m_ringIndex;
        m_processedL[i] = cL;
        m_processedR[i] = cR;
        m_dryL[i] = l;
        m_dryR[i] = r;
        const float q = std::max(std::fabs(cL), std::fabs(cR));
        // The gain that brings this peak to the ceiling: a peak of 1.0 with a ceiling of 0.8 gives
        // 0.8.
        const float t = q > p.limiterCeiling ? p.limiterCeiling / q : 1.0f;
        // Read before the slot is overwritten, because the value leaving the window may have been
        // its minimum.
        const float o = m_targetRing[i];
        m_targetRing[i] = t;
        // Keeps the minimum of the last lookahead targets. A new low replaces it directly, and the
        // whole ring is searched only when the old minimum has just left.
        if (t <= m_holdMin) {
            m_holdMin = t;
        } else if (o <= m_holdMin) {
            m_holdMin = std::min(1.0f, *std::min_element(m_targetRing.begin(), m_targetRing.end()));
        }
        // Swaps the oldest held minimum for the newest, so it must run before the slot is
        // overwritten. A peak's target is held for lookahead frames, so the average has come down
        // to it just when the delayed peak is read.
        m_holdSum += static_cast<double>(m_holdMin) - m_holdRing[i];
        m_holdRing[i] = m_holdMin;
        const auto a = static_cast<float>(m_holdSum / lookahead);
        // Follows the average down at once and up only gradually, so the gain is never above the
        // average and the peak stays covered.
        if (m_limiterGain > a) {
            m_limiterGain = a;
        } else {
            m_limiterGain += (a - m_limiterGain) * m_limiterReleaseCoefficient;
        }

        m_ringIndex = (m_ringIndex + 1) % lookahead;
        const float dL = m_dryL[m_ringIndex], dR = m_dryR[m_ringIndex];
        const float pL = m_processedL[m_ringIndex] * m_limiterGain;
        const float pR = m_processedR[m_ringIndex] * m_limiterGain;
        // A mix of 0 gives the processed signal and 1 the dry one. The volume is applied
        // afterwards and so holds in bypass too.
        const float mL = pL + (dL - pL) * m_bypassMix;
        const float mR = pR + (dR - pR) * m_bypassMix;
        if (outRight != nullptr) {
            outLeft[j] = mL * m_volumeGain;
            outRight[j] = mR * m_volumeGain;
        } else {
            outLeft[j] = (mL + mR) * 0.5f * m_volumeGain;
        }
        // Takes one point per millisecond of both signals, before the volume and from the same
        // delayed frame, so the two waveforms line up.
        if (m_framesUntilAnalysisSample == 0) {
            originalWaveform.push_back((dL + dR) * 0.5f);
            processedWaveform.push_back((mL + mR) * 0.5f);
            m_framesUntilAnalysisSample = m_analysisInterval;
        }
        m_framesUntilAnalysisSample -= 1;
        // Keeps the strongest limiting of this call in dB, from 0 downwards; the floor of 1e-6
        // avoids the logarithm of 0.
        m = std::min(m, 20.0f * std::log10(std::max(1e-6f, m_limiterGain)));
    }
    const float automatic = 20.0f * std::log10(std::max(1e-6f, m_currentGain)) - m_compressorReductionDB;
    // Levelling, compressor and limiter in dB, without clarity and volume; at full bypass this is
    // 0.
    const float change =
        (automatic + 20.0f * std::log10(std::max(1e-6f, m_limiterGain))) * (1.0f - m_bypassMix);
    levelChangeDB = change;
    limiterReductionDB = frames > 0 ? m : 0.0f;
    inputLoudnessLUFS = frames > 0 ? lambda : -120.0f;
    // Derived from the input's loudness and the gain change; the output itself is not measured.
    outputLoudnessLUFS = inputLoudnessLUFS + change;
}

} // namespace calmora::testing
