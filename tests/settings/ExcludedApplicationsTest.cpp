/*
 * Checks what ExcludedApplications makes of list files in good and bad shape, and what its save()
 * and encode() produce. A table of cases drives the file tests: each case gets its own temporary
 * folder and a FileDefaultsStore, with FaultyFileSystem in between to make the read of the list
 * fail on request. The other tests touch no disk and go through MemoryDefaultsStore or straight
 * through encode() and decode(). In all of them an empty message means that nothing went wrong.
 */
#include "ExcludedApplications.h"

#include "FaultyFileSystem.h"
#include "FileDefaultsStore.h"
#include "MemoryDefaultsStore.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// The user's list of applications kept out of the route: its own file beside the settings, read so that
// nothing wrong with it ever costs the settings.

namespace calmora {
namespace {

namespace fs = std::filesystem;

// A missing file also reads as an empty string, so a comparison with non-empty bytes fails if the
// file was deleted.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the caller opens a store on it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The loop includes maxEntries itself, so the list is exactly one entry too long: with a limit of
// 300 it runs from game0 to game300, which is 301 entries.
std::string tooManyEntries() {
    std::string bytes = R"({"version": 1, "applications": [)";
    for (std::size_t i = 0; i <= ExcludedApplications::maxEntries; ++i) {
        bytes += (i == 0 ? "" : ",") + std::string(R"({"binary": "game)") + std::to_string(i) +
                 R"(", "name": "Game"})";
    }
    return bytes + "]}";
}

// `expected` and `messageHas` are checked separately, so a row can ask for a usable list and a
// message together.
struct ListFileCase {
    const char* name;
    std::optional<std::string> bytes; // none: no file
    int readError = 0;                // the file is there but reading it fails with this errno
    std::vector<ExcludedApplication> expected;
    const char* messageHas; // nullptr: no message
};

// One bad entry costs the whole list: in EntryWithoutBinary the valid "steam" is dropped too, and
// the message counts entries from 1. Duplicates are milder: the first "steam" wins with its name,
// "Steam 2" is dropped, and the message comes along with the shortened list.
const ListFileCase listFileCases[] = {
    {"Valid",
     R"({"version": 1, "applications": [{"binary": "steam", "name": "Steam"}, {"binary": "orca"}]})",
     0,
     {{"steam", "Steam"}, {"orca", ""}},
     nullptr},
    {"Missing", std::nullopt, 0, {}, "No applications are kept out"},
    {"Unreadable",
     R"({"version": 1, "applications": [{"binary": "steam"}]})",
     EACCES,
     {},
     "could not be read"},
    {"NotJSON", "{\"applications\": [{\"binary\": \"steam\"", 0, {}, "is not valid JSON"},
    {"NotAList", R"({"version": 1, "applications": "steam"})", 0, {}, "has no \"applications\" array"},
    {"EntryWithoutBinary",
     R"({"version": 1, "applications": [{"binary": "steam"}, {"name": "Zoom"}]})",
     0,
     {},
     "entry 2 has no program name"},
    {"EmptyBinary", R"({"version": 1, "applications": [{"binary": ""}]})", 0, {}, "no usable program name"},
    {"NameNotText",
     R"({"version": 1, "applications": [{"binary": "zoom", "name": 7}]})",
     0,
     {},
     "name that is not text"},
    {"NewerVersion", R"({"version": 2, "applications": []})", 0, {}, "newer Calmora"},
    {"TooLong", tooManyEntries(), 0, {}, "more than the 300"},
    {"DuplicateEntries",
     R"({"version": 1, "applications": [{"binary": "steam", "name": "Steam"}, {"binary": "zoom"},)"
     R"( {"binary": "steam", "name": "Steam 2"}, {"binary": "steam"}]})",
     0,
     {{"steam", "Steam"}, {"zoom", ""}},
     "names \"steam\" more than once"},
};

