/*
 * Turns slider positions into percentages and grid steps, reading a position that is not finite as
 * 0.
 */
#include "SliderValues.h"

#include <algorithm>
#include <cmath>

namespace calmora {

double clampedUnitValue(double value) {
    if (!std::isfinite(value) || value <= 0) {
        return 0;
    }
    return std::min(value, 1.0);
}

std::string percentText(double value) {
    long percent = 0;
    if (std::isfinite(value) && value > 0) {
        percent = std::lround(std::min(value, 1.0) * 100);
    }
    return std::to_string(percent) + "%";
}

double steppedValue(double value, double step, int direction) {
    constexpr double gridTolerance = 1e-9;
    const double q = clampedUnitValue(value) / step;
    // For 0.15 down by 0.05, q is about 3; the tolerance makes ceil give 3 despite rounding, so n
    // is 2.
    const double n = direction > 0 ? std::floor(q + gridTolerance) + 1 : std::ceil(q - gridTolerance) - 1;
    const double r = n * step;
    // A step of 0 makes r NaN, which gives 0.
    return std::isfinite(r) ? std::clamp(r, 0.0, 1.0) : 0.0;
}

} // namespace calmora
