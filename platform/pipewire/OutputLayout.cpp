#include "OutputLayout.h"

#include <algorithm>

namespace calmora::pipewire {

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
    if (left != ports.end() && right != ports.end()) {
        layout.left = left->id;
        layout.right = right->id;
    } else {
        layout.left = ports[0].id;
        layout.right = ports[1].id;
    }
    return layout;
}

} // namespace calmora::pipewire
