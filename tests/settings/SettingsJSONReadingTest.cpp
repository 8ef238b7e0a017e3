/*
 * Checks the JSON readers by taking a small valid document, changing one member at a time and
 * comparing what the decoder returns, either the decoded records or the exact error description.
 * The changed text comes from the support helpers, which build a fresh document on each call, so
 * no row of a table can affect the next. The same rules are run over stored preferences, stored
 * profiles and the settings file, which differ in their root value and in how dates are written.
 * The descriptions are part of what is tested: they name the place by member and array index, so
 * rewording them in the decoder breaks these tables.
 */
#include "SettingsJSON.h"
#include "SettingsTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// How the readers treat hand-written documents: absent, missing and unknown members, types, numbers and
// dates.

namespace calmora {
namespace {

using nlohmann::json;
using test::Payload;
using test::validDocument;
using test::withAbsentMember;
using test::withRawValue;

// Each pointer is tried twice, once with the member erased and once with it set to null, and both
// must read the same. The document holds volume 0.8 and muted true, so getting 1.0 and false back
// proves that the default was used and the old value did not leak through.
TEST(SettingsJSON, AbsentOptionalMembersReadAsNoneOrTheirDefaults) {
    // The document's calibration (completedAt 763644413.5 stored, …53Z in the file, needs no confirmation).
    const CalibrationRecord storedWithoutVolume{Timestamp{763'644'413.5}, std::nullopt, false};
    // A separate expectation is needed because the file's date has whole seconds, while the stored
    // number keeps its half second: 763644413 against 763644413.5.
    const CalibrationRecord fileWithoutVolume{Timestamp{763'644'413}, std::nullopt, false};
    for (const bool asNull : {false, true}) {
        SCOPED_TRACE(asNull ? "null" : "missing");
        // Decodes with one member absent and returns the second profile, the one the "/1/..."
        // pointers change. The lambda returns a value, so it cannot use ASSERT, which needs a void
        // function; on failure it records the error and hands back an empty profile so the
        // remaining checks still run.
        const auto storedProfile = [asNull](const char* pointer) {
            const auto decoded =
                decodeStoredProfiles(withAbsentMember(Payload::storedProfiles, pointer, asNull));
            // GoogleTest evaluates the streamed message only when the check fails, so error() is
            // not reached for a successful result.
            EXPECT_TRUE(decoded.ok()) << pointer << ": " << decoded.error().description;
            return decoded.ok() ? decoded.value().at(1) : DeviceProfile{};
        };
        // Same scheme for the settings file, but it returns the whole export because the callers
        // look at both the preferences and the profiles.
        const auto file = [asNull](const char* pointer) {
            const auto decoded = decodeSettingsFile(withAbsentMember(Payload::settingsFile, pointer, asNull));
            EXPECT_TRUE(decoded.ok()) << pointer << ": " << decoded.error().description;
            return decoded.ok() ? decoded.value() : SettingsExport{};
        };
        // The UID is the one preference tested here as optional; the four switches are required
        // and are covered by the next section's table.
        const auto preferences = decodeStoredPreferences(
            withAbsentMember(Payload::storedPreferences, "/selectedDeviceUID", asNull));
        ASSERT_TRUE(preferences.ok()) << preferences.error().description;
        EXPECT_EQ(preferences.value().selectedDeviceUID, std::nullopt);
        EXPECT_TRUE(preferences.value().launchAtLogin); // the rest still read

        EXPECT_EQ(storedProfile("/1/calibration").calibration, std::nullopt);
        // Losing only the volume must keep the rest of the calibration record, unlike the line
        // above, where the whole record is absent.
        EXPECT_EQ(storedProfile("/1/calibration/volumeAtCalibration").calibration, storedWithoutVolume);
        EXPECT_EQ(storedProfile("/1/volume").volume, 1.0);
        EXPECT_FALSE(storedProfile("/1/muted").muted);

        EXPECT_EQ(file("/globalPreferences/selectedDeviceUID").globalPreferences.selectedDeviceUID,
                  std::nullopt);
        EXPECT_EQ(file("/deviceProfiles/1/calibration").deviceProfiles.at(1).calibration, std::nullopt);
        EXPECT_EQ(file("/deviceProfiles/1/calibration/volumeAtCalibration").deviceProfiles.at(1).calibration,
                  fileWithoutVolume);
        EXPECT_EQ(file("/deviceProfiles/1/volume").deviceProfiles.at(1).volume, 1.0);
    }
}

// Covers several absent members at once, calibration included. Comparing the whole profile against
// makeDefault plus the three members given in the text means that a reader default drifting away
// from makeDefault fails here.
TEST(SettingsJSON, StoredProfileWithoutVolumeAndMutedReadsDefaults) {
    const auto decoded = decodeStoredProfiles(
        R"([{"deviceUID":"uid-a","deviceName":"Speakers","mode":"night","intensity":0.2,"dialogueClarity":0.1}])");
    ASSERT_TRUE(decoded.ok()) << decoded.error().description;
    DeviceProfile expected = DeviceProfile::makeDefault("uid-a", "Speakers");
    expected.mode = SoundMode::night;
    expected.intensity = 0.2;
    expected.dialogueClarity = 0.1;
    EXPECT_EQ(decoded.value(), std::vector<DeviceProfile>{expected});
}

// ---- Required members and types ----

TEST(SettingsJSON, MissingRequiredMemberFailsTheWholeDecode) {
    // The pointer is where the helper removes the member, and the path is the same place as the
    // decoder spells it: "/1/mode" in the stored array becomes "deviceProfiles[1].mode".
    struct Row {
        Payload payload;
        const char* pointer;
        const char* path; // as the description names it
    };
    // Every pointer must end in an object member, not an array index, because the helper erases by
    // key from the parent object. Rows use both index 0 and index 1, so a decoder that reported a
    // fixed index would be caught.
    const Row rows[] = {
        {Payload::storedPreferences, "/processingEnabled", "globalPreferences.processingEnabled"},
        {Payload::storedPreferences, "/followDefaultDevice", "globalPreferences.followDefaultDevice"},
        {Payload::storedPreferences, "/launchAtLogin", "globalPreferences.launchAtLogin"},
        {Payload::storedPreferences, "/livePreviewEnabled", "globalPreferences.livePreviewEnabled"},
        {Payload::storedProfiles, "/1/deviceUID", "deviceProfiles[1].deviceUID"},
        {Payload::storedProfiles, "/1/deviceName", "deviceProfiles[1].deviceName"},
        {Payload::storedProfiles, "/1/mode", "deviceProfiles[1].mode"},
        {Payload::storedProfiles, "/1/intensity", "deviceProfiles[1].intensity"},
        {Payload::storedProfiles, "/0/dialogueClarity", "deviceProfiles[0].dialogueClarity"},
        {Payload::storedProfiles, "/1/calibration/completedAt", "deviceProfiles[1].calibration.completedAt"},
        {Payload::storedProfiles, "/1/calibration/needsConfirmation",
         "deviceProfiles[1].calibration.needsConfirmation"},
        {Payload::settingsFile, "/schemaVersion", "schemaVersion"},
        {Payload::settingsFile, "/globalPreferences", "globalPreferences"},
        {Payload::settingsFile, "/deviceProfiles", "deviceProfiles"},
        {Payload::settingsFile, "/globalPreferences/livePreviewEnabled",
         "globalPreferences.livePreviewEnabled"},
        {Payload::settingsFile, "/deviceProfiles/1/intensity", "deviceProfiles[1].intensity"},
        {Payload::settingsFile, "/deviceProfiles/0/calibration/completedAt",
         "deviceProfiles[0].calibration.completedAt"},
    };
    for (const Row& row : rows) {
        for (const bool asNull : {false, true}) {
            SCOPED_TRACE(std::string(test::payloadName(row.payload)) + " " + row.pointer +
                         (asNull ? " null" : " missing"));
            // The failure is an optional string, and an empty optional never equals a string, so a
            // document that decodes by mistake fails this check too. Null and missing must give
            // the same wording.
            EXPECT_EQ(test::decodeFailure(row.payload, withAbsentMember(row.payload, row.pointer, asNull)),
                      std::string(row.path) + ": required member is missing");
        }
    }
}

// A value of the wrong type is an error even for optional members such as volume, muted and
// selectedDeviceUID; only absence or null selects the default.
TEST(SettingsJSON, WrongTypesFailWithTheirPlace) {
    // The raw field is JSON text put in without added quotes, so a string value must bring its
    // own: "0.5" in quotes tests a string, while a bare 1 tests a number.
    struct Row {
        Payload payload;
        const char* pointer;
        const char* raw;
        const char* description;
    };
    // An empty pointer names the root, so those rows replace the whole document. The two date rows
    // are mirror images: an ISO string is refused in the stored form, and a number is refused in
    // the file form.
    const Row rows[] = {
        {Payload::storedPreferences, "", "[]", "globalPreferences: expected an object"},
        {Payload::storedPreferences, "/processingEnabled", "1",
         "globalPreferences.processingEnabled: expected true or false"},
        {Payload::storedPreferences, "/selectedDeviceUID", "42",
         "globalPreferences.selectedDeviceUID: expected a string"},
        {Payload::storedProfiles, "", "{}", "deviceProfiles: expected an array"},
        {Payload::storedProfiles, "/1", "[]", "deviceProfiles[1]: expected an object"},
        {Payload::storedProfiles, "/0/deviceUID", "7", "deviceProfiles[0].deviceUID: expected a string"},
        {Payload::storedProfiles, "/1/intensity", R"("0.5")",
         "deviceProfiles[1].intensity: expected a number"},
        {Payload::storedProfiles, "/1/volume", "true", "deviceProfiles[1].volume: expected a number"},
        {Payload::storedProfiles, "/1/muted", "0", "deviceProfiles[1].muted: expected true or false"},
        {Payload::storedProfiles, "/1/mode", "0",
         R"(deviceProfiles[1].mode: expected "balanced", "dialogue" or "night")"},
        {Payload::storedProfiles, "/1/calibration", R"("yesterday")",
         "deviceProfiles[1].calibration: expected an object"},
        {Payload::storedProfiles, "/1/calibration/completedAt", R"("2025-03-14T11:26:53Z")",
         "deviceProfiles[1].calibration.completedAt: expected a number"},
        {Payload::storedProfiles, "/1/calibration/volumeAtCalibration", R"("0.7")",
         "deviceProfiles[1].calibration.volumeAtCalibration: expected a number"},
        {Payload::storedProfiles, "/1/calibration/needsConfirmation", R"("false")",
         "deviceProfiles[1].calibration.needsConfirmation: expected true or false"},
        {Payload::settingsFile, "", "[]", "top level: expected an object"},
        {Payload::settingsFile, "/schemaVersion", R"("1")", "schemaVersion: expected a whole number"},
        {Payload::settingsFile, "/globalPreferences", "[]", "globalPreferences: expected an object"},
        {Payload::settingsFile, "/deviceProfiles", "{}", "deviceProfiles: expected an array"},
        {Payload::settingsFile, "/deviceProfiles/0/calibration/completedAt", "763644413",
         "deviceProfiles[0].calibration.completedAt: expected a UTC date like 2025-03-14T09:26:53Z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(test::payloadName(row.payload)) + " " + row.pointer + " = " + row.raw);
        EXPECT_EQ(test::decodeFailure(row.payload, withRawValue(row.payload, row.pointer, row.raw)),
                  row.description);
    }
}

// Matching is by exact bytes, with no case folding and no trimming. Each text runs through both
// forms that carry profiles, so the two readers cannot drift apart.
TEST(SettingsJSON, ModeMustBeAnExactRawValue) {
    struct Row {
        const char* raw;
        std::optional<SoundMode> mode;
    };
    const Row rows[] = {
        {R"("balanced")", SoundMode::balanced},
        {R"("dialogue")", SoundMode::dialogue},
        {R"("night")", SoundMode::night},
        {R"("Balanced")", std::nullopt},
        {R"("NIGHT")", std::nullopt},
        {R"("balanced ")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("balanced\u0000")", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        for (const Payload payload : {Payload::storedProfiles, Payload::settingsFile}) {
            // The stored form has the array at its root, while the file keeps it under a member.
            // Both pointers reach the element at index 1, so one expected prefix serves both.
            const char* pointer = payload == Payload::storedProfiles ? "/1/mode" : "/deviceProfiles/1/mode";
            const std::string text = withRawValue(payload, pointer, row.raw);
            const std::optional<std::string> failure = test::decodeFailure(payload, text);
            if (!row.mode) {
                EXPECT_THAT(failure, testing::Optional(testing::StartsWith("deviceProfiles[1].mode: ")));
                continue;
            }
            ASSERT_EQ(failure, std::nullopt);
            // The plain auto makes a copy of the list, which matters because the decode results
            // are temporaries that are gone at the end of this statement.
            const auto profiles = payload == Payload::storedProfiles
                                      ? decodeStoredProfiles(text).value()
                                      : decodeSettingsFile(text).value().deviceProfiles;
            EXPECT_EQ(profiles.at(1).mode, *row.mode);
        }
    }
}

// Lets a document with additional members still load. The members are added at each level, from
// the root down to the calibration record.
TEST(SettingsJSON, UnknownMembersAreIgnored) {
    const std::vector<std::pair<Payload, const char*>> places = {
        {Payload::storedPreferences, "/futureSwitch"},
        {Payload::storedProfiles, "/1/futureSetting"},
        {Payload::storedProfiles, "/1/calibration/futureMeasurement"},
        {Payload::settingsFile, "/futureSection"},
        {Payload::settingsFile, "/globalPreferences/futureSwitch"},
        {Payload::settingsFile, "/deviceProfiles/0/futureSetting"},
    };
    for (const auto& [payload, pointer] : places) {
        SCOPED_TRACE(pointer);
        json document = validDocument(payload);
        // Assigning through the pointer creates the member. Its value is an object holding a mixed
        // array, so the reader has to skip nested content and not just a plain value.
        document[json::json_pointer(pointer)] = {{"nested", {1, 2.5, "three", nullptr}}};
        EXPECT_EQ(test::decodeFailure(payload, document.dump()), std::nullopt);
    }
    // The extra members change nothing that is read.
    json document = validDocument(Payload::storedProfiles);
    document[1]["futureSetting"] = 1;
    EXPECT_EQ(decodeStoredProfiles(document.dump()).value(),
              decodeStoredProfiles(validDocument(Payload::storedProfiles).dump()).value());
}

// The members reading passes over are named where decode errors would be, so the store can tell the user
// what a save would drop; a null counts as absent, and bytes that are not JSON name nothing.
TEST(SettingsJSON, UnknownStoredMembersAreNamedWithTheirPlace) {
    // One unknown member with a value and one that is null go in side by side, and only the first
    // may be reported.
    json preferences = validDocument(Payload::storedPreferences);
    preferences["futureSwitch"] = true;
    preferences["nothing"] = nullptr;
    EXPECT_EQ(unknownStoredPreferencesMembers(preferences.dump()),
              std::vector<std::string>{"globalPreferences.futureSwitch"});

    json profiles = validDocument(Payload::storedProfiles);
    // Two different depths in two different entries show that the names carry the index and follow
    // the array's order. For futureSetting only the outer member is named, not the "nested" member
    // within it.
    profiles[0]["calibration"]["futureMeasurement"] = 1;
    profiles[1]["futureSetting"] = {{"nested", 1}};
    profiles[1]["nothing"] = nullptr;
    // The parentheses around the vector are required: the preprocessor does not treat braces as
    // grouping, so the comma between the two strings would otherwise split the macro's arguments.
    EXPECT_EQ(unknownStoredProfilesMembers(profiles.dump()),
              (std::vector<std::string>{"deviceProfiles[0].calibration.futureMeasurement",
                                        "deviceProfiles[1].futureSetting"}));

    // Truncated and empty input give an empty list, not an error, so an empty result alone does
    // not prove that the bytes were valid; the decode itself has to report that.
    EXPECT_TRUE(unknownStoredProfilesMembers("[{").empty());
    EXPECT_TRUE(unknownStoredPreferencesMembers("").empty());
}

// What our own encoders write is all read again: were a written member missing from what the reader knows,
// every start would set the settings aside once more.
TEST(SettingsJSON, StoredPayloadsWeWriteHoldNoUnknownMember) {
    std::vector<DeviceProfile> profiles = test::sampleProfiles();
    // The byte 0xff never occurs in valid UTF-8, so this UID cannot be written as an ordinary JSON
    // string. It makes the encoder emit the additional bytes member, which the unknown-member
    // check has to recognise.
    profiles.push_back(DeviceProfile::makeDefault("not\xffUTF-8", "Bytes"));
    GlobalPreferences preferences = test::samplePreferences();
    for (const std::optional<std::string>& selected :
         {std::optional<std::string>("not\xffUTF-8"), std::optional<std::string>()}) {
        preferences.selectedDeviceUID = selected;
        const std::string bytes = test::encoded(encodeStoredPreferences(preferences));
        // Guards against an empty proof: the bytes member must be present exactly when the odd UID
        // is selected, otherwise the next check would pass without having met it.
        ASSERT_EQ(bytes.find("selectedDeviceUIDBytes") != std::string::npos, selected.has_value()) << bytes;
        EXPECT_TRUE(unknownStoredPreferencesMembers(bytes).empty()) << bytes;
    }
    const std::string bytes = test::encoded(encodeStoredProfiles(profiles));
    // As above, the bytes member must really be in the payload before the check for unknown
    // members means anything.
    ASSERT_NE(bytes.find("deviceUIDBytes"), std::string::npos) << bytes;
    EXPECT_TRUE(unknownStoredProfilesMembers(bytes).empty()) << bytes;
}

// Entry by entry, each entry is read by the same rules as the whole array: the ones that decode load in
// order, each other one gives its own error; only bytes without an array fail as a whole.
TEST(SettingsJSON, StoredProfilesReadEntryByEntry) {
    // Builds four entries: uid-a with a bad mode, uid-b untouched, a good copy renamed uid-c, and
    // the number 42. The copy has to be taken before entry 0 is spoiled, or uid-c would carry the
    // bad mode as well.
    json document = validDocument(Payload::storedProfiles);
    const json good = document[0];
    document[0]["mode"] = "music";
    document.push_back(good);
    document.back()["deviceUID"] = "uid-c";
    document.push_back(42);
    const auto byEntry = decodeStoredProfilesByEntry(document.dump());
    ASSERT_TRUE(byEntry.ok()) << byEntry.error().description;
    std::vector<std::string> uids;
    for (const DeviceProfile& profile : byEntry.value().profiles) {
        uids.push_back(profile.deviceUID);
    }
    // The good entries keep their order and close up over the gap, so a position in this list is
    // not the position in the stored array.
    EXPECT_EQ(uids, (std::vector<std::string>{"uid-b", "uid-c"}));
    ASSERT_EQ(byEntry.value().undecodable.size(), 2u);
    // Errors do keep the original positions. The second error is for entry 3, although it sits at
    // index 1 of the error list.
    EXPECT_THAT(byEntry.value().undecodable[0].description, ::testing::StartsWith("deviceProfiles[0].mode"));
    EXPECT_THAT(byEntry.value().undecodable[1].description, ::testing::StartsWith("deviceProfiles[3]"));
    // The very same bytes fail the all-or-nothing decoder, which shows the difference between the
    // two entry points.
    EXPECT_FALSE(decodeStoredProfiles(document.dump()).ok());

    // An object, a truncated array and a null have no entries to go through, so here even the
    // lenient decoder must fail instead of returning an empty list.
    for (const char* bytes : {"{\"profiles\":[]}", "[", "null"}) {
        SCOPED_TRACE(bytes);
        EXPECT_FALSE(decodeStoredProfilesByEntry(bytes).ok());
    }
}

// ---- Numbers ----

TEST(SettingsJSON, AnyJSONNumberReadsIntoDoubleFields) {
    struct Row {
        const char* raw;
        double value;
    };
    // Covers the different ways the parser holds a number: signed, unsigned and floating.
    // 18446744073709551615 is the largest unsigned 64-bit integer and rounds to the nearest
    // double, and the 30-digit integer fits no 64-bit type at all. Values such as 1e308 also show
    // that the decoder does not limit the range of intensity.
    const Row rows[] = {
        {"1", 1.0},
        {"0", 0.0},
        {"-0.0", -0.0},
        {"5e-1", 0.5},
        {"1E0", 1.0},
        {"0.30000000000000004", 0.30000000000000004},
        {"18446744073709551615", 18446744073709551615.0},
        {"-9223372036854775808", -9223372036854775808.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1e308", 1e308},
        {"4.9e-324", 4.9e-324},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        const auto decoded =
            decodeStoredProfiles(withRawValue(Payload::storedProfiles, "/1/intensity", row.raw));
        ASSERT_TRUE(decoded.ok()) << decoded.error().description;
        EXPECT_EQ(decoded.value()[1].intensity, row.value);
    }
}

// Two separate limits are tested: literals too large for a double, stopped by the parser, and
// values that fit a double but not the float used for the calibration volume, stopped by our own
// check.
TEST(SettingsJSON, NumbersThatDoNotFitAreRefused) {
    // An infinity would be written back as null and the payload would no longer load, taking every stored
    // profile with it. nlohmann refuses such literals while parsing, so the description quotes the literal.
    struct Overflow {
        Payload payload;
        const char* pointer;
        const char* raw;
    };
    // The largest double is about 1.798e308, so 1.8e308 lies just above it. Both signs are
    // included because a negative overflow must be refused too.
    const Overflow overflows[] = {
        {Payload::storedProfiles, "/1/intensity", "1e400"},
        {Payload::storedProfiles, "/0/dialogueClarity", "-1e400"},
        {Payload::storedProfiles, "/1/volume", "1e400"},
        {Payload::storedProfiles, "/1/calibration/completedAt", "1e400"},
        {Payload::storedProfiles, "/1/calibration/volumeAtCalibration", "-2e308"},
        {Payload::settingsFile, "/deviceProfiles/0/intensity", "1.8e308"},
        {Payload::settingsFile, "/schemaVersion", "1e400"},
    };
    for (const Overflow& row : overflows) {
        SCOPED_TRACE(std::string(row.pointer) + " = " + row.raw);
        // Only the literal is looked for, since the rest of the wording belongs to nlohmann. These
        // errors arise before any member is read, so no member path is expected.
        EXPECT_THAT(test::decodeFailure(row.payload, withRawValue(row.payload, row.pointer, row.raw)),
                    testing::Optional(testing::HasSubstr(row.raw)));
    }

    // Finite as a double but not as a float: narrowing would give an infinite volume.
    struct Narrowing {
        Payload payload;
        const char* pointer;
        const char* raw;
    };
    // The largest float is about 3.4028e38, so 1e39 and -3.5e38 are both beyond it. All rows aim
    // at the profile with index 1, which lets them share one description.
    const Narrowing narrowings[] = {
        {Payload::storedProfiles, "/1/calibration/volumeAtCalibration", "1e39"},
        {Payload::settingsFile, "/deviceProfiles/1/calibration/volumeAtCalibration", "-3.5e38"},
        {Payload::settingsFile, "/deviceProfiles/1/calibration/volumeAtCalibration", "1e300"},
    };
    for (const Narrowing& row : narrowings) {
        SCOPED_TRACE(std::string(row.pointer) + " = " + row.raw);
        EXPECT_EQ(
            test::decodeFailure(row.payload, withRawValue(row.payload, row.pointer, row.raw)),
            "deviceProfiles[1].calibration.volumeAtCalibration: number is out of range for a 32-bit float");
    }
    // The largest float itself still reads.
    const auto largest = decodeStoredProfiles(
        withRawValue(Payload::storedProfiles, "/1/calibration/volumeAtCalibration", "3.4028234663852886e38"));
    ASSERT_TRUE(largest.ok()) << largest.error().description;
    EXPECT_EQ(largest.value()[1].calibration->volumeAtCalibration, std::numeric_limits<float>::max());
}

// Whether a version is whole depends on its value and not on its spelling, so 1.0 and 1e0 count as
// 1 while 1.5 is refused and not rounded.
TEST(SettingsJSON, SchemaVersionMustBeAWholeNumberInIntRange) {
    struct Row {
        const char* raw;
        std::optional<int> version; // none: the decode fails
    };
    // The large rows catch unchecked narrowing: 4294967297 is 2^32 + 1 and would turn into a
    // valid-looking 1 if cut to 32 bits. 18446744073709551616 is 2^64, one more than an unsigned
    // 64-bit integer holds, and 2147483648.0 tests the range for a value parsed as floating point.
    // The lowest int is written as a subtraction because 2147483648 itself is not an int literal.
    const Row rows[] = {
        {"1", 1},
        {"2", 2}, // other versions are refused by the store, not here
        {"0", 0},
        {"-1", -1},
        {"1.0", 1},
        {"1e0", 1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"1.5", std::nullopt},
        {"0.999999", std::nullopt},
        {"true", std::nullopt},
        {R"("1")", std::nullopt},
        {"[1]", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"4294967297", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"2147483648.0", std::nullopt},
        {"1e10", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        const auto decoded =
            decodeSettingsFile(withRawValue(Payload::settingsFile, "/schemaVersion", row.raw));
        if (!row.version) {
            ASSERT_FALSE(decoded.ok());
            // Only the place is compared, because the rows fail for different reasons: wrong type,
            // a fraction or a value out of range.
            EXPECT_THAT(decoded.error().description, testing::StartsWith("schemaVersion: "));
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << decoded.error().description;
        EXPECT_EQ(decoded.value().schemaVersion, *row.version);
    }
}

// Reading narrows through a double, so every float written must come back bit for bit in both forms.
// ---- Dates ----

TEST(SettingsJSON, SettingsFileDatesMustBeStrictUTCSeconds) {
    // The expected number counts seconds from 2001-01-01T00:00:00Z, so earlier dates are negative.
    struct Row {
        const char* iso;
        std::optional<double> seconds; // none: the decode fails
    };
    // For 2000-02-29T12:34:56Z, 307 days lie between the start of that day and 2001, which is
    // 26524800 seconds; taking off the 45296 seconds already passed leaves -26479504. The refused
    // rows cover impossible dates (2100 is not a leap year, as a century not divisible by 400),
    // times out of range including second 60, and spellings that a lenient parser might let
    // through, such as a sign, a leading space, lower-case letters or an offset.
    const Row rows[] = {
        {"2025-03-14T11:26:53Z", 763'644'413},
        {"2000-02-29T12:34:56Z", -26'479'504},
        {"0001-01-01T00:00:00Z", -63'113'904'000},
        {"9999-12-31T23:59:59Z", 252'423'993'599},
        {"2023-02-29T00:00:00Z", std::nullopt}, // not a leap year
        {"2100-02-29T00:00:00Z", std::nullopt},
        {"2025-02-30T00:00:00Z", std::nullopt},
        {"2025-04-31T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-00-10T00:00:00Z", std::nullopt},
        {"2025-01-00T00:00:00Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"2025-03-14T24:00:00Z", std::nullopt},
        {"2025-03-14T23:60:00Z", std::nullopt},
        {"2025-03-14T23:59:60Z", std::nullopt},
        {"2025-03-14t11:26:53Z", std::nullopt},
        {"2025-03-14T11:26:53z", std::nullopt},
        {"2025-03-14 11:26:53Z", std::nullopt},
        {"2025-03-14T11:26:53", std::nullopt},
        {"2025-03-14T11:26:53+00:00", std::nullopt},
        {"2025-03-14T11:26:53.5Z", std::nullopt},
        {"2025-3-14T11:26:53Z", std::nullopt},
        {"+025-03-14T11:26:53Z", std::nullopt},
        {" 2025-03-14T11:26:53Z", std::nullopt},
        {"2025-03-14", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.iso);
        // Dumping the text as a JSON value adds the quotes, which the raw replacement needs in
        // order to stay a string.
        const std::string raw = json(row.iso).dump();
        const auto decoded = decodeSettingsFile(
            withRawValue(Payload::settingsFile, "/deviceProfiles/1/calibration/completedAt", raw));
        if (!row.seconds) {
            ASSERT_FALSE(decoded.ok());
            // Every refused row must give the same full description, whether the spelling or the
            // calendar date is at fault.
            EXPECT_EQ(
                decoded.error().description,
                "deviceProfiles[1].calibration.completedAt: expected a UTC date like 2025-03-14T09:26:53Z");
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << decoded.error().description;
        // Exact comparison is right here, because whole seconds of this size are represented
        // exactly in a double.
        EXPECT_EQ(decoded.value().deviceProfiles[1].calibration->completedAt.secondsSinceReferenceDate,
                  *row.seconds);
    }
}

// Dates must fit a four-digit ISO year in both forms, so a stored profile can always be exported and
// re-imported.
TEST(SettingsJSON, StoredDatesOutsideYears1To9999AreRefused) {
    struct Row {
        const char* raw;
        bool accepted;
    };
    // The accepted range includes its lower end and excludes its upper end: -63113904000 is the
    // first second of year 1, and 252423993600 is already year 10000. The fractional rows make
    // sure that the limit is applied to the exact value: half a second before year 1 is refused,
    // while .99 into the last second of 9999 is allowed.
    const Row rows[] = {
        {"-63113904000", true},    // 0001-01-01T00:00:00Z
        {"252423993599.99", true}, // the last instant of 9999
        {"-63113904000.5", false}, // during year 0
        {"252423993600", false},   // 10000-01-01T00:00:00Z
        {"1e300", false},          {"-1e300", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.raw);
        const auto failure =
            test::decodeFailure(Payload::storedProfiles,
                                withRawValue(Payload::storedProfiles, "/1/calibration/completedAt", row.raw));
        if (row.accepted) {
            EXPECT_EQ(failure, std::nullopt);
        } else {
            // 1e300 is a valid finite number, so it has to get this range error and neither the
            // parser's overflow error nor the one for a wrong type.
            EXPECT_EQ(failure,
                      "deviceProfiles[1].calibration.completedAt: date is outside the years 1 to 9999");
        }
    }
}

} // namespace
} // namespace calmora
