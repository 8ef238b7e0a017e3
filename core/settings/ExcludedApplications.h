#pragma once

#include "DefaultsStore.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calmora {

// A program whose sound the route leaves where it plays. `binary` is what the sound server knows it by
// (application.process.binary) and is the identity; `displayName` (application.name) is only shown.
struct ExcludedApplication {
    std::string binary;
    std::string displayName;

    bool operator==(const ExcludedApplication&) const = default;
};

// The user's list, kept under its own key beside the settings payloads, so a damaged list never touches them.
class ExcludedApplications {
public:
    static constexpr std::string_view storeKey = "excludedApplications";
    // A list is picked from what plays, so a few hundred is far beyond use; the bound keeps a hostile file
    // from costing the route a long scan per stream.
    static constexpr std::size_t maxEntries = 300;
    // Binary names are file names; display names are cut to this before they are shown or stored.
    static constexpr std::size_t maxNameBytes = 255;

    struct Loaded {
        std::vector<ExcludedApplication> entries;
        // For the user when the stored list was not used as it stood (absent, unreadable, damaged, cleaned).
        std::optional<std::string> message;
    };

    // Never fails: whatever is wrong gives an empty (or cleaned) list and a message. Reads only its own key.
    static Loaded load(DefaultsStore& store);
    // Writes only its own key; none on success, else a message and the key keeps its previous bytes.
    static std::optional<std::string> save(DefaultsStore& store,
                                           const std::vector<ExcludedApplication>& entries);

    // The stored form: {"version": 1, "applications": [{"binary": "…", "name": "…"}, …]}.
    static std::string encode(const std::vector<ExcludedApplication>& entries);
    static Loaded decode(std::string_view bytes);

    // The binaries of `entries`, as the route wants them.
    static std::vector<std::string> binaries(const std::vector<ExcludedApplication>& entries);
};

} // namespace calmora
