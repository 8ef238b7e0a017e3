#pragma once

#include "Observation.h"

namespace calmora {

// What the indicator view shows; the view observes both fields and redraws on each change.
class VolumeOverlayState {
public:
    Published<double> volume{1.0}; // 0 to 1
    Published<bool> muted{false};
};

} // namespace calmora
