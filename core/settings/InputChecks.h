#pragma once

// Checks on bytes that come from outside (a settings file, a stored payload, a parser message quoting
// either). Internal to calmora_settings.

#include <string>
#include <string_view>

namespace calmora {

// Settings documents are four levels deep. The nlohmann version we build against parses and frees without
// recursion, but copying, comparing and printing a value recurse once per level, and other versions differ;
// refusing absurd nesting before parsing keeps hostile input away from every recursive path.
inline constexpr int maxNestingDepth = 512;

// True when arrays and objects nest more than maxNestingDepth deep. Brackets inside strings do not count.
// Cheap enough to run on every payload before the parser sees it; bytes that are not JSON are left to the
// parser.
bool nestsTooDeeply(std::string_view bytes);

// The text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string validUTF8(std::string_view text);

} // namespace calmora
