#pragma once

#include "DefaultsStore.h"
#include "FileSystem.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace calmora {

// Defaults kept as one file per key in a folder (normally $XDG_CONFIG_HOME/calmora). Writes are atomic: a
// reader, or the next start after a crash or power loss, sees either the old bytes or the new ones.
//
// Only a missing file means nothing is stored. A file that is there but cannot be read (no permission, an
// I/O error, no file descriptor left, over the size limit) holds the user's settings all the same: data()
// renames it beside the key as "<key>.unreadable-<UTC time>" so that no later write replaces it, and
// readProblem() says so. If it cannot be moved, writes to its key are refused until a later write manages
// to move it.
class FileDefaultsStore final : public DefaultsStore {
public:
    // A stored file larger than this cannot be read, so a damaged or hostile file cannot exhaust memory.
    static constexpr std::size_t maxValueBytes = std::size_t{64} << 20;

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The folder need not exist; the first write creates it (and missing parents) with mode 0700. Without a
    // file system the store uses POSIX calls; without a clock, the system clock.
    explicit FileDefaultsStore(std::filesystem::path folder);
    FileDefaultsStore(std::filesystem::path folder, FileSystem& files, Clock now);
    ~FileDefaultsStore() override;
    FileDefaultsStore(const FileDefaultsStore&) = delete;
    FileDefaultsStore& operator=(const FileDefaultsStore&) = delete;

    // $XDG_CONFIG_HOME/calmora, else $HOME/.config/calmora. Relative or empty values are ignored, as the XDG
    // base directory rules require; none when neither gives an absolute folder.
    static std::optional<std::filesystem::path> defaultFolder();
    static std::optional<std::filesystem::path> defaultFolder(const char* xdgConfigHome, const char* home);

    // A key names a file directly inside the folder: letters, digits, '.', '-' and '_', not "." or "..". Any
    // other key is refused by data() and setData(), so no key can reach outside the folder.
    static bool isValidKey(std::string_view key);

    // Names of the temporary files a write goes through (".<key>~XXXXXX"). They carry a '~', which no key
    // can, so they never shadow a key. One left behind by a killed write is removed by the next successful
    // write of the same key.
    static bool isTemporaryFileName(std::string_view fileName);

    const std::filesystem::path& folder() const { return m_folder; }

    std::optional<std::string> data(std::string_view key) override;
    std::optional<std::string> readProblem(std::string_view key) const override;
    bool setData(std::string_view key, std::string_view bytes) override;
    std::string location(std::string_view key) const override;

private:
    struct MoveAside {
        int error = 0;    // 0, or why the file could not be moved (ENOENT: it is gone)
        std::string name; // the file's new name in the folder
    };
    MoveAside moveAside(const std::string& key);

    std::filesystem::path m_folder;
    std::unique_ptr<FileSystem> m_ownFiles; // when none was given
    FileSystem& m_files;
    Clock m_now;
    std::map<std::string, std::string, std::less<>> m_readProblems;
    // Keys whose unreadable file is still in place: writes to them must not replace it.
    std::set<std::string, std::less<>> m_protectedKeys;
};

} // namespace calmora
