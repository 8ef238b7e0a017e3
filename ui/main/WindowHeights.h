#pragma once

#include <optional>

namespace calmora {

// The main window's height limits for a screen whose usable area (without panels) is `availableHeight`
// high; none when there is no screen. Width is fixed.
struct WindowHeights {
    int minimum = 420;
    int ideal = 700;
    int maximum = 860;
    bool operator==(const WindowHeights&) const = default;
};

inline constexpr int mainWindowWidth = 500;

WindowHeights windowHeights(std::optional<int> availableHeight);

} // namespace calmora
