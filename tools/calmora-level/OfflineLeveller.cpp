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
        m_input[channel].assign(blockFrames, 0.0f);
        m_output[channel].assign(blockFrames, 0.0f);
    }
}

std::size_t OfflineLeveller::process(const float* input, std::size_t frames, float* output) noexcept {
    assert(frames <= m_capacityFrames);
    return runBlocks(input, frames, output);
}

std::size_t OfflineLeveller::flush(float* output) noexcept {
    if (!m_compensateDelay) {
        return 0;
    }
    return runBlocks(nullptr, m_latencyFrames, output);
}

std::size_t OfflineLeveller::runBlocks(const float* input, std::size_t frames, float* output) noexcept {
    const auto channelCount = static_cast<std::uint32_t>(m_channels);
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < frames; offset += m_blockFrames) {
        const auto blockFrames =
            static_cast<std::uint32_t>(std::min<std::size_t>(m_blockFrames, frames - offset));
        if (input == nullptr) {
            for (std::size_t channel = 0; channel < m_channels; ++channel) {
                std::fill_n(m_input[channel].begin(), blockFrames, 0.0f);
            }
        } else if (m_channels == 2) {
            const float* frame = input + 2 * offset;
            for (std::uint32_t i = 0; i < blockFrames; ++i) {
                m_input[0][i] = frame[2 * i];
                m_input[1][i] = frame[2 * i + 1];
            }
        } else {
            std::copy_n(input + offset, blockFrames, m_input[0].begin());
        }
        AudioBuffer inputBuffers[2];
        AudioBuffer outputBuffers[2];
        for (std::size_t channel = 0; channel < m_channels; ++channel) {
            inputBuffers[channel] = {1, blockFrames * 4, m_input[channel].data()};
            outputBuffers[channel] = {1, blockFrames * 4, m_output[channel].data()};
        }
        const AudioBufferList inputList{channelCount, inputBuffers};
        AudioBufferList outputList{channelCount, outputBuffers};
        m_dsp.process(inputList, outputList);
        written += emit(blockFrames, output + written * m_channels);
    }
    return written;
}

std::size_t OfflineLeveller::emit(std::size_t frames, float* output) noexcept {
    const std::size_t dropped = std::min(m_framesToDrop, frames);
    m_framesToDrop -= dropped;
    const std::size_t kept = frames - dropped;
    if (m_channels == 2) {
        for (std::size_t frame = 0; frame < kept; ++frame) {
            output[2 * frame] = m_output[0][dropped + frame];
            output[2 * frame + 1] = m_output[1][dropped + frame];
        }
    } else {
        std::copy_n(m_output[0].begin() + static_cast<std::ptrdiff_t>(dropped), kept, output);
    }
    return kept;
}

} // namespace calmora
