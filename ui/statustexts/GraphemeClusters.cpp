/*
 * Walks UTF-8 text one code point at a time and decides before each one whether it still belongs
 * to the current cluster. decode() yields a code point and its byte length, the sorted tables give
 * its class and pictographic property, and joins() applies the break rules to these and to the
 * Context gathered so far. graphemeClusterEnd() owns that Context and updates it after each code
 * point that joins; graphemeClusters() calls it again from where the last cluster ended. No state
 * survives a call, so `start` has to be a cluster boundary for the result to agree with a split of
 * the whole text.
 */
#include "GraphemeClusters.h"

#include "GraphemeBreakTable.h"

#include <algorithm>

namespace calmora {
namespace {

using grapheme::BreakClass;

struct Decoded {
    char32_t codePoint;
    std::size_t length;
};

// Only used to look up a class: the callers slice the original bytes, so this character never
// reaches their output.
constexpr char32_t replacementCharacter = 0xFFFD;

// One code point; an invalid or truncated sequence (overlong, surrogate, above U+10FFFF) gives one byte.
Decoded decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t codePoint = 0;
    // The smallest code point that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        codePoint = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        codePoint = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        codePoint = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {replacementCharacter, 1};
    }
    // Has to come before the loop, as byte() does not check its index against the end of the text.
    if (at + length > text.size()) {
        return {replacementCharacter, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return {replacementCharacter, 1};
        }
        // Each continuation byte adds six bits: E2 80 A6 goes 0x2, 0x80, 0x2026.
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return {replacementCharacter, 1};
    }
    return {codePoint, length};
}

BreakClass breakClassOf(char32_t c) {
    constexpr char32_t hangulSyllableFirst = 0xAC00;
    constexpr char32_t hangulSyllableLast = 0xD7A3;
    constexpr char32_t trailingJamoCount = 28;
    if (c >= hangulSyllableFirst && c <= hangulSyllableLast) {
        // Each LV syllable is followed by its 27 LVT forms, so U+AC00 (remainder 0) is LV and
        // U+AC01 (remainder 1) is LVT.
        return (c - hangulSyllableFirst) % trailingJamoCount == 0 ? BreakClass::hangulLV
                                                                  : BreakClass::hangulLVT;
    }
    const auto& table = grapheme::breakRanges;
    // Finds the first range that starts after c, so only the range before it can contain c. This
    // relies on the table being sorted without overlaps; the test against begin() keeps std::prev
    // valid.
    const auto found = std::upper_bound(table.begin(), table.end(), c,
                                        [](char32_t v, const auto& r) { return v < r.first; });
    if (found == table.begin() || std::prev(found)->last < c) {
        return BreakClass::other;
    }
    return std::prev(found)->breakClass;
}

bool isPictographic(char32_t c) {
    const auto& table = grapheme::pictographicRanges;
    const auto found = std::upper_bound(table.begin(), table.end(), c,
                                        [](char32_t v, const auto& r) { return v < r.first; });
    return found != table.begin() && std::prev(found)->last >= c;
}

bool isControlLike(BreakClass c) {
    return c == BreakClass::control || c == BreakClass::cr || c == BreakClass::lf;
}

// What the rules need to know about the text before a possible break.
struct Context {
    BreakClass previous = BreakClass::other;
    bool afterPictographicZWJ = false;  // the text ends in Extended_Pictographic Extend* ZWJ
    bool oddRegionalIndicators = false; // the text ends in an odd run of regional indicators
};

// The first rule that matches decides, so the order matters: CR LF must join before the control
// rule separates them, and that rule must come before the one that attaches extending characters.
bool joins(const Context& before, BreakClass next, bool nextIsPictographic) {
    const BreakClass prev = before.previous;
    if (prev == BreakClass::cr && next == BreakClass::lf) {
        return true; // GB3
    }
    if (isControlLike(prev) || isControlLike(next)) {
        return false; // GB4, GB5
    }
    if (prev == BreakClass::hangulL && (next == BreakClass::hangulL || next == BreakClass::hangulV ||
                                        next == BreakClass::hangulLV || next == BreakClass::hangulLVT)) {
        return true; // GB6
    }
    if ((prev == BreakClass::hangulLV || prev == BreakClass::hangulV) &&
        (next == BreakClass::hangulV || next == BreakClass::hangulT)) {
        return true; // GB7
    }
    if ((prev == BreakClass::hangulLVT || prev == BreakClass::hangulT) && next == BreakClass::hangulT) {
        return true; // GB8
    }
    if (next == BreakClass::extend || next == BreakClass::zwj || next == BreakClass::spacingMark) {
        return true; // GB9, GB9a
    }
    if (prev == BreakClass::prepend) {
        return true; // GB9b
    }
    if (before.afterPictographicZWJ && nextIsPictographic) {
        return true; // GB11
    }
    if (prev == BreakClass::regionalIndicator && next == BreakClass::regionalIndicator) {
        return before.oddRegionalIndicators; // GB12, GB13
    }
    return false; // GB999
}

} // namespace

std::size_t graphemeClusterEnd(std::string_view text, std::size_t start) {
    if (start >= text.size()) {
        return text.size();
    }
    Decoded first = decode(text, start);
    Context context;
    context.previous = breakClassOf(first.codePoint);
    context.oddRegionalIndicators = context.previous == BreakClass::regionalIndicator;
    // Kept apart from the Context because it only matters once a ZWJ follows.
    bool inPictographicRun =
        isPictographic(first.codePoint); // the text ends in Extended_Pictographic Extend*
    std::size_t at = start + first.length;
    while (at < text.size()) {
        const Decoded next = decode(text, at);
        const BreakClass nextClass = breakClassOf(next.codePoint);
        const bool nextIsPictographic = isPictographic(next.codePoint);
        if (!joins(context, nextClass, nextIsPictographic)) {
            break;
        }
        // A ZWJ ends the run but remembers that there was one, so pictograph, extend, ZWJ,
        // pictograph stays one cluster. A second ZWJ directly after the first clears the memory.
        if (nextClass == BreakClass::zwj) {
            context.afterPictographicZWJ = inPictographicRun;
            inPictographicRun = false;
        } else {
            context.afterPictographicZWJ = false;
            // An extend leaves the run as it was; any other class restarts it from the new code
            // point.
            if (nextClass != BreakClass::extend) {
                inPictographicRun = nextIsPictographic;
            }
        }
        // Alternates along a run of regional indicators: the second joins the first, and the third
        // starts a new cluster, so four give two pairs.
        context.oddRegionalIndicators =
            nextClass == BreakClass::regionalIndicator && !context.oddRegionalIndicators;
        context.previous = nextClass;
        at += next.length;
    }
    return at;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> clusters;
    // Ends because decode() consumes at least one byte, which puts `end` past `at`.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = graphemeClusterEnd(text, at);
        clusters.push_back(text.substr(at, end - at));
        at = end;
    }
    return clusters;
}

} // namespace calmora
