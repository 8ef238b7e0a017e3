#include "FileDefaultsStore.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The file-backed defaults: one file per key, atomic replacement, and refusal of anything that could reach
// outside the folder. Behaviour under SIGKILL is in FileDefaultsStoreCrashTest.cpp.

namespace calmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class FileDefaultsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "calmora-defaults-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    static std::set<std::string> entries(const fs::path& folder) {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    fs::path m_root;
};

TEST_F(FileDefaultsStoreTest, ValuesRoundTripAndMissingKeysReadAsNone) {
    FileDefaultsStore store(m_root / "calmora");
    EXPECT_FALSE(store.data("globalPreferences").has_value());

    const std::string binary = "\0\xff{\"a\":1}\n"s;
    ASSERT_TRUE(store.setData("globalPreferences", "a longer first value"));
    ASSERT_TRUE(store.setData("globalPreferences", binary));
    ASSERT_TRUE(store.setData("deviceProfiles", ""));

    EXPECT_EQ(store.data("globalPreferences"), binary);
    EXPECT_EQ(store.data("deviceProfiles"), ""); // stored but empty is not "none"
    EXPECT_EQ(FileDefaultsStore(m_root / "calmora").data("globalPreferences"), binary);
    EXPECT_EQ(entries(m_root / "calmora"), (std::set<std::string>{"globalPreferences", "deviceProfiles"}));
}

