#include "OfflineLeveller.h"

#include "AudioBufferList.h"
#include "RealtimeDSP.h"

#include <algorithm>
#include <cassert>

namespace calmora {

OfflineLeveller::OfflineLeveller(RealtimeDSP& dsp, int channels, std::uint32_t blockFrames,
                                 std::size_t chunkFrames, bool compensateDelay)
    : m_dsp(dsp), m_channels(static_cast<std::size_t>(channels)), m_blockFrames(blockFrames),
      m_capacityFrames(std::max<std::size_t>(chunkFrames, dsp.latencyFrames())),
      m_latencyFrames(dsp.latencyFrames()), m_framesToDrop(compensateDelay ? m_latencyFrames : 0),
      m_compensateDelay(compensateDelay) {
    assert(channels == 1 || channels == 2);
    assert(blockFrames > 0);
    for (std::size_t channel = 0; channel < m_channels; ++channel) {
        m_input[channel].assign(m_capacityFrames, 0.0f);
        m_output[channel].assign(m_capacityFrames, 0.0f);
    }
}

std::size_t OfflineLeveller::process(const float* input, std::size_t frames, float* output) noexcept {
    assert(frames <= m_capacityFrames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        for (std::size_t channel = 0; channel < m_channels; ++channel) {
            m_input[channel][frame] = input[frame * m_channels + channel];
        }
    }
    runBlocks(frames);
    return emit(frames, output);
}

std::size_t OfflineLeveller::flush(float* output) noexcept {
    if (!m_compensateDelay) {
        return 0;
    }
    for (std::size_t channel = 0; channel < m_channels; ++channel) {
        std::fill_n(m_input[channel].begin(), m_latencyFrames, 0.0f);
    }
    runBlocks(m_latencyFrames);
    return emit(m_latencyFrames, output);
}

void OfflineLeveller::runBlocks(std::size_t frames) noexcept {
    const auto channelCount = static_cast<std::uint32_t>(m_channels);
    AudioBuffer inputBuffers[2];
    AudioBuffer outputBuffers[2];
    for (std::size_t offset = 0; offset < frames; offset += m_blockFrames) {
        const auto blockFrames =
            static_cast<std::uint32_t>(std::min<std::size_t>(m_blockFrames, frames - offset));
        for (std::size_t channel = 0; channel < m_channels; ++channel) {
            inputBuffers[channel] = {1, blockFrames * 4, m_input[channel].data() + offset};
            outputBuffers[channel] = {1, blockFrames * 4, m_output[channel].data() + offset};
        }
        const AudioBufferList inputList{channelCount, inputBuffers};
        AudioBufferList outputList{channelCount, outputBuffers};
        m_dsp.process(inputList, outputList);
    }
}

std::size_t OfflineLeveller::emit(std::size_t frames, float* output) noexcept {
    const std::size_t dropped = std::min(m_framesToDrop, frames);
    m_framesToDrop -= dropped;
    const std::size_t kept = frames - dropped;
    for (std::size_t frame = 0; frame < kept; ++frame) {
        for (std::size_t channel = 0; channel < m_channels; ++channel) {
            output[frame * m_channels + channel] = m_output[channel][dropped + frame];
        }
    }
    return kept;
}

} // namespace calmora
