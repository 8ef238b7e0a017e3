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

// The lane vectors below never cross a function boundary that is not inlined and never leave this file, so
// their calling convention is of no concern.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Vectors of one double per channel lane. Lane by lane every operation is the scalar one, so a channel's
// result does not depend on how many channels run beside it.
template <std::uint32_t lanes>
struct LaneVectors;
template <>
struct LaneVectors<2> {
    typedef double Doubles __attribute__((vector_size(16)));
};
template <>
struct LaneVectors<4> {
    typedef double Doubles __attribute__((vector_size(32)));
};
template <>
struct LaneVectors<8> {
    typedef double Doubles __attribute__((vector_size(64)));
};

// One biquad for all channels, in transposed direct form II: y = b0·x + z1, z1 = b1·x − a1·y + z2,
// z2 = b2·x − a2·y. Its members are always inlined: called out of line from an AVX variant of the chain, a
// vector passed by value would cross between two calling conventions (the variant's registers, the default
// build's memory), which garbles the call in unoptimised builds.
#define CALMORA_LANES_INLINE inline __attribute__((always_inline))
template <class Doubles>
struct BiquadLanes {
    Doubles b0, b1, b2, a1, a2, z1, z2;

    template <std::size_t n>
    CALMORA_LANES_INLINE BiquadLanes(const RealtimeDSP::Biquad& coefficients,
                                     const std::array<double, n>& state1,
                                     const std::array<double, n>& state2) {
        b0 = b1 = b2 = a1 = a2 = z1 = z2 = Doubles{};
        for (std::size_t c = 0; c < sizeof(Doubles) / sizeof(double); ++c) {
            b0[c] = coefficients.b0;
            b1[c] = coefficients.b1;
            b2[c] = coefficients.b2;
            a1[c] = coefficients.a1;
            a2[c] = coefficients.a2;
            z1[c] = state1[c];
            z2[c] = state2[c];
        }
    }

