#include "NumberSymbols.h"

#include <langinfo.h>
#include <locale.h>

namespace calmora {

std::optional<NumberSymbols> NumberSymbols::forLocale(std::string_view localeName) {
    const std::string name(localeName);
    // A private locale object: the process-wide locale is neither read nor changed.
    const locale_t locale = ::newlocale(LC_NUMERIC_MASK, name.c_str(), static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) {
        return std::nullopt;
    }
    NumberSymbols symbols;
    const char* radix = ::nl_langinfo_l(RADIXCHAR, locale);
    if (radix != nullptr && radix[0] != '\0') {
        symbols.decimalSeparator = radix;
    }
    ::freelocale(locale);
    return symbols;
}

} // namespace calmora
