#pragma once

#include "AudioBufferList.h"
#include "DSPProfile.h"
#include "Realtime.h"
#include "RealtimeParameterBlock.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace calmora {

inline constexpr float loudnessTargetLUFS = -23.3f;
inline constexpr const char* parameterAllocationFailedMessage = "Could not allocate realtime DSP parameters";

struct DSPMeterSnapshot {
    float levelChangeDB = 0;
    float limiterReductionDB = 0; // ≤ 0
    float inputLoudnessLUFS = -120;
    float outputLoudnessLUFS = -120;      // input loudness + level change: an estimate, not a measurement
    std::vector<float> originalWaveform;  // the last 160 values, oldest first, or empty
    std::vector<float> processedWaveform; // the matching processed values, or empty

    bool operator==(const DSPMeterSnapshot&) const = default;
};

// How to address two channels of a buffer list. `right` is null for mono.
struct StereoBufferLayout {
    float* left = nullptr;
    float* right = nullptr;
    std::uint32_t stride = 1; // samples between two frames of one channel
    std::uint32_t frames = 0;
    bool isInterleavedStereo = false; // one buffer of exactly two channels: writing both covers all of it

    bool operator==(const StereoBufferLayout&) const = default;
};

// None when the list is unusable (no buffer, no channels or no data in buffer 0). Stack only.
std::optional<StereoBufferLayout> stereoLayout(const AudioBufferList& list) noexcept CALMORA_NONBLOCKING;
void zeroAllBuffers(AudioBufferList& list) noexcept CALMORA_NONBLOCKING;

// The loudness leveller. One instance per run of a route; every restart makes a fresh one, so state never
// carries over. process() runs on the audio thread only, update() and meterSnapshot() on the main thread;
// the two sides share nothing but the parameter block.
class RealtimeDSP {
public:
    // Null when memory is exhausted (the caller reports parameterAllocationFailedMessage). The bypass flag
    // starts clear: call update() with the real flag before the audio starts.
    static std::unique_ptr<RealtimeDSP> create(const DSPProfile& profile, double sampleRateHz);
    ~RealtimeDSP();
    RealtimeDSP(const RealtimeDSP&) = delete;
    RealtimeDSP& operator=(const RealtimeDSP&) = delete;

    // Main thread; takes effect, smoothed, from the next buffer.
    void update(const DSPProfile& profile, bool bypass) noexcept;
    // Audio thread: allocates nothing, locks nothing, makes no system call.
    void process(const AudioBufferList& input, AudioBufferList& output) noexcept CALMORA_NONBLOCKING;
    // Main thread.
    DSPMeterSnapshot meterSnapshot(bool includeWaveforms) const;
    // Main thread: how many buffers process() has measured so far (wraps around). It stands still while
    // the audio thread is not called, as a route's is in silence.
    std::uint32_t processedBuffers() const;

    // Length of the delay lines; the output lags the input by lookahead() − 1 frames.
    std::uint32_t lookahead() const { return m_lookahead; }
    std::uint32_t latencyFrames() const { return m_lookahead - 1; }
    std::uint32_t analysisInterval() const { return m_analysisInterval; }
    const RealtimeParameterBlock* parameters() const { return m_parameters; }

    struct Biquad {
        double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double z1 = 0, z2 = 0;
    };
    // K-weighting stages at the given rate (clamped to at least 8 kHz), with zero state.
    static Biquad kWeightingShelf(double sampleRateHz);
    static Biquad kWeightingHighPass(double sampleRateHz);

private:
    struct BufferConstants;
    // Frames per pass of the chain; scratch space is sized for it at creation.
    static constexpr std::uint32_t chunkFrames = 256;

    RealtimeDSP() = default;
    // The per-frame chain for up to chunkFrames frames; one instantiation per input/output layout so the
    // loops carry no layout branches.
    template <bool inputHasRight, bool outputHasRight>
    void processChunk(const StereoBufferLayout& in, const StereoBufferLayout& out, std::uint32_t first,
                      std::uint32_t frames, const BufferConstants& constants,
                      float& lowestLimiterGain) noexcept CALMORA_NONBLOCKING;

    RealtimeParameterBlock* m_parameters = nullptr;
    float m_bypassCoefficient = 0;
    float m_volumeCoefficient = 0;
    float m_clarityCoefficient = 0;
    double m_loudnessCoefficient = 0;
    float m_automaticGainReduceCoefficient = 0;
    float m_automaticGainRaiseCoefficient = 0;
    float m_compressorAttackCoefficient = 0;
    float m_compressorReleaseCoefficient = 0;
    float m_limiterReleaseCoefficient = 0;
    std::uint32_t m_analysisInterval = 1;
    float m_volumeGain = 1;
    float m_currentGain = 1;
    Biquad m_shelfL, m_shelfR, m_highPassL, m_highPassR;
    double m_meanSquare = 0;
    float m_bypassMix = 0;
    float m_clarityGainDB = 0;
    float m_clarityX1L = 0, m_clarityY1L = 0, m_clarityX1R = 0, m_clarityY1R = 0;
    float m_compressorReductionDB = 0;
    std::uint32_t m_framesUntilAnalysisSample = 0;
    std::uint32_t m_lookahead = 1;
    // The delay lines and the limiter's windows are linear histories of lookahead + chunkFrames entries:
    // the newest frames of the previous chunks first, then the current chunk. Frame j of a chunk reads its
    // delayed samples at index j (written lookahead − 1 frames earlier), so the output stage needs no ring
    // arithmetic and runs as a vector loop. All six share one allocation.
    std::unique_ptr<float[]> m_storage;
    float* m_processedDelayL = nullptr;
    float* m_processedDelayR = nullptr;
    float* m_dryDelayL = nullptr;
    float* m_dryDelayR = nullptr;
    float* m_targetRing = nullptr; // the gain each of the last lookahead frames needs
    float* m_holdRing = nullptr;   // the last lookahead values of holdMin
    double m_holdSum = 0;
    float m_holdMin = 1;
    float m_limiterGain = 1;

    // The smoothed clarity gain settles on a fixed value; its linear form is cached.
    float m_clarityCacheDB = 0;
    float m_clarityCacheA = 0;

    // Per-chunk scratch (chunkFrames entries each), so that the stages without feedback run as whole-chunk
    // loops the compiler can vectorise.
    std::unique_ptr<float[]> m_scratch;
    std::unique_ptr<double[]> m_targetScratch; // mean squares, then the automatic gain's targets
};

} // namespace calmora
