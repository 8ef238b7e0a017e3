/*
 * Replaces files whole and creates folders, reporting failures as errno values instead of
 * exceptions for the system calls. A replacement goes through a temporary file next to the target
 * in a strict order: permissions, data, sync, close, rename, folder sync. The first failing step
 * stops the later ones, and its errno is what the caller gets.
 */
#include "AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace calmora {
namespace {

// A write may take only part of the data: if 4 of 10 bytes are accepted, the view shrinks to the
// remaining 6 and the loop goes on. An interrupted call is repeated with the view unchanged.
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

int syncRetrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

} // namespace

FileDescriptor::~FileDescriptor() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

int FileDescriptor::close() {
    // The member becomes −1 before the close, so the destructor or a second call cannot close a
    // number the system may have given to another file by then. Closing an empty object returns 0.
    const int fd = std::exchange(m_fd, -1);
    return fd < 0 || ::close(fd) == 0 ? 0 : errno;
}

std::string temporaryFilePrefix(std::string_view name) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + std::string(...).
    std::string prefix = ".";
    prefix.append(name);
    prefix += '~';
    return prefix;
}

int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                        std::optional<mode_t> mode) {
    // A bare file name has an empty parent, so "." stands in. The temporary file must share the
    // target's folder because rename cannot cross file systems.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::string temporary = (folder / (temporaryFilePrefix(path.filename().string()) + "XXXXXX")).string();
    // mkostemp replaces the six X characters inside the string, so from here on `temporary` holds
    // the real name that rename and unlink need.
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        return errno;
    }
    // The data must be on disk before the rename makes it the file's content: otherwise a power loss can
    // leave an empty or partial file.
    int error = mode && ::fchmod(file.get(), *mode) != 0 ? errno : 0;
    if (error == 0) {
        error = writeAll(file.get(), bytes);
    }
    if (error == 0) {
        error = syncRetrying(file.get());
    }
    // The close runs even after an earlier failure, but its own error counts only when there was
    // none before.
    if (const int closeError = file.close(); error == 0) {
        error = closeError;
    }
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename itself survives a power loss only once the folder is synced.
    FileDescriptor folderFile(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An error from this last step comes after the rename: the path already holds the new bytes,
    // and only their survival of a power loss is in doubt.
    return folderFile.valid() ? syncRetrying(folderFile.get()) : errno;
}

int makeFolders(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        std::filesystem::path partial;
        for (const std::filesystem::path& part : folder) {
            partial /= part;
            // Existing ancestors answer EEXIST, which is fine: for "/a/b" the calls are "/", "/a"
            // and "/a/b". EEXIST can also mean a plain file, so the closing stat and the S_ISDIR
            // test decide the result.
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
                return errno;
            }
        }
        if (::stat(folder.c_str(), &info) != 0) {
            return errno;
        }
    }
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

} // namespace calmora
