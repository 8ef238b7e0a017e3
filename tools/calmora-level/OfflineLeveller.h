#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace calmora {

class RealtimeDSP;

// Output frames of one call that belong in the file: `count` frames from index `first` of the output arrays.
struct LevelledFrames {
    std::size_t first = 0;
    std::size_t count = 0;
};

// Drives a RealtimeDSP over a file as an audio callback with blocks of a fixed number of frames would, with
// the same output and the same meters at the end: separate mono buffers, one per channel, here pointing
// straight into the caller's channel arrays. Without delay compensation the output is the live output,
// lagging the input by the processor's latency; with it, the first latencyFrames() output frames are left
// out and flush() plays the delayed tail out with silence, so the output lines up with the input frame for
// frame.
class OfflineLeveller {
public:
    // channels: 1 to maxLevelledChannels, as the processor was created for.
    OfflineLeveller(RealtimeDSP& dsp, int channels, std::uint32_t blockFrames, bool compensateDelay);

    // `frames` frames of each input channel array through the processor, block by block, into the output
    // arrays (which hold as many frames).
    LevelledFrames process(float* const input[], float* const output[], std::size_t frames) noexcept;
    // After the last input frame; the output arrays need room for latencyFrames() frames.
    LevelledFrames flush(float* const output[]) noexcept;
    std::size_t latencyFrames() const { return m_latencyFrames; }

private:
    // One buffer of `frames` frames from `offset` of each array through the processor; `input` null:
    // silence, at most one block.
    void runBuffer(float* const input[], float* const output[], std::size_t offset,
                   std::size_t frames) noexcept;
    // The output frames of a call of `frames` frames that belong in the file.
    LevelledFrames dropLatency(std::size_t frames) noexcept;

    RealtimeDSP& m_dsp;
    std::size_t m_channels;
    std::uint32_t m_blockFrames;
    std::size_t m_latencyFrames;
    std::size_t m_framesToDrop;
    bool m_compensateDelay;
    std::vector<float> m_silence; // one block
};

} // namespace calmora
