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

// Two channels through the same biquad in one two-lane vector: lane by lane the same operations as the
// scalar transposed direct form II, y = b0·x + z1, z1 = b1·x − a1·y + z2, z2 = b2·x − a2·y.
typedef double DoublePair __attribute__((vector_size(16)));

struct BiquadPair {
    DoublePair b0, b1, b2, a1, a2, z1, z2;

    BiquadPair(const RealtimeDSP::Biquad& left, const RealtimeDSP::Biquad& right)
        : b0{left.b0, right.b0}, b1{left.b1, right.b1}, b2{left.b2, right.b2}, a1{left.a1, right.a1},
          a2{left.a2, right.a2}, z1{left.z1, right.z1}, z2{left.z2, right.z2} {}

    DoublePair run(DoublePair x) noexcept {
        const DoublePair y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    void storeState(RealtimeDSP::Biquad& left, RealtimeDSP::Biquad& right) const noexcept {
        left.z1 = z1[0];
        left.z2 = z2[0];
        right.z1 = z1[1];
        right.z2 = z2[1];
    }
};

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

// On x86-64 GCC also builds the chain for AVX2 (x86-64-v3) and picks the variant when the program is loaded,
// not in the callback. The vector passes then run four doubles at a time. ThreadSanitizer cannot load
// load-time-resolved functions, so its build keeps the default variant.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define CALMORA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define CALMORA_VECTOR_CLONES
#endif

// The stateless stages of the chain, as loops over arrays. Separate functions with unaliased pointers and
// values (not references) for the constants, so the compiler can prove the loops safe to vectorise.

// The reduction in dB the compressor wants for each frame, against the sample peak of both channels.
CALMORA_VECTOR_CLONES void wantedReductions(const float* __restrict gainedL, const float* __restrict gainedR,
                                            float* __restrict wanted, std::uint32_t frames, float thresholdDB,
                                            float slope) noexcept CALMORA_NONBLOCKING {
    for (std::uint32_t j = 0; j < frames; ++j) {
        const float peak = fastmath::maximum(std::fabs(gainedL[j]), std::fabs(gainedR[j]));
        const float over = 20.0f * fastmath::log10(fastmath::maximum(1e-6f, peak)) - thresholdDB;
        wanted[j] = fastmath::maximum(over, 0.0f) * slope;
    }
}

// The compressor's gain applied, and the gain each frame needs to stay under the limiter's ceiling
// (ceiling / q is 1 or more exactly when q is within the ceiling, and infinite for silence).
CALMORA_VECTOR_CLONES void
compressAndFindNeededGains(const float* __restrict gainedL, const float* __restrict gainedR,
                           const float* __restrict reductionDB, float* __restrict compressedL,
                           float* __restrict compressedR, float* __restrict needed, std::uint32_t frames,
                           float ceiling) noexcept CALMORA_NONBLOCKING {
    for (std::uint32_t j = 0; j < frames; ++j) {
        const float gain = fastmath::exp10(-reductionDB[j] / 20.0f);
        const float cL = gainedL[j] * gain;
        const float cR = gainedR[j] * gain;
        compressedL[j] = cL;
        compressedR[j] = cR;
        needed[j] = fastmath::minimum(1.0f, ceiling / fastmath::maximum(std::fabs(cL), std::fabs(cR)));
    }
}

// Mean squares in, the automatic gain's targets out (−1 where the gain holds).
CALMORA_VECTOR_CLONES void automaticGainTargets(double* __restrict values, std::uint32_t frames, float lowest,
                                                float highest) noexcept CALMORA_NONBLOCKING {
    for (std::uint32_t j = 0; j < frames; ++j) {
        const double meanSquare = values[j];
        float target =
            static_cast<float>(targetGainAtUnitPower / std::sqrt(fastmath::maximum(meanSquare, 1e-300)));
        target = fastmath::maximum(target, lowest);
        target = fastmath::minimum(target, highest);
        values[j] = meanSquare >= freezeMeanSquare ? target : -1.0;
    }
}

// Whether all `count` values equal `value`; branch-free so it runs as a vector loop.
inline bool allEqual(const float* values, std::uint32_t count, float value) noexcept {
    unsigned differs = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        differs |= values[i] != value ? 1u : 0u;
    }
    return differs == 0;
}

