#include "OfflineLeveller.h"

#include "AudioBufferList.h"
#include "RealtimeDSP.h"

#include <algorithm>
#include <cassert>

namespace calmora {

OfflineLeveller::OfflineLeveller(RealtimeDSP& dsp, int channels, std::uint32_t blockFrames,
                                 bool compensateDelay)
    : m_dsp(dsp), m_channels(static_cast<std::size_t>(channels)), m_blockFrames(blockFrames),
      m_latencyFrames(dsp.latencyFrames()), m_framesToDrop(compensateDelay ? m_latencyFrames : 0),
      m_compensateDelay(compensateDelay), m_silence(blockFrames, 0.0f) {
    assert(channels >= 1 && channels <= static_cast<int>(maxLevelledChannels));
    assert(blockFrames > 0);
}

LevelledFrames OfflineLeveller::process(float* const input[], float* const output[],
                                        std::size_t frames) noexcept {
    return runBlocks(input, output, frames);
}

LevelledFrames OfflineLeveller::flush(float* const output[]) noexcept {
    if (!m_compensateDelay) {
        return {};
    }
    return runBlocks(nullptr, output, m_latencyFrames);
}

LevelledFrames OfflineLeveller::runBlocks(float* const input[], float* const output[],
                                          std::size_t frames) noexcept {
    const auto channelCount = static_cast<std::uint32_t>(m_channels);
    for (std::size_t offset = 0; offset < frames; offset += m_blockFrames) {
        const auto blockFrames =
            static_cast<std::uint32_t>(std::min<std::size_t>(m_blockFrames, frames - offset));
        AudioBuffer inputBuffers[maxLevelledChannels];
        AudioBuffer outputBuffers[maxLevelledChannels];
        for (std::size_t channel = 0; channel < m_channels; ++channel) {
            float* in = input == nullptr ? m_silence.data() : input[channel] + offset;
            inputBuffers[channel] = {1, blockFrames * 4, in};
            outputBuffers[channel] = {1, blockFrames * 4, output[channel] + offset};
        }
        const AudioBufferList inputList{channelCount, inputBuffers};
        AudioBufferList outputList{channelCount, outputBuffers};
        m_dsp.process(inputList, outputList);
    }
    const std::size_t dropped = std::min(m_framesToDrop, frames);
    m_framesToDrop -= dropped;
    return {dropped, frames - dropped};
}

} // namespace calmora
