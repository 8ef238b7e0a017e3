#include "RealtimeDSP.h"

#include "FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace calmora {
namespace {

// The automatic gain freezes below −50 LUFS; as a mean square, 10^((−50 + 0.691) / 10).
const double freezeMeanSquare = std::pow(10.0, (-50.0 + 0.691) / 10.0);
// The gain that brings a mean square of 1 to the target; the wanted gain is this over the RMS.
const double targetGainAtUnitPower = std::pow(10.0, (static_cast<double>(loudnessTargetLUFS) + 0.691) / 20.0);

// Samples beyond this (180 dB over full scale) are garbage; like NaN and infinity they would overflow the
// gain chain and poison its state for the rest of the route, so they count as silence.
constexpr float saneSampleLimit = 1e9f;

inline float sanitized(float sample) noexcept {
    return std::fabs(sample) <= saneSampleLimit ? sample : 0.0f;
}

float smoothingCoefficient(float timeConstantSeconds, float sampleRate) {
    return 1.0f - std::exp(-1.0f / (timeConstantSeconds * sampleRate));
}

inline double runBiquad(RealtimeDSP::Biquad& q, double x) noexcept {
    const double y = q.b0 * x + q.z1;
    q.z1 = q.b1 * x - q.a1 * y + q.z2;
    q.z2 = q.b2 * x - q.a2 * y;
    return y;
}

// Denormal numbers appear in every decaying filter state and gain after loud audio stops; on x86 each costs
// a hundred cycles. Flush them for the duration of one callback and restore the caller's mode afterwards.
class DenormalGuard {
public:
    DenormalGuard() noexcept {
#if defined(__SSE2__)
        m_saved = _mm_getcsr();
        _mm_setcsr(m_saved | 0x8040u); // flush-to-zero and denormals-are-zero
#endif
    }
    ~DenormalGuard() {
#if defined(__SSE2__)
        _mm_setcsr(m_saved);
#endif
    }
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
#if defined(__SSE2__)
    unsigned m_saved = 0;
#endif
};

} // namespace

// Values that follow from the parameters and stay fixed for one buffer.
struct RealtimeDSP::BufferConstants {
    float volumeTarget;
    float bypassTarget;
    float clarityTargetDB;
    float compressorSlope;
    float compressorThresholdDB;
    float compressorThresholdLinear; // at or below this peak the compressor wants no reduction
    float lowestGainTarget;          // −maxAttenuationDB as a linear gain
    float highestGainTarget;         // maxBoostDB as a linear gain
    float limiterCeiling;
};

RealtimeDSP::Biquad RealtimeDSP::kWeightingShelf(double sampleRateHz) {
    const double fs = std::max(8000.0, sampleRateHz);
    const double k = std::tan(5284.078578647628 / fs);
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double q = 0.7071752369554196;
    const double a0 = 1 + k / q + k * k;
    Biquad b;
    b.b0 = (vh + vb * k / q + k * k) / a0;
    b.b1 = 2 * (k * k - vh) / a0;
    b.b2 = (vh - vb * k / q + k * k) / a0;
    b.a1 = 2 * (k * k - 1) / a0;
    b.a2 = (1 - k / q + k * k) / a0;
    return b;
}

RealtimeDSP::Biquad RealtimeDSP::kWeightingHighPass(double sampleRateHz) {
    const double fs = std::max(8000.0, sampleRateHz);
    const double k = std::tan(119.8061151453059 / fs);
    const double q = 0.5003270373238773;
    const double a0 = 1 + k / q + k * k;
    Biquad b;
    b.b0 = 1;
    b.b1 = -2;
    b.b2 = 1;
    b.a1 = 2 * (k * k - 1) / a0;
    b.a2 = (1 - k / q + k * k) / a0;
    return b;
}