// The float scratch arrays of one chunk, in order.
enum ScratchArray : std::uint32_t {
    volumeScratch,
    bypassScratch,
    inputLScratch,
    inputRScratch,
    gainedLScratch,
    gainedRScratch,
    reductionScratch,
    limiterGainScratch,
    clarityScratch,
    mixedLScratch,
    mixedRScratch,
    scratchArrays
};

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
    const std::size_t history = n + chunkFrames;
    dsp->m_storage.reset(new (std::nothrow) float[6 * history]);
    dsp->m_scratch.reset(new (std::nothrow) float[scratchArrays * chunkFrames]());
    dsp->m_targetScratch.reset(new (std::nothrow) double[chunkFrames]());
    if (dsp->m_storage == nullptr || dsp->m_scratch == nullptr || dsp->m_targetScratch == nullptr) {
        return nullptr;
    }
    float* const storage = dsp->m_storage.get();
    dsp->m_processedDelayL = storage;
    dsp->m_processedDelayR = storage + history;
    dsp->m_dryDelayL = storage + 2 * history;
    dsp->m_dryDelayR = storage + 3 * history;
    dsp->m_targetRing = storage + 4 * history;
    dsp->m_holdRing = storage + 5 * history;
    // Silent delay lines; a full window of unity gains.
    std::fill(storage, storage + 4 * history, 0.0f);
    std::fill(dsp->m_targetRing, storage + 6 * history, 1.0f);
    dsp->m_holdSum = static_cast<double>(n);

    dsp->m_volumeGain = profile.outputGain;
    setOutputGain(dsp->m_parameters, profile.outputGain);
    return dsp;
}

