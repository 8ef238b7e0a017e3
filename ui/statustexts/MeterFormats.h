#pragma once

#include "NumberSymbols.h"

#include <string>

namespace calmora {

// "-23.4 LUFS" with one fractional digit in the locale's symbols; "silence" when not finite or below -70.
std::string formatLoudness(float loudnessLUFS, const NumberSymbols& symbols);
// "+2.5 dB", "-1.0 dB", "0.0 dB": rounded to a tenth (halves away from zero), the sign shown unless zero;
// a value that is not finite reads as zero.
std::string formatLevelChange(float levelChangeDB, const NumberSymbols& symbols);
// "-2.5": exactly one fractional digit, rounded to a tenth (halves away from zero), the minus sign for a
// negative result and no plus sign; a value that is not finite reads as zero. The figure of the peak
// protection chip.
std::string formatTenths(double value, const NumberSymbols& symbols);

} // namespace calmora