std::unique_ptr<RealtimeDSP> RealtimeDSP::create(const DSPProfile& profile, double sampleRateHz) {
    std::unique_ptr<RealtimeDSP> dsp(new (std::nothrow) RealtimeDSP());
    if (!dsp) {
        return nullptr;
    }
    dsp->m_parameters =
        createParameterBlock(false, profile.maxBoostDB, profile.maxAttenuationDB, profile.compressionRatio,
                             profile.compressorThresholdDB, profile.limiterCeiling, profile.clarityGainDB);
    if (dsp->m_parameters == nullptr) {
        return nullptr;
    }

    // A NaN rate fails the comparison and falls back to the floor as well.
    const float fs = sampleRateHz > 8000.0 ? static_cast<float>(sampleRateHz) : 8000.0f;
    dsp->m_bypassCoefficient = smoothingCoefficient(0.0003f, fs);
    dsp->m_volumeCoefficient = smoothingCoefficient(0.01f, fs);
    dsp->m_clarityCoefficient = smoothingCoefficient(0.005f, fs);
    dsp->m_loudnessCoefficient = smoothingCoefficient(0.3f, fs);
    dsp->m_automaticGainReduceCoefficient = smoothingCoefficient(0.5f, fs);
    dsp->m_automaticGainRaiseCoefficient = smoothingCoefficient(3.0f, fs);
    dsp->m_compressorAttackCoefficient = smoothingCoefficient(0.01f, fs);
    dsp->m_compressorReleaseCoefficient = smoothingCoefficient(0.2f, fs);
    dsp->m_limiterReleaseCoefficient = smoothingCoefficient(0.05f, fs);

    const double fsDouble = fs;
    dsp->m_shelfL = dsp->m_shelfR = kWeightingShelf(fsDouble);
    dsp->m_highPassL = dsp->m_highPassR = kWeightingHighPass(fsDouble);
    dsp->m_analysisInterval = static_cast<std::uint32_t>(std::max(1L, std::lround(fsDouble / 1000.0)));
    dsp->m_lookahead = static_cast<std::uint32_t>(std::max(1L, std::lround(fsDouble * 0.0015)));

    const std::size_t n = dsp->m_lookahead;
    dsp->m_storage = new (std::nothrow) float[6 * n];
    if (dsp->m_storage == nullptr) {
        return nullptr;
    }
    dsp->m_processedDelayL = dsp->m_storage;
    dsp->m_processedDelayR = dsp->m_storage + n;
    dsp->m_dryDelayL = dsp->m_storage + 2 * n;
    dsp->m_dryDelayR = dsp->m_storage + 3 * n;
    dsp->m_targetRing = dsp->m_storage + 4 * n;
    dsp->m_holdRing = dsp->m_storage + 5 * n;
    std::fill(dsp->m_storage, dsp->m_storage + 4 * n, 0.0f);
    std::fill(dsp->m_targetRing, dsp->m_storage + 6 * n, 1.0f);
    dsp->m_holdSum = static_cast<double>(n);

    dsp->m_volumeGain = profile.outputGain;
    setOutputGain(dsp->m_parameters, profile.outputGain);
    return dsp;
}

RealtimeDSP::~RealtimeDSP() {
    delete[] m_storage;
    if (m_parameters != nullptr) {
        destroyParameterBlock(m_parameters);
    }
}

void RealtimeDSP::update(const DSPProfile& profile, bool bypass) noexcept {
    setParameters(m_parameters, bypass, profile.maxBoostDB, profile.maxAttenuationDB,
                  profile.compressionRatio, profile.compressorThresholdDB, profile.limiterCeiling,
                  profile.clarityGainDB);
    setOutputGain(m_parameters, profile.outputGain);
}

DSPMeterSnapshot RealtimeDSP::meterSnapshot(bool includeWaveforms) const {
    const RealtimeMeters meters = readMeters(m_parameters);
    DSPMeterSnapshot snapshot;
    snapshot.levelChangeDB = meters.levelChangeDB;
    snapshot.limiterReductionDB = meters.limiterReductionDB;
    snapshot.inputLoudnessLUFS = meters.inputLoudnessLUFS;
    snapshot.outputLoudnessLUFS = meters.outputLoudnessLUFS;
    if (includeWaveforms) {
        snapshot.originalWaveform.assign(waveformCapacity, 0.0f);
        snapshot.processedWaveform.assign(waveformCapacity, 0.0f);
        readWaveform(m_parameters, snapshot.originalWaveform.data(), snapshot.processedWaveform.data(),
                     waveformCapacity);
    }
    return snapshot;
}

