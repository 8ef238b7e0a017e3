#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace calmora {

class RealtimeDSP;

// Drives a RealtimeDSP over a file the way an audio callback does: blocks of a fixed number of frames in
// separate mono buffers, one per channel. Without delay compensation the output is the live output, lagging
// the input by the processor's latency; with it, the first latencyFrames() output frames are dropped and
// flush() plays the delayed tail out with silence, so the output lines up with the input frame for frame.
class OfflineLeveller {
public:
    // channels: 1 or 2. process() takes at most `chunkFrames` frames per call, and flush() needs room for
    // max(chunkFrames, latency) frames; neither allocates.
    OfflineLeveller(RealtimeDSP& dsp, int channels, std::uint32_t blockFrames, std::size_t chunkFrames,
                    bool compensateDelay);

    // Interleaved in, interleaved out; returns the number of frames written to `output` (≤ frames).
    std::size_t process(const float* input, std::size_t frames, float* output) noexcept;
    // After the last input frame. Returns the number of frames written to `output`.
    std::size_t flush(float* output) noexcept;
    // The largest number of frames flush() or process() writes.
    std::size_t capacityFrames() const { return m_capacityFrames; }

private:
    // Interleaved frames (or silence when `input` is null) through the processor one block at a time, so
    // each block's samples stay in the first-level cache from de-interleaving to re-interleaving.
    std::size_t runBlocks(const float* input, std::size_t frames, float* output) noexcept;
    std::size_t emit(std::size_t frames, float* output) noexcept;

    RealtimeDSP& m_dsp;
    std::size_t m_channels;
    std::uint32_t m_blockFrames;
    std::size_t m_capacityFrames;
    std::size_t m_latencyFrames;
    std::size_t m_framesToDrop;
    bool m_compensateDelay;
    std::vector<float> m_input[2];
    std::vector<float> m_output[2];
};

} // namespace calmora
