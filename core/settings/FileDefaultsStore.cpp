/*
 * Keeps each key's bytes in a file of that name and makes sure a write does not replace a file
 * that an earlier read failed on. When data() hits a read failure it renames the file through
 * moveAside() and records a message for readProblem(). If the rename fails too, the key goes into
 * m_protectedKeys, and setData() must get the file out of the way before it writes. Only data()
 * sets that protection, so a key has to be read before it is first written.
 */
#include "FileDefaultsStore.h"

#include "PosixFileSystem.h"
#include "SettingsDates.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

namespace calmora {
namespace {

// A folder of stale set-aside files would mean something is badly wrong; stop looking for a free name then.
constexpr int maxSetAsideNames = 100;

std::string reason(int error) {
    return std::generic_category().message(error);
}

} // namespace

// Members are initialized in declaration order, so m_ownFiles must stay declared before m_files,
// which binds to the object it owns.
FileDefaultsStore::FileDefaultsStore(std::filesystem::path folder)
    : m_folder(std::move(folder)), m_ownFiles(std::make_unique<PosixFileSystem>()), m_files(*m_ownFiles),
      m_now([] { return std::chrono::system_clock::now(); }) {}

// The caller keeps ownership of files, which must outlive the store; m_ownFiles stays null here.
FileDefaultsStore::FileDefaultsStore(std::filesystem::path folder, FileSystem& files, Clock now)
    : m_folder(std::move(folder)), m_files(files), m_now(std::move(now)) {}

FileDefaultsStore::~FileDefaultsStore() = default;

std::optional<std::filesystem::path> FileDefaultsStore::defaultFolder() {
    return defaultFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::optional<std::filesystem::path> FileDefaultsStore::defaultFolder(const char* xdgConfigHome,
                                                                      const char* home) {
    // getenv() returns null for an unset variable, so the null test has to come before value[0] is
    // read.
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
    // Both dot names would pass the character test below, yet they mean the folder itself and its
    // parent.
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
    // The dot alone would not tell them apart, since ".abc" is a valid key.
    return fileName.starts_with('.') && fileName.find('~') != std::string_view::npos;
}

std::optional<std::string> FileDefaultsStore::data(std::string_view key) {
    if (!isValidKey(key)) {
        return std::nullopt;
    }
    const std::string name(key);
    // What this read finds replaces what an earlier one found.
    m_readProblems.erase(name);
    // If the file again can be neither read nor moved, the key is inserted again below.
    m_protectedKeys.erase(name);
    const std::filesystem::path path = m_folder / name;
    FileContents contents = m_files.readWholeFile(path, maxValueBytes);
    switch (contents.outcome) {
    case FileContents::Outcome::read:
        return std::move(contents.bytes);
    case FileContents::Outcome::missing:
    case FileContents::Outcome::notRegularFile:
        // Nothing of the user's to lose: a folder or FIFO under a key was never written by us.
        return std::nullopt;
    case FileContents::Outcome::failed:
        break;
    }

    std::string problem = "Calmora could not read its saved settings from " + path.string() + " (" +
                          reason(contents.error) + ") and started without them.";
    const MoveAside moved = moveAside(name);
    if (moved.error == 0) {
        problem += " The file was kept as " + moved.name + " in the same folder.";
    } else if (moved.error != ENOENT) {
        // Running out of free names (EEXIST) also ends here. ENOENT does not: the file vanished
        // after the read, so nothing is left to protect.
        m_protectedKeys.insert(name);
        problem += " It could not be moved aside (" + reason(moved.error) +
                   "), so changed settings will not be saved over it.";
    }
    // A later successful setData() leaves this message in place; only the next data() of the key
    // clears it.
    m_readProblems.insert_or_assign(name, std::move(problem));
    return std::nullopt;
}

std::optional<std::string> FileDefaultsStore::readProblem(std::string_view key) const {
    const auto found = m_readProblems.find(key);
    if (found == m_readProblems.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool FileDefaultsStore::setData(std::string_view key, std::string_view bytes) {
    if (!isValidKey(key)) {
        return false;
    }
    const std::string name(key);
    if (const auto found = m_protectedKeys.find(name); found != m_protectedKeys.end()) {
        const MoveAside moved = moveAside(name);
        // ENOENT counts as success, because the file that needed protecting is gone. On any other
        // error the key stays protected and the next write tries the move again.
        if (moved.error != 0 && moved.error != ENOENT) {
            return false;
        }
        m_protectedKeys.erase(found);
    }
    if (m_files.createFolders(m_folder) != 0) {
        return false;
    }
    // Settings stay private to the user: the file keeps the temporary file's mode 0600.
    const std::filesystem::path path = m_folder / name;
    if (m_files.replaceWholeFile(path, bytes) != 0) {
        return false;
    }
    // Runs only once the new bytes are in place, and its outcome does not affect the result.
    m_files.removeStaleTemporaryFiles(path);
    return true;
}

std::string FileDefaultsStore::location(std::string_view key) const {
    // Callers must expect an empty string for an invalid key.
    return isValidKey(key) ? (m_folder / std::string(key)).string() : std::string();
}

FileDefaultsStore::MoveAside FileDefaultsStore::moveAside(const std::string& key) {
    // The time has whole seconds only, so a second file set aside within the same second needs a
    // suffix: "deviceProfiles.unreadable-20270104T180000Z", then the same name with "-2".
    const std::string base = key + ".unreadable-" + compactUTCTimestamp(m_now());
    MoveAside moved;
    for (int attempt = 1; attempt <= maxSetAsideNames; ++attempt) {
        moved.name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        moved.error = m_files.renameWithoutReplacing(m_folder / key, m_folder / moved.name);
        // Only a taken name is worth another attempt; success or any other error ends the loop.
        // After the last attempt EEXIST is returned, which callers treat as a failed move.
        if (moved.error != EEXIST) {
            break;
        }
    }
    return moved;
}

} // namespace calmora
