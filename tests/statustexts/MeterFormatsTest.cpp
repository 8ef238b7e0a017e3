/*
 * Pins down the exact text that meter values turn into: one decimal, the given separator and
 * signs, and fixed texts for values that cannot be shown. The symbols are read from an installed
 * locale or written out by hand and passed to the formatters, so the expected texts do not depend
 * on the process's own locale. One test switches that locale to prove it.
 */
#include "MeterFormats.h"

#include "NumberSymbols.h"

#include <clocale>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace calmora {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// A missing locale is recorded as a failure but does not end the test, which goes on with default
// symbols. Those equal the English ones, so this message is what tells a missing locale from a
// wrong format.
NumberSymbols installed(const char* localeName) {
    const std::optional<NumberSymbols> symbols = NumberSymbols::forLocale(localeName);
    EXPECT_TRUE(symbols) << localeName << " is not installed; scripts/deps test generates it";
    return symbols.value_or(NumberSymbols{});
}

struct FormatRow {
    const char* name;
    float value;
    const char* english;
    const char* german;
};

TEST(MeterFormats, LoudnessInEnglishAndGerman) {
    const NumberSymbols english = installed("en_US.UTF-8");
    const NumberSymbols german = installed("de_DE.UTF-8");
    // 1.25 is exact in binary and lies halfway between two tenths. The loudness text keeps the
    // even digit, 1.2, whereas a level change must round halves away from zero.
    const FormatRow rows[] = {
        {"typical", -23.44f, "-23.4 LUFS", "-23,4 LUFS"},
        {"exactly -70", -70.0f, "-70.0 LUFS", "-70,0 LUFS"},
        {"below -70", -70.05f, "silence", "silence"},
        {"no-signal meter", -120.0f, "silence", "silence"},
        {"positive, no sign", 1.25f, "1.2 LUFS", "1,2 LUFS"},
        {"not a number", nan, "silence", "silence"},
        {"infinite", inf, "silence", "silence"},
        {"minus infinite", -inf, "silence", "silence"},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(formatLoudness(row.value, english), row.english);
        EXPECT_EQ(formatLoudness(row.value, german), row.german);
    }
}

TEST(MeterFormats, LevelChangeInEnglishAndGerman) {
    const NumberSymbols english = installed("en_US.UTF-8");
    const NumberSymbols german = installed("de_DE.UTF-8");
    // The sign follows the rounded value, not the input: -0.04 becomes 0.0 and loses its minus,
    // while -0.06 becomes -0.1 and keeps it.
    const FormatRow rows[] = {
        {"rounds to zero", 0.04f, "0.0 dB", "0,0 dB"},
        {"half a tenth rounds away from zero", 0.05f, "+0.1 dB", "+0,1 dB"},
        {"negative", -0.06f, "-0.1 dB", "-0,1 dB"},
        {"whole number", 3.0f, "+3.0 dB", "+3,0 dB"},
        {"negative whole number", -1.0f, "-1.0 dB", "-1,0 dB"},
        {"typical", 2.46f, "+2.5 dB", "+2,5 dB"},
        {"negative zero", -0.0f, "0.0 dB", "0,0 dB"},
        {"small negative rounds to zero", -0.04f, "0.0 dB", "0,0 dB"},
        {"infinite", inf, "0.0 dB", "0,0 dB"},
        {"not a number", nan, "0.0 dB", "0,0 dB"},
    };
    for (const FormatRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(formatLevelChange(row.value, english), row.english);
        EXPECT_EQ(formatLevelChange(row.value, german), row.german);
    }
}

TEST(MeterFormats, UsesTheGivenSignsAndSeparator) {
    // As a toolkit with its own locale data fills them in, e.g. a Unicode minus sign.
    const NumberSymbols symbols{"\u066B", "\u2212", "\uFF0B"};
    EXPECT_EQ(formatLoudness(-23.44f, symbols), "\u221223\u066B4 LUFS");
    EXPECT_EQ(formatLevelChange(-1.0f, symbols), "\u22121\u066B0 dB");
    EXPECT_EQ(formatLevelChange(2.5f, symbols), "\uFF0B2\u066B5 dB");
    EXPECT_EQ(formatLevelChange(0.0f, symbols), "0\u066B0 dB");
}

TEST(MeterFormats, TenthsOfTheLimiterReduction) {
    const NumberSymbols symbols{",", "\u2212", "+"};
    EXPECT_EQ(formatTenths(-0.15f, symbols), "\u22120,2") << "the float just below -0.15 still rounds away";
    EXPECT_EQ(formatTenths(-2.5, symbols), "\u22122,5");
    EXPECT_EQ(formatTenths(-0.04, symbols), "0,0") << "no minus sign on a zero";
    EXPECT_EQ(formatTenths(3.0, symbols), "3,0") << "no plus sign";
    EXPECT_EQ(formatTenths(nan, symbols), "0,0");
}

TEST(MeterFormats, IgnoresTheProcessLocale) {
    // A toolkit may switch the process's numeric locale to the user's; the symbols passed in still rule.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // The old name was first copied into a string because a later setlocale call may overwrite the
    // text its returned pointer refers to.
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    const std::string loudness = formatLoudness(-23.44f, NumberSymbols{});
    const std::string change = formatLevelChange(2.5f, NumberSymbols{});
    // Both texts are made under the German locale but compared only after the old one is back, so
    // later tests keep the locale they expect.
    std::setlocale(LC_NUMERIC, previous.c_str());
    EXPECT_EQ(loudness, "-23.4 LUFS");
    EXPECT_EQ(change, "+2.5 dB");
}

TEST(NumberSymbols, ReadsTheLocaleAndRefusesUnknownOnes) {
    EXPECT_EQ(installed("de_DE.UTF-8").decimalSeparator, ",");
    // The locale test above relies on this equality when it passes default symbols and expects
    // English text.
    EXPECT_EQ(installed("en_US.UTF-8"), NumberSymbols{});
    EXPECT_EQ(installed("C"), NumberSymbols{});
    EXPECT_EQ(NumberSymbols::forLocale("xx_NOWHERE.UTF-8"), std::nullopt);
}

} // namespace
} // namespace calmora
