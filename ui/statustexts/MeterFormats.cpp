#include "MeterFormats.h"

#include <array>
#include <charconv>
#include <cmath>

namespace calmora {
namespace {

constexpr float quietestShownLUFS = -70.0f;

// The magnitude with exactly one fractional digit, in the locale's decimal separator. std::to_chars
// ignores the process's C locale, which a toolkit may have set to the user's.
std::string tenthsDigits(double magnitude, const NumberSymbols& symbols) {
    std::array<char, 400> buffer{}; // enough for DBL_MAX written out in full
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::fixed, 1);
    std::string digits(buffer.data(), result.ptr);
    const std::size_t point = digits.find('.');
    if (point != std::string::npos) {
        digits.replace(point, 1, symbols.decimalSeparator);
    }
    return digits;
}

} // namespace

std::string formatLoudness(float loudnessLUFS, const NumberSymbols& symbols) {
    if (!std::isfinite(loudnessLUFS) || loudnessLUFS < quietestShownLUFS) {
        return "silence";
    }
    const double value = loudnessLUFS;
    return (value < 0 ? symbols.minusSign : std::string()) + tenthsDigits(std::fabs(value), symbols) +
           " LUFS";
}

std::string formatLevelChange(float levelChangeDB, const NumberSymbols& symbols) {
    const double value = std::isfinite(levelChangeDB) ? static_cast<double>(levelChangeDB) : 0.0;
    const double rounded = std::round(value * 10.0) / 10.0;
    if (rounded == 0.0) {
        return tenthsDigits(0.0, symbols) + " dB";
    }
    return (rounded < 0 ? symbols.minusSign : symbols.plusSign) + tenthsDigits(std::fabs(rounded), symbols) +
           " dB";
}

std::string formatTenths(double value, const NumberSymbols& symbols) {
    const double rounded = std::isfinite(value) ? std::round(value * 10.0) / 10.0 : 0.0;
    return (rounded < 0 ? symbols.minusSign : std::string()) + tenthsDigits(std::fabs(rounded), symbols);
}

} // namespace calmora
