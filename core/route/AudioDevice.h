#pragma once

#include <cstdint>
#include <string>

namespace calmora {

// One output device. `id` is valid only while the device is present; profiles are keyed by `uid`.
struct AudioDevice {
    std::uint32_t id = 0;
    std::string uid;
    std::string name;

    bool operator==(const AudioDevice&) const = default;
};

} // namespace calmora