std::optional<StereoBufferLayout> stereoLayout(const AudioBufferList& list) noexcept {
    if (list.count == 0 || list.buffers == nullptr) {
        return std::nullopt;
    }
    const AudioBuffer& first = list.buffers[0];
    if (first.channels == 0 || first.data == nullptr) {
        return std::nullopt;
    }
    const std::uint32_t channels = first.channels;
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(channels) * 4;
    const auto frames0 =
        first.byteSize >= frameBytes ? static_cast<std::uint32_t>(first.byteSize / frameBytes) : 0u;

    StereoBufferLayout layout;
    layout.left = first.data;
    if (channels >= 2) {
        layout.right = first.data + 1;
        layout.stride = channels;
        layout.frames = frames0;
        layout.isInterleavedStereo = list.count == 1 && channels == 2;
        return layout;
    }
    layout.stride = 1;
    layout.isInterleavedStereo = false;
    if (list.count >= 2 && list.buffers[1].channels == 1 && list.buffers[1].data != nullptr) {
        layout.right = list.buffers[1].data;
        layout.frames = std::min(frames0, list.buffers[1].byteSize / 4);
    } else {
        layout.right = nullptr;
        layout.frames = frames0;
    }
    return layout;
}

void zeroAllBuffers(AudioBufferList& list) noexcept {
    if (list.buffers == nullptr) {
        return;
    }
    for (std::uint32_t b = 0; b < list.count; ++b) {
        if (list.buffers[b].data != nullptr) {
            std::memset(list.buffers[b].data, 0, list.buffers[b].byteSize);
        }
    }
}

