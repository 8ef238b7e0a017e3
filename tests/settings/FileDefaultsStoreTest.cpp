/*
 * Checks the file-backed settings store against real folders, reading results back both through
 * the store and through directory listings, file modes and raw file calls. A value is often
 * written through one store object and read through a fresh one, so a match can only come from
 * disk. Where the file system has to fail, a second constructor takes a fault-injecting file
 * system and a fixed clock, while process limits are set in forked children that report by exit
 * status. In the set-aside tests the order of calls matters: data() meets the failure,
 * readProblem() then describes it, and setData() must not destroy the file that could not be read.
 */
#include "FileDefaultsStore.h"

#include "FaultyFileSystem.h"

#include <cerrno>
#include <chrono>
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

// When a test sets a file aside: 2026-12-16 17:00:00 UTC.
std::chrono::system_clock::time_point setAsideTime() {
    using namespace std::chrono;
    // sys_days counts in UTC, so the result does not depend on the machine's time zone and the
    // tests can compare the stamp as fixed text, 20261216T170000Z.
    return sys_days{year{2026} / December / 16} + hours{17};
}

// Gives each test an empty folder of its own, which is what lets the tests compare complete
// listings rather than look for single names.
class FileDefaultsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "calmora-defaults-XXXXXX").string();
        // A fatal failure here makes gtest skip the test body but still run TearDown. m_root is
        // assigned only after success, so TearDown then gets an empty path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        // The error_code overload reports instead of throwing, so a failed cleanup cannot fail a
        // test that has passed.
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    // Returns the bare names one level deep, dot files included, so leftover temporary files show
    // up in every comparison. The set makes the order of the directory irrelevant.
    static std::set<std::string> entries(const fs::path& folder) {
        std::set<std::string> names;
        // With an error_code, a folder that cannot be opened gives an end iterator, and so an
        // empty set instead of an exception.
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
    // The folder does not exist yet at this point, and a read must treat that as no value, not as
    // an error.
    EXPECT_FALSE(store.data("globalPreferences").has_value());

    // The s suffix keeps the length. As a plain C string the value would end at its leading NUL
    // and be empty.
    const std::string binary = "\0\xff{\"a\":1}\n"s;
    // The first value has 20 bytes and the second 10, so a write that only overlaid the old file
    // would leave a tail of 10 bytes behind.
    ASSERT_TRUE(store.setData("globalPreferences", "a longer first value"));
    ASSERT_TRUE(store.setData("globalPreferences", binary));
    ASSERT_TRUE(store.setData("deviceProfiles", ""));

    EXPECT_EQ(store.data("globalPreferences"), binary);
    EXPECT_EQ(store.data("deviceProfiles"), ""); // stored but empty is not "none"
    EXPECT_EQ(FileDefaultsStore(m_root / "calmora").data("globalPreferences"), binary);
    // The exact listing also shows that three writes left no temporary file behind.
    EXPECT_EQ(entries(m_root / "calmora"), (std::set<std::string>{"globalPreferences", "deviceProfiles"}));
}

