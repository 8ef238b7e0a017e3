/*
 * Runs ProfileStore over settings backends the tests own and checks both the values it hands out
 * and the raw bytes it leaves behind. Many tests seed payloads or call setters, then build another
 * ProfileStore over the same backend to stand for the next start, so what they compare has been
 * through encoding and decoding. Setters change memory only; save() and importData() write, and so
 * does the constructor when it has to keep a payload aside. Tests that look for a kept copy by
 * name pass fixedClock, because the name contains the time. The fixture's in-memory backend counts
 * writes and can refuse chosen keys; one test uses real files in a temporary folder.
 */
#include "ProfileStore.h"

#include "FileDefaultsStore.h"
#include "MemoryDefaultsStore.h"
#include "SettingsJSON.h"
#include "SettingsTestSupport.h"
#include "TemporaryFolder.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

// Loading, saving, export, import and change announcements of the profile store. Hostile payloads and files
// are in ProfileStoreHostileInputTest.cpp.

namespace calmora {
namespace {

using test::encoded;

// Taken from the store itself, so payloads seeded or read directly through a backend sit under the
// same keys the store uses.
constexpr std::string_view preferencesKey = ProfileStore::preferencesKey;
constexpr std::string_view profilesKey = ProfileStore::profilesKey;
using test::json;

// 2027-01-04T18:00:00Z, the time in the names of settings kept aside.
std::chrono::system_clock::time_point fixedClock() {
    // The sum of a day and 18 hours is a coarser time point, which converts without loss to the
    // clock's own finer type on return.
    return std::chrono::sys_days{std::chrono::year{2027} / std::chrono::January / 4} + std::chrono::hours{18};
}
// The suffix is fixedClock's time with the separators dropped: 2027-01-04 18:00:00 UTC becomes
// 20270104T180000Z. The date is also spelled out in two tests below, so all of them change
// together with fixedClock.
const std::string keptPreferencesKey = std::string(preferencesKey) + ".kept-20270104T180000Z";

// Builds the expected map from a list, keyed the way the store keys its profiles.
ProfileStore::Profiles keyed(const std::vector<DeviceProfile>& profiles) {
    ProfileStore::Profiles map;
    for (const DeviceProfile& profile : profiles) {
        // emplace keeps the first profile of a repeated UID, while the store keeps the last, so a
        // list with duplicates must not be passed here to get an expected result.
        map.emplace(profile.deviceUID, profile);
    }
    return map;
}

// The UIDs come in the map's iteration order, so comparing them with a written list checks the
// order as well as the set.
std::vector<std::string> uidsOf(const ProfileStore::Profiles& profiles) {
    std::vector<std::string> uids;
    for (const auto& entry : profiles) {
        uids.push_back(entry.first);
    }
    return uids;
}

// The device name is derived from the UID ("a" gives "Output a"), so two calls with the same
// arguments compare equal and tests can rebuild an expected profile instead of keeping it.
DeviceProfile namedProfile(const char* uid, double intensity = 0.5) {
    DeviceProfile profile = DeviceProfile::makeDefault(uid, std::string("Output ") + uid);
    profile.intensity = intensity;
    return profile;
}

// Opened as binary so that no line ending is translated and the text can be compared byte for byte
// with what was stored.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, so a missing file shows up as a
    // mismatch with the expected bytes and not as an exception.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file in folder with its bytes.
std::map<std::string, std::string> filesIn(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    // With the error_code overload, a folder that cannot be opened gives an empty range instead of
    // an exception, and the result is an empty map.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        files.emplace(entry.path().filename().string(), fileText(entry.path()));
    }
    return files;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty backend and
// its own write count.
class ProfileStoreTest : public ::testing::Test {
protected:
    // A failed ASSERT in here leaves only this helper, and the calling test goes on. Tests that
    // later check for the absence of writes read writeCount() after calling it, so that seeding is
    // left out of the comparison.
    void storePayloads(const GlobalPreferences& preferences, const std::vector<DeviceProfile>& profiles) {
        ASSERT_TRUE(m_defaults.setData(preferencesKey, encoded(encodeStoredPreferences(preferences))));
        ASSERT_TRUE(m_defaults.setData(profilesKey, encoded(encodeStoredProfiles(profiles))));
    }

