/*
 * Checks the title and subtitle made from one set of status inputs, and the name shortening and
 * grapheme splitting they build on. The status table settles which condition wins when several
 * hold at once; a second table varies only loudness and level change. The shortening test counts
 * in user-perceived characters, so it first checks with the splitter that each sample is a single
 * one. The splitter then has a table of its own.
 */
#include "StatusLine.h"

#include "GraphemeClusters.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace calmora {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

const std::string fortyCharacters = "Studio Monitors in the Living Room (USB)";
const std::string longName = "Living Room Speakers over HDMI"; // 30 characters
// The first 23 characters of the long name plus the ellipsis, which makes 24, the default limit of
// shortenedName().
const std::string longNameShortened = "Living Room Speakers ov\u2026";

// Builds an ordinary processing state that each row then bends: loudness of -20 is above the -70
// limit for audio, and 4 dB gives the sentence "Raising the sound 4 dB". The mode is left at its
// default, which the rows expect to read "Balanced".
StatusInputs inputs(AudioRouteState state, std::optional<std::string> device = "Desk Speakers") {
    StatusInputs result;
    result.routeState = std::move(state);
    result.processingEnabled = true;
    result.deviceName = std::move(device);
    result.inputLoudness = -20;
    result.levelChangeDB = 4;
    return result;
}

// Takes the base by value and hands the change a reference to that copy, so a row can alter a few
// fields inline without touching anything shared.
StatusInputs with(StatusInputs base, auto change) {
    change(base);
    return base;
}

// The name becomes part of the GoogleTest test name, so it has to be unique within the table and
// made of letters and digits.
struct StatusRow {
    std::string name;
    StatusInputs inputs;
    std::string title;
    std::string subtitle;
};

class StatusLine : public testing::TestWithParam<StatusRow> {};

TEST_P(StatusLine, TitleAndSubtitle) {
    const StatusRow& row = GetParam();
    EXPECT_EQ(statusTitle(row.inputs), row.title);
    EXPECT_EQ(statusSubtitle(row.inputs), row.subtitle);
}

const AudioRouteState activeDesk = AudioRouteState::active("Desk Speakers");

