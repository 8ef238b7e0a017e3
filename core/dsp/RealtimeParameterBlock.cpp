/*
 * Creates, fills, reads and frees the block of atomics through which the main thread and the audio
 * thread exchange values. Settings go in through setParameters and setOutputGain and are picked up
 * by the audio side's inline readers; meters and waveform pairs come back through readMeters and
 * readWaveform. The field-by-field atomics keep single values whole, but a set of values is not a
 * consistent snapshot. createParameterBlock comes first and destroyParameterBlock last, with no
 * user left on either thread.
 */
#include "RealtimeParameterBlock.h"

#include <new>

namespace calmora {

RealtimeParameterBlock* createParameterBlock(bool bypass, float maxBoostDB, float maxAttenuationDB,
                                             float compressionRatio, float compressorThresholdDB,
                                             float limiterCeiling, float clarityGainDB) noexcept {
    // Value-initialisation zero-fills every field, the rings included.
    auto* block = new (std::nothrow) RealtimeParameterBlock();
    if (block == nullptr) {
        return nullptr;
    }
    setParameters(block, bypass, maxBoostDB, maxAttenuationDB, compressionRatio, compressorThresholdDB,
                  limiterCeiling, clarityGainDB);
    // Zero-filled memory would mean a gain of 0, which is silence, until the first setOutputGain.
    setOutputGain(block, 1.0f);
    // The zero fill would show a loudness of 0 LUFS, which is very loud. Meters belong to the
    // audio thread, but nobody else can hold the block before it is returned.
    setMeters(block, 0, 0, -120, -120);
    return block;
}

void destroyParameterBlock(RealtimeParameterBlock* block) noexcept {
    delete block;
}

void setParameters(RealtimeParameterBlock* block, bool bypass, float maxBoostDB, float maxAttenuationDB,
                   float compressionRatio, float compressorThresholdDB, float limiterCeiling,
                   float clarityGainDB) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    block->maxBoostDB.store(maxBoostDB, relaxed);
    block->maxAttenuationDB.store(maxAttenuationDB, relaxed);
    block->compressionRatio.store(compressionRatio, relaxed);
    block->compressorThresholdDB.store(compressorThresholdDB, relaxed);
    block->limiterCeiling.store(limiterCeiling, relaxed);
    block->clarityGainDB.store(clarityGainDB, relaxed);
    block->bypass.store(bypass ? 1 : 0, relaxed);
}

void setOutputGain(RealtimeParameterBlock* block, float gain) noexcept {
    block->outputGain.store(gain, std::memory_order_relaxed);
}

RealtimeMeters readMeters(const RealtimeParameterBlock* block) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    return {block->levelChangeDB.load(relaxed), block->limiterReductionDB.load(relaxed),
            block->inputLoudnessLUFS.load(relaxed), block->outputLoudnessLUFS.load(relaxed)};
}

void readWaveform(const RealtimeParameterBlock* block, float* original, float* processed,
                  std::uint32_t maxCount) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    const std::uint32_t n = maxCount < waveformCapacity ? maxCount : waveformCapacity;
    const std::uint32_t count = block->waveformCount.load(relaxed);
    // With 200 pairs pushed and n = 160, start is 40, so the loop reads slots 40 to 159 and then 0
    // to 39. With fewer than n pushed it starts at slot 0, and the unwritten zeros follow the real
    // values.
    const std::uint32_t start = count >= n ? count - n : 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t slot = (start + i) % waveformCapacity;
        original[i] = block->originalRing[slot].load(relaxed);
        processed[i] = block->processedRing[slot].load(relaxed);
    }
}

} // namespace calmora
