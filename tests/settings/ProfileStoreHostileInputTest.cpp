/*
 * Feeds broken bytes to ProfileStore through its two entrances: the stored payloads it reads on
 * construction, and importData(). hostileRows() makes the damage for a given kind of payload,
 * mostly out of the intact document from validBytes(). The first test damages one stored key at a
 * time and expects the other to load normally. The second imports into a store that is already
 * filled and saved, and compares memory, stored bytes, write count and announcements with their
 * state before the imports.
 */
#include "MemoryDefaultsStore.h"
#include "ProfileStore.h"
#include "SettingsJSON.h"
#include "SettingsTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Damaged or hostile stored payloads and settings files: the store never crashes, never changes what is
// stored, and either falls back (stored payloads) or reports a readable error (imports).

namespace calmora {
namespace {

using test::encoded;
using test::Payload;

constexpr std::string_view preferencesKey = ProfileStore::preferencesKey;
constexpr std::string_view profilesKey = ProfileStore::profilesKey;

struct HostileRow {
    std::string name;
    std::string bytes;
};

// The switch has no default, so a compiler can warn when Payload gains a value; the return after
// it serves only a value outside the enum.
std::string validBytes(Payload payload) {
    switch (payload) {
    case Payload::storedPreferences:
        return encoded(encodeStoredPreferences(test::samplePreferences()));
    case Payload::storedProfiles:
        return encoded(encodeStoredProfiles(test::sampleProfiles()));
    case Payload::settingsFile:
        return encoded(encodeSettingsFile(test::sampleExport()));
    }
    return {};
}

// The same kinds of damage for every payload, each made from that payload's own valid document.
std::vector<HostileRow> hostileRows(Payload payload) {
    const std::string valid = validBytes(payload);
    std::string badUTF8 = test::validDocument(payload).dump();
    // Five bytes replace five, so the document keeps its structure and only the text inside one
    // string is invalid: 0xFF never occurs in UTF-8. Each sample document must contain "uid-b",
    // because replace() throws when find() returns npos.
    badUTF8.replace(badUTF8.find("uid-b"), 5, "uid-\xff");
    // 50 MB inside a member of the wrong type: big enough to matter, with a shape no payload accepts.
    const std::string huge =
        R"({"processingEnabled":")" + std::string(50'000'000, 'x') + R"(","deviceProfiles":7})";

    // The explicit length 5 keeps the zero byte and the brace after it; without it the string
    // would end after three bytes. The open brackets would exhaust the stack of a parser that
    // recurses without a depth limit, and "null" is valid JSON that is neither an object nor an
    // array.
    std::vector<HostileRow> rows = {
        {"not JSON", "Calmora settings, version 1"},
        {"empty", ""},
        {"not UTF-8", std::string("\xff\xfe{\x00}", 5)},
        {"invalid UTF-8 in a string", badUTF8},
        {"truncated", valid.substr(0, valid.size() / 2)},
        {"truncated by one byte", valid.substr(0, valid.size() - 2)},
        {"100000 open brackets", std::string(100'000, '[')},
        {"huge", huge},
        {"JSON null", "null"},
    };
    // These rows damage a single value in an otherwise valid document. 1e400 is well-formed JSON
    // but beyond the largest double, about 1.8e308, so it cannot be read as a finite number.
    switch (payload) {
    case Payload::storedPreferences:
        rows.push_back({"wrong type", test::withRawValue(payload, "/launchAtLogin", R"("yes")")});
        rows.push_back({"non-finite number", test::withRawValue(payload, "/processingEnabled", "1e400")});
        break;
    case Payload::storedProfiles:
        rows.push_back({"wrong type", test::withRawValue(payload, "/1/muted", "0")});
        rows.push_back({"non-finite number", test::withRawValue(payload, "/0/intensity", "1e400")});
        break;
    case Payload::settingsFile:
        rows.push_back({"wrong type", test::withRawValue(payload, "/deviceProfiles", "{}")});
        rows.push_back(
            {"non-finite number", test::withRawValue(payload, "/deviceProfiles/1/volume", "-1e400")});
        // The number itself is well formed; what the import must refuse is a date written the way
        // stored payloads write it.
        rows.push_back(
            {"stored date in a file",
             test::withRawValue(payload, "/deviceProfiles/0/calibration/completedAt", "763644413.5")});
        break;
    }
    return rows;
}

// Whatever the damage, the bytes are kept whole beside the payload before anything is written over them.
TEST(ProfileStoreHostileInput, UnreadableStoredPayloadsFallBackAloneAndAreKeptAside) {
    const std::string goodPreferences = validBytes(Payload::storedPreferences);
    const std::string goodProfiles = validBytes(Payload::storedProfiles);
    // Finds the name of the kept copy in the problem text itself: it starts at the key and runs to
    // the next space, so the message must put a space after it. This proves that the name the user
    // reads leads to the complete original bytes. A failed ASSERT leaves only this lambda, and the
    // remaining rows still run.
    const auto expectKept = [](MemoryDefaultsStore& defaults, const ProfileStore& store, std::string_view key,
                               const std::string& bytes) {
        ASSERT_EQ(store.loadProblems().size(), 1u);
        const std::string& problem = store.loadProblems()[0];
        EXPECT_TRUE(test::isValidUTF8(problem)) << problem;
        const auto at = problem.find(std::string(key) + ".kept-");
        ASSERT_NE(at, std::string::npos) << problem;
        const std::string aside = problem.substr(at, problem.find(' ', at) - at);
        EXPECT_EQ(defaults.data(aside), bytes);
    };

    for (const HostileRow& row : hostileRows(Payload::storedPreferences)) {
        SCOPED_TRACE("preferences: " + row.name);
        MemoryDefaultsStore defaults;
        ASSERT_TRUE(defaults.setData(preferencesKey, row.bytes));
        ASSERT_TRUE(defaults.setData(profilesKey, goodProfiles));

        // Loading happens in the constructor, so both keys must be filled before this line, and
        // the fallback, the problem text and the kept copy all exist right after it.
        const ProfileStore store(defaults);
        // Preferences fall back as a whole: even the row with one member of the wrong type yields
        // plain defaults, unlike profiles, which are dropped entry by entry.
        EXPECT_EQ(store.preferences(), GlobalPreferences{});
        EXPECT_EQ(store.profiles().size(), test::sampleProfiles().size());
        expectKept(defaults, store, preferencesKey, row.bytes);
        EXPECT_EQ(defaults.data(profilesKey), goodProfiles);
    }
    for (const HostileRow& row : hostileRows(Payload::storedProfiles)) {
        SCOPED_TRACE("profiles: " + row.name);
        MemoryDefaultsStore defaults;
        ASSERT_TRUE(defaults.setData(preferencesKey, goodPreferences));
        ASSERT_TRUE(defaults.setData(profilesKey, row.bytes));

        const ProfileStore store(defaults);
        EXPECT_EQ(store.preferences(), test::samplePreferences());
        // Only the entry of the wrong type is lost; every other damage leaves no array to read.
        EXPECT_EQ(store.profiles().size(), row.name == "wrong type" ? 1u : 0u);
        expectKept(defaults, store, profilesKey, row.bytes);
        EXPECT_EQ(defaults.data(preferencesKey), goodPreferences);
    }
}

TEST(ProfileStoreHostileInput, HostileImportsFailReadablyAndChangeNothing) {
    MemoryDefaultsStore defaults;
    ProfileStore store(defaults);
    store.setPreferences(test::samplePreferences());
    for (const DeviceProfile& profile : test::sampleProfiles()) {
        store.setProfile(profile);
    }
    ASSERT_TRUE(store.save());
    // Copies rather than references, so that a change made by an import cannot alter the expected
    // values as well.
    const GlobalPreferences preferences = store.preferences();
    const ProfileStore::Profiles profiles = store.profiles();
    const std::optional<std::string> storedPreferences = defaults.data(preferencesKey);
    const std::optional<std::string> storedProfiles = defaults.data(profilesKey);
    int announcements = 0;
    // Registered after the setup, so the changes made above are not counted and any announcement
    // comes from an import.
    const auto remove = store.observeWillChange([&] { ++announcements; });

    for (const HostileRow& row : hostileRows(Payload::settingsFile)) {
        SCOPED_TRACE(row.name);
        const std::optional<ImportError> error = store.importData(row.bytes);
        ASSERT_TRUE(error.has_value());
        // A DecodeError shows that the import was refused while its bytes were being decoded.
        EXPECT_TRUE(std::holds_alternative<DecodeError>(*error));
        const std::string text = description(*error);
        EXPECT_FALSE(text.empty());
        // Some rows contain invalid UTF-8, and a message that quotes the input must not pass those
        // bytes on.
        EXPECT_TRUE(test::isValidUTF8(text)) << text;

        EXPECT_EQ(store.preferences(), preferences);
        EXPECT_EQ(store.profiles(), profiles);
        EXPECT_EQ(defaults.data(preferencesKey), storedPreferences);
        EXPECT_EQ(defaults.data(profilesKey), storedProfiles);
        // The two writes are those of save() above, one for each key. The count also exposes an
        // import that rewrites identical bytes or stores a copy under another key, which the
        // comparisons above would miss.
        EXPECT_EQ(defaults.writeCount(), 2);
        EXPECT_EQ(announcements, 0);
    }
    // The observer refers to the local counter, which is destroyed before the store, so it is
    // removed first.
    remove();
}

} // namespace
} // namespace calmora
