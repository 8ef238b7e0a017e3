#pragma once

#include <array>
#include <cstdint>

namespace calmora {

// Where a channel plays. Only what the leveller treats differently is told apart: the front channels carry
// dialogue, the surrounds count more toward loudness, the LFE not at all.
enum class ChannelPosition : std::uint8_t {
    mono,
    frontLeft,
    frontRight,
    frontCenter,
    lowFrequency,
    rearLeft,
    rearRight,
    rearCenter,
    sideLeft,
    sideRight,
    other, // a position of its own (a front-of-centre pair, a height channel, an aux port)
};

inline constexpr std::uint32_t maxLevelledChannels = 8;

// The channels of a processor, in buffer order. A plain value: it is copied into the processor when it is
// created, so nothing about it is looked up on the audio thread.
struct ChannelLayout {
    std::uint32_t count = 2;
    std::array<ChannelPosition, maxLevelledChannels> positions{ChannelPosition::frontLeft,
                                                               ChannelPosition::frontRight};

    static ChannelLayout stereo() { return {}; }
    // The order WAVE and FLAC files use when they say nothing else, and the one PipeWire gives 5.1 and 7.1
    // outputs: FL FR FC LFE RL RR SL SR, with the 3-, 4-, 5- and 7-channel forms of the same family.
    // count 1 is mono; counts above maxLevelledChannels are clamped.
    static ChannelLayout standard(std::uint32_t count);

    bool operator==(const ChannelLayout&) const = default;
};

// ITU-R BS.1770's channel weight: 1 for the front channels, 1.41 for the surrounds, 0 for the LFE.
double loudnessWeight(ChannelPosition position);
// The channels that carry dialogue and get the clarity boost: the front three (and a mono channel).
bool carriesDialogue(ChannelPosition position);

} // namespace calmora
