#include "FileDefaultsStore.h"

#include "AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace calmora {
namespace {

// Temporary files of key left by an earlier write that was killed before its rename.
void removeStaleTemporaryFiles(int folderFd, std::string_view key) {
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) {
        return;
    }
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return;
    }
    const std::string prefix = temporaryFilePrefix(key);
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(prefix) && name.size() == prefix.size() + 6) {
            stale.emplace_back(name);
        }
    }
    ::closedir(listing);
    for (const std::string& name : stale) {
        ::unlinkat(folderFd, name.c_str(), 0);
    }
}

} // namespace

FileDefaultsStore::FileDefaultsStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}

std::optional<std::filesystem::path> FileDefaultsStore::defaultFolder() {
    return defaultFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::optional<std::filesystem::path> FileDefaultsStore::defaultFolder(const char* xdgConfigHome,
                                                                      const char* home) {
    const auto absolute = [](const char* value) {
        return value != nullptr && value[0] != '\0' && std::filesystem::path(value).is_absolute();
    };
    if (absolute(xdgConfigHome)) {
        return std::filesystem::path(xdgConfigHome) / "calmora";
    }
    if (absolute(home)) {
        return std::filesystem::path(home) / ".config" / "calmora";
    }
    return std::nullopt;
}

bool FileDefaultsStore::isValidKey(std::string_view key) {
    if (key.empty() || key == "." || key == "..") {
        return false;
    }
    for (const char c : key) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '-' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool FileDefaultsStore::isTemporaryFileName(std::string_view fileName) {
    return fileName.starts_with('.') && fileName.find('~') != std::string_view::npos;
}

std::optional<std::string> FileDefaultsStore::data(std::string_view key) const {
    if (!isValidKey(key)) {
        return std::nullopt;
    }
    const std::filesystem::path path = m_folder / std::string(key);
    // O_NONBLOCK: a FIFO planted under the key must not hang the start-up; it is refused below.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) > maxValueBytes) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    // The file may change size while it is read (another writer replaces it by rename, so this file stays
    // whole, but an outside program might append); read to the end, within the cap.
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > maxValueBytes) {
                return std::nullopt;
            }
            bytes.resize(std::min(maxValueBytes + 1, bytes.size() + 4096));
        }
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    if (filled > maxValueBytes) {
        return std::nullopt;
    }
    bytes.resize(filled);
    return bytes;
}

bool FileDefaultsStore::setData(std::string_view key, std::string_view bytes) {
    if (!isValidKey(key) || makeFolders(m_folder) != 0) {
        return false;
    }
    // Settings stay private to the user: the file keeps the temporary file's mode 0600.
    if (writeFileAtomically(m_folder / std::string(key), bytes) != 0) {
        return false;
    }
    FileDescriptor folder(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        removeStaleTemporaryFiles(folder.get(), key);
    }
    return true;
}

} // namespace calmora