class ExcludedApplicationsFileTest : public ::testing::TestWithParam<ListFileCase> {
protected:
    void SetUp() override {
        // mkdtemp() replaces the XXXXXX inside this very string, so the pattern must be writable
        // and is the folder's real path only after the call.
        std::string pattern = (fs::temp_directory_path() / "calmora-excluded-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown().
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    fs::path m_root;
};

TEST_P(ExcludedApplicationsFileTest, LoadGivesTheListOrAClearMessageAndLeavesTheSettingsAlone) {
    const ListFileCase& row = GetParam();
    const std::string preferences = R"({"processingEnabled": true})";
    const std::string profiles = R"([{"deviceUID": "fake_speakers"}])";
    writeFile(m_root / "globalPreferences", preferences);
    writeFile(m_root / "deviceProfiles", profiles);
    if (row.bytes) {
        writeFile(m_root / ExcludedApplications::storeKey, *row.bytes);
    }
    test::FaultyFileSystem files;
    // The fault goes by file name, so the two settings files beside the list stay readable. The
    // row's bytes are valid, which leaves the injected error as the only reason for an empty list.
    if (row.readError != 0) {
        files.failReads(std::string(ExcludedApplications::storeKey), row.readError);
    }
    FileDefaultsStore store(m_root, files, [] { return std::chrono::system_clock::time_point{}; });

    const ExcludedApplications::Loaded loaded = ExcludedApplications::load(store);

    EXPECT_EQ(loaded.entries, row.expected);
    // The streamed text is evaluated only when a check fails, so the message is dereferenced here
    // only if there is one. The other branch needs the ASSERT first, because its next line reads
    // the message unconditionally.
    if (row.messageHas == nullptr) {
        EXPECT_FALSE(loaded.message) << *loaded.message;
    } else {
        ASSERT_TRUE(loaded.message);
        EXPECT_NE(loaded.message->find(row.messageHas), std::string::npos) << *loaded.message;
    }
    EXPECT_EQ(readFile(m_root / "globalPreferences"), preferences);
    EXPECT_EQ(readFile(m_root / "deviceProfiles"), profiles);
    if (row.readError != 0) {
        // The unreadable list itself is kept, set aside where no later save reaches it.
        bool setAside = false;
        // The test knows only the start of the new name, so it searches the folder; rfind(prefix,
        // 0) == 0 means "starts with".
        for (const auto& entry : fs::directory_iterator(m_root)) {
            const std::string name = entry.path().filename().string();
            setAside =
                setAside || name.rfind(std::string(ExcludedApplications::storeKey) + ".unreadable-", 0) == 0;
        }
        EXPECT_TRUE(setAside);
    } else if (row.bytes) {
        EXPECT_EQ(readFile(m_root / ExcludedApplications::storeKey), *row.bytes)
            << "loading never rewrites the list";
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ExcludedApplicationsFileTest, ::testing::ValuesIn(listFileCases),
                         [](const ::testing::TestParamInfo<ListFileCase>& row) { return row.param.name; });

TEST(ExcludedApplications, SavedListLoadsBackAndTouchesOnlyItsOwnKey) {
    MemoryDefaultsStore store;
    ASSERT_TRUE(store.setData("globalPreferences", "preferences"));
    // An empty name and one with quotes and a non-ASCII character must survive the trip unchanged.
    const std::vector<ExcludedApplication> entries = {{"steam", "Steam"},
                                                      {"bitwig-studio", "Bitwig Studio"},
                                                      {"orca", ""},
                                                      {"zoom", "Zoom \"Meetings\" ✓"}};
    // save() returns the message of a failure, so false is success here, the reverse of setData()
    // above.
    EXPECT_FALSE(ExcludedApplications::save(store, entries));
    EXPECT_EQ(store.data("globalPreferences"), "preferences");
    const ExcludedApplications::Loaded loaded = ExcludedApplications::load(store);
    EXPECT_EQ(loaded.entries, entries);
    EXPECT_FALSE(loaded.message);
}

// The short list is stored first, so that a refused save which had already cleared or overwritten
// it would show.
TEST(ExcludedApplications, ListOverTheLimitIsNotSavedAndTheStoredOneStays) {
    MemoryDefaultsStore store;
    ASSERT_FALSE(ExcludedApplications::save(store, {{"steam", "Steam"}}));
    std::vector<ExcludedApplication> tooMany;
    for (std::size_t i = 0; i <= ExcludedApplications::maxEntries; ++i) {
        tooMany.push_back({"game" + std::to_string(i), ""});
    }
    const std::optional<std::string> message = ExcludedApplications::save(store, tooMany);
    ASSERT_TRUE(message);
    EXPECT_NE(message->find("at most 300"), std::string::npos) << *message;
    EXPECT_EQ(ExcludedApplications::load(store).entries,
              (std::vector<ExcludedApplication>{{"steam", "Steam"}}));
}

TEST(ExcludedApplications, LongAndBrokenDisplayNamesAreCutToValidText) {
    std::string longName;
    for (int i = 0; i < 200; ++i) {
        longName += "é"; // two bytes each: 400 bytes, cut inside none of them
    }
    const ExcludedApplications::Loaded loaded = ExcludedApplications::decode(
        ExcludedApplications::encode({{"player", longName}, {"tool", std::string("bad\xff") + "name"}}));
    ASSERT_EQ(loaded.entries.size(), 2u);
    EXPECT_LE(loaded.entries[0].displayName.size(), ExcludedApplications::maxNameBytes);
    // 254 bytes are 127 whole characters; the 128th would end at byte 256, past the limit, so it
    // is left out entirely.
    EXPECT_EQ(loaded.entries[0].displayName, longName.substr(0, 254));
    // The stray byte 0xFF becomes U+FFFD, three bytes in UTF-8, and the text on both sides of it
    // stays.
    EXPECT_EQ(loaded.entries[1].displayName, "bad\xEF\xBF\xBDname");
}

} // namespace
} // namespace calmora
