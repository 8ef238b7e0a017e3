#include "XdgAutostartLoginItem.h"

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

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool syncRetrying(int fd) {
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Missing folders are made with mode 0700, as the XDG base directory rules ask.
int makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const std::filesystem::path& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return errno;
    }
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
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
           "\n"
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
    const std::filesystem::path target = *m_folder / fileName;
    // Hidden and without the .desktop ending, so a session starting up meanwhile never reads it.
    std::string temporary = (*m_folder / ("." + std::string(fileName) + "~XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return describe("write", errno);
    }
    const std::string text = desktopEntry();
    int error = 0;
    if (!writeAll(fd, text) || ::fchmod(fd, 0644) != 0 || !syncRetrying(fd)) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return describe("write", error);
    }
    // The rename itself reaches the disk with the folder.
    const int folderFd = ::open(m_folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        syncRetrying(folderFd);
        ::close(folderFd);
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
