/*
 * Runs file reading and writing against a real temporary folder. One test replaces a file and
 * checks its bytes, its permission bits and the number of entries around it; the other drives
 * failing reads and writes through a table and checks that each error names its path. The entry
 * count, taken before and after, is how a left-over temporary file shows itself.
 */
#include "PosixFileAccess.h"

#include "TemporaryFolder.h"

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

using calmora::testing::TemporaryFolder;
namespace {

namespace fs = std::filesystem;

// Counts direct entries only and does not go into subfolders.
std::size_t entriesIn(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Turns a failed read into a marker text, so that a comparison reports it instead of std::get
// throwing.
std::string readBack(const std::string& path) {
    const FileReadResult read = PosixFileAccess().readWholeFile(path);
    return std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "<error>";
}

TEST(PosixFileAccess, WriteReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
    TemporaryFolder folder("calmora-file");
    const std::string path = folder.file("Calmora-settings.json");
    PosixFileAccess files;

    ASSERT_FALSE(files.writeAtomically(path, "a long first version of the file"));
    ::chmod(path.c_str(), 0640);
    // The length is given because a C string would end at the zero byte: 5 + 1 + 6 = 12. The new
    // content is shorter than the old, so a tail left from the first version would show.
    ASSERT_FALSE(files.writeAtomically(path, std::string("short\0binary", 12)));

    EXPECT_EQ(readBack(path), std::string("short\0binary", 12));
    EXPECT_EQ(entriesIn(folder.path), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
}

TEST(PosixFileAccess, FailuresAreDescribedAndLeaveTheFolderAsItWas) {
    TemporaryFolder folder("calmora-file");
    // Sets a read limit of 16 bytes: the 17 bytes of large.json are one too many, while the 2
    // bytes of small.json fit.
    PosixFileAccess files(16);
    std::ofstream(folder.file("large.json")) << std::string(17, 'x');
    std::ofstream(folder.file("small.json")) << "{}";
    fs::create_directory(folder.file("folder.json"));
    const std::size_t entries = entriesIn(folder.path);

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
        // A failed write may leave neither a temporary file nor a newly made parent folder behind.
        EXPECT_EQ(entriesIn(folder.path), entries);
    }
    EXPECT_EQ(readBack(folder.file("small.json")), "{}") << "a file within the limit still reads";
}

} // namespace
} // namespace calmora
