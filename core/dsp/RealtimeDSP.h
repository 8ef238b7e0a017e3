#pragma once

#include "AudioBufferList.h"
#include "ChannelLayout.h"
#include "DSPProfile.h"
#include "Realtime.h"
#include "RealtimeParameterBlock.h"

#include <array>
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
    // The layout says which channel plays where (up to maxLevelledChannels); a layout of one or two channels
    // makes the stereo processor, which also takes mono input and output.
    static std::unique_ptr<RealtimeDSP> create(const DSPProfile& profile, double sampleRateHz,
                                               const ChannelLayout& layout = ChannelLayout::stereo());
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
    // How many channels it levels: 2 for the stereo processor, else the layout's count.
    std::uint32_t channels() const { return m_layout.count; }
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
    struct InputLanes;
    struct OutputLanes;
    // Frames per pass of a stage. The chain's recurrences (filters, automatic gain, compressor, limiter) each
    // wait on their own previous frame, so process() runs them on four consecutive chunks in one loop: the
    // limiter on chunk u − 3 while the compressor is on u − 2, the automatic gain on u − 1 and the filters
    // on u. Every value is still computed from the same inputs by the same expression, in frame order.
    static constexpr std::uint32_t chunkFrames = 64;
    static constexpr std::uint32_t pipelineDepth = 4;
    // The delay lines and the limiter's windows hold this many chunks beyond the lookahead before they are
    // moved back to their start.
    static constexpr std::uint32_t historyChunks = 16;

    RealtimeDSP() = default;
    // One instantiation per vector width (2, 4 or 8 lanes) and for a mono output of a stereo processor, so
    // the loops carry no layout branches.
    template <std::uint32_t lanes, bool monoOutput>
    void processFrames(const InputLanes& in, const OutputLanes& out, std::uint32_t frames,
                       const BufferConstants& constants,
                       float& lowestLimiterGain) noexcept CALMORA_NONBLOCKING;

    RealtimeParameterBlock* m_parameters = nullptr;
    ChannelLayout m_layout;
    std::uint32_t m_lanes = 2; // the channel count rounded up to a vector width; extra lanes carry silence
    std::array<double, maxLevelledChannels> m_loudnessWeights{};
    std::array<float, maxLevelledChannels> m_dialogueMask{}; // 1 where clarity acts, else 0
    std::uint32_t m_frontLeft = 0, m_frontRight = 1;         // the pair the waveform shows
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
    // K-weighting: the same coefficients for every channel, a state per channel.
    Biquad m_shelf, m_highPass;
    std::array<double, maxLevelledChannels> m_shelfZ1{}, m_shelfZ2{}, m_highPassZ1{}, m_highPassZ2{};
    double m_meanSquare = 0;
    float m_bypassMix = 0;
    float m_clarityGainDB = 0;
    std::array<float, maxLevelledChannels> m_clarityX1{}, m_clarityY1{};
    float m_compressorReductionDB = 0;
    std::uint32_t m_framesUntilAnalysisSample = 0;
    std::uint32_t m_lookahead = 1;
    // The delay lines (planar: lane c at c · m_historyFrames) and the limiter's windows are linear
    // histories of m_historyFrames frames: the frame at position p was written at p + lookahead − 1 (delay
    // lines) or p + lookahead (windows), so frame p's delayed sample and window sit at p and the output stage
    // needs no ring arithmetic. m_historyPosition is where the next frame goes; when the histories fill up,
    // their newest part moves back to the start. All four share one allocation.
    std::unique_ptr<float[]> m_storage;
    std::uint32_t m_historyFrames = 0;
    std::uint32_t m_historyPosition = 0;
    float* m_processedDelay = nullptr;
    float* m_dryDelay = nullptr;
    float* m_targetRing = nullptr; // the gain each frame needs
    float* m_holdRing = nullptr;   // the values of holdMin
    double m_holdSum = 0;
    float m_holdMin = 1;
    float m_limiterGain = 1;

    // The smoothed clarity gain settles on a fixed value; its linear form is cached.
    float m_clarityCacheDB = 0;
    float m_clarityCacheA = 0;

    // Per-chunk scratch for the chunks in flight, so that the stages without feedback run as whole-chunk
    // loops the compiler can vectorise.
    std::unique_ptr<float[]> m_scratch;
    std::unique_ptr<double[]> m_targetScratch; // mean squares, then the automatic gain's targets
    float m_discard = 0;                       // where the lanes that no output channel takes are written
};

} // namespace calmora