// The rows fix the order of precedence. A refusal by the server beats a missing device, a missing
// device beats calibration, and calibration beats a failed route. Mute beats processing being off,
// which beats listening to the original, but mute is not mentioned while the route is disabled.
// Starting shows the selected device even if the route names "Old Device"; an active route shows
// its own device even if "Other" is selected.
INSTANTIATE_TEST_SUITE_P(
    Rows, StatusLine,
    testing::Values(
        StatusRow{"NoDeviceWinsOverEverything",
                  with(inputs(AudioRouteState::failed("Broken."), std::nullopt),
                       [](auto& i) { i.calibrating = true; }),
                  "No output device", "Connect or enable an output device"},
        // Shortened as every other title is: a long name would push the rest of a one-line header away.
        StatusRow{
            "CalibrationWinsAndShortensTheName",
            with(inputs(AudioRouteState::failed("Broken."), longName), [](auto& i) { i.calibrating = true; }),
            "Calibrating \u00B7 " + longNameShortened, "Playing the test audio. Set a comfortable volume."},
        StatusRow{"StartingShowsTheSelectedDevice", inputs(AudioRouteState::starting("Old Device"), longName),
                  "Starting \u00B7 " + longNameShortened, "Starting up"},
        StatusRow{"RequestingPermissionShowsWhatStartingShows",
                  inputs(AudioRouteState::requestingPermission(), longName),
                  "Starting \u00B7 " + longNameShortened, "Starting up"},
        StatusRow{"ActiveWithMode", inputs(activeDesk), "On \u00B7 Desk Speakers \u00B7 Balanced",
                  "Raising the sound 4 dB"},
        StatusRow{"ActiveTitleNamesTheRoutedDevice",
                  with(inputs(AudioRouteState::active(longName), "Other"),
                       [](auto& i) { i.mode = SoundMode::night; }),
                  "On \u00B7 " + longNameShortened + " \u00B7 Night", "Raising the sound 4 dB"},
        StatusRow{"ActiveListeningToTheOriginal",
                  with(inputs(activeDesk),
                       [](auto& i) {
                           // The mode is set as well, to show that "Original" takes its place in
                           // the title instead of standing beside it.
                           i.listenToOriginal = true;
                           i.mode = SoundMode::dialogue;
                       }),
                  "On \u00B7 Desk Speakers \u00B7 Original", "Playing the original, no processing"},
        StatusRow{"ProcessingOffComesBeforeTheOriginal",
                  with(inputs(activeDesk),
                       [](auto& i) {
                           // Both flags are set: with processing off there is no processed sound
                           // to compare with, so the texts speak of volume only.
                           i.listenToOriginal = true;
                           i.processingEnabled = false;
                       }),
                  "Off \u00B7 volume only \u00B7 Desk Speakers", "Off, only the volume is active"},
        StatusRow{"Recovering", inputs(AudioRouteState::recovering("Desk Speakers", 1)),
                  "Reconnecting \u00B7 Desk Speakers", "Trying to reach Desk Speakers again (1 of 3)"},
        StatusRow{"RecoveringShortensTheName", inputs(AudioRouteState::recovering(longName, 3)),
                  "Reconnecting \u00B7 " + longNameShortened,
                  "Trying to reach " + longNameShortened + " again (3 of 3)"},
        StatusRow{"FailedShowsTheMessageUnchanged",
                  inputs(AudioRouteState::failed(
                      "The output device disappeared (sound server: unexpected error).")),
                  "Needs attention", "The output device disappeared (sound server: unexpected error)."},
        StatusRow{"Disabled", inputs(AudioRouteState::disabled()), "Off", "Calmora is off"},
        // Calmora's own mute silences an active route whatever else holds: it is the first thing said.
        StatusRow{"MutedWinsOverTheMode", with(inputs(activeDesk), [](auto& i) { i.muted = true; }),
                  "Muted \u00B7 Desk Speakers", "Calmora's volume is muted"},
        StatusRow{"MutedWithProcessingOff",
                  with(inputs(activeDesk),
                       [](auto& i) {
                           // With processing off alone the title would read "Off · volume only";
                           // mute has to replace that wording too.
                           i.muted = true;
                           i.processingEnabled = false;
                       }),
                  "Muted \u00B7 Desk Speakers", "Calmora's volume is muted"},
        StatusRow{"MutedWhileNoRouteRunsSaysTheRoute",
                  with(inputs(AudioRouteState::disabled()), [](auto& i) { i.muted = true; }), "Off",
                  "Calmora is off"},
        // The switch stays on through sleep: the lines say why nothing is levelled.
        StatusRow{"AsleepIsNotOff",
                  with(inputs(AudioRouteState::disabled()), [](auto& i) { i.asleep = true; }),
                  "Paused for sleep", "Levelling resumes when the computer wakes"},
        StatusRow{"PermissionDenied", inputs(AudioRouteState::permissionDenied()), "Needs permission",
                  "Allow audio capture in Settings"},
        // A server that refuses us lists no output: the refusal is what the user can act on.
        StatusRow{
            "RefusedByTheServerWinsOverNoDevice",
            with(inputs(AudioRouteState::disabled(), std::nullopt), [](auto& i) { i.accessRefused = true; }),
            "Needs permission", "Allow audio capture in Settings"}),
    [](const testing::TestParamInfo<StatusRow>& row) { return row.param.name; });