template <bool inputHasRight, bool outputHasRight>
void RealtimeDSP::runFrames(const StereoBufferLayout& in, const StereoBufferLayout& out, std::uint32_t frames,
                            const BufferConstants& bc, float& lowestLimiterGain) noexcept {
    RealtimeDSP& d = *this;
    const float* inL = in.left;
    const float* inR = in.right;
    float* outL = out.left;
    float* outR = out.right;
    const std::uint32_t inStride = in.stride;
    const std::uint32_t outStride = out.stride;
    const std::uint32_t lookahead = d.m_lookahead;
    const double lookaheadDouble = lookahead;

    float volumeGain = d.m_volumeGain;
    float bypassMix = d.m_bypassMix;
    float clarityGainDB = d.m_clarityGainDB;
    float currentGain = d.m_currentGain;
    double meanSquare = d.m_meanSquare;
    float compressorReductionDB = d.m_compressorReductionDB;
    float limiterGain = d.m_limiterGain;
    float holdMin = d.m_holdMin;
    double holdSum = d.m_holdSum;
    std::uint32_t ringIndex = d.m_ringIndex;
    std::uint32_t framesUntilAnalysisSample = d.m_framesUntilAnalysisSample;
    float lowest = lowestLimiterGain;

    for (std::uint32_t j = 0; j < frames; ++j) {
        volumeGain += (bc.volumeTarget - volumeGain) * d.m_volumeCoefficient;
        bypassMix += (bc.bypassTarget - bypassMix) * d.m_bypassCoefficient;
        clarityGainDB += (bc.clarityTargetDB - clarityGainDB) * d.m_clarityCoefficient;

        const float inputL = sanitized(inL[j * inStride]);
        const float inputR = inputHasRight ? sanitized(inR[j * inStride]) : inputL;

        // K-weighted power, averaged.
        const double hL = runBiquad(d.m_highPassL, runBiquad(d.m_shelfL, inputL));
        const double hR = runBiquad(d.m_highPassR, runBiquad(d.m_shelfR, inputR));
        meanSquare += (0.5 * (hL * hL + hR * hR) - meanSquare) * d.m_loudnessCoefficient;

        // Automatic gain toward the target. In the linear domain the wanted gain is
        // 10^((target + 0.691) / 20) / RMS, which spares a logarithm and a power per frame; below
        // −50 LUFS it holds.
        if (meanSquare >= freezeMeanSquare) {
            float target = static_cast<float>(targetGainAtUnitPower / std::sqrt(meanSquare));
            target = std::max(target, bc.lowestGainTarget);
            target = std::min(target, bc.highestGainTarget);
            const float k = currentGain <= target ? d.m_automaticGainRaiseCoefficient
                                                  : d.m_automaticGainReduceCoefficient;
            currentGain += (target - currentGain) * k;
        }

        float gL = inputL * currentGain;
        float gR = inputR * currentGain;

        if (clarityGainDB > 0.001f) {
            // The smoothed clarity gain settles on a fixed value, so its linear form is cached.
            if (clarityGainDB != d.m_clarityCacheDB) {
                d.m_clarityCacheDB = clarityGainDB;
                d.m_clarityCacheA = fastmath::exp10(clarityGainDB / 20.0f) - 1.0f;
            }
            const float a = d.m_clarityCacheA;
            const float yL = 0.78f * (gL - d.m_clarityX1L) + 0.56f * d.m_clarityY1L;
            d.m_clarityX1L = gL;
            d.m_clarityY1L = yL;
            gL = gL + a * yL;
            const float yR = 0.78f * (gR - d.m_clarityX1R) + 0.56f * d.m_clarityY1R;
            d.m_clarityX1R = gR;
            d.m_clarityY1R = yR;
            gR = gR + a * yR;
        }

        // Peak compressor.
        const float peak = std::max(std::fabs(gL), std::fabs(gR));
        float wanted = 0;
        if (bc.compressorSlope > 0 && peak > bc.compressorThresholdLinear) {
            const float over = 20.0f * fastmath::log10(std::max(1e-6f, peak)) - bc.compressorThresholdDB;
            wanted = std::max(over, 0.0f) * bc.compressorSlope;
        }
        const float compressorK = wanted > compressorReductionDB ? d.m_compressorAttackCoefficient
                                                                 : d.m_compressorReleaseCoefficient;
        compressorReductionDB += (wanted - compressorReductionDB) * compressorK;
        if (compressorReductionDB != d.m_compressorCacheDB) {
            d.m_compressorCacheDB = compressorReductionDB;
            d.m_compressorCacheGain = fastmath::exp10(-compressorReductionDB / 20.0f);
        }
        const float cL = gL * d.m_compressorCacheGain;
        const float cR = gR * d.m_compressorCacheGain;

        // Lookahead limiter: the gain each frame needs enters a window minimum, then a moving average
        // over the same window, so it has fully arrived when the frame leaves the delay line.
        const std::uint32_t i = ringIndex;
        d.m_processedDelayL[i] = cL;
        d.m_processedDelayR[i] = cR;
        d.m_dryDelayL[i] = inputL;
        d.m_dryDelayR[i] = inputR;
        const float q = std::max(std::fabs(cL), std::fabs(cR));
        const float needed = q > bc.limiterCeiling ? bc.limiterCeiling / q : 1.0f;
        const float leaving = d.m_targetRing[i];
        d.m_targetRing[i] = needed;
        if (needed <= holdMin) {
            holdMin = needed;
        } else if (leaving <= holdMin) {
            float lowestNeeded = 1.0f;
            for (std::uint32_t r = 0; r < lookahead; ++r) {
                lowestNeeded = std::min(lowestNeeded, d.m_targetRing[r]);
            }
            holdMin = lowestNeeded;
        }
        holdSum += static_cast<double>(holdMin) - static_cast<double>(d.m_holdRing[i]);
        d.m_holdRing[i] = holdMin;
        const auto average = static_cast<float>(holdSum / lookaheadDouble);
        if (limiterGain > average) {
            limiterGain = average;
        } else {
            limiterGain += (average - limiterGain) * d.m_limiterReleaseCoefficient;
        }

        ringIndex = ringIndex + 1 == lookahead ? 0 : ringIndex + 1;
        const float dL = d.m_dryDelayL[ringIndex];
        const float dR = d.m_dryDelayR[ringIndex];
        const float pL = d.m_processedDelayL[ringIndex] * limiterGain;
        const float pR = d.m_processedDelayR[ringIndex] * limiterGain;

        const float mL = pL + (dL - pL) * bypassMix;
        const float mR = pR + (dR - pR) * bypassMix;

        if (outputHasRight) {
            outL[j * outStride] = mL * volumeGain;
            outR[j * outStride] = mR * volumeGain;
        } else {
            outL[j * outStride] = (mL + mR) * 0.5f * volumeGain;
        }

        if (framesUntilAnalysisSample == 0) {
            pushWaveformPair(d.m_parameters, (dL + dR) * 0.5f, (mL + mR) * 0.5f);
            framesUntilAnalysisSample = d.m_analysisInterval;
        }
        framesUntilAnalysisSample -= 1;

        lowest = std::min(lowest, limiterGain);
    }

    d.m_volumeGain = volumeGain;
    d.m_bypassMix = bypassMix;
    d.m_clarityGainDB = clarityGainDB;
    d.m_currentGain = currentGain;
    d.m_meanSquare = meanSquare;
    d.m_compressorReductionDB = compressorReductionDB;
    d.m_limiterGain = limiterGain;
    d.m_holdMin = holdMin;
    d.m_holdSum = holdSum;
    d.m_ringIndex = ringIndex;
    d.m_framesUntilAnalysisSample = framesUntilAnalysisSample;
    lowestLimiterGain = lowest;
}

