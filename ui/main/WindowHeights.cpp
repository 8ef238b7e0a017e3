/*
 * Derives height limits from the screen, then clamps the column's height between the minimum and
 * the ideal.
 */
#include "WindowHeights.h"

#include <algorithm>

namespace calmora {

WindowHeights windowHeights(std::optional<int> availableHeight) {
    WindowHeights heights;
    if (!availableHeight) {
        return heights;
    }
    // 1000 gives ideal 700 and maximum 960; 600 gives 560 for both; 430 gives 420, the minimum.
    const int usable = std::max(*availableHeight - 40, heights.minimum);
    heights.ideal = std::min(usable, 700);
    heights.maximum = usable;
    return heights;
}

int fittedWindowHeight(const WindowHeights& heights, int contentHeight) {
    // std::clamp requires an upper bound no lower than the minimum.
    return std::clamp(contentHeight, heights.minimum, std::max(heights.minimum, heights.ideal));
}

} // namespace calmora
