/*
 * Encodes settings to JSON and decodes the text again, covering both the compact stored form and
 * the indented settings file. Values come from shared sample builders, pass through encoded(),
 * which fails the test when an encoder refuses them, and then reach the matching decoder. The two
 * forms treat dates differently: the stored form keeps fractions of a second, while the file
 * writes ISO text and so floors to the second. Other tests pin exact text, float precision and
 * refused values. The locale tests change process-wide state, so their fixture saves it first and
 * puts it back afterwards.
 */
#include "SettingsJSON.h"

#include "SettingsTestSupport.h"

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <locale>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

// Writing both forms and reading them back. How the readers treat hand-written documents is in
// SettingsJSONReadingTest.cpp, hostile bytes in SettingsJSONHostileInputTest.cpp.

namespace calmora {
namespace {

using nlohmann::json;
using test::encoded;
using test::Payload;
using test::sampleExport;

// True when the text has no whitespace outside string literals.
bool isCompact(std::string_view text) {
    // Two flags carry the scan: one for being inside a string literal, one for the character after
    // a backslash. Spaces in a name such as "Built-in Audio Analog Stereo" therefore do not count,
    // while a space after a colon does.
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            return false;
        }
    }
    return true;
}

// ---- Round trips ----

TEST(SettingsJSON, StoredProfilesRoundTripExactly) {
    // The samples cover a calibration with a volume, one without, and no calibration, so a single
    // comparison exercises the optional members both ways.
    const std::vector<DeviceProfile> profiles = test::sampleProfiles();
    const std::string text = encoded(encodeStoredProfiles(profiles));
    EXPECT_TRUE(isCompact(text)) << text;

    const auto decoded = decodeStoredProfiles(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().description;
    EXPECT_EQ(decoded.value(), profiles);
    // The fraction of the date survives, not just the second.
    EXPECT_EQ(decoded.value()[0].calibration->completedAt.secondsSinceReferenceDate, test::calibratedAt);
}

TEST(SettingsJSON, StoredPreferencesRoundTrip) {
    struct Row {
        const char* name;
        GlobalPreferences preferences;
    };
    // The last row fills its fields by position: processingEnabled, followDefaultDevice,
    // selectedDeviceUID, launchAtLogin, livePreviewEnabled. Its empty UID must come back as an
    // engaged optional holding "", not as an absent one.
    const Row rows[] = {
        {"defaults", GlobalPreferences{}},
        {"every field changed", test::samplePreferences()},
        {"empty selected UID is still present", GlobalPreferences{false, true, "", false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = encoded(encodeStoredPreferences(row.preferences));
        EXPECT_TRUE(isCompact(text)) << text;
        const auto decoded = decodeStoredPreferences(text);
        ASSERT_TRUE(decoded.ok()) << decoded.error().description;
        EXPECT_EQ(decoded.value(), row.preferences);
    }
}

TEST(SettingsJSON, SettingsFileRoundTripFloorsDatesToTheSecond) {
    const SettingsExport original = sampleExport();
    const auto decoded = decodeSettingsFile(encoded(encodeSettingsFile(original)));
    ASSERT_TRUE(decoded.ok()) << decoded.error().description;

    // Only the dates may change, so the expectation starts as a full copy and any other difference
    // still fails. The third sample has no calibration, hence no date to adjust.
    SettingsExport expected = original;
    // 763644413.12… → 763644413; the leap day before 2001 (…504 + 0.25 below zero) floors toward the past.
    expected.deviceProfiles[0].calibration->completedAt = Timestamp{763'644'413};
    expected.deviceProfiles[1].calibration->completedAt = Timestamp{-26'479'504};
    EXPECT_EQ(decoded.value(), expected);
}

TEST(SettingsJSON, EmptyProfileListsAreValid) {
    const SettingsExport settings = test::settingsOf({}, test::samplePreferences());
    const auto file = decodeSettingsFile(encoded(encodeSettingsFile(settings)));
    ASSERT_TRUE(file.ok()) << file.error().description;
    EXPECT_EQ(file.value(), settings);

    const auto stored = decodeStoredProfiles(encoded(encodeStoredProfiles({})));
    ASSERT_TRUE(stored.ok()) << stored.error().description;
    EXPECT_TRUE(stored.value().empty());
}

// ---- The file's exact text ----

TEST(SettingsJSON, SettingsFileIsIndentedWithSortedMembersAndISODates) {
    // Values are picked to show formatting: a date with a .75 fraction that must vanish, a float
    // that must print as 0.7 and not as its longer double expansion, and a non-ASCII name that
    // must stay unescaped.
    DeviceProfile profile = DeviceProfile::makeDefault("alsa_output.usb", "Kopfhörer");
    profile.calibration = CalibrationRecord{Timestamp{763'644'413.75}, 0.7f, false};
    profile.mode = SoundMode::dialogue;
    profile.intensity = 0.75;
    profile.dialogueClarity = 0.25;
    profile.volume = 0.5;
    const SettingsExport settings =
        test::settingsOf({profile}, GlobalPreferences{.processingEnabled = true,
                                                      .followDefaultDevice = false,
                                                      .selectedDeviceUID = "alsa_output.usb",
                                                      .launchAtLogin = false,
                                                      .livePreviewEnabled = true});

    // The comparison is byte for byte. The raw string starts at the opening brace and ends after a
    // line break, so the file's final newline is part of the expected text.
    EXPECT_EQ(encoded(encodeSettingsFile(settings)), R"({
  "deviceProfiles": [
    {
      "calibration": {
        "completedAt": "2025-03-14T11:26:53Z",
        "needsConfirmation": false,
        "volumeAtCalibration": 0.7
      },
      "deviceName": "Kopfhörer",
      "deviceUID": "alsa_output.usb",
      "dialogueClarity": 0.25,
      "intensity": 0.75,
      "mode": "dialogue",
      "muted": false,
      "volume": 0.5
    }
  ],
  "globalPreferences": {
    "followDefaultDevice": false,
    "launchAtLogin": false,
    "livePreviewEnabled": true,
    "processingEnabled": true,
    "selectedDeviceUID": "alsa_output.usb"
  },
  "schemaVersion": 1
}
)");
}

TEST(SettingsJSON, SettingsFileWritesKnownUTCDates) {
    // Expected texts from GNU date: date -u -d @$((978307200 + seconds)).
    struct Row {
        double seconds;
        const char* iso;
    };
    // The rows sit on the edges of the conversion. Rounding would turn 0.999 into second 1, and
    // truncating toward zero would turn -0.25 into 2001-01-01 instead of the last second of 2000.
    // The final two rows are the first and last seconds that can be written with a four-digit year
    // from 1 to 9999.
    const Row rows[] = {
        {0, "2001-01-01T00:00:00Z"},
        {0.999, "2001-01-01T00:00:00Z"},
        {-0.25, "2000-12-31T23:59:59Z"},
        {test::leapDayBefore2001, "2000-02-29T12:34:56Z"},
        {3'129'235'199.5, "2100-02-28T23:59:59Z"}, // 2100 is no leap year
        {3'129'235'200, "2100-03-01T00:00:00Z"},
        {-63'113'904'000, "0001-01-01T00:00:00Z"},
        {252'423'993'599.75, "9999-12-31T23:59:59Z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.iso);
        DeviceProfile profile = DeviceProfile::makeDefault("uid", "name");
        profile.calibration = CalibrationRecord{Timestamp{row.seconds}, std::nullopt, false};
        const std::string text = encoded(encodeSettingsFile(test::settingsOf({profile})));
        // Parsing first keeps this check on the date text alone, independent of indentation and
        // member order.
        EXPECT_EQ(json::parse(text)["deviceProfiles"][0]["calibration"]["completedAt"], row.iso);

        const auto decoded = decodeSettingsFile(text);
        ASSERT_TRUE(decoded.ok()) << decoded.error().description;
        // Reading back gives the floored second, so -0.25 returns as -1 and 252423993599.75 as
        // 252423993599.
        EXPECT_EQ(decoded.value().deviceProfiles[0].calibration->completedAt.secondsSinceReferenceDate,
                  std::floor(row.seconds));
    }
}

// ---- Optional members ----

TEST(SettingsJSON, AbsentOptionalsAreOmittedAndPresentOnesWritten) {
    GlobalPreferences preferences = test::samplePreferences();
    std::vector<DeviceProfile> profiles =
        test::sampleProfiles(); // [0] has a volume, [1] none, [2] no calibration
    // Both forms go through the same checks. The capture is by reference, so the lambda sees the
    // UID being reset in the second pass of the loop below.
    const auto check = [&](const json& preferencesJSON, const json& profilesJSON) {
        // contains() is also true for a member holding null, so writing null for an absent
        // optional would fail here.
        EXPECT_EQ(preferencesJSON.contains("selectedDeviceUID"), preferences.selectedDeviceUID.has_value());
        EXPECT_TRUE(profilesJSON[0]["calibration"].contains("volumeAtCalibration"));
        EXPECT_FALSE(profilesJSON[1]["calibration"].contains("volumeAtCalibration"));
        EXPECT_FALSE(profilesJSON[2].contains("calibration"));
        // volume and muted are written even at their defaults.
        EXPECT_TRUE(profilesJSON[2].contains("volume"));
        EXPECT_TRUE(profilesJSON[2].contains("muted"));
    };
    // The pass with a device has to come first, because the reset is not undone.
    for (const bool selected : {true, false}) {
        SCOPED_TRACE(selected ? "selected device" : "no selected device");
        if (!selected) {
            preferences.selectedDeviceUID.reset();
        }
        check(json::parse(encoded(encodeStoredPreferences(preferences))),
              json::parse(encoded(encodeStoredProfiles(profiles))));
        const json file = json::parse(encoded(encodeSettingsFile(test::settingsOf(profiles, preferences))));
        check(file["globalPreferences"], file["deviceProfiles"]);
    }
}

TEST(SettingsJSON, VolumeAtCalibrationRoundTripsAtFloatWidth) {
    std::vector<float> volumes;
    // Steps of 1/4096 are exact in binary, so these 4097 values carry no rounding of their own.
    for (int i = 0; i <= 4096; ++i) {
        volumes.push_back(static_cast<float>(i) / 4096.0f);
    }
    for (const float value : {0.7f, 1.0f / 3.0f, 2.0f / 3.0f, 0.1f, 0.3f, 0.9f, 1.0f}) {
        volumes.push_back(value);
        // Adjacent floats differ only in the last bit, so a writer using too few digits would
        // merge them. The upper neighbour of 1.0f lies just above 1 and must also come back
        // unchanged, neither refused nor clamped.
        volumes.push_back(std::nextafter(value, 0.0f));
        volumes.push_back(std::nextafter(value, 2.0f));
    }
    constexpr float smallestNormal = std::numeric_limits<float>::min();
    for (const float tiny :
         {std::numeric_limits<float>::denorm_min(), 2 * std::numeric_limits<float>::denorm_min(),
          std::nextafter(smallestNormal, 0.0f), smallestNormal, 1e-40f, 1e-30f}) {
        volumes.push_back(tiny);
    }
    // Random bit patterns between +0 and 1.0f cover every exponent in [0, 1] evenly, denormals included.
    std::mt19937 random(20250314);
    // Non-negative floats sort in the same order as their bit patterns, so integers from 0 to the
    // pattern of 1.0f, 0x3F800000, map exactly onto the floats from +0 to 1. Drawing the values
    // themselves uniformly would almost never reach the tiny exponents.
    std::uniform_int_distribution<std::uint32_t> bits(0, std::bit_cast<std::uint32_t>(1.0f));
    for (int i = 0; i < 3000; ++i) {
        volumes.push_back(std::bit_cast<float>(bits(random)));
    }

    std::vector<DeviceProfile> profiles;
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        DeviceProfile profile = DeviceProfile::makeDefault("uid-" + std::to_string(i), "name");
        // A date on a whole second survives both forms, which leaves the volume as the only value
        // under test.
        profile.calibration = CalibrationRecord{Timestamp{0}, volumes[i], false};
        profiles.push_back(profile);
    }
    const auto stored = decodeStoredProfiles(encoded(encodeStoredProfiles(profiles)));
    const auto file = decodeSettingsFile(encoded(encodeSettingsFile(test::settingsOf(profiles))));
    ASSERT_TRUE(stored.ok()) << stored.error().description;
    ASSERT_TRUE(file.ok()) << file.error().description;
    // Results are matched to inputs by position, so the sizes must agree before the loop indexes
    // into them.
    ASSERT_EQ(stored.value().size(), volumes.size());
    ASSERT_EQ(file.value().deviceProfiles.size(), volumes.size());
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        // Comparing bits is stricter than comparing floats, since == would accept -0 in place of
        // +0.
        const std::uint32_t expected = std::bit_cast<std::uint32_t>(volumes[i]);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(*stored.value()[i].calibration->volumeAtCalibration), expected)
            << "stored " << volumes[i];
        ASSERT_EQ(
            std::bit_cast<std::uint32_t>(*file.value().deviceProfiles[i].calibration->volumeAtCalibration),
            expected)
            << "file " << volumes[i];
    }
}

TEST(SettingsJSON, VolumeAtCalibrationIsWrittenAsTheShortestFloatDecimal) {
    // Shortest round-trip decimals of these floats (as printed by std::to_chars and Python's numpy.float32).
    struct Row {
        float value;
        const char* text;
    };
    // 0.7f widened to double is about 0.699999988, so writing it at double width would give a long
    // tail of digits. 16777215/16777216 is the largest float below 1 and needs eight digits to
    // stay distinct from 1.
    const Row rows[] = {
        {0.7f, "0.7"},   {1.0f / 3.0f, "0.33333334"},
        {0.1f, "0.1"},   {16777215.0f / 16777216.0f, "0.99999994"},
        {0.25f, "0.25"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        DeviceProfile profile = DeviceProfile::makeDefault("uid", "name");
        profile.calibration = CalibrationRecord{Timestamp{0}, row.value, false};
        const std::string text = encoded(encodeStoredProfiles({profile}));
        // The closing brace anchors the end of the number, so 0.70000001 cannot pass as 0.7. This
        // relies on the compact form and on volumeAtCalibration being the last member in sorted
        // order.
        EXPECT_THAT(text, testing::HasSubstr(std::string("\"volumeAtCalibration\":") + row.text + "}"));
    }
}

// ---- Encoding refusals ----

// A value that would not read back must not be written: a null in the stored array would make every profile
// unreadable on the next launch, and an export that cannot be imported is worse than none.
TEST(SettingsJSON, EncodingRefusesValuesThatWouldNotReadBack) {
    struct Row {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, which is why nan and
        // infinity below are constexpr: their values can then be used without capturing them.
        void (*change)(DeviceProfile&);
        const char* description; // for the profile at index 1
    };
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // The two date rows lie just outside the range: 252423993600 is the first second of year
    // 10000, and -63113904000.5 floors to the last second of year 0.
    const Row rows[] = {
        {"NaN intensity", [](DeviceProfile& p) { p.intensity = nan; },
         "deviceProfiles[1].intensity: not a finite number"},
        {"infinite clarity", [](DeviceProfile& p) { p.dialogueClarity = infinity; },
         "deviceProfiles[1].dialogueClarity: not a finite number"},
        {"negative infinite volume", [](DeviceProfile& p) { p.volume = -infinity; },
         "deviceProfiles[1].volume: not a finite number"},
        {"NaN calibration volume",
         [](DeviceProfile& p) {
             // The sample at index 1 has a calibration but no volume, so this assignment also
             // engages the optional.
             p.calibration->volumeAtCalibration = std::numeric_limits<float>::quiet_NaN();
         },
         "deviceProfiles[1].calibration.volumeAtCalibration: not a finite number"},
        {"NaN date", [](DeviceProfile& p) { p.calibration->completedAt = Timestamp{nan}; },
         "deviceProfiles[1].calibration.completedAt: not a finite number"},
        {"date in year 10000",
         [](DeviceProfile& p) { p.calibration->completedAt = Timestamp{252'423'993'600}; },
         "deviceProfiles[1].calibration.completedAt: date is outside the years 1 to 9999"},
        {"date in year 0",
         [](DeviceProfile& p) { p.calibration->completedAt = Timestamp{-63'113'904'000.5}; },
         "deviceProfiles[1].calibration.completedAt: date is outside the years 1 to 9999"},
        {"mode outside the enumeration", [](DeviceProfile& p) { p.mode = static_cast<SoundMode>(7); },
         "deviceProfiles[1].mode: not a known sound mode"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh set for each row keeps one row's bad value from reaching the next.
        std::vector<DeviceProfile> profiles = test::sampleProfiles();
        // The valid profile at index 0 comes first, so the error path must carry the real index
        // and not a constant 0.
        row.change(profiles[1]);
        const EncodeResult stored = encodeStoredProfiles(profiles);
        const EncodeResult file = encodeSettingsFile(test::settingsOf(profiles));
        ASSERT_FALSE(stored.ok());
        ASSERT_FALSE(file.ok());
        // Both encoders must report the same path and reason. The stored form therefore also
        // refuses dates outside years 1 to 9999, although it writes dates as numbers, and its
        // paths start with deviceProfiles although its top level is the array itself.
        EXPECT_EQ(stored.error().description, row.description);
        EXPECT_EQ(file.error().description, row.description);
    }
}

// ---- Locales ----

// Restores the C and C++ global locales a test changed.
class SettingsJSONLocale : public testing::Test {
protected:
    // GoogleTest also runs this after a failed assertion or a skip, so a changed locale does not
    // leak into later tests in the process.
    void TearDown() override {
        std::setlocale(LC_ALL, m_savedCLocale.c_str());
        std::locale::global(m_savedLocale);
    }

    // Encodes and decodes the sample export in both forms; the numbers must keep their decimal points.
    static void expectRoundTrips() {
        // A failed ASSERT here leaves only this helper, not the calling test, so callers run it as
        // their last step.
        const SettingsExport original = sampleExport();
        const std::string fileText = encoded(encodeSettingsFile(original));
        EXPECT_THAT(fileText, testing::HasSubstr("\"intensity\": 0.75"));
        const auto file = decodeSettingsFile(fileText);
        ASSERT_TRUE(file.ok()) << file.error().description;
        EXPECT_EQ(file.value().deviceProfiles[0].intensity, 0.75);
        EXPECT_EQ(file.value().deviceProfiles[0].calibration->volumeAtCalibration, 0.7f);

        const std::string storedText = encoded(encodeStoredProfiles(original.deviceProfiles));
        // No space follows the colon here, unlike in the indented file above. A comma decimal
        // point would give 0,7 and break the match.
        EXPECT_THAT(storedText, testing::HasSubstr("\"volumeAtCalibration\":0.7}"));
        const auto stored = decodeStoredProfiles(storedText);
        ASSERT_TRUE(stored.ok()) << stored.error().description;
        EXPECT_EQ(stored.value(), original.deviceProfiles);

        // Text written elsewhere with a decimal point reads the same.
        const auto literal =
            decodeStoredProfiles(test::withRawValue(Payload::storedProfiles, "/1/intensity", "0.625"));
        // The pointer /1/intensity replaces 0.25 in the second handwritten profile, so 0.625 can
        // only come from the parsed text. A parser that followed the locale would stop at the
        // point.
        ASSERT_TRUE(literal.ok()) << literal.error().description;
        EXPECT_EQ(literal.value()[1].intensity, 0.625);
    }

private:
    // A null argument only queries the locale. The result is copied into a string because a later
    // setlocale call may overwrite the buffer it points to.
    std::string m_savedCLocale = std::setlocale(LC_ALL, nullptr);
    // A default-constructed std::locale copies the global locale of that moment, which is before
    // the test body changes it.
    std::locale m_savedLocale;
};

TEST_F(SettingsJSONLocale, CommaDecimalCLocaleChangesNothing) {
    const char* installed = nullptr;
    // Systems spell these names differently, so the first one accepted wins. A refused name
    // returns null and leaves the locale as it was.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            installed = name;
            break;
        }
    }
    if (installed == nullptr) {
        GTEST_SKIP() << "no German or French locale is installed (see locale -a)";
    }
    std::locale::global(std::locale(installed));
    // Without this check the test could pass under a locale that still uses a point, and would
    // prove nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    expectRoundTrips();
}

// Always available: a C++ global locale with a comma decimal point and grouping, as a German user's would be.
TEST_F(SettingsJSONLocale, CommaDecimalCppLocaleChangesNothing) {
    // Grouping by three would also damage whole numbers: 763644413 in a stored date would become
    // 763.644.413.
    struct CommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The locale takes ownership of the facet and deletes it with its last copy, so the new needs
    // no matching delete.
    std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    expectRoundTrips();
}

} // namespace
} // namespace calmora
