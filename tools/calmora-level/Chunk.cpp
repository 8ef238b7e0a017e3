/*
 * Converts between the interleaved frames of sound files and a chunk's one array per channel.
 * Filling starts again at index 0, while copying out honours `first`, so a chunk whose start has
 * moved gives only its remaining frames. Anything but one channel is handled as stereo.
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
    // Unaliased pointers and a 64-bit index let the compiler turn these loops into shuffles.
    const float* __restrict in = interleaved;
    float* __restrict left = channel(0);
    float* __restrict right = channel(1);
    for (std::size_t frame = 0; frame < count; ++frame) {
        left[frame] = in[2 * frame];
        right[frame] = in[2 * frame + 1];
    }
}

void Chunk::copyInterleaved(float* interleaved) const {
    const float* __restrict left = samples.data() + first;
    if (channels == 1) {
        std::copy_n(left, frames, interleaved);
        return;
    }
    // `left` already includes `first`, so one capacity further is the same frame on the right:
    // with capacity 512 and first 100, index 100 pairs with 612.
    const float* __restrict right = left + capacityFrames;
    float* __restrict out = interleaved;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        out[2 * frame] = left[frame];
        out[2 * frame + 1] = right[frame];
    }
}

} // namespace calmora
