#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace calmora {

// What reading a whole file found.
struct FileContents {
    enum class Outcome {
        read,           // `bytes` holds the whole file
        missing,        // nothing is at the path (ENOENT, or a parent that is not a folder)
        notRegularFile, // a folder, FIFO, device or socket: there are no stored bytes to read
        failed,         // a regular file is there, or may be, but could not be read; `error` says why
    };

    Outcome outcome = Outcome::missing;
    int error = 0; // failed: the errno of the step that failed, EFBIG when the file is over the limit
    std::string bytes;
};

// The file operations the file-backed defaults use, so that tests can make them fail. Main thread,
// synchronous. Operations return 0 or the errno of the step that failed.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Never blocks on a FIFO; refuses a file larger than `limitBytes`, also one that grows while it is read.
    virtual FileContents readWholeFile(const std::filesystem::path& path, std::size_t limitBytes) = 0;
    // As writeFileAtomically (AtomicFile.h) with mode 0600: afterwards `path` holds the old bytes or all of
    // the new ones, also after a crash or power loss.
    virtual int replaceWholeFile(const std::filesystem::path& path, std::string_view bytes) = 0;
    // As makeFolders (AtomicFile.h).
    virtual int createFolders(const std::filesystem::path& folder) = 0;
    // EEXIST, and nothing moves, when something is already at `to`.
    virtual int renameWithoutReplacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to) = 0;
    // Removes what replaceWholeFile of `path` left behind when it was killed before its rename.
    virtual void removeStaleTemporaryFiles(const std::filesystem::path& path) = 0;

protected:
    FileSystem() = default;
    FileSystem(const FileSystem&) = default;
    FileSystem& operator=(const FileSystem&) = default;
};

} // namespace calmora
