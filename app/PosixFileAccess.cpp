#include "PosixFileAccess.h"

#include "AtomicFile.h"
#include "PosixFileSystem.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace calmora {

namespace {

std::string reason(int error) {
    return std::generic_category().message(error);
}

FileError readError(const std::string& path, int error) {
    return {"The file " + path + " could not be read: " + reason(error) + "."};
}

FileError writeError(const std::string& path, int error) {
    return {"The file " + path + " could not be written: " + reason(error) + "."};
}

} // namespace

FileReadResult PosixFileAccess::readWholeFile(const std::string& path) {
    FileContents contents = PosixFileSystem().readWholeFile(path, m_readLimitBytes);
    switch (contents.outcome) {
    case FileContents::Outcome::read:
        return std::move(contents.bytes);
    case FileContents::Outcome::missing:
        return readError(path, contents.error);
    case FileContents::Outcome::notRegularFile:
        // A folder, or a FIFO or device that would never end (or block the caller): nothing to import.
        return readError(path, std::filesystem::is_directory(path) ? EISDIR : EINVAL);
    case FileContents::Outcome::failed:
        break;
    }
    if (contents.error == EFBIG) {
        return FileError{"The file " + path + " is too large to be a settings file."};
    }
    return readError(path, contents.error);
}

std::optional<FileError> PosixFileAccess::writeAtomically(const std::string& path, std::string_view bytes) {
    // A replaced file keeps its permissions; a new one gets the usual ones for a document.
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    if (const int error = writeFileAtomically(path, bytes, mode)) {
        return writeError(path, error);
    }
    return std::nullopt;
}

} // namespace calmora
