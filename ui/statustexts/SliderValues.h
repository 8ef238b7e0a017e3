#pragma once

#include <string>

namespace calmora {

// A value from 0 to 1 as a whole percentage: "33%", "1%" for 0.005, "100%" above 1, "0%" for anything
// not positive or not finite.
std::string percentText(double value);

// The next grid point of `step` above (direction > 0) or below (otherwise) the value, limited to 0 to 1.
// A value within 1e-9 steps of a grid point counts as on it, so 0.15 with step 0.05 goes down to 0.1.
double steppedValue(double value, double step, int direction);

// The value limited to 0 to 1; not finite gives 0.
double clampedUnitValue(double value);

} // namespace calmora