RealtimeDSP::~RealtimeDSP() {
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

std::uint32_t RealtimeDSP::processedBuffers() const {
    return m_parameters->processedBuffers.load(std::memory_order_relaxed);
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
CALMORA_VECTOR_CLONES void RealtimeDSP::processChunk(const StereoBufferLayout& in,
                                                     const StereoBufferLayout& out, std::uint32_t first,
                                                     std::uint32_t frames, const BufferConstants& bc,
                                                     float& lowestLimiterGain) noexcept {
    // The chain runs in passes over the chunk: the stages with feedback (filters, smoothers, ring buffers)
    // one frame at a time, the stages without (the gain target, the compressor's logarithm and power, the
    // limiter's needed gain) as plain loops over arrays that the compiler vectorises. Each value is computed
    // by the same expression as in a frame-by-frame chain, so the passes change the speed, not the result.
    // State lives in locals: otherwise every store to a float array could alias a float member and force
    // reloads.
    float* const scratch = m_scratch.get();
    float* const volume = scratch + volumeScratch * chunkFrames;
    float* const mix = scratch + bypassScratch * chunkFrames;
    float* const inputL = scratch + inputLScratch * chunkFrames;
    float* const inputR = scratch + inputRScratch * chunkFrames;
    float* const gainedL = scratch + gainedLScratch * chunkFrames;
    float* const gainedR = scratch + gainedRScratch * chunkFrames;
    float* const reduction = scratch + reductionScratch * chunkFrames;
    float* const limiterGains = scratch + limiterGainScratch * chunkFrames;
    float* const clarity = scratch + clarityScratch * chunkFrames;
    double* const targets = m_targetScratch.get();
    float* const mixedL = scratch + mixedLScratch * chunkFrames;
    float* const mixedR = scratch + mixedRScratch * chunkFrames;

    // Pass 1: parameter smoothing, input, K-weighted power, automatic gain, dialogue clarity. These
    // recurrences share one loop so that their dependency chains overlap.
    {
        const float* const inL = in.left + static_cast<std::size_t>(first) * in.stride;
        const float* const inR =
            inputHasRight ? in.right + static_cast<std::size_t>(first) * in.stride : nullptr;
        const std::uint32_t stride = in.stride;
        const float volumeCoefficient = m_volumeCoefficient;
        const float bypassCoefficient = m_bypassCoefficient;
        const float clarityCoefficient = m_clarityCoefficient;
        const double loudnessCoefficient = m_loudnessCoefficient;
        const float raiseCoefficient = m_automaticGainRaiseCoefficient;
        const float reduceCoefficient = m_automaticGainReduceCoefficient;
        const float lowestGainTarget = bc.lowestGainTarget;
        const float highestGainTarget = bc.highestGainTarget;
        float volumeGain = m_volumeGain;
        float bypassMix = m_bypassMix;
        float clarityGainDB = m_clarityGainDB;
        BiquadPair shelf(m_shelfL, m_shelfR);
        BiquadPair highPass(m_highPassL, m_highPassR);
        double meanSquare = m_meanSquare;
        float currentGain = m_currentGain;
        float clarityCacheDB = m_clarityCacheDB;
        float clarityCacheA = m_clarityCacheA;
        float x1L = m_clarityX1L, y1L = m_clarityY1L, x1R = m_clarityX1R, y1R = m_clarityY1R;
        for (std::uint32_t j = 0; j < frames; ++j) {
            volumeGain += (bc.volumeTarget - volumeGain) * volumeCoefficient;
            bypassMix += (bc.bypassTarget - bypassMix) * bypassCoefficient;
            clarityGainDB += (bc.clarityTargetDB - clarityGainDB) * clarityCoefficient;
            volume[j] = volumeGain;
            mix[j] = bypassMix;
            clarity[j] = clarityGainDB;

            const float l = sanitized(inL[j * stride]);
            const float r = inputHasRight ? sanitized(inR[j * stride]) : l;
            inputL[j] = l;
            inputR[j] = r;
            const DoublePair h = highPass.run(shelf.run(DoublePair{l, r}));
            const DoublePair power = h * h;
            meanSquare += (0.5 * (power[0] + power[1]) - meanSquare) * loudnessCoefficient;
            targets[j] = meanSquare;
        }

        // The automatic gain's target in the linear domain: 10^((target + 0.691) / 20) over the RMS, which
        // spares a logarithm and a power per frame. Below −50 LUFS the gain holds (marked by −1). A separate
        // vector loop keeps the square root and division off the frame-to-frame path.
        automaticGainTargets(targets, frames, lowestGainTarget, highestGainTarget);

        for (std::uint32_t j = 0; j < frames; ++j) {
            const float target = static_cast<float>(targets[j]);
            if (target >= 0) {
                // Rising uses the slower raise coefficient, falling the faster reduce one: either way the
                // wanted step is the smaller of the two candidates, so no data-dependent branch is needed.
                const float step = target - currentGain;
                currentGain = fastmath::minimum(currentGain + step * raiseCoefficient,
                                                currentGain + step * reduceCoefficient);
            }

            float gL = inputL[j] * currentGain;
            float gR = inputR[j] * currentGain;
            const float clarityDB = clarity[j];
            if (clarityDB > 0.001f) {
                if (clarityDB != clarityCacheDB) {
                    clarityCacheDB = clarityDB;
                    clarityCacheA = fastmath::exp10(clarityDB / 20.0f) - 1.0f;
                }
                const float yL = 0.78f * (gL - x1L) + 0.56f * y1L;
                x1L = gL;
                y1L = yL;
                gL = gL + clarityCacheA * yL;
                const float yR = 0.78f * (gR - x1R) + 0.56f * y1R;
                x1R = gR;
                y1R = yR;
                gR = gR + clarityCacheA * yR;
            }
            gainedL[j] = gL;
            gainedR[j] = gR;
        }
        m_volumeGain = volumeGain;
        m_bypassMix = bypassMix;
        m_clarityGainDB = clarityGainDB;
        shelf.storeState(m_shelfL, m_shelfR);
        highPass.storeState(m_highPassL, m_highPassR);
        m_meanSquare = meanSquare;
        m_currentGain = currentGain;
        m_clarityCacheDB = clarityCacheDB;
        m_clarityCacheA = clarityCacheA;
        m_clarityX1L = x1L;
        m_clarityY1L = y1L;
        m_clarityX1R = x1R;
        m_clarityY1R = y1R;
    }

    // Pass 2: the reduction the compressor wants, against the sample peak of both channels.
    if (bc.compressorSlope > 0) {
        wantedReductions(gainedL, gainedR, reduction, frames, bc.compressorThresholdDB, bc.compressorSlope);
    } else {
        std::fill(reduction, reduction + frames, 0.0f);
    }

    // Pass 3: the compressor's smoothed reduction (attack while it grows, release otherwise). An idle
    // compressor that wants nothing in this chunk stays exactly at 0 dB: the loop would change nothing.
    if (m_compressorReductionDB != 0.0f || !allEqual(reduction, frames, 0.0f)) {
        const float attackCoefficient = m_compressorAttackCoefficient;
        const float releaseCoefficient = m_compressorReleaseCoefficient;
        float compressorReductionDB = m_compressorReductionDB;
        // r + (w − r)·k written as r·(1 − k) + w·k: algebraically the same, with only one multiply-add on the
        // chain from one frame's reduction to the next.
        const float attackKeep = 1.0f - attackCoefficient;
        const float releaseKeep = 1.0f - releaseCoefficient;
        for (std::uint32_t j = 0; j < frames; ++j) {
            // Growing uses the faster attack, shrinking the slower release: either way the wanted step is the
            // larger of the two candidates.
            const float wanted = reduction[j];
            compressorReductionDB =
                fastmath::maximum(compressorReductionDB * attackKeep + wanted * attackCoefficient,
                                  compressorReductionDB * releaseKeep + wanted * releaseCoefficient);
            reduction[j] = compressorReductionDB;
        }
        m_compressorReductionDB = compressorReductionDB;
    }

    // Pass 4: compressor gain and the limiter's needed gain, into the histories behind the last lookahead
    // frames of earlier chunks.
    const std::uint32_t lookahead = m_lookahead;
    const std::uint32_t delay = lookahead - 1;
    float* const processedL = m_processedDelayL;
    float* const processedR = m_processedDelayR;
    float* const dryL = m_dryDelayL;
    float* const dryR = m_dryDelayR;
    float* const neededHistory = m_targetRing;
    float* const holdHistory = m_holdRing;
    compressAndFindNeededGains(gainedL, gainedR, reduction, processedL + delay, processedR + delay,
                               neededHistory + lookahead, frames, bc.limiterCeiling);
    std::copy(inputL, inputL + frames, dryL + delay);
    std::copy(inputR, inputR + frames, dryR + delay);

    // Pass 5: the limiter's gain. The gain each frame needs enters a window minimum, then a moving average
    // over the same window, so it has fully arrived when the frame leaves the delay line. An idle limiter
    // (unity gain, a window of unity entries, which holdSum = lookahead proves) that no frame of this chunk
    // needs stays exactly at unity: the loop would change nothing but the hold history.
    if (m_limiterGain == 1.0f && m_holdMin == 1.0f && m_holdSum == static_cast<double>(lookahead) &&
        allEqual(neededHistory + lookahead, frames, 1.0f)) {
        std::fill(limiterGains, limiterGains + frames, 1.0f);
        std::fill(holdHistory + lookahead, holdHistory + lookahead + frames, 1.0f);
    } else {
        const double lookaheadDouble = lookahead;
        const float limiterReleaseCoefficient = m_limiterReleaseCoefficient;
        float limiterGain = m_limiterGain;
        float holdMin = m_holdMin;
        double holdSum = m_holdSum;
        float lowest = lowestLimiterGain;
        for (std::uint32_t j = 0; j < frames; ++j) {
            // The window is neededHistory[j + 1 … j + lookahead]; neededHistory[j] has just left it.
            const float t = neededHistory[lookahead + j];
            if (t > holdMin && neededHistory[j] <= holdMin) {
                // The entry that left may have been the minimum: rescan the window.
                float lowestNeeded = 1.0f;
                for (std::uint32_t r = j + 1; r <= j + lookahead; ++r) {
                    lowestNeeded = std::min(lowestNeeded, neededHistory[r]);
                }
                holdMin = lowestNeeded;
            } else {
                holdMin = fastmath::minimum(holdMin, t);
            }
            holdSum += static_cast<double>(holdMin) - static_cast<double>(holdHistory[j]);
            holdHistory[lookahead + j] = holdMin;
            const auto average = static_cast<float>(holdSum / lookaheadDouble);
            // Instant attack, smoothed release: rising toward the average from below never passes it.
            limiterGain =
                fastmath::minimum(average, limiterGain + (average - limiterGain) * limiterReleaseCoefficient);
            limiterGains[j] = limiterGain;
            lowest = std::min(lowest, limiterGain);
        }
        m_limiterGain = limiterGain;
        m_holdMin = holdMin;
        m_holdSum = holdSum;
        lowestLimiterGain = lowest;
    }

    // Pass 6: the delayed signals through the limiter, the bypass crossfade and the output gain.
    for (std::uint32_t j = 0; j < frames; ++j) {
        const float pL = processedL[j] * limiterGains[j];
        const float pR = processedR[j] * limiterGains[j];
        mixedL[j] = pL + (dryL[j] - pL) * mix[j];
        mixedR[j] = pR + (dryR[j] - pR) * mix[j];
    }
    {
        float* const outL = out.left + static_cast<std::size_t>(first) * out.stride;
        const std::uint32_t outStride = out.stride;
        if (outputHasRight) {
            float* const outR = out.right + static_cast<std::size_t>(first) * out.stride;
            for (std::uint32_t j = 0; j < frames; ++j) {
                outL[j * outStride] = mixedL[j] * volume[j];
                outR[j * outStride] = mixedR[j] * volume[j];
            }
        } else {
            for (std::uint32_t j = 0; j < frames; ++j) {
                outL[j * outStride] = (mixedL[j] + mixedR[j]) * 0.5f * volume[j];
            }
        }
    }

    // One waveform pair every analysisInterval frames, the processed value before the output gain.
    std::uint32_t j = m_framesUntilAnalysisSample;
    for (; j < frames; j += m_analysisInterval) {
        pushWaveformPair(m_parameters, (dryL[j] + dryR[j]) * 0.5f, (mixedL[j] + mixedR[j]) * 0.5f);
    }
    m_framesUntilAnalysisSample = j - frames;

    // Keep the newest frames as the history of the next chunk.
    std::copy(processedL + frames, processedL + frames + delay, processedL);
    std::copy(processedR + frames, processedR + frames + delay, processedR);
    std::copy(dryL + frames, dryL + frames + delay, dryL);
    std::copy(dryR + frames, dryR + frames + delay, dryR);
    std::copy(neededHistory + frames, neededHistory + frames + lookahead, neededHistory);
    std::copy(holdHistory + frames, holdHistory + frames + lookahead, holdHistory);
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
        for (std::uint32_t first = 0; first < frames; first += chunkFrames) {
            const std::uint32_t n = std::min(chunkFrames, frames - first);
            if (inputHasRight && outputHasRight) {
                processChunk<true, true>(*in, *out, first, n, bc, lowestLimiterGain);
            } else if (inputHasRight) {
                processChunk<true, false>(*in, *out, first, n, bc, lowestLimiterGain);
            } else if (outputHasRight) {
                processChunk<false, true>(*in, *out, first, n, bc, lowestLimiterGain);
            } else {
                processChunk<false, false>(*in, *out, first, n, bc, lowestLimiterGain);
            }
        }
        loudnessLUFS = static_cast<float>(10.0 * fastmath::log10(std::max(1e-12, m_meanSquare)) - 0.691);
        limiterReductionDB = std::min(0.0f, 20.0f * fastmath::log10(std::max(1e-6f, lowestLimiterGain)));
    }
    const float automaticLevelDB =
        20.0f * fastmath::log10(std::max(1e-6f, m_currentGain)) - m_compressorReductionDB;
    const float changeDB =
        (automaticLevelDB + 20.0f * fastmath::log10(std::max(1e-6f, m_limiterGain))) * (1.0f - m_bypassMix);
    setMeters(m_parameters, changeDB, limiterReductionDB, loudnessLUFS, loudnessLUFS + changeDB);
    countProcessedBuffer(m_parameters);
}

} // namespace calmora
