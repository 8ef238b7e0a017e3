#pragma once

#include "PosixFileSystem.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace calmora::test {

// The real file operations, except for the failures a test chooses: those of a missing permission, a bad
// disk or a full descriptor table, which a test running as root could not cause otherwise.
class FaultyFileSystem final : public FileSystem {
public:
    // Reads of files named `fileName` fail with `error`, as for a file that is there but cannot be read.
    void failReads(std::string fileName, int error) {
        m_readErrors.insert_or_assign(std::move(fileName), error);
    }
    // Every rename fails with `error` until allowRenames().
    void failRenames(int error) { m_renameError = error; }
    void allowRenames() { m_renameError.reset(); }

    FileContents readWholeFile(const std::filesystem::path& path, std::size_t limitBytes) override {
        if (const auto found = m_readErrors.find(path.filename().string()); found != m_readErrors.end()) {
            return {FileContents::Outcome::failed, found->second, {}};
        }
        return m_files.readWholeFile(path, limitBytes);
    }
    int replaceWholeFile(const std::filesystem::path& path, std::string_view bytes) override {
        return m_files.replaceWholeFile(path, bytes);
    }
    int createFolders(const std::filesystem::path& folder) override { return m_files.createFolders(folder); }
    int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return m_renameError ? *m_renameError : m_files.renameWithoutReplacing(from, to);
    }
    void removeStaleTemporaryFiles(const std::filesystem::path& path) override {
        m_files.removeStaleTemporaryFiles(path);
    }

private:
    PosixFileSystem m_files;
    std::map<std::string, int> m_readErrors;
    std::optional<int> m_renameError;
};

} // namespace calmora::test