void RealtimeDSP::process(const AudioBufferList& input, AudioBufferList& output) noexcept {
    const std::optional<StereoBufferLayout> in = stereoLayout(input);
    if (!in) {
        return;
    }
    const std::optional<StereoBufferLayout> out = stereoLayout(output);
    if (!out) {
        return;
    }
    DenormalGuard denormalGuard;

    const RealtimeParameters params = readParameters(m_parameters);
    const float targetOutputGain = readOutputGain(m_parameters);
    const std::uint32_t frames = std::min(out->frames, in->frames);

    if (!out->isInterleavedStereo) {
        zeroAllBuffers(output);
    } else if (in->frames < out->frames) {
        for (std::uint32_t j = in->frames; j < out->frames; ++j) {
            out->left[j * out->stride] = 0;
            out->right[j * out->stride] = 0;
        }
    }

    float loudnessLUFS = -120;
    float limiterReductionDB = 0;
    if (frames > 0) {
        BufferConstants bc;
        bc.volumeTarget = targetOutputGain;
        bc.bypassTarget = params.bypass ? 1.0f : 0.0f;
        bc.clarityTargetDB = params.clarityGainDB;
        bc.compressorSlope = 1.0f - 1.0f / std::max(1.0f, params.compressionRatio);
        bc.compressorThresholdDB = params.compressorThresholdDB;
        bc.compressorThresholdLinear = fastmath::exp10(params.compressorThresholdDB / 20.0f);
        bc.lowestGainTarget = fastmath::exp10(-params.maxAttenuationDB / 20.0f);
        bc.highestGainTarget = fastmath::exp10(params.maxBoostDB / 20.0f);
        bc.limiterCeiling = params.limiterCeiling;

        // The limiter meter is the logarithm of the lowest gain, so one logarithm per buffer suffices.
        float lowestLimiterGain = 1;
        const bool inputHasRight = in->right != nullptr;
        const bool outputHasRight = out->right != nullptr;
        if (inputHasRight && outputHasRight) {
            runFrames<true, true>(*in, *out, frames, bc, lowestLimiterGain);
        } else if (inputHasRight) {
            runFrames<true, false>(*in, *out, frames, bc, lowestLimiterGain);
        } else if (outputHasRight) {
            runFrames<false, true>(*in, *out, frames, bc, lowestLimiterGain);
        } else {
            runFrames<false, false>(*in, *out, frames, bc, lowestLimiterGain);
        }
        loudnessLUFS = static_cast<float>(10.0 * fastmath::log10(std::max(1e-12, m_meanSquare)) - 0.691);
        limiterReductionDB = std::min(0.0f, 20.0f * fastmath::log10(std::max(1e-6f, lowestLimiterGain)));
    }
    const float automaticLevelDB =
        20.0f * fastmath::log10(std::max(1e-6f, m_currentGain)) - m_compressorReductionDB;
    const float changeDB =
        (automaticLevelDB + 20.0f * fastmath::log10(std::max(1e-6f, m_limiterGain))) * (1.0f - m_bypassMix);
    setMeters(m_parameters, changeDB, limiterReductionDB, loudnessLUFS, loudnessLUFS + changeDB);
}

} // namespace calmora
