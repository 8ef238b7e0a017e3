#pragma once

#include <atomic>
#include <cstdint>

namespace calmora {

inline constexpr std::uint32_t waveformCapacity = 160;

// The only memory the main thread and the audio thread share while a route runs. Each field has a single
// writer thread; every access is one relaxed load or store, so neither side can block the other. Readers may
// see a mix of values from before and after a concurrent update: parameters change rarely and meters are for
// display.
struct RealtimeParameterBlock {
    // Written by the main thread, read by the audio thread.
    std::atomic<float> maxBoostDB;
    std::atomic<float> maxAttenuationDB;
    std::atomic<float> compressionRatio;
    std::atomic<float> compressorThresholdDB;
    std::atomic<float> limiterCeiling;
    std::atomic<float> clarityGainDB;
    std::atomic<std::uint8_t> bypass; // 0 or 1
    std::atomic<float> outputGain;    // linear
    // Written by the audio thread, read by the main thread.
    std::atomic<float> levelChangeDB;
    std::atomic<float> limiterReductionDB;
    std::atomic<float> inputLoudnessLUFS;
    std::atomic<float> outputLoudnessLUFS;
    std::atomic<std::uint32_t> waveformCount;
    std::atomic<float> originalRing[waveformCapacity];
    std::atomic<float> processedRing[waveformCapacity];
    // One more for every buffer the processor measured. The route's audio thread sleeps in silence, so
    // the meters above stand still then: this count standing still is how the main thread tells.
    std::atomic<std::uint32_t> processedBuffers;
};

static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

struct RealtimeParameters {
    float maxBoostDB = 0;
    float maxAttenuationDB = 0;
    float compressionRatio = 1;
    float compressorThresholdDB = 0;
    float limiterCeiling = 1;
    float clarityGainDB = 0;
    bool bypass = false;
};

struct RealtimeMeters {
    float levelChangeDB = 0;
    float limiterReductionDB = 0;
    float inputLoudnessLUFS = -120;
    float outputLoudnessLUFS = -120;
};

// Returns nullptr when memory is exhausted. The block starts with outputGain 1 and meters 0, 0, −120, −120.
RealtimeParameterBlock* createParameterBlock(bool bypass, float maxBoostDB, float maxAttenuationDB,
                                             float compressionRatio, float compressorThresholdDB,
                                             float limiterCeiling, float clarityGainDB) noexcept;
// Only once the audio thread no longer uses the block.
void destroyParameterBlock(RealtimeParameterBlock* block) noexcept;

// Main thread.
void setParameters(RealtimeParameterBlock* block, bool bypass, float maxBoostDB, float maxAttenuationDB,
                   float compressionRatio, float compressorThresholdDB, float limiterCeiling,
                   float clarityGainDB) noexcept;
void setOutputGain(RealtimeParameterBlock* block, float gain) noexcept;
RealtimeMeters readMeters(const RealtimeParameterBlock* block) noexcept;
// Fills the arrays with the min(maxCount, 160) newest pairs, oldest first; never-written slots read as 0.
void readWaveform(const RealtimeParameterBlock* block, float* original, float* processed,
                  std::uint32_t maxCount) noexcept;

// Audio thread: realtime-safe, inline so the processor pays nothing for them.
inline RealtimeParameters readParameters(const RealtimeParameterBlock* block) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    return {block->maxBoostDB.load(relaxed),       block->maxAttenuationDB.load(relaxed),
            block->compressionRatio.load(relaxed), block->compressorThresholdDB.load(relaxed),
            block->limiterCeiling.load(relaxed),   block->clarityGainDB.load(relaxed),
            block->bypass.load(relaxed) != 0};
}

inline float readOutputGain(const RealtimeParameterBlock* block) noexcept {
    return block->outputGain.load(std::memory_order_relaxed);
}

inline void setMeters(RealtimeParameterBlock* block, float levelChangeDB, float limiterReductionDB,
                      float inputLoudnessLUFS, float outputLoudnessLUFS) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    block->levelChangeDB.store(levelChangeDB, relaxed);
    block->limiterReductionDB.store(limiterReductionDB, relaxed);
    block->inputLoudnessLUFS.store(inputLoudnessLUFS, relaxed);
    block->outputLoudnessLUFS.store(outputLoudnessLUFS, relaxed);
}

inline void countProcessedBuffer(RealtimeParameterBlock* block) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    block->processedBuffers.store(block->processedBuffers.load(relaxed) + 1, relaxed);
}

inline void pushWaveformPair(RealtimeParameterBlock* block, float original, float processed) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::uint32_t count = block->waveformCount.load(relaxed);
    block->originalRing[count % waveformCapacity].store(original, relaxed);
    block->processedRing[count % waveformCapacity].store(processed, relaxed);
    block->waveformCount.store(count + 1, relaxed);
}

} // namespace calmora
