#pragma once

#include "FileAccess.h"

#include <cstddef>

namespace calmora {

// Files through POSIX calls. A write goes to a temporary file next to the target, is flushed to disk and then
// renamed over the target, so a crash leaves the old file or the new one, never a mix.
class PosixFileAccess final : public FileAccess {
public:
    // Settings files are a few kilobytes; anything far larger is not one and is refused before it is read.
    static constexpr std::size_t defaultReadLimitBytes = 16 * 1024 * 1024;

    explicit PosixFileAccess(std::size_t readLimitBytes = defaultReadLimitBytes)
        : m_readLimitBytes(readLimitBytes) {}

    FileReadResult readWholeFile(const std::string& path) override;
    std::optional<FileError> writeAtomically(const std::string& path, std::string_view bytes) override;

private:
    std::size_t m_readLimitBytes;
};

} // namespace calmora
