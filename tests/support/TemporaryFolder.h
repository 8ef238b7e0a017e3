#pragma once

// A fresh folder in the system's temporary folder, removed with everything in it when the test is done.

#include <filesystem>
#include <stdlib.h>
#include <string>
#include <system_error>

namespace calmora::testing {

class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix = "calmora") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        if (!path.empty()) {
            std::filesystem::remove_all(path, ignored);
        }
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }

    std::filesystem::path path; // empty when the folder could not be made
};

} // namespace calmora::testing
