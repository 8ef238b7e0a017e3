#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calmora {

// The symbols a locale writes numbers with. UTF-8; the defaults are the plain ASCII ones.
struct NumberSymbols {
    std::string decimalSeparator = ".";
    std::string minusSign = "-";
    std::string plusSign = "+";

    // The symbols of a C library locale such as "de_DE.UTF-8"; "" is the user's locale from the environment
    // (LC_ALL, LC_NUMERIC, LANG). None when that locale is not installed. The C library has no numeric
    // minus or plus sign, so those stay ASCII; a toolkit that knows them fills them in itself.
    static std::optional<NumberSymbols> forLocale(std::string_view localeName);

    bool operator==(const NumberSymbols&) const = default;
};

} // namespace calmora