TEST(StatusSubtitle, ActiveSentenceFollowsLoudnessAndLevelChange) {
    struct Row {
        const char* name;
        float inputLoudness;
        float levelChangeDB;
        const char* expected;
    };
    // The level change is rounded to whole decibels, halves away from zero, before the sentence is
    // chosen: 0.49 becomes 0 and leaves the sound as it is, while 0.5 becomes 1 and raises it. The
    // loudness is tested without rounding, so -70.01 waits for audio and -70 does not. The huge
    // value is 2 to the power 100, which must be printed in full without passing through an
    // integer type.
    const Row rows[] = {
        {"just below half a decibel", -20, 0.49f, "Leaving the sound as it is"},
        {"half a decibel rounds up", -20, 0.5f, "Raising the sound 1 dB"},
        {"minus half a decibel", -20, -0.5f, "Turning the sound down 1 dB"},
        {"halves round away from zero", -20, -2.5f, "Turning the sound down 3 dB"},
        {"rounds to the nearest", -20, 12.4f, "Raising the sound 12 dB"},
        {"large change", -20, 24.6f, "Raising the sound 25 dB"},
        {"beyond any integer type", -20, -0x1p100f,
         "Turning the sound down 1267650600228229401496703205376 dB"},
        {"level change not a number", -20, nan, "Leaving the sound as it is"},
        {"level change infinite", -20, -inf, "Leaving the sound as it is"},
        {"quieter than -70", -70.01f, 12, "Waiting for audio"},
        {"loudness not a number", nan, 12, "Waiting for audio"},
        {"no-signal meter", -120, 12, "Waiting for audio"},
        {"exactly -70 is audio", -70, -3, "Turning the sound down 3 dB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StatusInputs i = inputs(activeDesk);
        i.inputLoudness = row.inputLoudness;
        i.levelChangeDB = row.levelChangeDB;
        EXPECT_EQ(statusSubtitle(i), row.expected);
        // Loudness and level change affect the subtitle alone, so the title is the same in every
        // row, even while waiting for audio.
        EXPECT_EQ(statusTitle(i), "On \u00B7 Desk Speakers \u00B7 Balanced");
    }
}

// Repeats a whole string, since one user-perceived character may take several bytes and the fill
// constructor of std::string repeats a single char.
std::string repeated(const std::string& character, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += character;
    }
    return result;
}