TEST_F(FileDefaultsStoreTest, FirstWriteCreatesTheFolderAndParentsPrivately) {
    const fs::path folder = m_root / "config" / "calmora";
    FileDefaultsStore store(folder);
    ASSERT_TRUE(store.setData("deviceProfiles", "[]"));

    for (const fs::path& created : {m_root / "config", folder}) {
        struct stat info {};
        ASSERT_EQ(::stat(created.c_str(), &info), 0) << created;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << created;
    }
    struct stat file {};
    ASSERT_EQ(::stat((folder / "deviceProfiles").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 077, 0u) << "the settings file must not be readable by others";
}

TEST_F(FileDefaultsStoreTest, KeysThatAreNotPlainFileNamesAreRefused) {
    const fs::path folder = m_root / "inner" / "calmora";
    FileDefaultsStore store(folder);
    ASSERT_TRUE(store.setData("deviceProfiles", "[]"));
    ASSERT_TRUE(fs::create_directory(folder / "sub"));
    const std::set<std::string> before = entries(folder);

    const std::string badKeys[] = {"",
                                   ".",
                                   "..",
                                   "../escape",
                                   "../../escape",
                                   "sub/key",
                                   "/tmp/abs",
                                   "key\0x"s,
                                   "with space",
                                   "tab\tkey",
                                   "back\\sl",
                                   "Gr\xc3\xbc\xc3\x9f" /* UTF-8 letters */,
                                   "star*",
                                   ".key~abcdef" /* a temporary file's name */};
    for (const std::string& key : badKeys) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(FileDefaultsStore::isValidKey(key));
        EXPECT_FALSE(store.setData(key, "x"));
        EXPECT_FALSE(store.data(key).has_value());
    }
    EXPECT_EQ(entries(folder), before);
    EXPECT_EQ(entries(m_root / "inner"), (std::set<std::string>{"calmora"}));
    EXPECT_EQ(entries(m_root), (std::set<std::string>{"inner"}));

    for (const std::string key : {"globalPreferences", "a.b-c_D9", "...", ".hidden"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(FileDefaultsStore::isValidKey(key));
        EXPECT_FALSE(FileDefaultsStore::isTemporaryFileName(key));
        EXPECT_TRUE(store.setData(key, key));
        EXPECT_EQ(store.data(key), key);
    }
}

// Root ignores permissions, so failures are forced by other means: a parent that is a file, a directory
// where the key's file belongs, and a file size limit that stops the write half way.
TEST_F(FileDefaultsStoreTest, FailedWritesKeepTheOldValueAndLeaveNoTemporaryFiles) {
    {
        SCOPED_TRACE("parent is a regular file");
        const fs::path file = m_root / "plain-file";
        ASSERT_TRUE(FileDefaultsStore(m_root).setData("plain-file", "content"));
        FileDefaultsStore store(file / "calmora");
        EXPECT_FALSE(store.setData("globalPreferences", "{}"));
        EXPECT_FALSE(store.data("globalPreferences").has_value());
        EXPECT_EQ(FileDefaultsStore(m_root).data("plain-file"), "content");
        EXPECT_EQ(entries(m_root), (std::set<std::string>{"plain-file"}));
    }
    {
        SCOPED_TRACE("a directory under the key");
        const fs::path folder = m_root / "occupied";
        ASSERT_TRUE(fs::create_directories(folder / "deviceProfiles"));
        FileDefaultsStore store(folder);
        EXPECT_FALSE(store.setData("deviceProfiles", "[]"));
        EXPECT_FALSE(store.data("deviceProfiles").has_value());
        EXPECT_EQ(entries(folder), (std::set<std::string>{"deviceProfiles"}));
    }
    {
        SCOPED_TRACE("file size limit reached while writing");
        const fs::path folder = m_root / "limited";
        FileDefaultsStore store(folder);
        ASSERT_TRUE(store.setData("deviceProfiles", "old"));

        // In a child, so the limit and the ignored SIGXFSZ do not touch the test process or its output.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const bool written = store.setData("deviceProfiles", std::string(100'000, 'n'));
            ::_exit(written ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
        EXPECT_EQ(store.data("deviceProfiles"), "old");
        EXPECT_EQ(entries(folder), (std::set<std::string>{"deviceProfiles"}));
    }
}

TEST_F(FileDefaultsStoreTest, ReadsRefuseOversizedAndSpecialFiles) {
    const fs::path folder = m_root / "calmora";
    FileDefaultsStore store(folder);
    ASSERT_TRUE(store.setData("atLimit", ""));
    ASSERT_TRUE(store.setData("overLimit", ""));
    // Sparse files: the size counts, not the disk space.
    ASSERT_EQ(::truncate((folder / "atLimit").c_str(), FileDefaultsStore::maxValueBytes), 0);
    ASSERT_EQ(::truncate((folder / "overLimit").c_str(), FileDefaultsStore::maxValueBytes + 1), 0);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(fs::create_directory(folder / "folder"));

    const std::optional<std::string> atLimit = store.data("atLimit");
    ASSERT_TRUE(atLimit.has_value());
    EXPECT_EQ(atLimit->size(), FileDefaultsStore::maxValueBytes);
    EXPECT_FALSE(store.data("overLimit").has_value());
    EXPECT_FALSE(store.data("fifo").has_value()); // and does not block waiting for a writer
    EXPECT_FALSE(store.data("folder").has_value());
}

TEST_F(FileDefaultsStoreTest, StaleTemporaryFilesNeverShadowAKeyAndGoWithTheNextWrite) {
    const fs::path folder = m_root / "calmora";
    FileDefaultsStore store(folder);
    ASSERT_TRUE(store.setData("globalPreferences", "current"));
    // What a write killed before its rename leaves behind.
    for (const char* name : {".globalPreferences~Ab12Cd", ".deviceProfiles~Ab12Cd"}) {
        ASSERT_TRUE(FileDefaultsStore::isTemporaryFileName(name));
        const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "torn", 4), 4);
        ::close(fd);
    }
    EXPECT_EQ(store.data("globalPreferences"), "current");

    ASSERT_TRUE(store.setData("globalPreferences", "next"));
    EXPECT_EQ(store.data("globalPreferences"), "next");
    // Only the written key's leftovers are removed.
    EXPECT_EQ(entries(folder), (std::set<std::string>{"globalPreferences", ".deviceProfiles~Ab12Cd"}));
}

TEST(FileDefaultsStoreFolder, FollowsTheXDGRules) {
    struct Row {
        const char* name;
        const char* xdgConfigHome;
        const char* home;
        std::optional<fs::path> expected;
    };
    const Row rows[] = {
        {"XDG_CONFIG_HOME wins", "/xdg/config", "/home/ann", fs::path("/xdg/config/calmora")},
        {"unset XDG_CONFIG_HOME", nullptr, "/home/ann", fs::path("/home/ann/.config/calmora")},
        {"empty XDG_CONFIG_HOME", "", "/home/ann", fs::path("/home/ann/.config/calmora")},
        {"relative XDG_CONFIG_HOME", "config", "/home/ann", fs::path("/home/ann/.config/calmora")},
        {"no usable folder", "config", "", std::nullopt},
        {"relative HOME", nullptr, "home/ann", std::nullopt},
        {"nothing set", nullptr, nullptr, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FileDefaultsStore::defaultFolder(row.xdgConfigHome, row.home), row.expected);
    }
}

} // namespace
} // namespace calmora
