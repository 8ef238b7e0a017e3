#include "SettingsJSON.h"
#include "SettingsTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace calmora {
namespace {

using test::Payload;
using namespace std::string_literals;

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Every decoder must turn these into a failure with a readable description: no crash, no exception, no
// partial result.
TEST(SettingsJSONHostileInput, MalformedBytesFailWithADescription) {
    struct Row {
        const char* name;
        std::string bytes;
    };
    const Row rows[] = {
        {"empty", ""},
        {"whitespace only", " \n\t"},
        {"not JSON", "Calmora settings"},
        {"unterminated object", "{"},
        {"unterminated string", R"({"processingEnabled":true,"deviceName":"Spea)"},
        {"trailing garbage", "{} x"},
        {"two documents", "{}{}"},
        {"NUL byte", "{\0}"s},
        {"trailing comma", R"({"schemaVersion":1,})"},
        {"single quotes", "{'schemaVersion':1}"},
        {"comment", "// settings\n{}"},
        {"NaN literal", R"({"intensity":NaN})"},
        {"Infinity literal", R"({"intensity":Infinity})"},
        {"invalid UTF-8 outside strings", "\xff\xfe{}"},
        {"invalid UTF-8 in a string", "[\"Caf\xe9\"]"},
        {"overlong UTF-8 in a string", "{\"deviceName\":\"\xc0\xaf\"}"},
        {"encoded surrogate in a string", "[\"\xed\xa0\x80\"]"},
        {"lone surrogate escape", R"(["\ud800"])"},
        {"UTF-16 text", "\xff\xfe{\0}\0"s},
        {"null", "null"},
        {"number", "1"},
        {"string", R"("settings")"},
        {"empty object", "{}"},
        {"100000 open brackets", std::string(100'000, '[')},
        {"100000 nested arrays", std::string(100'000, '[') + std::string(100'000, ']')},
        {"100000 nested objects", repeated(R"({"a":)", 100'000) + "1" + std::string(100'000, '}')},
    };
    for (const Row& row : rows) {
        for (const Payload payload : test::allPayloads) {
            SCOPED_TRACE(std::string(row.name) + " as " + test::payloadName(payload));
            const std::optional<std::string> failure = test::decodeFailure(payload, row.bytes);
            ASSERT_TRUE(failure.has_value());
            EXPECT_FALSE(failure->empty());
            // Parser messages quote the input; the description is shown to the user and must stay valid text.
            EXPECT_TRUE(test::isValidUTF8(*failure)) << *failure;
        }
    }
}

TEST(SettingsJSONHostileInput, EveryTruncationOfAValidPayloadFails) {
    const std::vector<DeviceProfile> profiles = test::sampleProfiles();
    const std::vector<std::pair<Payload, EncodeResult>> payloads = {
        {Payload::storedPreferences, encodeStoredPreferences(test::samplePreferences())},
        {Payload::storedProfiles, encodeStoredProfiles(profiles)},
        {Payload::settingsFile, encodeSettingsFile(test::settingsOf(profiles, test::samplePreferences()))},
    };
    for (const auto& [payload, result] : payloads) {
        SCOPED_TRACE(test::payloadName(payload));
        ASSERT_TRUE(result.ok()) << result.error().description;
        std::string_view text = result.value();
        // The file ends with a newline; the JSON itself ends at the last closing brace.
        text = text.substr(0, text.find_last_not_of('\n') + 1);
        ASSERT_EQ(test::decodeFailure(payload, text), std::nullopt);
        for (std::size_t length = 0; length < text.size(); ++length) {
            const std::optional<std::string> failure = test::decodeFailure(payload, text.substr(0, length));
            ASSERT_TRUE(failure.has_value()) << "prefix of " << length << " bytes decoded";
            ASSERT_FALSE(failure->empty());
        }
    }
}

// Settings are four levels deep; past 512 levels the input is refused before the parser sees it.
TEST(SettingsJSONHostileInput, NestingBeyond512LevelsIsRefused) {
    const auto profilesWithExtraDepth = [](std::size_t arrays) {
        // The array of profiles and the profile object are two levels; the unknown member adds the rest.
        return R"([{"deviceUID":"a","deviceName":"A","mode":"night","intensity":0,"dialogueClarity":0,"extra":)" +
               std::string(arrays, '[') + std::string(arrays, ']') + "}]";
    };
    EXPECT_EQ(test::decodeFailure(Payload::storedProfiles, profilesWithExtraDepth(510)), std::nullopt);
    EXPECT_EQ(test::decodeFailure(Payload::storedProfiles, profilesWithExtraDepth(511)),
              "nested more than 512 levels deep");
    for (const Payload payload : test::allPayloads) {
        SCOPED_TRACE(test::payloadName(payload));
        EXPECT_EQ(test::decodeFailure(payload, std::string(100'000, '{')),
                  "nested more than 512 levels deep");
    }
}

TEST(SettingsJSONHostileInput, BracketsInsideStringsDoNotCountAsNesting) {
    // Escaped quotes and backslashes must not end the string for the nesting check, or the brackets after
    // them would count.
    DeviceProfile profile = DeviceProfile::makeDefault("uid", "\\\"" + std::string(600, '[') + "\\" +
                                                                  std::string(600, '{') + "\"\\\\");
    const EncodeResult text = encodeStoredProfiles({profile});
    ASSERT_TRUE(text.ok()) << text.error().description;
    const auto decoded = decodeStoredProfiles(text.value());
    ASSERT_TRUE(decoded.ok()) << decoded.error().description;
    EXPECT_EQ(decoded.value(), std::vector<DeviceProfile>{profile});
}

// Device names and UIDs come from the system and need not be valid UTF-8; a save must not fail or crash on
// them. Names may change (bad bytes become U+FFFD); UIDs are keys and come back exactly.
TEST(SettingsJSONHostileInput, InvalidUTF8NamesAreReplacedAndUIDsKeptExactly) {
    const std::string replacement = "\xEF\xBF\xBD";
    DeviceProfile profile = DeviceProfile::makeDefault("alsa_output.usb-Caf\xe9", "Caf\xe9 Bar\xff");
    GlobalPreferences preferences;
    preferences.selectedDeviceUID = "usb\xc0\xaf";

    const EncodeResult storedProfiles = encodeStoredProfiles({profile});
    const EncodeResult storedPreferences = encodeStoredPreferences(preferences);
    const EncodeResult file = encodeSettingsFile(test::settingsOf({profile}, preferences));
    ASSERT_TRUE(storedProfiles.ok()) << storedProfiles.error().description;
    ASSERT_TRUE(storedPreferences.ok()) << storedPreferences.error().description;
    ASSERT_TRUE(file.ok()) << file.error().description;
    for (const std::string* text : {&storedProfiles.value(), &storedPreferences.value(), &file.value()}) {
        EXPECT_TRUE(test::isValidUTF8(*text)) << *text;
    }

    const std::string expectedName = "Caf" + replacement + " Bar" + replacement;
    const auto profiles = decodeStoredProfiles(storedProfiles.value());
    ASSERT_TRUE(profiles.ok()) << profiles.error().description;
    EXPECT_EQ(profiles.value().at(0).deviceName, expectedName);
    EXPECT_EQ(profiles.value().at(0).deviceUID, profile.deviceUID);
    const auto decodedPreferences = decodeStoredPreferences(storedPreferences.value());
    ASSERT_TRUE(decodedPreferences.ok()) << decodedPreferences.error().description;
    EXPECT_EQ(decodedPreferences.value().selectedDeviceUID, preferences.selectedDeviceUID);
    const auto decodedFile = decodeSettingsFile(file.value());
    ASSERT_TRUE(decodedFile.ok()) << decodedFile.error().description;
    EXPECT_EQ(decodedFile.value().deviceProfiles.at(0).deviceName, expectedName);
    EXPECT_EQ(decodedFile.value().deviceProfiles.at(0).deviceUID, profile.deviceUID);
    EXPECT_EQ(decodedFile.value().globalPreferences.selectedDeviceUID, preferences.selectedDeviceUID);
}

// The exact bytes of a UID are written beside its readable form. Bytes that are not hexadecimal make the
// payload unreadable like any bad member; bytes that no longer match the readable form (the UID was edited
// by hand) give way to it.
TEST(SettingsJSONHostileInput, UIDBytesBesideTheUIDAreCheckedAgainstIt) {
    const auto profileWith = [](std::string uidMembers) {
        return "[{" + uidMembers +
               R"(,"deviceName":"n","mode":"balanced","intensity":0.5,"dialogueClarity":0.0}])";
    };
    struct Row {
        const char* name;
        std::string document;
        std::optional<std::string> uid; // none: the payload does not decode
    };
    const Row rows[] = {
        {"matching bytes", profileWith(R"("deviceUID":"a\ufffd","deviceUIDBytes":"61FF")"), "a\xff"},
        {"edited UID", profileWith(R"("deviceUID":"b\ufffd","deviceUIDBytes":"61ff")"), "b\xef\xbf\xbd"},
        {"odd length", profileWith(R"("deviceUID":"a\ufffd","deviceUIDBytes":"61f")"), std::nullopt},
        {"not hexadecimal", profileWith(R"("deviceUID":"a\ufffd","deviceUIDBytes":"61xf")"), std::nullopt},
        {"not a string", profileWith(R"("deviceUID":"a\ufffd","deviceUIDBytes":97)"), std::nullopt},
        {"bytes without UID", profileWith(R"("deviceUIDBytes":"61ff")"), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto decoded = decodeStoredProfiles(row.document);
        if (!row.uid) {
            ASSERT_FALSE(decoded.ok());
            EXPECT_NE(decoded.error().description.find("deviceProfiles[0].deviceUID"), std::string::npos)
                << decoded.error().description;
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << decoded.error().description;
        EXPECT_EQ(decoded.value().at(0).deviceUID, *row.uid);
    }
}

} // namespace
} // namespace calmora
