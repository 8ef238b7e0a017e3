#include "PosixFileAccess.h"

#include "AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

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
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return readError(path, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return readError(path, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return readError(path, EISDIR);
    }
    const auto tooLarge = FileError{"The file " + path + " is too large to be a settings file."};
    if (S_ISREG(info.st_mode) && static_cast<unsigned long long>(info.st_size) > m_readLimitBytes) {
        return tooLarge;
    }

    // The size is checked again while reading: the file may grow, or not be a regular file at all.
    std::string bytes;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return readError(path, errno);
        }
        if (count == 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(count) > m_readLimitBytes) {
            return tooLarge;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(count));
    }
    return bytes;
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
