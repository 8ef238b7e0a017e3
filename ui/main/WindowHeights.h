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

// The height the window opens at for a column `contentHeight` high: the ideal height, or less where the
// column is shorter (the live preview off), so no empty band is left under it; never below the minimum.
int fittedWindowHeight(const WindowHeights& heights, int contentHeight);

} // namespace calmora
