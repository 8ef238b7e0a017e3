#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace calmora {

// Owns one open file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes now and returns 0 or the errno: a failing close can be the first sign of a failed write.
    int close();

private:
    int m_fd;
};

// Replaces `path` with `bytes` so that a reader, or the file after a crash or power loss, holds either the
// old content or the whole new one: a temporary file `.<name>~XXXXXX` in the same folder, written and
// synced, renamed over `path`, then the folder synced. `mode` sets the file's permissions (none: 0600).
// Returns 0 or the errno of the step that failed; a failed write leaves no temporary file behind.
int writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                        std::optional<mode_t> mode = std::nullopt);

// The temporary name prefix writeFileAtomically uses for a file called `name`.
std::string temporaryFilePrefix(std::string_view name);

// Creates `folder` and its missing parents with mode 0700 (the XDG rule for per-user folders). Returns 0, the
// errno of the failed step, or ENOTDIR when the path exists but is not a folder.
int makeFolders(const std::filesystem::path& folder);

} // namespace calmora
