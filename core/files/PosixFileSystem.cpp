#include "PosixFileSystem.h"

#include "AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace calmora {
namespace {

FileContents failed(int error) {
    return {FileContents::Outcome::failed, error, {}};
}

} // namespace

FileContents PosixFileSystem::readWholeFile(const std::filesystem::path& path, std::size_t limitBytes) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the caller; it is refused below.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return {FileContents::Outcome::missing, error, {}};
        }
        // A socket cannot be opened at all.
        if (error == ENXIO) {
            return {FileContents::Outcome::notRegularFile, error, {}};
        }
        // Anything else (no permission, an I/O error, no descriptor left) says nothing about what is there.
        return failed(error);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return {FileContents::Outcome::notRegularFile, 0, {}};
    }
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limitBytes) {
        return failed(EFBIG);
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // The file may change size while it is read (a writer that replaces it by rename leaves this file whole,
    // but an outside program might append); read to the end, within the limit.
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > limitBytes) {
                return failed(EFBIG);
            }
            bytes.resize(std::min(limitBytes + 1, bytes.size() + 4096));
        }
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed(errno);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limitBytes) {
        return failed(EFBIG);
    }
    bytes.resize(filled);
    return {FileContents::Outcome::read, 0, std::move(bytes)};
}

int PosixFileSystem::replaceWholeFile(const std::filesystem::path& path, std::string_view bytes) {
    return writeFileAtomically(path, bytes);
}

int PosixFileSystem::createFolders(const std::filesystem::path& folder) {
    return makeFolders(folder);
}

int PosixFileSystem::renameWithoutReplacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) {
        return error;
    }
    // A file system without the atomic form: check, then rename. Only this process writes in its settings
    // folder, so nothing appears in between.
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) {
        return EEXIST;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void PosixFileSystem::removeStaleTemporaryFiles(const std::filesystem::path& path) {
    const std::filesystem::path folderPath = path.has_parent_path() ? path.parent_path() : ".";
    FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return;
    }
    const int listFd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return;
    }
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return;
    }
    // writeFileAtomically's temporary names: the prefix and mkostemp's six characters.
    const std::string prefix = temporaryFilePrefix(path.filename().string());
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6) {
            stale.emplace_back(name);
        }
    }
    ::closedir(listing);
    for (const std::string& name : stale) {
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
}

} // namespace calmora
