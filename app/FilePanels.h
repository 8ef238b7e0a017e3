#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calmora {

// The modal save and open panels of the settings backup. Both offer JSON files only (".json") and run on the
// main thread until the user answers. None means cancelled, or no location came back.
class FilePanels {
public:
    virtual ~FilePanels() = default;

    // Proposes `proposedName` in the save panel; the chosen path may name an existing file, which the caller
    // then replaces.
    virtual std::optional<std::string> chooseSaveLocation(std::string_view proposedName) = 0;
    // One existing file, no folders.
    virtual std::optional<std::string> chooseFileToOpen() = 0;
};

} // namespace calmora