    CALMORA_LANES_INLINE Doubles run(Doubles x) noexcept {
        const Doubles y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    template <std::size_t n>
    CALMORA_LANES_INLINE void storeState(std::array<double, n>& state1,
                                         std::array<double, n>& state2) const noexcept {
        for (std::size_t c = 0; c < sizeof(Doubles) / sizeof(double); ++c) {
            state1[c] = z1[c];
            state2[c] = z2[c];
        }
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

// On x86-64 GCC also builds the chain for AVX2 (x86-64-v3) and AVX-512 (x86-64-v4) and picks the variant
// when the program is loaded, not in the callback. The vector passes then run four or eight lanes at a time,
// and eight channels' filter states fit one register. ThreadSanitizer cannot load
// load-time-resolved functions, so its build keeps the default variant.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define CALMORA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define CALMORA_VECTOR_CLONES
#endif

// The stateless stages of the chain, as loops over arrays. Separate functions with unaliased pointers and
// values (not references) for the constants, so the compiler can prove the loops safe to vectorise; inlined
// into each variant of the chain, so the variant's instruction set applies to them too.
#define CALMORA_STAGE inline __attribute__((always_inline))

// The sample peak over all channels of one frame: the compressor and the limiter act on it, so one gain
// serves every channel and the image never moves.
template <std::uint32_t lanes>
CALMORA_STAGE float peakOfFrame(const float* frame) noexcept {
    if constexpr (lanes == 2) {
        return fastmath::maximum(std::fabs(frame[0]), std::fabs(frame[1]));
    } else {
        float peak = std::fabs(frame[0]);
        for (std::uint32_t c = 1; c < lanes; ++c) {
            peak = fastmath::maximum(peak, std::fabs(frame[c]));
        }
        return peak;
    }
}

// Each frame's peak in, the reduction in dB the compressor wants for it out.
CALMORA_STAGE void wantedReductions(float* __restrict values, std::uint32_t frames, float thresholdDB,
                                    float slope) noexcept CALMORA_NONBLOCKING {
    for (std::uint32_t j = 0; j < frames; ++j) {
        const float over = 20.0f * fastmath::log10(fastmath::maximum(1e-6f, values[j])) - thresholdDB;
        values[j] = fastmath::maximum(over, 0.0f) * slope;
    }
}

// The compressor's gain applied, and the gain each frame needs to stay under the limiter's ceiling
// (ceiling / q is 1 or more exactly when q is within the ceiling, and infinite for silence). The channels
// are planar, `gainedStride` and `compressedStride` apart; the reductions become the gains in place.
template <std::uint32_t lanes>
CALMORA_STAGE void compressAndFindNeededGains(const float* __restrict gained, float* __restrict reductionDB,
                                              float* __restrict compressed, float* __restrict needed,
                                              std::uint32_t frames, float ceiling, std::size_t gainedStride,
                                              std::size_t compressedStride) noexcept CALMORA_NONBLOCKING {
    for (std::uint32_t j = 0; j < frames; ++j) {
        reductionDB[j] = fastmath::exp10(-reductionDB[j] / 20.0f);
    }
    for (std::uint32_t c = 0; c < lanes; ++c) {
        for (std::uint32_t j = 0; j < frames; ++j) {
            compressed[c * compressedStride + j] = gained[c * gainedStride + j] * reductionDB[j];
        }
    }
    for (std::uint32_t j = 0; j < frames; ++j) {
        float peak = std::fabs(compressed[j]);
        for (std::uint32_t c = 1; c < lanes; ++c) {
            peak = fastmath::maximum(peak, std::fabs(compressed[c * compressedStride + j]));
        }
        needed[j] = fastmath::minimum(1.0f, ceiling / peak);
    }
}

// Mean squares in, the automatic gain's targets out (−1 where the gain holds).
CALMORA_STAGE void automaticGainTargets(double* __restrict values, std::uint32_t frames, float lowest,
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

// The delayed signals through the limiter and the bypass crossfade, channel by channel.
template <std::uint32_t lanes>
CALMORA_STAGE void limitAndCrossfade(const float* __restrict processed, const float* __restrict dry,
                                     const float* __restrict limiterGains, const float* __restrict mix,
                                     float* __restrict mixed, std::uint32_t frames, std::size_t historyStride,
                                     std::size_t mixedStride) noexcept CALMORA_NONBLOCKING {
    for (std::uint32_t c = 0; c < lanes; ++c) {
        for (std::uint32_t j = 0; j < frames; ++j) {
            const float p = processed[c * historyStride + j] * limiterGains[j];
            mixed[c * mixedStride + j] = p + (dry[c * historyStride + j] - p) * mix[j];
        }
    }
}

// Whether no value exceeds `limit`; branch-free so it runs as a vector loop.
inline bool allAtMost(const float* values, std::uint32_t count, float limit) noexcept {
    unsigned exceeds = 0;
    for (std::uint32_t j = 0; j < count; ++j) {
        exceeds |= values[j] > limit ? 1u : 0u;
    }
    return exceeds == 0;
}

// Whether all `count` values equal `value`; branch-free so it runs as a vector loop.
inline bool allEqual(const float* values, std::uint32_t count, float value) noexcept {
    unsigned differs = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        differs |= values[i] != value ? 1u : 0u;
    }
    return differs == 0;
}

// The scratch arrays of one chunk in flight, in order: the smoothed output gain, bypass position and clarity
// gain; each frame's peak, turned into the compressor's wanted then smoothed reduction; the limiter's gain.
enum ChunkArray : std::uint32_t {
    volumeScratch,
    bypassScratch,
    clarityScratch,
    reductionScratch,
    limiterGainScratch,
    chunkArrays
};

// Values that follow from the parameters and stay fixed for one buffer.
struct RealtimeDSP::BufferConstants {
    float volumeTarget;
    float bypassTarget;
    float clarityTargetDB;
    float compressorSlope;
    float compressorThresholdDB;
    // Peaks at or below this want no reduction for certain: 1 % under the threshold, far beyond the
    // logarithm's error, so skipping it changes no result.
    float compressorQuietPeak;
    float lowestGainTarget;  // −maxAttenuationDB as a linear gain
    float highestGainTarget; // maxBoostDB as a linear gain
    float limiterCeiling;
};

// Where each lane of the chain reads its input and writes its output: a channel of a buffer, or a silent
// source (stride 0) and a discarded sink for the lanes no channel takes.
struct RealtimeDSP::InputLanes {
    const float* data[maxLevelledChannels];
    std::uint32_t stride[maxLevelledChannels];
};
struct RealtimeDSP::OutputLanes {
    float* data[maxLevelledChannels];
    std::uint32_t stride[maxLevelledChannels];
};

namespace {

const float silentSample = 0.0f;

// The channels of a list in order, buffer after buffer, as lanes. Frames: the least any buffer with data
// holds. None when buffer 0 is unusable, as for the stereo layout.
struct ListChannels {
    float* data[maxLevelledChannels];
    std::uint32_t stride[maxLevelledChannels];
    std::uint32_t count = 0;       // channels found, at most maxLevelledChannels
    std::uint32_t allChannels = 0; // every channel of the list, for whether the lanes cover it
    std::uint32_t frames = 0;
};

std::optional<ListChannels> listChannels(const AudioBufferList& list) noexcept CALMORA_NONBLOCKING {
    if (list.count == 0 || list.buffers == nullptr || list.buffers[0].channels == 0 ||
        list.buffers[0].data == nullptr) {
        return std::nullopt;
    }
    ListChannels result;
    bool firstBuffer = true;
    for (std::uint32_t b = 0; b < list.count; ++b) {
        const AudioBuffer& buffer = list.buffers[b];
        result.allChannels += buffer.channels;
        if (buffer.channels == 0 || buffer.data == nullptr) {
            continue;
        }
        const std::uint64_t frameBytes = static_cast<std::uint64_t>(buffer.channels) * 4;
        const auto frames = static_cast<std::uint32_t>(buffer.byteSize / frameBytes);
        result.frames = firstBuffer ? frames : std::min(result.frames, frames);
        firstBuffer = false;
        for (std::uint32_t k = 0; k < buffer.channels && result.count < maxLevelledChannels; ++k) {
            result.data[result.count] = buffer.data + k;
            result.stride[result.count] = buffer.channels;
            ++result.count;
        }
    }
    return result;
}

} // namespace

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

std::unique_ptr<RealtimeDSP> RealtimeDSP::create(const DSPProfile& profile, double sampleRateHz,
                                                 const ChannelLayout& layout) {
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

    // One or two channels make the stereo processor: its two lanes are a left and a right of equal weight,
    // both with clarity, whatever the positions say, as they always were.
    if (layout.count <= 2) {
        dsp->m_layout = ChannelLayout::stereo();
        dsp->m_lanes = 2;
    } else {
        dsp->m_layout = layout;
        dsp->m_layout.count = std::min(layout.count, maxLevelledChannels);
        dsp->m_lanes = dsp->m_layout.count <= 4 ? 4 : 8;
    }
    const ChannelLayout& levelled = dsp->m_layout;
    bool haveLeft = false, haveRight = false;
    for (std::uint32_t c = 0; c < levelled.count; ++c) {
        const ChannelPosition position = levelled.positions[c];
        dsp->m_loudnessWeights[c] = loudnessWeight(position);
        dsp->m_dialogueMask[c] = carriesDialogue(position) ? 1.0f : 0.0f;
        if (position == ChannelPosition::frontLeft && !haveLeft) {
            dsp->m_frontLeft = c;
            haveLeft = true;
        } else if (position == ChannelPosition::frontRight && !haveRight) {
            dsp->m_frontRight = c;
            haveRight = true;
        }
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
    dsp->m_shelf = kWeightingShelf(fsDouble);
    dsp->m_highPass = kWeightingHighPass(fsDouble);
    dsp->m_analysisInterval = static_cast<std::uint32_t>(std::max(1L, std::lround(fsDouble / 1000.0)));
    dsp->m_lookahead = static_cast<std::uint32_t>(std::max(1L, std::lround(fsDouble * 0.0015)));

    const std::size_t lanes = dsp->m_lanes;
    const std::size_t history = dsp->m_lookahead + historyChunks * chunkFrames;
    dsp->m_historyFrames = static_cast<std::uint32_t>(history);
    dsp->m_storage.reset(new (std::nothrow) float[(2 * lanes + 2) * history]);
    dsp->m_scratch.reset(new (
        std::nothrow) float[pipelineDepth * (chunkArrays + lanes) * chunkFrames + lanes * chunkFrames]());
    dsp->m_targetScratch.reset(new (std::nothrow) double[pipelineDepth * chunkFrames]());
    if (dsp->m_storage == nullptr || dsp->m_scratch == nullptr || dsp->m_targetScratch == nullptr) {
        return nullptr;
    }
    float* const storage = dsp->m_storage.get();
    dsp->m_processedDelay = storage;
    dsp->m_dryDelay = storage + lanes * history;
    dsp->m_targetRing = storage + 2 * lanes * history;
    dsp->m_holdRing = dsp->m_targetRing + history;
    // Silent delay lines; a full window of unity gains.
    std::fill(storage, dsp->m_targetRing, 0.0f);
    std::fill(dsp->m_targetRing, dsp->m_holdRing + history, 1.0f);
    dsp->m_holdSum = static_cast<double>(dsp->m_lookahead);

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

template <std::uint32_t lanes, bool monoOutput>
CALMORA_VECTOR_CLONES void RealtimeDSP::processFrames(const InputLanes& in, const OutputLanes& out,
                                                      std::uint32_t frames, const BufferConstants& bc,
                                                      float& lowestLimiterGain) noexcept {
    typedef typename LaneVectors<lanes>::Doubles Doubles;
    constexpr std::uint32_t depth = pipelineDepth;
    const std::uint32_t lookahead = m_lookahead;
    const std::uint32_t delay = lookahead - 1;
    const std::uint32_t chunks = (frames + chunkFrames - 1) / chunkFrames;

    float* const scratch = m_scratch.get();
    // Chunk u of this buffer lives in slot u mod depth from its first stage to its last.
    auto slotArray = [scratch](std::uint32_t chunk, ChunkArray array) {
        return scratch + ((chunk % depth) * chunkArrays + array) * chunkFrames;
    };
    auto slotGained = [scratch](std::uint32_t chunk) {
        return scratch + depth * chunkArrays * chunkFrames + (chunk % depth) * lanes * chunkFrames;
    };
    float* const mixed = scratch + depth * (chunkArrays + lanes) * chunkFrames;
    auto slotTargets = [this](std::uint32_t chunk) {
        return m_targetScratch.get() + (chunk % depth) * chunkFrames;
    };
    auto chunkLength = [frames, chunks](std::uint32_t chunk) {
        return chunk + 1 < chunks ? chunkFrames : frames - chunk * chunkFrames;
    };

    const std::size_t history = m_historyFrames; // between two channels of a delay line
    float* const processedDelay = m_processedDelay;
    float* const dryDelay = m_dryDelay;
    float* const neededHistory = m_targetRing;
    float* const holdHistory = m_holdRing;
    // History position of this buffer's frame 0; moves back when the histories are compacted.
    std::uint32_t base = m_historyPosition;

    // The recurrences' state lives in locals for the whole buffer: otherwise every store to a float array
    // could alias a float member and force reloads.
    const float volumeCoefficient = m_volumeCoefficient;
    const float bypassCoefficient = m_bypassCoefficient;
    const float clarityCoefficient = m_clarityCoefficient;
    const double loudnessCoefficient = m_loudnessCoefficient;
    const float raiseCoefficient = m_automaticGainRaiseCoefficient;
    const float reduceCoefficient = m_automaticGainReduceCoefficient;
    const float attackCoefficient = m_compressorAttackCoefficient;
    const float releaseCoefficient = m_compressorReleaseCoefficient;
    // r + (w − r)·k written as r·(1 − k) + w·k: algebraically the same, with only one multiply-add on the
    // chain from one frame's reduction to the next.
    const float attackKeep = 1.0f - attackCoefficient;
    const float releaseKeep = 1.0f - releaseCoefficient;
    const float limiterReleaseCoefficient = m_limiterReleaseCoefficient;
    const double lookaheadDouble = lookahead;
    const float volumeTarget = bc.volumeTarget;
    const float bypassTarget = bc.bypassTarget;
    const float clarityTargetDB = bc.clarityTargetDB;
    const float* inputs[lanes];
    std::uint32_t inputStrides[lanes];
    for (std::uint32_t c = 0; c < lanes; ++c) {
        inputs[c] = in.data[c];
        inputStrides[c] = in.stride[c];
    }
    double weights[lanes];
    float clarityMask[lanes];
    for (std::uint32_t c = 0; c < lanes; ++c) {
        weights[c] = m_loudnessWeights[c];
        clarityMask[c] = m_dialogueMask[c];
    }

    float volumeGain = m_volumeGain;
    float bypassMix = m_bypassMix;
    float clarityGainDB = m_clarityGainDB;
    BiquadLanes<Doubles> shelf(m_shelf, m_shelfZ1, m_shelfZ2);
    BiquadLanes<Doubles> highPass(m_highPass, m_highPassZ1, m_highPassZ2);
    double meanSquare = m_meanSquare;
    float currentGain = m_currentGain;
    float clarityCacheDB = m_clarityCacheDB;
    float clarityCacheA = m_clarityCacheA;
    float x1[lanes], y1[lanes];
    for (std::uint32_t c = 0; c < lanes; ++c) {
        x1[c] = m_clarityX1[c];
        y1[c] = m_clarityY1[c];
    }
    float compressorReductionDB = m_compressorReductionDB;
    float limiterGain = m_limiterGain;
    float holdMin = m_holdMin;
    double holdSum = m_holdSum;
    float lowest = lowestLimiterGain;
    std::uint32_t untilAnalysisSample = m_framesUntilAnalysisSample;

    // Step t: the recurrences of chunk t (filters and loudness), t − 1 (automatic gain and clarity), t − 2
    // (compressor) and t − 3 (limiter) in one loop, then the array stages that feed the next step.
    for (std::uint32_t t = 0; t < chunks + depth - 1; ++t) {
        const bool haveA = t < chunks;
        const bool haveC = t >= 1 && t - 1 < chunks;
        const bool haveE = t >= 2 && t - 2 < chunks;
        const bool haveG = t >= 3 && t - 3 < chunks;
        const std::uint32_t a = t, cc = t - 1, e = t - 2, g = t - 3;

        // Room for chunk t: keep everything from the oldest chunk still in flight (t − 3) on.
        if (haveA && base + t * chunkFrames + chunkLength(t) + lookahead > m_historyFrames) {
            const std::uint32_t oldest = t >= 3 ? t - 3 : 0;
            const std::uint32_t shift = base + oldest * chunkFrames;
            const std::uint32_t kept = base + t * chunkFrames + lookahead - shift;
            for (std::uint32_t c = 0; c < lanes; ++c) {
                float* const processed = processedDelay + c * history;
                float* const dry = dryDelay + c * history;
                std::copy(processed + shift, processed + shift + kept, processed);
                std::copy(dry + shift, dry + shift + kept, dry);
            }
            std::copy(neededHistory + shift, neededHistory + shift + kept, neededHistory);
            std::copy(holdHistory + shift, holdHistory + shift + kept, holdHistory);
            base -= shift;
        }

        const std::uint32_t nA = haveA ? chunkLength(a) : 0;
        const std::uint32_t nC = haveC ? chunkLength(cc) : 0;
        std::uint32_t nE = haveE ? chunkLength(e) : 0;
        std::uint32_t nG = haveG ? chunkLength(g) : 0;

        float* const volumeA = slotArray(a, volumeScratch);
        float* const mixA = slotArray(a, bypassScratch);
        float* const clarityA = slotArray(a, clarityScratch);
        double* const targetsA = slotTargets(a);
        float* const dryA = dryDelay + (base + a * chunkFrames + delay);
        const std::uint32_t firstA = a * chunkFrames;
        // A smoother that one more step leaves where it is stays there for good (the same operands give the
        // same result): the chunk gets its value without the three recurrences.
        const bool smoothersSettled =
            haveA && volumeGain + (volumeTarget - volumeGain) * volumeCoefficient == volumeGain &&
            bypassMix + (bypassTarget - bypassMix) * bypassCoefficient == bypassMix &&
            clarityGainDB + (clarityTargetDB - clarityGainDB) * clarityCoefficient == clarityGainDB;
        if (smoothersSettled) {
            std::fill(volumeA, volumeA + nA, volumeGain);
            std::fill(mixA, mixA + nA, bypassMix);
            std::fill(clarityA, clarityA + nA, clarityGainDB);
        }

        const double* const targetsC = slotTargets(cc);
        const float* const clarityC = slotArray(cc, clarityScratch);
        const float* const dryC = dryDelay + (base + cc * chunkFrames + delay);
        float* const gainedC = slotGained(cc);
        float* const peaksC = slotArray(cc, reductionScratch);

        float* const reductionE = slotArray(e, reductionScratch);
        // An idle compressor that wants nothing in this chunk stays exactly at 0 dB: the loop would change
        // nothing.
        if (nE > 0 && compressorReductionDB == 0.0f && allEqual(reductionE, nE, 0.0f)) {
            nE = 0;
        }

        const std::uint32_t positionG = base + g * chunkFrames;
        float* const neededG = neededHistory + positionG;
        float* const holdG = holdHistory + positionG;
        float* const limiterGainsG = slotArray(g, limiterGainScratch);
        // An idle limiter (unity gain, a window of unity entries, which holdSum = lookahead proves) that no
        // frame of this chunk needs stays exactly at unity: the loop would change nothing but the hold
        // history.
        if (nG > 0 && limiterGain == 1.0f && holdMin == 1.0f && holdSum == lookaheadDouble &&
            allEqual(neededG + lookahead, nG, 1.0f)) {
            std::fill(limiterGainsG, limiterGainsG + nG, 1.0f);
            std::fill(holdG + lookahead, holdG + lookahead + nG, 1.0f);
            nG = 0;
        }

        // The four recurrences are independent of each other within a step, so the core overlaps their
        // latencies instead of waiting on each in turn.
        const std::uint32_t n = std::max(std::max(nA, nC), std::max(nE, nG));
        for (std::uint32_t j = 0; j < n; ++j) {
            if (j < nA) {
                // Parameter smoothing, input, K-weighted power.
                if (!smoothersSettled) {
                    volumeGain += (volumeTarget - volumeGain) * volumeCoefficient;
                    bypassMix += (bypassTarget - bypassMix) * bypassCoefficient;
                    clarityGainDB += (clarityTargetDB - clarityGainDB) * clarityCoefficient;
                    volumeA[j] = volumeGain;
                    mixA[j] = bypassMix;
                    clarityA[j] = clarityGainDB;
                }

                const std::size_t frame = firstA + j;
                Doubles x;
                for (std::uint32_t c = 0; c < lanes; ++c) {
                    const float sample = sanitized(inputs[c][frame * inputStrides[c]]);
                    dryA[c * history + j] = sample;
                    x[c] = sample;
                }
                const Doubles h = highPass.run(shelf.run(x));
                const Doubles power = h * h;
                double weighted;
                if constexpr (lanes == 2) {
                    weighted = power[0] + power[1];
                } else {
                    weighted = power[0] * weights[0];
                    for (std::uint32_t c = 1; c < lanes; ++c) {
                        weighted += power[c] * weights[c];
                    }
                }
                // Half the weighted sum: the mean of a stereo pair, so a mono signal measures the same as one
                // channel or as two, and a stereo programme the same in a stereo or a surround layout.
                meanSquare += (0.5 * weighted - meanSquare) * loudnessCoefficient;
                targetsA[j] = meanSquare;
            }
            if (j < nC) {
                // Automatic gain and dialogue clarity.
                const float target = static_cast<float>(targetsC[j]);
                if (target >= 0) {
                    // Rising uses the slower raise coefficient, falling the faster reduce one: either way
                    // the wanted step is the smaller of the two candidates, so no data-dependent branch is
                    // needed.
                    const float step = target - currentGain;
                    currentGain = fastmath::minimum(currentGain + step * raiseCoefficient,
                                                    currentGain + step * reduceCoefficient);
                }
                float gained[lanes];
                for (std::uint32_t c = 0; c < lanes; ++c) {
                    gained[c] = dryC[c * history + j] * currentGain;
                }
                const float clarityDB = clarityC[j];
                if (clarityDB > 0.001f) {
                    if (clarityDB != clarityCacheDB) {
                        clarityCacheDB = clarityDB;
                        clarityCacheA = fastmath::exp10(clarityDB / 20.0f) - 1.0f;
                    }
                    for (std::uint32_t c = 0; c < lanes; ++c) {
                        const float y = 0.78f * (gained[c] - x1[c]) + 0.56f * y1[c];
                        x1[c] = gained[c];
                        y1[c] = y;
                        if constexpr (lanes == 2) {
                            gained[c] = gained[c] + clarityCacheA * y;
                        } else {
                            gained[c] = gained[c] + clarityCacheA * clarityMask[c] * y;
                        }
                    }
                }
                for (std::uint32_t c = 0; c < lanes; ++c) {
                    gainedC[c * chunkFrames + j] = gained[c];
                }
                peaksC[j] = peakOfFrame<lanes>(gained);
            }
            if (j < nE) {
                // Compressor: growing uses the faster attack, shrinking the slower release; either way the
                // wanted step is the larger of the two candidates.
                const float wanted = reductionE[j];
                compressorReductionDB =
                    fastmath::maximum(compressorReductionDB * attackKeep + wanted * attackCoefficient,
                                      compressorReductionDB * releaseKeep + wanted * releaseCoefficient);
                reductionE[j] = compressorReductionDB;
            }
            if (j < nG) {
                // Limiter: the gain each frame needs enters a window minimum, then a moving average over the
                // same window, so it has fully arrived when the frame leaves the delay line. The window is
                // neededG[j + 1 … j + lookahead]; neededG[j] has just left it.
                const float needed = neededG[lookahead + j];
                if (needed > holdMin && neededG[j] <= holdMin) {
                    // The entry that left may have been the minimum: rescan the window.
                    float lowestNeeded = 1.0f;
                    for (std::uint32_t r = j + 1; r <= j + lookahead; ++r) {
                        lowestNeeded = std::min(lowestNeeded, neededG[r]);
                    }
                    holdMin = lowestNeeded;
                } else {
                    holdMin = fastmath::minimum(holdMin, needed);
                }
                holdSum += static_cast<double>(holdMin) - static_cast<double>(holdG[j]);
                holdG[lookahead + j] = holdMin;
                const auto average = static_cast<float>(holdSum / lookaheadDouble);
                // Instant attack, smoothed release: rising toward the average from below never passes it.
                limiterGain = fastmath::minimum(average, limiterGain + (average - limiterGain) *
                                                                           limiterReleaseCoefficient);
                limiterGainsG[j] = limiterGain;
                lowest = std::min(lowest, limiterGain);
            }
        }

        // The automatic gain's target in the linear domain: 10^((target + 0.691) / 20) over the RMS, which
        // spares a logarithm and a power per frame. Below −50 LUFS the gain holds (marked by −1).
        if (haveA) {
            automaticGainTargets(targetsA, nA, bc.lowestGainTarget, bc.highestGainTarget);
        }
        // The reduction the compressor wants, against each frame's peak.
        if (haveC) {
            if (bc.compressorSlope > 0 && !allAtMost(peaksC, nC, bc.compressorQuietPeak)) {
                wantedReductions(peaksC, nC, bc.compressorThresholdDB, bc.compressorSlope);
            } else {
                std::fill(peaksC, peaksC + nC, 0.0f);
            }
        }
        // Compressor gain and the limiter's needed gain, into the histories.
        if (haveE) {
            const std::uint32_t positionE = base + e * chunkFrames;
            compressAndFindNeededGains<lanes>(slotGained(e), reductionE, processedDelay + positionE + delay,
                                              neededHistory + positionE + lookahead, chunkLength(e),
                                              bc.limiterCeiling, chunkFrames, history);
        }
        // The delayed signals through the limiter, the bypass crossfade and the output gain.
        if (haveG) {
            const std::uint32_t length = chunkLength(g);
            const float* const volume = slotArray(g, volumeScratch);
            const float* const dry = dryDelay + positionG;
            limitAndCrossfade<lanes>(processedDelay + positionG, dry, limiterGainsG,
                                     slotArray(g, bypassScratch), mixed, length, history, chunkFrames);
            const std::size_t firstG = g * chunkFrames;
            if constexpr (monoOutput) {
                float* const outL = out.data[0] + firstG * out.stride[0];
                const std::uint32_t outStride = out.stride[0];
                for (std::uint32_t j = 0; j < length; ++j) {
                    outL[j * outStride] = (mixed[j] + mixed[chunkFrames + j]) * 0.5f * volume[j];
                }
            } else {
                for (std::uint32_t c = 0; c < lanes; ++c) {
                    float* const channel = out.data[c] + firstG * out.stride[c];
                    const std::uint32_t outStride = out.stride[c];
                    for (std::uint32_t j = 0; j < length; ++j) {
                        channel[j * outStride] = mixed[c * chunkFrames + j] * volume[j];
                    }
                }
            }
            // One waveform pair every analysisInterval frames, of the front pair, the processed value
            // before the output gain.
            const std::uint32_t left = m_frontLeft, right = m_frontRight;
            std::uint32_t j = untilAnalysisSample;
            for (; j < length; j += m_analysisInterval) {
                pushWaveformPair(m_parameters, (dry[left * history + j] + dry[right * history + j]) * 0.5f,
                                 (mixed[left * chunkFrames + j] + mixed[right * chunkFrames + j]) * 0.5f);
            }
            untilAnalysisSample = j - length;
        }
    }

    m_volumeGain = volumeGain;
    m_bypassMix = bypassMix;
    m_clarityGainDB = clarityGainDB;
    shelf.storeState(m_shelfZ1, m_shelfZ2);
    highPass.storeState(m_highPassZ1, m_highPassZ2);
    m_meanSquare = meanSquare;
    m_currentGain = currentGain;
    m_clarityCacheDB = clarityCacheDB;
    m_clarityCacheA = clarityCacheA;
    for (std::uint32_t c = 0; c < lanes; ++c) {
        m_clarityX1[c] = x1[c];
        m_clarityY1[c] = y1[c];
    }
    m_compressorReductionDB = compressorReductionDB;
    m_limiterGain = limiterGain;
    m_holdMin = holdMin;
    m_holdSum = holdSum;
    lowestLimiterGain = lowest;
    m_framesUntilAnalysisSample = untilAnalysisSample;
    m_historyPosition = base + frames;
}

void RealtimeDSP::process(const AudioBufferList& input, AudioBufferList& output) noexcept {
    InputLanes in;
    OutputLanes out;
    std::uint32_t inFrames = 0, outFrames = 0;
    bool monoOutput = false;
    if (m_lanes == 2) {
        const std::optional<StereoBufferLayout> inLayout = stereoLayout(input);
        if (!inLayout) {
            return;
        }
        const std::optional<StereoBufferLayout> outLayout = stereoLayout(output);
        if (!outLayout) {
            return;
        }
        // Mono input: the left samples serve as both channels.
        in.data[0] = inLayout->left;
        in.data[1] = inLayout->right != nullptr ? inLayout->right : inLayout->left;
        in.stride[0] = in.stride[1] = inLayout->stride;
        inFrames = inLayout->frames;
        out.data[0] = outLayout->left;
        out.data[1] = outLayout->right;
        out.stride[0] = out.stride[1] = outLayout->stride;
        outFrames = outLayout->frames;
        monoOutput = outLayout->right == nullptr;
        if (!outLayout->isInterleavedStereo) {
            zeroAllBuffers(output);
        } else if (inFrames < outFrames) {
            for (std::uint32_t j = inFrames; j < outFrames; ++j) {
                outLayout->left[j * outLayout->stride] = 0;
                outLayout->right[j * outLayout->stride] = 0;
            }
        }
    } else {
        // Channel k of the input feeds channel k and channel k of the output receives it; a channel the input
        // lacks is silent, one the output lacks is dropped, output channels beyond the layout are silent.
        const std::optional<ListChannels> inChannels = listChannels(input);
        if (!inChannels) {
            return;
        }
        const std::optional<ListChannels> outChannels = listChannels(output);
        if (!outChannels) {
            return;
        }
        const std::uint32_t levelled = m_layout.count;
        for (std::uint32_t c = 0; c < maxLevelledChannels; ++c) {
            const bool fromInput = c < levelled && c < inChannels->count;
            in.data[c] = fromInput ? inChannels->data[c] : &silentSample;
            in.stride[c] = fromInput ? inChannels->stride[c] : 0;
            const bool toOutput = c < levelled && c < outChannels->count;
            out.data[c] = toOutput ? outChannels->data[c] : &m_discard;
            out.stride[c] = toOutput ? outChannels->stride[c] : 0;
        }
        inFrames = inChannels->frames;
        outFrames = outChannels->frames;
        if (outChannels->allChannels != levelled || inFrames < outFrames) {
            zeroAllBuffers(output);
        }
    }
    DenormalGuard denormalGuard;

    const RealtimeParameters params = readParameters(m_parameters);
    const float targetOutputGain = readOutputGain(m_parameters);
    const std::uint32_t frames = std::min(outFrames, inFrames);

    float loudnessLUFS = -120;
    float limiterReductionDB = 0;
    if (frames > 0) {
        BufferConstants bc;
        bc.volumeTarget = targetOutputGain;
        bc.bypassTarget = params.bypass ? 1.0f : 0.0f;
        bc.clarityTargetDB = params.clarityGainDB;
        bc.compressorSlope = 1.0f - 1.0f / std::max(1.0f, params.compressionRatio);
        bc.compressorThresholdDB = params.compressorThresholdDB;
        bc.compressorQuietPeak = 0.99f * fastmath::exp10(params.compressorThresholdDB / 20.0f);
        bc.lowestGainTarget = fastmath::exp10(-params.maxAttenuationDB / 20.0f);
        bc.highestGainTarget = fastmath::exp10(params.maxBoostDB / 20.0f);
        bc.limiterCeiling = params.limiterCeiling;

        // The limiter meter is the logarithm of the lowest gain, so one logarithm per buffer suffices.
        float lowestLimiterGain = 1;
        if (m_lanes == 2) {
            if (monoOutput) {
                processFrames<2, true>(in, out, frames, bc, lowestLimiterGain);
            } else {
                processFrames<2, false>(in, out, frames, bc, lowestLimiterGain);
            }
        } else if (m_lanes == 4) {
            processFrames<4, false>(in, out, frames, bc, lowestLimiterGain);
        } else {
            processFrames<8, false>(in, out, frames, bc, lowestLimiterGain);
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
