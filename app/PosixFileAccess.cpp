#include "PosixFileAccess.h"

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

// Closes on every return path; the descriptor is ours alone.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    // Reports the close error, which on some file systems is the first sign of a failed write.
    int close() {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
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
    const std::string directory = directoryOf(path);
    std::string temporary = directory + "/." + fileNameOf(path) + ".XXXXXX";
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return writeError(path, errno);
    }
    const auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return writeError(path, error);
    };

    // A replaced file keeps its permissions; a new one gets the usual ones for a document.
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    if (::fchmod(file.get(), mode) != 0) {
        return fail(errno);
    }
    if (const int error = writeAll(file.get(), bytes); error != 0) {
        return fail(error);
    }
    if (::fsync(file.get()) != 0) {
        return fail(errno);
    }
    if (const int error = file.close(); error != 0) {
        return fail(error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail(errno);
    }
    // Makes the rename itself durable; the file is already in place, so a failure here is not reported.
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
    }
    return std::nullopt;
}

} // namespace calmora
