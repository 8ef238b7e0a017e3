#pragma once

#include "LevelReport.h"

#include <string>

namespace calmora {

// Draws the short-term loudness of input and output of a measured run into options.plotPath. Returns an
// error text, empty on success.
std::string writeLevelPlot(const LevelReport& report);

} // namespace calmora
