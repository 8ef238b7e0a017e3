/*
 * Translates channel positions twice: from libsndfile's channel map to the processor's layout, and
 * from there to libebur128's names for the loudness meter. A position without a counterpart
 * becomes `other` and is then metered like a centre, so no channel is lost from the measurement
 * except the LFE.
 */
#include "FileChannelLayout.h"

#include <ebur128.h>

namespace calmora {
namespace {

ChannelPosition positionOf(int fileChannel) {
    switch (fileChannel) {
    case SF_CHANNEL_MAP_MONO:
        return ChannelPosition::mono;
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT:
        return ChannelPosition::frontLeft;
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT:
        return ChannelPosition::frontRight;
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER:
        return ChannelPosition::frontCenter;
    case SF_CHANNEL_MAP_LFE:
        return ChannelPosition::lowFrequency;
    case SF_CHANNEL_MAP_REAR_LEFT:
        return ChannelPosition::rearLeft;
    case SF_CHANNEL_MAP_REAR_RIGHT:
        return ChannelPosition::rearRight;
    case SF_CHANNEL_MAP_REAR_CENTER:
        return ChannelPosition::rearCenter;
    case SF_CHANNEL_MAP_SIDE_LEFT:
        return ChannelPosition::sideLeft;
    case SF_CHANNEL_MAP_SIDE_RIGHT:
        return ChannelPosition::sideRight;
    // Positions the processor has no name for, such as front left of centre or the top channels,
    // end here.
    default:
        return ChannelPosition::other;
    }
}

} // namespace

ChannelLayout fileChannelLayout(SNDFILE* file, int channels) {
    // The standard order stands unless the file supplies a map for more than two channels.
    ChannelLayout layout = ChannelLayout::standard(static_cast<std::uint32_t>(channels));
    if (channels <= 2) {
        return layout; // the stereo processor treats its two lanes alike whatever they are called
    }
    // The command wants the exact byte size for the file's count, 24 for six channels with a
    // 4-byte int, so `channels` must not exceed the array.
    int map[maxLevelledChannels] = {};
    if (sf_command(file, SFC_GET_CHANNEL_MAP_INFO, map, static_cast<int>(sizeof(int)) * channels) ==
        SF_TRUE) {
        for (int c = 0; c < channels; ++c) {
            layout.positions[static_cast<std::size_t>(c)] = positionOf(map[c]);
        }
    }
    return layout;
}

int loudnessMeterChannel(ChannelPosition position) {
    switch (position) {
    case ChannelPosition::lowFrequency:
        return EBUR128_UNUSED;
    case ChannelPosition::frontLeft:
    case ChannelPosition::mono:
        return EBUR128_LEFT;
    case ChannelPosition::frontRight:
        return EBUR128_RIGHT;
    // In a 7.1 file rear left and side left both get this name; each channel is still weighted and
    // summed by itself.
    case ChannelPosition::rearLeft:
    case ChannelPosition::sideLeft:
        return EBUR128_LEFT_SURROUND;
    case ChannelPosition::rearRight:
    case ChannelPosition::sideRight:
        return EBUR128_RIGHT_SURROUND;
    default:
        return EBUR128_CENTER; // weight 1, as the processor counts a centre, rear centre or other channel
    }
}

} // namespace calmora