TEST(ShortenedName, CountsUserPerceivedCharacters) {
    const std::string ellipsis = "\u2026";
    struct Row {
        const char* name;
        std::string character; // one user-perceived character
    };
    // Bytes and code points would both miscount these: the ZWJ family is one character but seven
    // code points and 25 bytes in UTF-8.
    const Row rows[] = {
        {"ASCII", "a"},
        {"two-byte letter", "\u00E9"},
        {"letter with two combining marks", "e\u0301\u0308"},
        {"ZWJ family", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466"},
        {"emoji with variation selector", "\u2764\uFE0F"},
        {"thumbs up with skin tone", "\U0001F44D\U0001F3FD"},
        {"flag", "\U0001F1E9\U0001F1EA"},
        {"Hangul jamo syllable", "\u1100\u1161\u11A8"},
        {"Devanagari with vowel sign", "\u0915\u093F"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The limits below mean something only if the sample is a single cluster, so a wrong split
        // ends the test here.
        ASSERT_EQ(graphemeClusters(row.character).size(), 1u);
        EXPECT_EQ(shortenedName(repeated(row.character, 24)), repeated(row.character, 24));
        // The ellipsis counts towards the limit: 25 characters are cut to 23 plus the ellipsis, so
        // the result is 24 long, not 25.
        EXPECT_EQ(shortenedName(repeated(row.character, 25)), repeated(row.character, 23) + ellipsis);
        EXPECT_EQ(shortenedName(repeated(row.character, 60)), repeated(row.character, 23) + ellipsis);
        // The output menu's longer limit.
        EXPECT_EQ(shortenedName(repeated(row.character, 36), 36), repeated(row.character, 36));
        EXPECT_EQ(shortenedName(repeated(row.character, 37), 36), repeated(row.character, 35) + ellipsis);
    }
    EXPECT_EQ(shortenedName(""), "");
    // Counts to 24: nine letters, a space, the headphones, a space, "von", a space, five letters,
    // a space, the flag and the heart.
    const std::string mixed = "Kopfh\u00F6rer \U0001F3A7 von Mar\u0131a \U0001F1E9\U0001F1EA\u2764\uFE0F";
    ASSERT_EQ(graphemeClusters(mixed).size(), 24u);
    EXPECT_EQ(shortenedName(mixed), mixed);
    // One more character makes 25, so the heart and the "!" both give way to the ellipsis while
    // the flag, the 23rd character, stays whole.
    EXPECT_EQ(shortenedName(mixed + "!"),
              "Kopfh\u00F6rer \U0001F3A7 von Mar\u0131a \U0001F1E9\U0001F1EA" + ellipsis);
}

struct ClusterRow {
    std::string name;
    std::string text;
    std::vector<std::string> clusters;
};

class GraphemeClusters : public testing::TestWithParam<ClusterRow> {};

TEST_P(GraphemeClusters, SplitsAtClusterBoundaries) {
    const ClusterRow& row = GetParam();
    const std::vector<std::string_view> clusters = graphemeClusters(row.text);
    // The views are copied into strings so that they compare by content with the strings the row
    // owns, and print readably on a mismatch.
    EXPECT_EQ(std::vector<std::string>(clusters.begin(), clusters.end()), row.clusters);
}

// Each text has a boundary that a simpler rule would misplace. A joiner links two pictographs but
// not a letter and a pictograph. Regional indicators pair from the left, so five of them give two
// flags and a single one. CR LF stays together while LF CR splits. U+AC01 already ends in a
// trailing consonant, so a vowel after it starts a new cluster. Bytes that are not valid UTF-8 are
// split one by one, yet a combining mark after such a byte still joins it.
INSTANTIATE_TEST_SUITE_P(
    Rows, GraphemeClusters,
    testing::Values(
        ClusterRow{"CombiningMarks", "e\u0301\u0308x", {"e\u0301\u0308", "x"}},
        ClusterRow{"ZwjSequence",
                   "\U0001F468\u200D\U0001F469\u200D\U0001F467!",
                   {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "!"}},
        ClusterRow{"ZwjJoinsOnlyAfterPictographs", "a\u200D\U0001F469", {"a\u200D", "\U0001F469"}},
        ClusterRow{"ZwjAfterSkinTone",
                   "\U0001F469\U0001F3FD\u200D\U0001F4BB",
                   {"\U0001F469\U0001F3FD\u200D\U0001F4BB"}},
        ClusterRow{"VariationSelector", "\u2764\uFE0F\u2764", {"\u2764\uFE0F", "\u2764"}},
        ClusterRow{"RegionalIndicatorsPairUp",
                   "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EE",
                   {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7", "\U0001F1EE"}},
        ClusterRow{"TagSequenceFlag",
                   "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F",
                   {"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"}},
        ClusterRow{"HangulJamo", "\u1100\u1161\u11A8\u1100", {"\u1100\u1161\u11A8", "\u1100"}},
        ClusterRow{"HangulSyllableAndTrailingJamo",
                   "\uAC00\u11A8\uAC01\u1161",
                   {"\uAC00\u11A8", "\uAC01", "\u1161"}},
        ClusterRow{"SpacingMark", "\u0915\u093F\u0915", {"\u0915\u093F", "\u0915"}},
        ClusterRow{"Prepend", "\u0600\u0661", {"\u0600\u0661"}},
        ClusterRow{"CarriageReturnLineFeed", "\r\n\n\r", {"\r\n", "\n", "\r"}},
        ClusterRow{"NoMarkOnAControl", "\x01\u0301", {"\x01", "\u0301"}},
        ClusterRow{"InvalidBytesStandAlone", "\xFF\u0301\xE2\x82", {"\xFF\u0301", "\xE2", "\x82"}},
        ClusterRow{"OverlongAndSurrogate", "\xC0\xAF\xED\xA0\x80", {"\xC0", "\xAF", "\xED", "\xA0", "\x80"}}),
    [](const testing::TestParamInfo<ClusterRow>& row) { return row.param.name; });

} // namespace
} // namespace calmora