TEST_F(FileDefaultsStoreTest, FirstWriteCreatesTheFolderAndParentsPrivately) {
    // Two levels are missing here, so the store has to create the parent as well as its own
    // folder.
    const fs::path folder = m_root / "config" / "calmora";
    FileDefaultsStore store(folder);
    ASSERT_TRUE(store.setData("deviceProfiles", "[]"));

    for (const fs::path& created : {m_root / "config", folder}) {
        struct stat info {};
        ASSERT_EQ(::stat(created.c_str(), &info), 0) << created;
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be
        // exactly 0700. For the file below, only the group and other bits are checked.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << created;
    }
    struct stat file {};
    ASSERT_EQ(::stat((folder / "deviceProfiles").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 077, 0u) << "the settings file must not be readable by others";
}

TEST_F(FileDefaultsStoreTest, KeysThatAreNotPlainFileNamesAreRefused) {
    // The folder sits two levels below m_root so that an escaping key would still land inside the
    // test's own tree: "../escape" in inner and "../../escape" in m_root. Both are listed at the
    // end.
    const fs::path folder = m_root / "inner" / "calmora";
    FileDefaultsStore store(folder);
    ASSERT_TRUE(store.setData("deviceProfiles", "[]"));
    // With sub in place, "sub/key" would be a writable path, so only the check of the key itself
    // can refuse it.
    ASSERT_TRUE(fs::create_directory(folder / "sub"));
    const std::set<std::string> before = entries(folder);

    // "key\0x" needs the s suffix to keep all five bytes, since a plain literal would shrink to
    // the valid key "key". "/tmp/abs" matters because joining an absolute path to a folder with
    // the / operator discards the folder.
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
        // Reading and writing are tried as well as isValidKey(), because each entry point has to
        // refuse a bad key by itself.
        EXPECT_FALSE(store.setData(key, "x"));
        EXPECT_FALSE(store.data(key).has_value());
    }
    EXPECT_EQ(entries(folder), before);
    EXPECT_EQ(entries(m_root / "inner"), (std::set<std::string>{"calmora"}));
    EXPECT_EQ(entries(m_root), (std::set<std::string>{"inner"}));

    // Accepted keys that come close to refused ones: "..." is an ordinary file name, unlike "."
    // and "..", and ".hidden" starts with a dot like a temporary file but has no tilde part.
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
        // A store on m_root itself creates the regular file, which then stands where the next
        // store needs a directory.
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
        // A rename cannot put a regular file over a directory, so the write has to fail. The
        // listing below shows that the directory stayed and that no temporary file was left beside
        // it.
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
            // The default action of SIGXFSZ ends the process. When it is ignored, the write call
            // fails with EFBIG instead, and the store gets the chance to clean up and return
            // false.
            std::signal(SIGXFSZ, SIG_IGN);
            // The limit of 4096 bytes lies far below the 100,000 byte value and above the three
            // bytes of "old", so the write can start but not finish.
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // The exit status is the answer: 0 if the write failed as expected, 1 if it succeeded.
            // _exit leaves at once, without running exit handlers or flushing output buffers
            // copied from the parent.
            const bool written = store.setData("deviceProfiles", std::string(100'000, 'n'));
            ::_exit(written ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child ended by a signal has no exit status to read, so this has to hold before
        // WEXITSTATUS means anything.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
        EXPECT_EQ(store.data("deviceProfiles"), "old");
        EXPECT_EQ(entries(folder), (std::set<std::string>{"deviceProfiles"}));
    }
}

TEST_F(FileDefaultsStoreTest, ReadsRefuseOversizedAndSpecialFiles) {
    const fs::path folder = m_root / "calmora";
    FileDefaultsStore store(folder);
    // The store creates both files empty, so that their folder and names are its own; truncate
    // then stretches them to the size under test.
    ASSERT_TRUE(store.setData("atLimit", ""));
    ASSERT_TRUE(store.setData("overLimit", ""));
    // Sparse files: the size counts, not the disk space.
    ASSERT_EQ(::truncate((folder / "atLimit").c_str(), FileDefaultsStore::maxValueBytes), 0);
    // One byte past the limit. Together with atLimit this pins the boundary: a value of exactly
    // maxValueBytes is still read.
    ASSERT_EQ(::truncate((folder / "overLimit").c_str(), FileDefaultsStore::maxValueBytes + 1), 0);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(fs::create_directory(folder / "folder"));

    const std::optional<std::string> atLimit = store.data("atLimit");
    ASSERT_TRUE(atLimit.has_value());
    EXPECT_EQ(atLimit->size(), FileDefaultsStore::maxValueBytes);
    EXPECT_FALSE(store.data("overLimit").has_value());
    EXPECT_FALSE(store.data("fifo").has_value()); // and does not block waiting for a writer
    EXPECT_FALSE(store.data("folder").has_value());

    // A file over the limit may still be the user's: it is kept aside. A FIFO or a folder holds nothing to
    // keep and stays where it is.
    const std::optional<std::string> problem = store.readProblem("overLimit");
    // The problem is asked for after data() has failed on the same key and the same store object,
    // which is the order a caller would use.
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("(File too large)"), std::string::npos) << *problem;
    std::set<std::string> names = entries(folder);
    // Erasing nothing means the original name is gone from the folder, so the file was moved and
    // not copied.
    EXPECT_EQ(names.erase("overLimit"), 0u);
    // This store runs on the real clock, so the stamp in the name is unknown and only the prefix
    // can be matched. The count of 1 rules out a second copy.
    EXPECT_EQ(std::erase_if(
                  names, [](const std::string& name) { return name.starts_with("overLimit.unreadable-"); }),
              1u);
    EXPECT_EQ(names, (std::set<std::string>{"atLimit", "fifo", "folder"}));
    // atLimit was read without trouble. The other two gave no value, yet they are not reported as
    // lost settings.
    for (const char* key : {"atLimit", "fifo", "folder"}) {
        EXPECT_FALSE(store.readProblem(key).has_value()) << key;
    }
}

// Only a missing file means nothing is stored. A file that is there but cannot be read is the user's
// settings all the same: it is moved aside before anything can write over it, and the user is told.
TEST_F(FileDefaultsStoreTest, UnreadableFileIsSetAsideAndReported) {
    // One way for a read to fail: the errno to inject, and the text the user's message must give
    // for it.
    struct Row {
        const char* name;
        int error;
        const char* reason;
    };
    const Row rows[] = {
        {"no permission", EACCES, "Permission denied"},
        {"disk error", EIO, "Input/output error"},
        {"no descriptor left", EMFILE, "Too many open files"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = m_root / row.name;
        // Written through a store without faults, so the file on disk is intact and only the store
        // under test sees the error.
        ASSERT_TRUE(FileDefaultsStore(folder).setData("deviceProfiles", "the user's profiles"));
        test::FaultyFileSystem files;
        files.failReads("deviceProfiles", row.error);
        FileDefaultsStore store(folder, files, setAsideTime);

        EXPECT_FALSE(store.data("deviceProfiles").has_value());
        // The whole sentence is compared, because it has to name both the path that failed and the
        // new file name the user needs to find the data again.
        EXPECT_EQ(store.readProblem("deviceProfiles"),
                  "Calmora could not read its saved settings from " + (folder / "deviceProfiles").string() +
                      " (" + row.reason +
                      ") and started without them. The file was kept as "
                      "deviceProfiles.unreadable-20261216T170000Z in the same folder.");
        // The file has moved already, before any write was attempted.
        EXPECT_EQ(entries(folder), (std::set<std::string>{"deviceProfiles.unreadable-20261216T170000Z"}));

        // With the old file out of the way the key is free again, so this write is allowed
        // although reads of the key are still set to fail.
        ASSERT_TRUE(store.setData("deviceProfiles", "defaults"));
        EXPECT_EQ(FileDefaultsStore(folder).data("deviceProfiles"), "defaults");
        // The set-aside name is itself a valid key, so an ordinary store can read the kept file.
        EXPECT_EQ(FileDefaultsStore(folder).data("deviceProfiles.unreadable-20261216T170000Z"),
                  "the user's profiles");
    }

    SCOPED_TRACE("nothing stored");
    test::FaultyFileSystem files;
    FileDefaultsStore store(m_root / "fresh", files, setAsideTime);
    EXPECT_FALSE(store.data("deviceProfiles").has_value());
    EXPECT_FALSE(store.readProblem("deviceProfiles").has_value());
    // Neither reading nor asking for a problem may create the folder; that is left to the first
    // write.
    EXPECT_FALSE(fs::exists(m_root / "fresh"));
}

// Covers the case where both the read and the move fail. The only way left to keep the user's data
// is to refuse writes to that key.
TEST_F(FileDefaultsStoreTest, FileThatCannotBeMovedAsideIsNeverWrittenOver) {
    const fs::path folder = m_root / "calmora";
    ASSERT_TRUE(FileDefaultsStore(folder).setData("deviceProfiles", "the user's profiles"));
    test::FaultyFileSystem files;
    files.failReads("deviceProfiles", EIO);
    files.failRenames(EROFS);
    FileDefaultsStore store(folder, files, setAsideTime);

    EXPECT_FALSE(store.data("deviceProfiles").has_value());
    EXPECT_EQ(
        store.readProblem("deviceProfiles"),
        "Calmora could not read its saved settings from " + (folder / "deviceProfiles").string() +
            " (Input/output error) and started without them. It could not be moved aside (Read-only file "
            "system), so changed settings will not be saved over it.");
    // The refusal is tied to the unreadable file still being in place, and a caller sees it as an
    // ordinary failed write.
    EXPECT_FALSE(store.setData("deviceProfiles", "defaults"));
    EXPECT_EQ(FileDefaultsStore(folder).data("deviceProfiles"), "the user's profiles");
    // Other keys are written as usual.
    EXPECT_TRUE(store.setData("globalPreferences", "{}"));

    // Once the file can move, the next write moves it first, to a name not yet taken this second.
    ASSERT_TRUE(FileDefaultsStore(folder).setData("deviceProfiles.unreadable-20261216T170000Z", "earlier"));
    // The clock still stands at 17:00:00 and the plain set-aside name now holds "earlier", so the
    // move has to take the name ending in -2. No new data() call is needed before the write.
    files.allowRenames();
    ASSERT_TRUE(store.setData("deviceProfiles", "defaults"));
    EXPECT_EQ(FileDefaultsStore(folder).data("deviceProfiles"), "defaults");
    EXPECT_EQ(FileDefaultsStore(folder).data("deviceProfiles.unreadable-20261216T170000Z"), "earlier");
    EXPECT_EQ(FileDefaultsStore(folder).data("deviceProfiles.unreadable-20261216T170000Z-2"),
              "the user's profiles");
}

// A process out of file descriptors cannot open the stored file, although it is there and intact. Taking
// that for "nothing stored" would let the next save replace the user's settings with defaults.
TEST_F(FileDefaultsStoreTest, FileThatCannotBeOpenedIsSetAsideBeforeAWrite) {
    const fs::path folder = m_root / "calmora";
    FileDefaultsStore store(folder);
    ASSERT_TRUE(store.setData("deviceProfiles", "the user's profiles"));

    // In a child, so the descriptor limit does not touch the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A low limit makes running out of descriptors quick: the loop below opens at most 64
        // before open() fails.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            held.push_back(fd);
        }
        // At this point the process cannot open anything, so the read must fail although the file
        // is intact.
        const bool read = store.data("deviceProfiles").has_value();
        // The descriptors are given back before the write. Otherwise setData() could fail for the
        // same lack and the test would say nothing about the set-aside step.
        for (const int fd : held) {
            ::close(fd);
        }
        const bool written = store.setData("deviceProfiles", "defaults");
        ::_exit(read ? 2 : written ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: the read did not fail, 3: the write after it failed";

    // What the child's store object knew ended with the child, so from here on only the state on
    // disk is judged.
    std::set<std::string> names = entries(folder);
    ASSERT_TRUE(names.erase("deviceProfiles")) << "the write went to the key's own file";
    EXPECT_EQ(store.data("deviceProfiles"), "defaults");
    ASSERT_EQ(names.size(), 1u) << "the unreadable file is kept beside it";
    // The name carries the real time of the move, so it is taken from the listing and not
    // predicted.
    const std::string setAside = *names.begin();
    EXPECT_TRUE(setAside.starts_with("deviceProfiles.unreadable-")) << setAside;
    EXPECT_EQ(FileDefaultsStore(folder).data(setAside), "the user's profiles");
}

TEST_F(FileDefaultsStoreTest, StaleTemporaryFilesNeverShadowAKeyAndGoWithTheNextWrite) {
    const fs::path folder = m_root / "calmora";
    FileDefaultsStore store(folder);
    ASSERT_TRUE(store.setData("globalPreferences", "current"));
    // What a write killed before its rename leaves behind.
    for (const char* name : {".globalPreferences~Ab12Cd", ".deviceProfiles~Ab12Cd"}) {
        // Confirms that the handmade names count as temporary files to the store; if they did not,
        // the cleanup check below would prove nothing. They are created with raw calls because
        // setData() refuses such names as keys.
        ASSERT_TRUE(FileDefaultsStore::isTemporaryFileName(name));
        const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "torn", 4), 4);
        ::close(fd);
    }
    // The torn file beside the key must not be taken for its value.
    EXPECT_EQ(store.data("globalPreferences"), "current");

    ASSERT_TRUE(store.setData("globalPreferences", "next"));
    EXPECT_EQ(store.data("globalPreferences"), "next");
    // Only the written key's leftovers are removed.
    EXPECT_EQ(entries(folder), (std::set<std::string>{"globalPreferences", ".deviceProfiles~Ab12Cd"}));
}

// defaultFolder() takes both variables as arguments, so the rules are tested without touching the
// environment: an absolute XDG_CONFIG_HOME first, then .config under an absolute HOME, otherwise
// no folder.
TEST(FileDefaultsStoreFolder, FollowsTheXDGRules) {
    struct Row {
        const char* name;
        const char* xdgConfigHome;
        const char* home;
        std::optional<fs::path> expected;
    };
    // A null pointer stands for an unset variable. Relative paths count as unset and are not
    // resolved against the working directory, so "config" with HOME /home/ann gives
    // /home/ann/.config/calmora.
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
