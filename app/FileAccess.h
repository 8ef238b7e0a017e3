#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace calmora {

// Why a file could not be read or written; `description` is shown to the user as it is.
struct FileError {
    std::string description;

    bool operator==(const FileError&) const = default;
};

using FileReadResult = std::variant<std::string, FileError>;

// Whole-file reads and atomic whole-file writes for the settings backup. Main thread, synchronous.
class FileAccess {
public:
    virtual ~FileAccess() = default;

    virtual FileReadResult readWholeFile(const std::string& path) = 0;
    // Replaces the file at `path` as a whole: afterwards it holds either all of `bytes` or, on an error,
    // exactly what it held before.
    virtual std::optional<FileError> writeAtomically(const std::string& path, std::string_view bytes) = 0;
};

} // namespace calmora
