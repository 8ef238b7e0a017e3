#include "XdgAutostartLoginItem.h"

#include "AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace calmora {
namespace {

std::string describe(std::string_view what, int error) {
    return "Could not " + std::string(what) + " the login item: " + std::generic_category().message(error);
}

// A key-file value may hold no raw line breaks or tabs; the string-level escapes stand for them.
std::string escapeString(std::string_view value) {
    std::string escaped;
    for (const char c : value) {
        switch (c) {
        case '\\':
            escaped += "\\\\";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\t':
            escaped += "\\t";
            break;
        case '\r':
            escaped += "\\r";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or code points above U+10FFFF.
bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (lead < 0xC2 || lead > 0xF4 || i + length > text.size()) {
            return false;
        }
        char32_t codePoint = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::optional<std::filesystem::path> autostartFolder,
                                             std::string executablePath)
    : m_folder(std::move(autostartFolder)), m_executablePath(std::move(executablePath)) {}

std::optional<std::filesystem::path> XdgAutostartLoginItem::defaultFolder(const char* xdgConfigHome,
                                                                          const char* home) {
    const auto absolute = [](const char* value) {
        return value != nullptr && value[0] != '\0' && std::filesystem::path(value).is_absolute();
    };
    if (absolute(xdgConfigHome)) {
        return std::filesystem::path(xdgConfigHome) / "autostart";
    }
    if (absolute(home)) {
        return std::filesystem::path(home) / ".config" / "autostart";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> XdgAutostartLoginItem::defaultFolder() {
    return defaultFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::string XdgAutostartLoginItem::execValue(std::string_view executablePath) {
    // The argument is always quoted; inside the quotes ", `, $ and \ take a backslash.
    std::string quoted = "\"";
    for (const char c : executablePath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // Field codes start with %, so a literal one is doubled.
    std::string withFieldCodes;
    for (const char c : quoted) {
        withFieldCodes += c;
        if (c == '%') {
            withFieldCodes += '%';
        }
    }
    return escapeString(withFieldCodes);
}

std::string XdgAutostartLoginItem::desktopEntry() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Calmora\n"
           "Comment=Keeps the loudness of everything you play steady\n"
           "Exec=" +
           execValue(m_executablePath) +
           // At login the application starts in the tray, without opening its window every day.
           " --background\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> XdgAutostartLoginItem::setRegistered(bool registered) {
    return registered ? write() : remove();
}

bool XdgAutostartLoginItem::isRegistered() const {
    if (!m_folder) {
        return false;
    }
    struct stat info {};
    return ::stat((*m_folder / fileName).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::string> XdgAutostartLoginItem::write() const {
    if (!m_folder) {
        return "Could not write the login item: neither XDG_CONFIG_HOME nor HOME names a folder.";
    }
    // A key file is UTF-8 throughout; a path that is not cannot be written so that it starts this program.
    if (m_executablePath.empty() || !isValidUTF8(m_executablePath)) {
        return "Could not write the login item: the application's path cannot be written in it.";
    }
    if (const int error = makeFolders(*m_folder)) {
        return describe("write", error);
    }
    // The temporary file is hidden and lacks the .desktop ending, so a session starting up meanwhile never
    // reads it.
    if (const int error = writeFileAtomically(*m_folder / fileName, desktopEntry(), 0644)) {
        return describe("write", error);
    }
    return std::nullopt;
}

std::optional<std::string> XdgAutostartLoginItem::remove() const {
    if (!m_folder) {
        return std::nullopt; // nothing can have been written
    }
    if (::unlink((*m_folder / fileName).c_str()) != 0 && errno != ENOENT) {
        return describe("remove", errno);
    }
    return std::nullopt;
}

} // namespace calmora
