/*
 * Maps a channel count to positions in buffer order, and each position to its loudness weight and
 * clarity flag. RealtimeDSP::create queries both once per channel and stores the answers, so
 * processFrames reads plain numbers.
 */
#include "ChannelLayout.h"

#include <algorithm>

namespace calmora {

ChannelLayout ChannelLayout::standard(std::uint32_t count) {
    using P = ChannelPosition;
    ChannelLayout layout;
    // A count of 0 becomes 1 (mono) and 12 becomes 8, so default below means exactly 8.
    layout.count = std::clamp<std::uint32_t>(count, 1, maxLevelledChannels);
    layout.positions.fill(P::other);
    switch (layout.count) {
    case 1:
        layout.positions[0] = P::mono;
        break;
    case 2:
        // Assigning a shorter list zero-initialises the remaining entries, which makes them mono;
        // standard(2) therefore equals stereo() under the defaulted comparison.
        layout.positions = {P::frontLeft, P::frontRight};
        break;
    case 3:
        layout.positions = {P::frontLeft, P::frontRight, P::frontCenter};
        break;
    case 4:
        layout.positions = {P::frontLeft, P::frontRight, P::rearLeft, P::rearRight};
        break;
    case 5:
        layout.positions = {P::frontLeft, P::frontRight, P::frontCenter, P::rearLeft, P::rearRight};
        break;
    case 6:
        layout.positions = {P::frontLeft,    P::frontRight, P::frontCenter,
                            P::lowFrequency, P::rearLeft,   P::rearRight};
        break;
    case 7:
        layout.positions = {P::frontLeft,  P::frontRight, P::frontCenter, P::lowFrequency,
                            P::rearCenter, P::sideLeft,   P::sideRight};
        break;
    default:
        layout.positions = {P::frontLeft, P::frontRight, P::frontCenter, P::lowFrequency,
                            P::rearLeft,  P::rearRight,  P::sideLeft,    P::sideRight};
        break;
    }
    return layout;
}

// The weight multiplies filtered power, not amplitude: a rear channel's power of 0.1 counts as
// 0.141.
double loudnessWeight(ChannelPosition position) {
    switch (position) {
    case ChannelPosition::lowFrequency:
        return 0.0;
    case ChannelPosition::rearLeft:
    case ChannelPosition::rearRight:
    case ChannelPosition::sideLeft:
    case ChannelPosition::sideRight:
        return 1.41;
    // rearCenter lands here too, so in the 7-channel form only the two sides get 1.41.
    default:
        return 1.0;
    }
}

bool carriesDialogue(ChannelPosition position) {
    switch (position) {
    case ChannelPosition::mono:
    case ChannelPosition::frontLeft:
    case ChannelPosition::frontRight:
    case ChannelPosition::frontCenter:
        return true;
    // For 6 channels the resulting mask is 1 1 1 0 0 0.
    default:
        return false;
    }
}

} // namespace calmora
