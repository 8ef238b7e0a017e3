#pragma once

#include "DefaultsStore.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace calmora {

// Defaults kept as one file per key in a folder (normally $XDG_CONFIG_HOME/calmora). Writes are atomic: a
// reader, or the next start after a crash or power loss, sees either the old bytes or the new ones.
class FileDefaultsStore final : public DefaultsStore {
public:
    // A stored file larger than this reads as no value, so a damaged or hostile file cannot exhaust memory.
    static constexpr std::size_t maxValueBytes = std::size_t{64} << 20;

    // The folder need not exist; the first write creates it (and missing parents) with mode 0700.
    explicit FileDefaultsStore(std::filesystem::path folder);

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

    std::optional<std::string> data(std::string_view key) const override;
    bool setData(std::string_view key, std::string_view bytes) override;

private:
    std::filesystem::path m_folder;
};

} // namespace calmora
