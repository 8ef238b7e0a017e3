#pragma once

#include "LoginItem.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace calmora {

// The login item as an XDG autostart entry: `org.calmora.Calmora.desktop` in the user's autostart folder,
// which the session starts at login. Main thread.
class XdgAutostartLoginItem : public LoginItem {
public:
    static constexpr std::string_view fileName = "org.calmora.Calmora.desktop";

    // `autostartFolder` none: no home folder is known, and registering fails with a description.
    // `executablePath` is the program the entry starts, as an absolute path.
    XdgAutostartLoginItem(std::optional<std::filesystem::path> autostartFolder, std::string executablePath);

    // $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart; relative values count as unset (the
    // XDG base directory rule). None when neither is usable.
    static std::optional<std::filesystem::path> defaultFolder(const char* xdgConfigHome, const char* home);
    static std::optional<std::filesystem::path> defaultFolder();

    // Writes the entry atomically (a complete old or new file at any moment), or removes it; an entry
    // that is already absent counts as removed.
    std::optional<std::string> setRegistered(bool registered) override;
    bool isRegistered() const override;

    // The file's text.
    std::string desktopEntry() const;
    // The Exec value that starts exactly `executablePath`, quoted and escaped by the Desktop Entry rules.
    static std::string execValue(std::string_view executablePath);

private:
    std::optional<std::string> write() const;
    std::optional<std::string> remove() const;

    std::optional<std::filesystem::path> m_folder;
    std::string m_executablePath;
};

} // namespace calmora
