#pragma once

// Internal to platform/pipewire: which of an output's playback ports carry the route's sound. Plain data, no
// PipeWire, so every shape an output can have is checked without a server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace calmora::pipewire {

// One playback port of an output device, as the registry announced it.
struct PlaybackPort {
    std::uint32_t id = 0;    // registry id
    std::uint32_t index = 0; // `port.id`: the port's place in the node's order
    std::string channel;     // `audio.channel` (FL, MONO, AUX0, …); empty when the port names none
};

// What the route's filter plays into an output.
struct OutputLayout {
    enum class Shape {
        mono,   // one port: the processor's mono output, the average of both channels
        stereo, // left and right on two ports; every other port stays unlinked, silent
    };
    Shape shape = Shape::stereo;
    std::uint32_t left = 0;  // registry id of the port for the left channel (the only one when mono)
    std::uint32_t right = 0; // stereo only
};

// The layout of an output with `ports`: none without a port. One port is mono, whatever it is called. With
// two or more, FL and FR carry left and right when both are there, wherever they stand; otherwise (AUX0…,
// UNK, a pro-audio profile) the first two ports in the node's order do.
std::optional<OutputLayout> outputLayoutOf(std::vector<PlaybackPort> ports);

} // namespace calmora::pipewire
