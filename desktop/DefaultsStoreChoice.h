#pragma once

#include "DefaultsStore.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace calmora {

// Where the settings live for this run: the settings folder when it exists or can be made, else memory, so
// the application still runs; `problem` then tells the user that changes last only until it quits.
struct DefaultsStoreChoice {
    std::unique_ptr<DefaultsStore> store;
    std::optional<std::string> problem;
};

// `folder` none: the environment names no settings folder (no XDG_CONFIG_HOME, no HOME).
DefaultsStoreChoice chooseDefaultsStore(const std::optional<std::filesystem::path>& folder);

} // namespace calmora