    // Belongs to the fixture and so outlives every store a test body builds on it. Several stores
    // over this one backend act as successive starts of the program.
    MemoryDefaultsStore m_defaults;
};

// ---- Loading ----

TEST_F(ProfileStoreTest, FirstLaunchUsesDefaultsAndWritesNothing) {
    const ProfileStore store(m_defaults);

    EXPECT_FALSE(store.preferences().processingEnabled);
    EXPECT_TRUE(store.preferences().followDefaultDevice);
    EXPECT_FALSE(store.preferences().selectedDeviceUID.has_value());
    EXPECT_FALSE(store.preferences().launchAtLogin);
    EXPECT_FALSE(store.preferences().livePreviewEnabled);
    EXPECT_TRUE(store.profiles().empty());

    // The UID is unknown here, so profile() builds a default from the two arguments. It is called
    // on a const store, which fits the checks below that nothing is added.
    const DeviceProfile profile = store.profile("alsa_output.usb", "USB Speakers");
    EXPECT_EQ(profile.deviceUID, "alsa_output.usb");
    EXPECT_EQ(profile.deviceName, "USB Speakers");
    EXPECT_EQ(profile.mode, SoundMode::balanced);
    EXPECT_EQ(profile.intensity, 0.5);
    EXPECT_EQ(profile.dialogueClarity, 0.0);
    EXPECT_EQ(profile.volume, 1.0);
    EXPECT_FALSE(profile.muted);
    EXPECT_FALSE(profile.calibration.has_value());

    // Handing out a default profile stores nothing.
    EXPECT_TRUE(store.profiles().empty());
    // Covers the constructor as well as the reads: with no payload under either key there is
    // nothing to keep aside or replace.
    EXPECT_EQ(m_defaults.writeCount(), 0);
}

TEST_F(ProfileStoreTest, LoadsStoredPayloadsAndKeepsOldDeviceNames) {
    storePayloads(test::samplePreferences(), test::sampleProfiles());
    // Read after seeding and before the store exists, so the comparison at the end also covers
    // writes made while loading.
    const int writesBefore = m_defaults.writeCount();
    const ProfileStore store(m_defaults);

    EXPECT_EQ(store.preferences(), test::samplePreferences());
    EXPECT_EQ(store.profiles(), keyed(test::sampleProfiles()));

    const DeviceProfile stored = test::sampleProfiles()[0];
    // The name passed in is used only when a default has to be made; for a stored profile the
    // saved name wins.
    const DeviceProfile handedOut = store.profile(stored.deviceUID, "Renamed By The System");
    EXPECT_EQ(handedOut.deviceName, stored.deviceName);
    EXPECT_EQ(handedOut, stored);
    EXPECT_EQ(m_defaults.writeCount(), writesBefore);
}

TEST_F(ProfileStoreTest, EachPayloadFallsBackOnItsOwn) {
    // Preferences without livePreviewEnabled do not decode; the profiles beside them still load.
    ASSERT_TRUE(m_defaults.setData(preferencesKey, test::withAbsentMember(test::Payload::storedPreferences,
                                                                          "/livePreviewEnabled", false)));
    ASSERT_TRUE(m_defaults.setData(profilesKey, encoded(encodeStoredProfiles(test::sampleProfiles()))));
    // Must be read before the store is built, because the constructor moves these bytes to the
    // kept key and replaces the payload.
    const std::string unreadablePreferences = *m_defaults.data(preferencesKey);

    const ProfileStore store(m_defaults, fixedClock);

    EXPECT_EQ(store.preferences(), GlobalPreferences{});
    EXPECT_EQ(store.profiles(), keyed(test::sampleProfiles()));
    // The bytes that did not decode are kept under a key of their own; the key itself now holds what loaded.
    EXPECT_EQ(m_defaults.data(keptPreferencesKey), unreadablePreferences);
    EXPECT_EQ(m_defaults.data(preferencesKey), encoded(encodeStoredPreferences(GlobalPreferences{})));
    // One problem only: the profiles decoded fully, so they add no message. The ASSERT also guards
    // the index on the next line.
    ASSERT_EQ(store.loadProblems().size(), 1u);
    EXPECT_NE(store.loadProblems()[0].find(keptPreferencesKey), std::string::npos) << store.loadProblems()[0];
}

// What this version cannot read, or would not write back, never costs the user anything. In a real settings
// folder: the good profiles load, the file as it was is kept whole beside it, the user is told once where,
// and after the user's next change and save everything they had is still there, in the file or in the copy.
TEST(ProfileStoreInAFolder, WhatCannotBeReadIsKeptBesideTheSettingsAndTheRestLoads) {
    using test::Payload;
    // One damaged or newer payload and what should come of it. The key decides which of the two
    // files gets the bytes; rows for the preferences leave loadedUIDs empty, and it is not
    // compared for them.
    struct Row {
        const char* name;
        std::string_view key;
        std::string bytes;
        std::vector<std::string> loadedUIDs; // for the profiles file
        std::string problem;                 // a piece of the message
    };
    // A valid array of two entries, uid-a then uid-b, from which the rows below derive their
    // variants. Indexes in the messages start at 0, so deviceProfiles[1] is uid-b.
    const json twoProfiles = test::validDocument(Payload::storedProfiles);
    json newerEntry = twoProfiles;
    // These members do not stop the entry from loading, but a later save would not write them
    // back. That is why the file is kept although both profiles load, and why the message has to
    // name both paths.
    newerEntry[1]["equalizer"] = {{"bands", json::array({1, 2, 3})}};
    newerEntry[1]["calibration"]["roomGain"] = 2;
    // Stored profiles are a bare array, so an object in its place is unreadable as a whole and no
    // profile loads from it.
    const json newerSchema = {{"schemaVersion", 2}, {"profiles", twoProfiles}};
    json duplicated = twoProfiles;
    // Both entries now claim uid-a. The map has room for one of them, so the other survives only
    // in the kept copy.
    duplicated[1]["deviceUID"] = "uid-a";
    const std::vector<Row> rows = {
        {"an entry with a member of the wrong type",
         profilesKey,
         test::withRawValue(Payload::storedProfiles, "/1/intensity", R"("strong")"),
         {"uid-a"},
         "could not read 1 of its 2 saved output profiles (deviceProfiles[1].intensity"},
        {"an entry with a member missing",
         profilesKey,
         test::withAbsentMember(Payload::storedProfiles, "/0/intensity", false),
         {"uid-b"},
         "deviceProfiles[0].intensity"},
        {"an entry with an unknown mode",
         profilesKey,
         test::withRawValue(Payload::storedProfiles, "/1/mode", R"("music")"),
         {"uid-a"},
         "deviceProfiles[1].mode"},
        {"entries with members of a newer version",
         profilesKey,
         newerEntry.dump(),
         {"uid-a", "uid-b"},
         "deviceProfiles[1].equalizer; deviceProfiles[1].calibration.roomGain"},
        {"a newer schema", profilesKey, newerSchema.dump(), {}, "could not read its saved output profiles"},
        {"two profiles for one output", profilesKey, duplicated.dump(), {"uid-a"}, "more than one profile"},
        {"preferences with a member missing",
         preferencesKey,
         test::withAbsentMember(Payload::storedPreferences, "/launchAtLogin", false),
         {},
         "globalPreferences.launchAtLogin"},
        {"preferences of a newer version",
         preferencesKey,
         test::withRawValue(Payload::storedPreferences, "/startMinimised", "true"),
         {},
         "globalPreferences.startMinimised"},
    };
    // A row that fails stops there, the others still run.
    const auto check = [](const Row& row) {
        const calmora::testing::TemporaryFolder root("calmora-kept");
        ASSERT_FALSE(root.path.empty());
        // A folder below the temporary root, so it holds nothing but what the settings backend
        // writes and the file count further down is exact.
        const std::filesystem::path folder = root.path / "calmora";
        const bool profilesRow = row.key == profilesKey;
        const std::string asideName = std::string(row.key) + ".kept-20270104T180000Z";
        // The backend is a temporary that is gone after this statement, so the store under test
        // starts from what is on disk.
        ASSERT_TRUE(FileDefaultsStore(folder).setData(row.key, row.bytes));

        // Declared outside the block because it has to survive the first store, which is destroyed
        // at the closing brace to stand for a quit.
        ProfileStore::Profiles loadedFirst;
        {
            FileDefaultsStore defaults(folder);
            ProfileStore store(defaults, fixedClock);
            if (profilesRow) {
                EXPECT_EQ(uidsOf(store.profiles()), row.loadedUIDs);
            }
            loadedFirst = store.profiles();
            // Each row damages one payload, so one message is expected even where several members
            // are named in it.
            ASSERT_EQ(store.loadProblems().size(), 1u);
            const std::string& problem = store.loadProblems()[0];
            EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
            EXPECT_NE(problem.find((folder / asideName).string()), std::string::npos) << problem;
            EXPECT_TRUE(test::isValidUTF8(problem));
            // Checked before any setter or save runs, which shows that loading alone makes the
            // copy.
            EXPECT_EQ(fileText(folder / asideName), row.bytes);

            // The user changes something and it is saved.
            store.setProfile(namedProfile("uid-new"));
            GlobalPreferences preferences = store.preferences();
            preferences.processingEnabled = true;
            store.setPreferences(preferences);
            ASSERT_TRUE(store.save());
        }
        // The same check again after the save, which must replace the payload and leave the copy
        // alone.
        EXPECT_EQ(fileText(folder / asideName), row.bytes);
        const std::map<std::string, std::string> filesAfterSave = filesIn(folder);
        EXPECT_EQ(filesAfterSave.size(), 3u) << "both payloads and the one copy";

        // The next start loads cleanly, writes nothing, makes no second copy, and has what the first start
        // loaded beside the user's change.
        FileDefaultsStore defaults(folder);
        const ProfileStore next(defaults, fixedClock);
        EXPECT_TRUE(next.loadProblems().empty());
        // Compares contents as well as names. With the same fixed clock a second copy could take
        // the name of the first, and then only the bytes would give it away.
        EXPECT_EQ(filesIn(folder), filesAfterSave);
        // loadedFirst is empty for the newer schema and for the preferences rows, where no
        // profiles file was seeded, so uid-new is then the only profile expected.
        ProfileStore::Profiles expected = loadedFirst;
        expected.insert_or_assign("uid-new", namedProfile("uid-new"));
        EXPECT_EQ(next.profiles(), expected);
        EXPECT_TRUE(next.preferences().processingEnabled);
    };
    for (const Row& row : rows) {
        // Adds the row's name to failures reported inside the lambda, which otherwise point at the
        // same lines for every row.
        SCOPED_TRACE(row.name);
        check(row);
    }
}

// Where the copy cannot be written, the payload stays as it was, and no save replaces it until one can.
TEST_F(ProfileStoreTest, PayloadThatCannotBeKeptAsideIsNotSavedOver) {
    // Entry 1 has a mode that does not decode, so uid-a loads and uid-b exists only in these
    // bytes. Saving over them without a copy would lose it.
    const std::string bytes = test::withRawValue(test::Payload::storedProfiles, "/1/mode", R"("music")");
    ASSERT_TRUE(m_defaults.setData(profilesKey, bytes));
    const std::string aside = std::string(profilesKey) + ".kept-20270104T180000Z";
    // Only the copy's key refuses writes. The profiles key stays writable, so when its bytes are
    // unchanged below, it is the store that held back.
    m_defaults.failWrites(aside);
    ProfileStore store(m_defaults, fixedClock);
    EXPECT_EQ(uidsOf(store.profiles()), std::vector<std::string>{"uid-a"});
    ASSERT_EQ(store.loadProblems().size(), 1u);
    EXPECT_NE(store.loadProblems()[0].find("will not be saved over it"), std::string::npos);

    store.setProfile(namedProfile("uid-new"));
    // The loaded part and the new profile stay in memory while the save is refused, and the second
    // save further down writes them.
    EXPECT_FALSE(store.save());
    EXPECT_EQ(m_defaults.data(profilesKey), bytes);

    m_defaults.allowWrites(aside);
    EXPECT_TRUE(store.save());
    // The copy holds the original bytes and not the newly saved ones, so the save has to make the
    // copy before it replaces the payload.
    EXPECT_EQ(m_defaults.data(aside), bytes);
    // uid-b is absent here because it never loaded; it can still be found in the copy.
    EXPECT_EQ(uidsOf(ProfileStore(m_defaults).profiles()), (std::vector<std::string>{"uid-a", "uid-new"}));
}

// Of the two profiles for "a", the one with intensity 0.3 comes later in the list and wins over
// 0.1. Loading and importing must agree on this.
TEST_F(ProfileStoreTest, DuplicateDeviceUIDsTakeTheLastProfile) {
    const std::vector<DeviceProfile> duplicated = {namedProfile("a", 0.1), namedProfile("b", 0.2),
                                                   namedProfile("a", 0.3)};
    // Written out without the duplicate, because keyed() would keep the 0.1 profile.
    const ProfileStore::Profiles expected = keyed({namedProfile("a", 0.3), namedProfile("b", 0.2)});

    storePayloads(GlobalPreferences{}, duplicated);
    const ProfileStore loaded(m_defaults);
    EXPECT_EQ(loaded.profiles(), expected);

    MemoryDefaultsStore otherDefaults;
    ProfileStore imported(otherDefaults);
    // importData returns an error or nothing, so an empty optional means success. The streamed
    // description on the next line is evaluated only if the assertion fails, and *error is
    // therefore not read when it is empty.
    const auto error = imported.importData(encoded(encodeSettingsFile(test::settingsOf(duplicated))));
    ASSERT_FALSE(error.has_value()) << description(*error);
    EXPECT_EQ(imported.profiles(), expected);
}

// ---- Setters and saving ----

TEST_F(ProfileStoreTest, SaveWritesBothPayloadsThatLoadBack) {
    ProfileStore store(m_defaults);
    store.setPreferences(test::samplePreferences());
    for (const DeviceProfile& profile : test::sampleProfiles()) {
        store.setProfile(profile);
    }
    // Added and removed before any save, so this profile must leave no trace in the stored
    // payload.
    store.setProfile(namedProfile("gone"));
    store.removeProfile("gone");
    EXPECT_EQ(m_defaults.writeCount(), 0) << "setters must not write; save() does";

    ASSERT_TRUE(store.save());
    // One write for each payload, however many setters ran before the save.
    EXPECT_EQ(m_defaults.writeCount(), 2);

    const ProfileStore reloaded(m_defaults);
    EXPECT_EQ(reloaded.preferences(), test::samplePreferences());
    EXPECT_EQ(reloaded.profiles(), keyed(test::sampleProfiles()));
}

// UIDs are whatever bytes the sound server reports. A profile that comes back under another key after a
// restart is orphaned, and a selected UID that changes loses the selection.
TEST_F(ProfileStoreTest, DeviceUIDsComeBackByteForByte) {
    struct Row {
        const char* name;
        std::string uid;
    };
    // The name of a row also becomes its device name. A hex escape in a C++ literal takes every
    // hex digit that follows, so the character after one must not be 0-9 or a-f: "\xe9_Bar" ends
    // at the underscore.
    const Row rows[] = {
        {"plain", "speakers"},
        {"ALSA node name", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
        {"long USB node name",
         "alsa_output.usb-Focusrite_Scarlett_2i2_USB_Y8ZK4ZR0A1B2C3-00.HiFi__Line1__sink.analog-surround-71"},
        {"Bluetooth node name", "bluez_output.A0_B1_C2_D3_E4_F5.a2dp-sink"},
        {"UTF-8 letters", "alsa_output.usb-Kopfh\xc3\xb6rer_\xe6\x97\xa5\xe6\x9c\xac-00.analog-stereo"},
        {"Latin-1 byte", "alsa_output.usb-Caf\xe9_Bar-00.analog-stereo"},
        {"bytes never valid in UTF-8", "node.\xff\xfe"},
        {"overlong encoding", "node.\xc0\xaf"},
        {"encoded surrogate", "node.\xed\xa0\x80"},
        {"sequence cut short at the end", "node.\xe2\x82"},
        {"replacement character itself", "node.\xef\xbf\xbd"},
        {"escape-looking text", "node.\\xff%FF\\u00e9&#xff;"},
        {"JSON escapes and control bytes", "node.\"quoted\"\\\n\t\x01"},
        {"empty", ""},
    };

    ProfileStore store(m_defaults);
    ProfileStore::Profiles expected;
    for (const Row& row : rows) {
        DeviceProfile profile = DeviceProfile::makeDefault(row.uid, row.name);
        // Differs from the default of 0.5, so a profile lost on the way and rebuilt as a default
        // would not pass as equal.
        profile.intensity = 0.25;
        expected.emplace(row.uid, profile);
        store.setProfile(profile);
    }
    // All UIDs in the table differ, so a smaller map would mean that two of them had been merged
    // into one key.
    ASSERT_EQ(store.profiles().size(), std::size(rows));
    ASSERT_TRUE(store.save());
    const ProfileStore reloaded(m_defaults);
    // The keys first: a failure then reads as the UIDs that changed.
    EXPECT_EQ(uidsOf(reloaded.profiles()), uidsOf(expected));
    EXPECT_TRUE(reloaded.profiles() == expected);

    const EncodeResult exported = store.exportData();
    ASSERT_TRUE(exported.ok()) << exported.error().description;
    // A separate empty backend, so the profiles compared below can come only from the exported
    // bytes.
    MemoryDefaultsStore otherDefaults;
    ProfileStore imported(otherDefaults);
    const auto importError = imported.importData(exported.value());
    ASSERT_FALSE(importError.has_value()) << description(*importError);
    EXPECT_EQ(uidsOf(imported.profiles()), uidsOf(expected));
    EXPECT_TRUE(imported.profiles() == expected);

    // The selected UID is stored in the other payload, so it needs its own trip through save and
    // load for each row.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GlobalPreferences preferences;
        preferences.selectedDeviceUID = row.uid;
        store.setPreferences(preferences);
        ASSERT_TRUE(store.save());
        // An empty optional is not equal to an empty string, so the row with the empty UID also
        // checks that a selection of "" does not come back as no selection.
        EXPECT_EQ(ProfileStore(m_defaults).preferences().selectedDeviceUID, row.uid);
    }
}

// Payloads as earlier versions wrote them, with UIDs that look like escapes, load and save again byte for
// byte: however odd UIDs are kept, valid UTF-8 ones are written as they always were.
TEST_F(ProfileStoreTest, StoredPayloadsWithValidUIDsSaveUnchanged) {
    // Must match the encoder exactly: compact, members in alphabetical order, entries in ascending
    // UID order. After "node." the backslash (0x5c) sorts before the byte 0xef. The ordinary
    // literals are there for their \x bytes; in them four backslashes make two in the JSON, which
    // decode to one in the UID.
    const std::string profiles =
        R"([{"deviceName":"Built-in Audio","deviceUID":"alsa_output.pci-0000_00_1f.3.analog-stereo",)"
        R"("dialogueClarity":0.0,"intensity":0.5,"mode":"balanced","muted":false,"volume":1.0},)"
        "{\"deviceName\":\"Kopfh\xc3\xb6rer\",\"deviceUID\":\"node.\\\\xff%FF\\\\u00e9\","
        R"("dialogueClarity":0.0,"intensity":0.5,"mode":"night","muted":true,"volume":0.25},)"
        "{\"deviceName\":\"Caf\xc3\xa9\",\"deviceUID\":\"node.\xef\xbf\xbd\","
        R"("dialogueClarity":0.0,"intensity":0.5,"mode":"balanced","muted":false,"volume":1.0}])";
    // In a raw literal the two backslashes reach the JSON as they are and decode to one, giving
    // the same UID as the second profile above.
    const std::string preferences =
        R"({"followDefaultDevice":false,"launchAtLogin":false,"livePreviewEnabled":false,)"
        R"("processingEnabled":true,"selectedDeviceUID":"node.\\xff%FF\\u00e9"})";
    ASSERT_TRUE(m_defaults.setData(profilesKey, profiles));
    ASSERT_TRUE(m_defaults.setData(preferencesKey, preferences));

    ProfileStore store(m_defaults);
    // Makes sure that all three entries were read, so the bytes compared after the save come from
    // decoded profiles.
    ASSERT_EQ(store.profiles().size(), 3u);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(m_defaults.data(profilesKey), profiles);
    EXPECT_EQ(m_defaults.data(preferencesKey), preferences);
}

TEST_F(ProfileStoreTest, SetProfilesKeysEveryEntryByItsDeviceUID) {
    ProfileStore store(m_defaults);
    ProfileStore::Profiles mislabelled;
    // The key of this entry disagrees with the UID inside it; setProfiles must go by the UID.
    mislabelled.emplace("wrong-key", namedProfile("right-key"));
    store.setProfiles(mislabelled);

    ASSERT_EQ(store.profiles().size(), 1u);
    EXPECT_EQ(store.profiles().begin()->first, "right-key");
    EXPECT_EQ(store.profile("right-key", "ignored").deviceName, "Output right-key");
}

TEST_F(ProfileStoreTest, SaveKeepsTheStoredPayloadThatCannotBeEncoded) {
    storePayloads(GlobalPreferences{}, {namedProfile("a")});
    // Kept for a byte comparison, since the failed save must not touch this payload at all.
    const std::string storedProfiles = *m_defaults.data(profilesKey);
    ProfileStore store(m_defaults);

    store.setPreferences(test::samplePreferences());
    // JSON has no form for NaN, so the whole list fails to encode, including the valid profile "a"
    // that was loaded.
    store.setProfile(namedProfile("b", std::numeric_limits<double>::quiet_NaN()));
    // False means that at least one payload was not saved; the other may have been written, as the
    // preferences are here.
    EXPECT_FALSE(store.save());

    // The old profiles still load; the preferences were saved on their own.
    EXPECT_EQ(m_defaults.data(profilesKey), storedProfiles);
    const ProfileStore reloaded(m_defaults);
    EXPECT_EQ(reloaded.profiles(), keyed({namedProfile("a")}));
    EXPECT_EQ(reloaded.preferences(), test::samplePreferences());
}

TEST_F(ProfileStoreTest, SaveReportsAFailedWriteAndStillWritesTheOtherPayload) {
    ProfileStore store(m_defaults);
    store.setPreferences(test::samplePreferences());
    store.setProfile(namedProfile("a"));

    m_defaults.failWrites(preferencesKey);
    EXPECT_FALSE(store.save());
    // Nothing was stored under this key before, so after the refused write there is still no
    // value.
    EXPECT_FALSE(m_defaults.data(preferencesKey).has_value());
    EXPECT_EQ(ProfileStore(m_defaults).profiles(), keyed({namedProfile("a")}));

    m_defaults.allowWrites(preferencesKey);
    // The preferences set before the failed save are still in memory, so a second save is enough
    // and no setter has to be repeated.
    EXPECT_TRUE(store.save());
    EXPECT_EQ(ProfileStore(m_defaults).preferences(), test::samplePreferences());
}

// ---- Export ----

TEST_F(ProfileStoreTest, ExportListsProfilesByDeviceUIDAndChangesNothing) {
    ProfileStore store(m_defaults);
    // Added out of order on purpose, so the order a, b, c in the export cannot come from the order
    // of insertion.
    store.setProfile(namedProfile("b"));
    store.setProfile(namedProfile("a"));
    store.setProfile(namedProfile("c"));
    int announcements = 0;
    const auto remove = store.observeWillChange([&] { ++announcements; });

    const EncodeResult exported = store.exportData();
    ASSERT_TRUE(exported.ok()) << exported.error().description;
    const std::string& bytes = exported.value();

    // The space after the colon is part of the match: the exported file is laid out for reading,
    // unlike the compact stored payloads.
    const std::size_t a = bytes.find(R"("deviceUID": "a")");
    const std::size_t b = bytes.find(R"("deviceUID": "b")");
    const std::size_t c = bytes.find(R"("deviceUID": "c")");
    ASSERT_NE(a, std::string::npos) << bytes;
    ASSERT_NE(b, std::string::npos) << bytes;
    ASSERT_NE(c, std::string::npos) << bytes;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(bytes.find("\"deviceProfiles\""), bytes.find("\"globalPreferences\""));
    EXPECT_LT(bytes.find("\"globalPreferences\""), bytes.find("\"schemaVersion\": 1"));

    EXPECT_EQ(announcements, 0);
    EXPECT_EQ(m_defaults.writeCount(), 0);
    remove();
}

TEST_F(ProfileStoreTest, ExportFailsOnlyWhenAValueCannotBeEncoded) {
    ProfileStore store(m_defaults);
    // The setter accepts the value; it is the encoding that fails, and the error names the entry
    // by its index and member.
    store.setProfile(namedProfile("a", std::numeric_limits<double>::infinity()));
    const EncodeResult exported = store.exportData();
    ASSERT_FALSE(exported.ok());
    EXPECT_NE(exported.error().description.find("deviceProfiles[0].intensity"), std::string::npos)
        << exported.error().description;
}

// ---- Import ----

TEST_F(ProfileStoreTest, ImportReplacesEverythingAndSaves) {
    // "only-here" is missing from the imported file and the other profile is in it, so the import
    // meets one entry to drop and one to replace.
    storePayloads(GlobalPreferences{}, {namedProfile("only-here"), test::sampleProfiles()[0]});
    ProfileStore store(m_defaults);

    std::vector<DeviceProfile> fileProfiles = test::sampleProfiles();
    // Set to false in the file so that the true expected below can only have been put there by the
    // import.
    fileProfiles[0].calibration->needsConfirmation = false;
    // Whole seconds survive the file format unchanged, which allows a plain comparison. The next
    // profile has a negative count, a time before 2001.
    fileProfiles[0].calibration->completedAt.secondsSinceReferenceDate = 763'644'413; // whole seconds
    fileProfiles[1].calibration->completedAt.secondsSinceReferenceDate = -26'479'504;
    const auto error = store.importData(
        encoded(encodeSettingsFile(test::settingsOf(fileProfiles, test::samplePreferences()))));
    ASSERT_FALSE(error.has_value()) << description(*error);

    // All five preference fields come from the file, the exporting machine's choices included.
    EXPECT_EQ(store.preferences(), test::samplePreferences());
    std::vector<DeviceProfile> expected = fileProfiles;
    for (DeviceProfile& profile : expected) {
        if (profile.calibration) {
            profile.calibration->needsConfirmation = true;
        }
    }
    // "only-here" is not in the file and is dropped.
    EXPECT_EQ(store.profiles(), keyed(expected));

    // No save() is called in this test, so what this store reads was written by importData itself.
    const ProfileStore reloaded(m_defaults);
    EXPECT_EQ(reloaded.preferences(), store.preferences());
    EXPECT_EQ(reloaded.profiles(), store.profiles());
}

TEST_F(ProfileStoreTest, ImportOfAnEmptyProfileListRemovesEveryProfile) {
    storePayloads(GlobalPreferences{}, test::sampleProfiles());
    ProfileStore store(m_defaults);

    // An empty list is valid input and means that there are no profiles; it is not taken as a
    // missing part that leaves the old ones in place.
    const auto error =
        store.importData(encoded(encodeSettingsFile(test::settingsOf({}, test::samplePreferences()))));
    ASSERT_FALSE(error.has_value()) << description(*error);

    EXPECT_TRUE(store.profiles().empty());
    EXPECT_EQ(store.preferences(), test::samplePreferences());
    EXPECT_TRUE(ProfileStore(m_defaults).profiles().empty());
}

TEST_F(ProfileStoreTest, ImportOfAnotherSchemaVersionFailsAndChangesNothing) {
    storePayloads(test::samplePreferences(), test::sampleProfiles());
    ProfileStore store(m_defaults);
    // The raw bytes are kept next to the write count, so the refused import is checked in memory,
    // in the stored data and in the number of writes.
    const std::string storedPreferences = *m_defaults.data(preferencesKey);
    const std::string storedProfiles = *m_defaults.data(profilesKey);
    const int writesBefore = m_defaults.writeCount();
    int announcements = 0;
    const auto remove = store.observeWillChange([&] { ++announcements; });

    SettingsExport version2 = test::settingsOf({namedProfile("x")}, GlobalPreferences{});
    version2.schemaVersion = 2;
    const auto error = store.importData(encoded(encodeSettingsFile(version2)));

    ASSERT_TRUE(error.has_value());
    // The error is one of several types: SettingsError for a version that is not supported,
    // DecodeError for a document of the wrong shape.
    ASSERT_TRUE(std::holds_alternative<SettingsError>(*error)) << description(*error);
    EXPECT_EQ(std::get<SettingsError>(*error), SettingsError::unsupportedSchema(2));
    EXPECT_EQ(std::get<SettingsError>(*error).schemaVersion(), 2);
    EXPECT_EQ(description(*error), "Settings format version 2 is not supported.");

    EXPECT_EQ(store.preferences(), test::samplePreferences());
    EXPECT_EQ(store.profiles(), keyed(test::sampleProfiles()));
    EXPECT_EQ(m_defaults.data(preferencesKey), storedPreferences);
    EXPECT_EQ(m_defaults.data(profilesKey), storedProfiles);
    EXPECT_EQ(m_defaults.writeCount(), writesBefore);
    // No announcement means the version was refused before either value was about to change.
    EXPECT_EQ(announcements, 0);
    remove();
}

TEST_F(ProfileStoreTest, ImportChecksTheShapeBeforeTheVersion) {
    ProfileStore store(m_defaults);
    // Wrong in two ways, an unsupported version and empty preferences. The error must be about the
    // missing member, so the document is decoded in full before its version is judged.
    const auto error =
        store.importData(R"({"schemaVersion": 2, "globalPreferences": {}, "deviceProfiles": []})");
    ASSERT_TRUE(error.has_value());
    ASSERT_TRUE(std::holds_alternative<DecodeError>(*error));
    EXPECT_NE(description(*error).find("globalPreferences.processingEnabled"), std::string::npos)
        << description(*error);

    // Other versions read the same way, with their own number in the text.
    SettingsExport version0 = test::settingsOf({});
    version0.schemaVersion = 0;
    const auto zero = store.importData(encoded(encodeSettingsFile(version0)));
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(description(*zero), "Settings format version 0 is not supported.");
}

TEST_F(ProfileStoreTest, ExportReadBackByImportKeepsEverythingButConfirmationAndFractions) {
    ProfileStore source(m_defaults);
    source.setPreferences(test::samplePreferences());
    for (const DeviceProfile& profile : test::sampleProfiles()) {
        source.setProfile(profile);
    }
    const EncodeResult exported = source.exportData();
    ASSERT_TRUE(exported.ok()) << exported.error().description;

    MemoryDefaultsStore otherDefaults;
    ProfileStore target(otherDefaults);
    const auto error = target.importData(exported.value());
    ASSERT_FALSE(error.has_value()) << description(*error);

    EXPECT_EQ(target.preferences(), source.preferences());
    ProfileStore::Profiles expected = source.profiles();
    for (auto& [uid, profile] : expected) {
        if (profile.calibration) {
            // The expected values start as the source's own and are adjusted in the two points
            // where an import differs: the confirmation flag and the fraction of a second.
            profile.calibration->needsConfirmation = true;
            double& seconds = profile.calibration->completedAt.secondsSinceReferenceDate;
            // For a negative count floor and truncation differ: -0.5 becomes -1, not 0.
            seconds = std::floor(seconds); // toward the past, also before 2001
        }
    }
    EXPECT_EQ(target.profiles(), expected);
}

// ---- Announcements ----

TEST_F(ProfileStoreTest, ObserversHearOfEachWriteBeforeTheValueChanges) {
    ProfileStore store(m_defaults);
    std::vector<std::string> seen;
    const auto remove = store.observeWillChange([&] {
        // Reads the store from inside the callback and records the processing flag and the number
        // of profiles, as in "1/0". Since the announcement comes first, each entry shows the state
        // before the change.
        seen.push_back(std::to_string(store.preferences().processingEnabled) + "/" +
                       std::to_string(store.profiles().size()));
    });

    GlobalPreferences on;
    on.processingEnabled = true;
    store.setPreferences(on);
    store.setProfile(namedProfile("a"));
    store.removeProfile("absent"); // no change, no announcement
    store.removeProfile("a");
    store.setProfiles(keyed({namedProfile("b"), namedProfile("c")}));
    // The four entries belong to setPreferences, setProfile, the removal of "a" and setProfiles.
    // Removing "a" records "1/1" because the profile is still there when the observer is called.
    EXPECT_EQ(seen, (std::vector<std::string>{"0/0", "1/0", "1/1", "1/0"}));

    seen.clear();
    ASSERT_FALSE(store.importData(encoded(encodeSettingsFile(test::settingsOf({})))).has_value());
    // An import announces twice, preferences first. The first entry still has the flag on; the
    // second has it off from the imported defaults, with the two old profiles not yet replaced.
    EXPECT_EQ(seen, (std::vector<std::string>{"1/2", "0/2"}));

    remove();
    store.setPreferences(on);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ProfileStoreTest, RemovalIsSafeInsideACallbackAndAfterTheStoreIsGone) {
    // Declared outside the block so that it can be called after the store has been destroyed.
    std::function<void()> removeLater;
    int selfRemovingCalls = 0;
    int laterCalls = 0;
    {
        ProfileStore store(m_defaults);
        // Declared before the callback that uses them and captured by reference, because each gets
        // its value only when observeWillChange returns.
        std::function<void()> removeSelf;
        std::function<void()> removeOther;
        // Registered first and therefore called first, which lets it remove the second observer
        // before that one has its turn.
        removeSelf = store.observeWillChange([&] {
            ++selfRemovingCalls;
            removeSelf();  // destroys this very callback inside the store
            removeOther(); // an observer after this one, in the same announcement
        });
        removeOther = store.observeWillChange([&] { ADD_FAILURE() << "removed before its turn"; });
        removeLater = store.observeWillChange([&] { ++laterCalls; });

        // The first change runs the self-removing observer and the last one; the second change
        // reaches only the last one. That gives the counts of 1 and 2 below.
        store.setProfile(namedProfile("a"));
        store.setProfile(namedProfile("b"));
    }
    EXPECT_EQ(selfRemovingCalls, 1);
    EXPECT_EQ(laterCalls, 2);
    removeLater(); // the store is gone
}

} // namespace
} // namespace calmora
