#pragma once

#include <array>
#include <cstdint>

namespace calmora::grapheme {

// Grapheme_Cluster_Break values (Unicode Standard Annex #29); `other` for code points in no range.
enum class BreakClass : std::uint8_t {
    other,
    cr,
    lf,
    control,
    extend,
    zwj,
    regionalIndicator,
    prepend,
    spacingMark,
    hangulL,
    hangulV,
    hangulT,
    hangulLV,
    hangulLVT
};

struct BreakRange {
    char32_t first;
    char32_t last;
    BreakClass breakClass;
};

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Sorted, not overlapping. Hangul LV and LVT syllables are not listed.
extern const std::array<BreakRange, 557> breakRanges;
// Extended_Pictographic, sorted.
extern const std::array<CodePointRange, 78> pictographicRanges;

} // namespace calmora::grapheme
