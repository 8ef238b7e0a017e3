/*
 * Converts between the interleaved frames of sound files and a chunk's one array per channel.
 * assignInterleaved() lays frames down from index 0, while copyInterleaved() starts at `first`, so
 * the window can be moved between the two without moving samples. Mono is a plain copy, stereo has
 * its own loop, and other counts go channel by channel.
 */
#include "Chunk.h"

#include <algorithm>
#include <cassert>

namespace calmora {

void Chunk::assignInterleaved(const float* interleaved, std::size_t count) {
    assert(count <= capacityFrames);
    first = 0;
    frames = count;
    if (channels == 1) {
        std::copy_n(interleaved, count, samples.data());
        return;
    }
    const float* __restrict in = interleaved;
    if (channels == 2) {
        // Unaliased pointers and a 64-bit index let the compiler turn these loops into shuffles.
        float* __restrict left = channel(0);
        float* __restrict right = channel(1);
        for (std::size_t frame = 0; frame < count; ++frame) {
            left[frame] = in[2 * frame];
            right[frame] = in[2 * frame + 1];
        }
        return;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        float* __restrict out = channel(c);
        for (std::size_t frame = 0; frame < count; ++frame) {
            out[frame] = in[frame * channels + c];
        }
    }
}

void Chunk::copyInterleaved(float* interleaved) const {
    // Channel c's window starts at c * capacityFrames + first: with a capacity of 512 and `first`
    // at 100, the right channel is read from 612.
    const float* __restrict left = samples.data() + first;
    if (channels == 1) {
        std::copy_n(left, frames, interleaved);
        return;
    }
    float* __restrict out = interleaved;
    if (channels == 2) {
        const float* __restrict right = left + capacityFrames;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            out[2 * frame] = left[frame];
            out[2 * frame + 1] = right[frame];
        }
        return;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        const float* __restrict in = left + c * capacityFrames;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            out[frame * channels + c] = in[frame];
        }
    }
}

} // namespace calmora
