#include "OfflineLeveller.h"

#include "AudioBufferList.h"
#include "RealtimeDSP.h"

#include <algorithm>
#include <cassert>

namespace calmora {
namespace {

// The most frames handed to the processor in one buffer (a buffer states its size in bytes as 32 bits).
constexpr std::size_t maxBufferFrames = std::size_t{1} << 16;

} // namespace

OfflineLeveller::OfflineLeveller(RealtimeDSP& dsp, int channels, std::uint32_t blockFrames,
                                 bool compensateDelay)
    : m_dsp(dsp), m_channels(static_cast<std::size_t>(channels)), m_blockFrames(blockFrames),
      m_latencyFrames(dsp.latencyFrames()), m_framesToDrop(compensateDelay ? m_latencyFrames : 0),
      m_compensateDelay(compensateDelay), m_silence(blockFrames, 0.0f) {
    assert(channels >= 1 && channels <= static_cast<int>(maxLevelledChannels));
    assert(blockFrames > 0);
}

// The processor computes every frame alike however the stream is cut into buffers, but it fills and drains
// its pipeline of chunks once per buffer, which at 512 frames costs a seventh of the processing. So all the
// blocks but the last go in as few buffers as fit. The meters it leaves behind describe its last buffer
// (the limiter's lowest gain), so the last block still goes alone and the report reads as if every block had.
LevelledFrames OfflineLeveller::process(float* const input[], float* const output[],
                                        std::size_t frames) noexcept {
    if (frames == 0) {
        return dropLatency(0);
    }
    const std::size_t lastBlock = (frames - 1) / m_blockFrames * m_blockFrames;
    const std::size_t largestBuffer =
        std::max<std::size_t>(1, maxBufferFrames / m_blockFrames) * m_blockFrames;
    for (std::size_t offset = 0; offset < lastBlock;) {
        const std::size_t count = std::min(largestBuffer, lastBlock - offset);
        runBuffer(input, output, offset, count);
        offset += count;
    }
    runBuffer(input, output, lastBlock, frames - lastBlock);
    return dropLatency(frames);
}

LevelledFrames OfflineLeveller::flush(float* const output[]) noexcept {
    if (!m_compensateDelay) {
        return {};
    }
    for (std::size_t offset = 0; offset < m_latencyFrames; offset += m_blockFrames) {
        runBuffer(nullptr, output, offset, std::min<std::size_t>(m_blockFrames, m_latencyFrames - offset));
    }
    return dropLatency(m_latencyFrames);
}

void OfflineLeveller::runBuffer(float* const input[], float* const output[], std::size_t offset,
                                std::size_t frames) noexcept {
    assert(frames <= maxBufferFrames && (input != nullptr || frames <= m_blockFrames));
    const auto bytes = static_cast<std::uint32_t>(frames * sizeof(float));
    AudioBuffer inputBuffers[maxLevelledChannels];
    AudioBuffer outputBuffers[maxLevelledChannels];
    for (std::size_t channel = 0; channel < m_channels; ++channel) {
        float* in = input == nullptr ? m_silence.data() : input[channel] + offset;
        inputBuffers[channel] = {1, bytes, in};
        outputBuffers[channel] = {1, bytes, output[channel] + offset};
    }
    const auto channelCount = static_cast<std::uint32_t>(m_channels);
    const AudioBufferList inputList{channelCount, inputBuffers};
    AudioBufferList outputList{channelCount, outputBuffers};
    m_dsp.process(inputList, outputList);
}

LevelledFrames OfflineLeveller::dropLatency(std::size_t frames) noexcept {
    const std::size_t dropped = std::min(m_framesToDrop, frames);
    m_framesToDrop -= dropped;
    return {dropped, frames - dropped};
}

} // namespace calmora
