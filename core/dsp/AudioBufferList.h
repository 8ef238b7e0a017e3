#pragma once

#include <cstdint>

namespace calmora {

// One buffer of 32-bit float samples, modelled on Core Audio's: `channels` interleaved channels in
// `byteSize` bytes.
struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t byteSize = 0;
    float* data = nullptr;
};

// What an I/O callback hands the processor: a count of buffers. The list does not own the buffers or
// their samples.
struct AudioBufferList {
    std::uint32_t count = 0;
    AudioBuffer* buffers = nullptr;
};

} // namespace calmora
