/*
 * Declares the file operations that run on POSIX calls. The class has no data members, so calls
 * share nothing except the naming rule that links replaceWholeFile's temporary files to
 * removeStaleTemporaryFiles.
 */
#pragma once

#include "FileSystem.h"

namespace calmora {

// The file operations through POSIX calls.
class PosixFileSystem final : public FileSystem {
public:
    FileContents readWholeFile(const std::filesystem::path& path, std::size_t limitBytes) override;
    int replaceWholeFile(const std::filesystem::path& path, std::string_view bytes) override;
    int createFolders(const std::filesystem::path& folder) override;
    int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void removeStaleTemporaryFiles(const std::filesystem::path& path) override;
};

} // namespace calmora
