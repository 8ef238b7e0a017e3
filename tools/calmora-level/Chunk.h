#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace calmora {

// Frames on their way from one stage of a run to the next, one array per channel as the processor's buffers
// want them. Sound files hold interleaved frames; the reading and writing threads convert, so the
// processing thread only processes.
struct Chunk {
    Chunk(std::size_t channelCount, std::size_t capacity)
        : channels(channelCount), capacityFrames(capacity), samples(channelCount * capacity) {}

    float* channel(std::size_t index) { return samples.data() + index * capacityFrames; }
    // Sets the chunk to `count` ≤ capacityFrames frames from index 0.
    void assignInterleaved(const float* interleaved, std::size_t count);
    // Writes the chunk's frames, interleaved.
    void copyInterleaved(float* interleaved) const;

    std::size_t channels;
    std::size_t capacityFrames;
    std::vector<float> samples;
    std::size_t first = 0; // the chunk's frames are [first, first + frames) of each channel's array
    std::size_t frames = 0;
    std::int64_t inputFramesDone = 0; // input frames read up to and including the ones this chunk came from
};

} // namespace calmora
