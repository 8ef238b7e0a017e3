/*
 * Checks how parseLevelOptions turns a list of argument strings into a ParsedLevelOptions, which
 * carries the options together with an error text that is empty on success. Two tests are driven
 * by tables: one compares accepted arguments with an expected LevelOptions, the other compares
 * rejected arguments with the start of their error text. The tests between them pin the default
 * values, the double dash, and the help and version flags. The parser gets only strings, so no
 * audio file has to exist, and the tests share no state and can run in any order.
 */
#include "LevelOptions.h"

#include <functional>
#include <gtest/gtest.h>

namespace calmora {
namespace {

// One accepted command line. The expected result is written as a change to the defaults, so a row
// states only what its arguments should alter, and the comparison also catches an option that
// changed without being asked to.
struct GoodCase {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(LevelOptions&)> expectedChange; // applied to the defaults with IN=in.wav, OUT=out.wav
};

TEST(LevelOptions, AcceptsGoodArguments) {
    const std::vector<GoodCase> cases = {
        {"defaults", {"in.wav", "out.wav"}, [](LevelOptions&) {}},
        {"mode dialogue",
         {"--mode", "dialogue", "in.wav", "out.wav"},
         [](LevelOptions& o) { o.profile.mode = SoundMode::dialogue; }},
        {"mode night with equals",
         {"--mode=night", "in.wav", "out.wav"},
         [](LevelOptions& o) { o.profile.mode = SoundMode::night; }},
        {"bounds of the unit interval",
         {"--intensity", "0", "--clarity", "1", "--volume", "1e-3", "in.wav", "out.wav"},
         [](LevelOptions& o) {
             // Both ends of the unit interval are accepted, and 1e-3 shows that exponent notation
             // is too.
             o.profile.intensity = 0;
             o.profile.dialogueClarity = 1;
             o.profile.volume = 0.001;
         }},
        {"flags",
         {"--muted", "--bypass", "--keep-delay", "--no-measure", "--json", "in.wav", "out.wav"},
         [](LevelOptions& o) {
             // Four of these flags turn a field on, while --no-measure turns one off that is on by
             // default.
             o.profile.muted = true;
             o.bypass = true;
             o.keepDelay = true;
             o.measure = false;
             o.json = true;
         }},
        {"block bounds low",
         {"--block", "1", "in.wav", "out.wav"},
         [](LevelOptions& o) { o.blockFrames = 1; }},
        {"block bounds high",
         {"in.wav", "--block=16384", "out.wav"},
         [](LevelOptions& o) { o.blockFrames = 16384; }},
        {"options after the files",
         {"in.wav", "out.wav", "--intensity", "0.25"},
         [](LevelOptions& o) { o.profile.intensity = 0.25; }},
        {"double dash ends options", {"--", "in.wav", "out.wav"}, [](LevelOptions&) {}},
        {"plot",
         {"in.wav", "--plot", "loudness.png", "out.wav"},
         [](LevelOptions& o) { o.plotPath = "loudness.png"; }},
    };
    for (const GoodCase& row : cases) {
        SCOPED_TRACE(row.name);
        const ParsedLevelOptions parsed = parseLevelOptions(row.arguments);
        // An assertion rather than an expectation: the first row that fails to parse ends the
        // whole test, since its options would not be worth comparing.
        ASSERT_EQ(parsed.error, "");
        // Starts from the same defaults the parser should use, so a changed default would move
        // both sides and pass here. DefaultsAreTheDocumentedOnes holds the actual values.
        LevelOptions expected;
        expected.inputPath = "in.wav";
        expected.outputPath = "out.wav";
        row.expectedChange(expected);
        const LevelOptions& actual = parsed.options;
        EXPECT_EQ(actual.profile, expected.profile);
        EXPECT_EQ(actual.bypass, expected.bypass);
        EXPECT_EQ(actual.blockFrames, expected.blockFrames);
        EXPECT_EQ(actual.keepDelay, expected.keepDelay);
        EXPECT_EQ(actual.measure, expected.measure);
        EXPECT_EQ(actual.json, expected.json);
        EXPECT_EQ(actual.plotPath, expected.plotPath);
        EXPECT_FALSE(actual.help);
        EXPECT_EQ(actual.inputPath, expected.inputPath);
        EXPECT_EQ(actual.outputPath, expected.outputPath);
    }
}

// The values --help promises.
TEST(LevelOptions, DefaultsAreTheDocumentedOnes) {
    const ParsedLevelOptions parsed = parseLevelOptions({"in.wav", "out.wav"});
    ASSERT_EQ(parsed.error, "");
    const LevelOptions& options = parsed.options;
    EXPECT_EQ(options.profile.mode, SoundMode::balanced);
    // Exact comparison is fine here, as 0.5, 0 and 1 have exact binary representations.
    EXPECT_EQ(options.profile.intensity, 0.5);
    EXPECT_EQ(options.profile.dialogueClarity, 0.0);
    EXPECT_EQ(options.profile.volume, 1.0);
    EXPECT_FALSE(options.profile.muted);
    EXPECT_FALSE(options.bypass);
    EXPECT_EQ(options.blockFrames, 512u);
    EXPECT_FALSE(options.keepDelay);
    EXPECT_TRUE(options.measure);
    EXPECT_FALSE(options.json);
}

TEST(LevelOptions, FilesStartingWithADashNeedTheDoubleDash) {
    // The --json before the double dash is still read as an option. After it, "-in.wav" and even a
    // lone "-" are taken as file names, in input and output order.
    const ParsedLevelOptions parsed = parseLevelOptions({"--json", "--", "-in.wav", "-"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.options.json);
    EXPECT_EQ(parsed.options.inputPath, "-in.wav");
    EXPECT_EQ(parsed.options.outputPath, "-");
}

TEST(LevelOptions, HelpAndVersionNeedNoFiles) {
    struct Row {
        const char* flag;
        bool help;
        bool version;
    };
    // The rows spell out Row because a range-for over a braced list must deduce the element type,
    // which bare inner braces would not allow.
    for (const Row& row :
         {Row{"--help", true, false}, Row{"-h", true, false}, Row{"--version", false, true}}) {
        SCOPED_TRACE(row.flag);
        // No files are given, which without the flag would be an error, and an ordinary option
        // comes first to show that the flag need not lead.
        const ParsedLevelOptions parsed = parseLevelOptions({"--mode", "night", row.flag});
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.options.help, row.help);
        EXPECT_EQ(parsed.options.version, row.version);
    }
}

// One rejected command line. Only the start of the message is fixed, so its ending can be reworded
// without touching the table.
struct BadCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* errorStart;
};

TEST(LevelOptions, RejectsBadArgumentsWithOneLine) {
    // The limits are probed just outside the accepted range: block sizes 1 and 16384 pass in
    // AcceptsGoodArguments, while 0 and 16385 fail here.
    const std::vector<BadCase> cases = {
        {"no files", {}, "expected an input and an output file, got 0 files"},
        {"one file", {"in.wav"}, "expected an input and an output file, got 1 file"},
        {"three files", {"a.wav", "b.wav", "c.wav"}, "expected an input and an output file, got 3 files"},
        {"unknown option", {"--loud", "in.wav", "out.wav"}, "unknown option '--loud'"},
        {"unknown short option", {"-x", "in.wav", "out.wav"}, "unknown option '-x'"},
        {"missing value at the end", {"in.wav", "out.wav", "--intensity"}, "--intensity needs a value"},
        {"non-numeric intensity", {"--intensity", "loud", "in.wav", "out.wav"}, "--intensity wants a number"},
        {"intensity above 1", {"--intensity", "2", "in.wav", "out.wav"}, "--intensity wants a number"},
        {"negative clarity", {"--clarity", "-0.1", "in.wav", "out.wav"}, "--clarity wants a number"},
        {"volume not a number", {"--volume", "nan", "in.wav", "out.wav"}, "--volume wants a number"},
        {"volume infinite", {"--volume=inf", "in.wav", "out.wav"}, "--volume wants a number"},
        {"trailing garbage", {"--volume", "0.5x", "in.wav", "out.wav"}, "--volume wants a number"},
        {"empty value", {"--clarity=", "in.wav", "out.wav"}, "--clarity wants a number"},
        {"block zero", {"--block", "0", "in.wav", "out.wav"}, "--block wants a whole number"},
        {"block too big", {"--block", "16385", "in.wav", "out.wav"}, "--block wants a whole number"},
        {"block fractional", {"--block", "12.5", "in.wav", "out.wav"}, "--block wants a whole number"},
        {"block negative", {"--block", "-1", "in.wav", "out.wav"}, "--block wants a whole number"},
        {"unknown mode", {"--mode", "loud", "in.wav", "out.wav"}, "--mode wants balanced, dialogue or night"},
        {"mode is case-sensitive", {"--mode", "Night", "in.wav", "out.wav"}, "--mode wants"},
        {"flag with a value", {"--json=yes", "in.wav", "out.wav"}, "--json takes no value"},
        {"plot without a name", {"--plot=", "in.wav", "out.wav"}, "--plot wants a file name"},
        {"plot without the measurement",
         {"--plot", "p.png", "--no-measure", "in.wav", "out.wav"},
         "--plot draws the measurement"},
    };
    for (const BadCase& row : cases) {
        SCOPED_TRACE(row.name);
        const ParsedLevelOptions parsed = parseLevelOptions(row.arguments);
        // Searching backwards from position 0 can match only at the very start, so the result is 0
        // for a matching prefix and npos otherwise. Arguments wrongly accepted leave the error
        // empty, which gives npos and fails as well.
        EXPECT_EQ(parsed.error.rfind(row.errorStart, 0), 0u) << parsed.error;
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
    }
}

} // namespace
} // namespace calmora
