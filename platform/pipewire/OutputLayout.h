#pragma once

// Internal to platform/pipewire: which of an output's playback ports carry the route's sound. Plain data, no
// PipeWire, so every shape an output can have is checked without a server.

#include "ChannelLayout.h"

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
        mono,     // one port: the processor's mono output, the average of both channels
        stereo,   // left and right on two ports; every other port stays unlinked, silent
        surround, // every port carries its own channel, levelled together
    };
    Shape shape = Shape::stereo;
    std::uint32_t left = 0;  // registry id of the port for the left channel (the only one when mono)
    std::uint32_t right = 0; // stereo and surround
    // Surround only: the output's channels in its port order (FL, FR, FC, …) and the port of each.
    std::vector<std::string> channels;
    std::vector<std::uint32_t> ports;
};

// The layout of an output with `ports`: none without a port. One port is mono, whatever it is called. Three
// to maxLevelledChannels ports that each name a speaker position of their own, FL and FR among them (5.1,
// 7.1, …), are surround. Otherwise, with two or more, FL and FR carry left and right when both are there,
// wherever they stand; without them (AUX0…, UNK, a pro-audio profile) the first two ports in the node's order
// do.
std::optional<OutputLayout> outputLayoutOf(std::vector<PlaybackPort> ports);

// The channels the route captures and levels for an output of `layout`: the surround channels, else the
// stereo pair FL, FR (a mono output gets their average).
std::vector<std::string> routeChannelsFor(const OutputLayout& layout);

// The processor's layout for channels named as PipeWire names them; a name the leveller does not tell apart
// is ChannelPosition::other. At most maxLevelledChannels are taken.
ChannelLayout channelLayoutOf(const std::vector<std::string>& channels);

} // namespace calmora::pipewire
