/*
 * Chooses between file and memory storage by preparing the settings folder first. A failed step
 * comes back from makeFolder as an errno, which chooseDefaultsStore turns into the user's message
 * while falling back to memory.
 */
#include "DefaultsStoreChoice.h"

#include "FileDefaultsStore.h"
#include "MemoryDefaultsStore.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace calmora {

namespace {

constexpr const char* memoryOnly = " Changes last until Calmora quits.";

// Makes the folder and its missing parents (new ones private to the user); 0 or the errno of the step that
// failed.
int makeFolder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    // mkdir makes one level at a time, so /home/u/.config is tried as /, /home, /home/u, then the
    // whole path; EEXIST lets levels already there pass.
    for (const std::filesystem::path& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return errno;
        }
    }
    // EEXIST also covers a plain file of that name, so the final path must prove to be a
    // directory; stat follows a symbolic link to one.
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return errno;
    }
    if (!S_ISDIR(status.st_mode)) {
        return ENOTDIR;
    }
    // Creating files inside needs both write and search permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return errno;
    }
    return 0;
}

} // namespace

DefaultsStoreChoice chooseDefaultsStore(const std::optional<std::filesystem::path>& folder) {
    DefaultsStoreChoice choice;
    if (!folder) {
        choice.store = std::make_unique<MemoryDefaultsStore>();
        choice.problem =
            std::string("Settings cannot be saved: neither XDG_CONFIG_HOME nor HOME names a folder.") +
            memoryOnly;
        return choice;
    }
    if (const int error = makeFolder(*folder)) {
        choice.store = std::make_unique<MemoryDefaultsStore>();
        choice.problem = "Settings cannot be saved: the folder " + folder->string() + " could not be made (" +
                         std::strerror(error) + ")." + memoryOnly;
        return choice;
    }
    choice.store = std::make_unique<FileDefaultsStore>(*folder);
    return choice;
}

} // namespace calmora
