/*
 * Checks file reading and atomic writing against a real temporary folder. The first test replaces
 * a file and looks at its bytes, its permissions and the number of folder entries; the second runs
 * a table of failing operations and requires each to name its path and add or remove no entry.
 * Both count entries to notice a temporary file left behind by a write.
 */
#include "PosixFileAccess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <variant>

namespace calmora {
namespace {

namespace fs = std::filesystem;

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "calmora-file-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so it needs the string's own
        // writable buffer.
        m_path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { fs::remove_all(m_path); }
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    // Counts direct children only, folders included; it does not descend.
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(m_path), fs::directory_iterator()));
    }

private:
    fs::path m_path;
};

// Reads through a fresh default-constructed PosixFileAccess, so a result cannot come from state
// held by the object that wrote. Failure becomes "<error>", which no expected content here equals.
std::string readBack(const std::string& path) {
    const FileReadResult read = PosixFileAccess().readWholeFile(path);
    return std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "<error>";
}

TEST(PosixFileAccess, WriteReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
    TemporaryFolder folder;
    const std::string path = folder.file("Calmora-settings.json");
    PosixFileAccess files;

    // The result is an optional error, so false means the write succeeded.
    ASSERT_FALSE(files.writeAtomically(path, "a long first version of the file"));
    ::chmod(path.c_str(), 0640);
    // The explicit length keeps the zero byte: 5 for "short", 1 for the zero and 6 for "binary"
    // make 12. Without it the string would end at "short".
    ASSERT_FALSE(files.writeAtomically(path, std::string("short\0binary", 12)));

    EXPECT_EQ(readBack(path), std::string("short\0binary", 12));
    EXPECT_EQ(folder.entries(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
}

TEST(PosixFileAccess, FailuresAreDescribedAndLeaveTheFolderAsItWas) {
    TemporaryFolder folder;
    PosixFileAccess files(16);
    // 17 bytes is one more than the limit of 16. The unnamed stream closes at the end of the
    // statement, so the bytes are on file before any read.
    std::ofstream(folder.file("large.json")) << std::string(17, 'x');
    std::ofstream(folder.file("small.json")) << "{}";
    fs::create_directory(folder.file("folder.json"));
    // Taken after the three fixtures exist, so each row is compared with a count of 3.
    const std::size_t entries = folder.entries();

    const auto readError = [&](const std::string& path) -> std::optional<FileError> {
        FileReadResult read = files.readWholeFile(path);
        if (const FileError* error = std::get_if<FileError>(&read)) {
            return *error;
        }
        return std::nullopt;
    };
    struct Row {
        const char* name;
        std::string path;
        std::function<std::optional<FileError>(const std::string&)> run;
    };
    const Row rows[] = {
        {"WriteIntoMissingFolder", folder.file("missing/settings.json"),
         [&](const std::string& path) { return files.writeAtomically(path, "{}"); }},
        {"WriteOntoAFolder", folder.file("folder.json"),
         [&](const std::string& path) { return files.writeAtomically(path, "{}"); }},
        {"ReadMissing", folder.file("absent.json"), readError},
        {"ReadAboveTheLimit", folder.file("large.json"), readError},
        {"ReadAFolder", folder.file("folder.json"), readError},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<FileError> error = row.run(row.path);
        ASSERT_TRUE(error);
        EXPECT_NE(error->description.find(row.path), std::string::npos) << error->description;
        EXPECT_EQ(folder.entries(), entries);
    }
    EXPECT_EQ(readBack(folder.file("small.json")), "{}") << "a file within the limit still reads";
}

} // namespace
} // namespace calmora
