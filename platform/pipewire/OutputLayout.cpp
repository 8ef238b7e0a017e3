/*
 * Turns an output's playback ports into the ports the route feeds, and then into the channel names
 * it captures and the positions the leveller works with. outputLayoutOf sorts its own copy of the
 * ports and sorts it into mono, stereo or surround; routeChannelsFor answers from that shape, and
 * channelLayoutOf translates a list of names such as it returns. Nothing is shared between the
 * steps: each works on its arguments alone.
 */
#include "OutputLayout.h"

#include <algorithm>
#include <set>

namespace calmora::pipewire {

namespace {

// A port that names where its speaker stands; AUX ports (pro audio), UNK and unnamed ones do not.
bool namesSpeakerPosition(const std::string& channel) {
    return !channel.empty() && channel != "MONO" && channel != "UNK" && channel != "NA" &&
           channel.rfind("AUX", 0) != 0;
}

// Stops at the first port that names no position or repeats one already seen, since a channel name
// must lead to exactly one port. FL, FR, FC, LFE, RL, RR pass; FL, FR, AUX0 do not, and the caller
// then keeps its stereo choice.
bool isSurround(const std::vector<PlaybackPort>& ports) {
    if (ports.size() < 3 || ports.size() > maxLevelledChannels) {
        return false;
    }
    std::set<std::string> seen;
    for (const PlaybackPort& port : ports) {
        if (!namesSpeakerPosition(port.channel) || !seen.insert(port.channel).second) {
            return false;
        }
    }
    return seen.count("FL") > 0 && seen.count("FR") > 0;
}

} // namespace

std::optional<OutputLayout> outputLayoutOf(std::vector<PlaybackPort> ports) {
    if (ports.empty()) {
        return std::nullopt;
    }
    // Registry ids follow the order the ports were announced in, not the node's own.
    std::sort(ports.begin(), ports.end(), [](const PlaybackPort& a, const PlaybackPort& b) {
        return a.index != b.index ? a.index < b.index : a.id < b.id;
    });
    OutputLayout layout;
    if (ports.size() == 1) {
        layout.shape = OutputLayout::Shape::mono;
        layout.left = ports.front().id;
        return layout;
    }
    const auto named = [&](const char* channel) {
        return std::find_if(ports.begin(), ports.end(),
                            [&](const PlaybackPort& port) { return port.channel == channel; });
    };
    const auto left = named("FL");
    const auto right = named("FR");
    layout.shape = OutputLayout::Shape::stereo;
    // The pair is taken by name only when both are there. For FL, AUX0, AUX1 in node order the
    // else branch takes ports 0 and 1, whatever they are called.
    if (left != ports.end() && right != ports.end()) {
        layout.left = left->id;
        layout.right = right->id;
    } else {
        layout.left = ports[0].id;
        layout.right = ports[1].id;
    }
    if (isSurround(ports)) {
        layout.shape = OutputLayout::Shape::surround;
        for (const PlaybackPort& port : ports) {
            layout.channels.push_back(port.channel);
            layout.ports.push_back(port.id);
        }
    }
    return layout;
}

std::vector<std::string> routeChannelsFor(const OutputLayout& layout) {
    if (layout.shape == OutputLayout::Shape::surround) {
        return layout.channels;
    }
    return {"FL", "FR"};
}

ChannelLayout channelLayoutOf(const std::vector<std::string>& channels) {
    using P = ChannelPosition;
    struct Name {
        const char* channel;
        ChannelPosition position;
    };
    static constexpr Name names[] = {
        {"MONO", P::mono},        {"FL", P::frontLeft},      {"FR", P::frontRight}, {"FC", P::frontCenter},
        {"LFE", P::lowFrequency}, {"LFE2", P::lowFrequency}, {"RL", P::rearLeft},   {"RR", P::rearRight},
        {"RC", P::rearCenter},    {"SL", P::sideLeft},       {"SR", P::sideRight},
    };
    ChannelLayout layout;
    layout.count = static_cast<std::uint32_t>(std::min<std::size_t>(channels.size(), maxLevelledChannels));
    layout.positions.fill(P::other);
    // Names beyond the limit are dropped, and a name without a row in the table leaves its slot at
    // ChannelPosition::other.
    for (std::uint32_t i = 0; i < layout.count; ++i) {
        for (const Name& name : names) {
            if (channels[i] == name.channel) {
                layout.positions[i] = name.position;
            }
        }
    }
    return layout;
}

} // namespace calmora::pipewire
