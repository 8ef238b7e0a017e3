/*
 * Turns the user's list of programs into JSON text and back, and keeps it in a DefaultsStore under
 * a single key. Loading fetches the bytes and decodes them; saving checks the count, encodes the
 * list and replaces the bytes as a whole. Decoding is all or nothing, except that repeated
 * programs are merged. A refused list comes back empty with a sentence for the user, so nothing is
 * then kept out. No state is held between calls.
 */
#include "ExcludedApplications.h"

#include "InputChecks.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace calmora {
namespace {

using nlohmann::json;

constexpr std::string_view subject = "The list of applications kept out of levelling";
constexpr std::string_view fallback = "every application is levelled until you choose again";

// Wraps a predicate into a full sentence: "is not valid JSON" gives "The list of applications kept
// out of levelling is not valid JSON, so every application is levelled until you choose again."
std::string damaged(std::string_view why) {
    return std::string(subject) + " " + std::string(why) + ", so " + std::string(fallback) + ".";
}

// Cut at a character boundary, so a shortened name stays valid UTF-8.
std::string shortened(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    std::size_t end = maxBytes;
    // Steps back while the first byte to be dropped is a continuation byte (10xxxxxx). With a
    // limit of 255 and a two-byte character at offsets 254 and 255, end moves to 254 and the whole
    // character goes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

} // namespace

std::string ExcludedApplications::encode(const std::vector<ExcludedApplication>& entries) {
    json applications = json::array();
    for (const ExcludedApplication& entry : entries) {
        // dump() throws on strings that are not UTF-8, hence the validUTF8 pass over both. Only
        // the display name is cut, because the binary is the identity.
        applications.push_back({{"binary", validUTF8(entry.binary)},
                                {"name", shortened(validUTF8(entry.displayName), maxNameBytes)}});
    }
    return json{{"version", 1}, {"applications", std::move(applications)}}.dump(2) + "\n";
}

ExcludedApplications::Loaded ExcludedApplications::decode(std::string_view bytes) {
    // The last argument turns exceptions off, so a syntax error yields a discarded value instead.
    const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded()) {
        return {{}, damaged("is not valid JSON")};
    }
    if (!document.is_object() || !document.contains("applications") || !document["applications"].is_array()) {
        return {{}, damaged("has no \"applications\" array")};
    }
    // A missing version is accepted; a present one must be the integer 1, so 2 and "1" are both
    // refused.
    if (const auto version = document.find("version");
        version != document.end() && !(version->is_number_integer() && *version == 1)) {
        return {{}, damaged("was written by a newer Calmora")};
    }
    const json& applications = document["applications"];
    // Counts repeats too, and comes before the loop so that an oversized list is never scanned.
    if (applications.size() > maxEntries) {
        return {{},
                damaged("holds " + std::to_string(applications.size()) + " entries, more than the " +
                        std::to_string(maxEntries) + " it may hold")};
    }
    Loaded loaded;
    std::set<std::string> seen;
    std::vector<std::string> repeated;
    for (std::size_t i = 0; i < applications.size(); ++i) {
        const json& item = applications[i];
        const std::string at = "entry " + std::to_string(i + 1);
        if (!item.is_object() || !item.contains("binary") || !item["binary"].is_string()) {
            return {{}, damaged("is damaged: " + at + " has no program name")};
        }
        std::string binary = item["binary"].get<std::string>();
        // An unusable binary is refused, not repaired: a cut or altered one would name a different
        // program.
        if (binary.empty() || binary.size() > maxNameBytes || validUTF8(binary) != binary) {
            return {{}, damaged("is damaged: " + at + " has no usable program name")};
        }
        std::string name;
        if (const auto found = item.find("name"); found != item.end()) {
            if (!found->is_string()) {
                return {{}, damaged("is damaged: " + at + " has a name that is not text")};
            }
            name = shortened(validUTF8(found->get<std::string>()), maxNameBytes);
        }
        // The first entry for a binary wins, along with its display name. Three entries for one
        // binary leave one entry and one mention in the message.
        if (!seen.insert(binary).second) {
            if (std::find(repeated.begin(), repeated.end(), binary) == repeated.end()) {
                repeated.push_back(binary);
            }
            continue;
        }
        loaded.entries.push_back({std::move(binary), std::move(name)});
    }
    if (!repeated.empty()) {
        std::string names;
        for (const std::string& binary : repeated) {
            names += (names.empty() ? "" : ", ") + ("\"" + binary + "\"");
        }
        loaded.message = std::string(subject) + " names " + names + " more than once; each is kept out once.";
    }
    return loaded;
}

ExcludedApplications::Loaded ExcludedApplications::load(DefaultsStore& store) {
    const std::optional<std::string> bytes = store.data(storeKey);
    if (!bytes) {
        // Must follow data(), since readProblem() reports on the last read of the key.
        if (const std::optional<std::string> problem = store.readProblem(storeKey)) {
            return {{},
                    std::string(subject) + " could not be read, so " + std::string(fallback) + ". " +
                        *problem};
        }
        return {{}, "No applications are kept out of levelling."};
    }
    return decode(*bytes);
}

std::optional<std::string> ExcludedApplications::save(DefaultsStore& store,
                                                      const std::vector<ExcludedApplication>& entries) {
    if (entries.size() > maxEntries) {
        return std::string(subject) + " can hold at most " + std::to_string(maxEntries) +
               " applications; nothing was changed.";
    }
    if (!store.setData(storeKey, encode(entries))) {
        return std::string(subject) + " could not be saved; it is kept as it was.";
    }
    return std::nullopt;
}

std::vector<std::string> ExcludedApplications::binaries(const std::vector<ExcludedApplication>& entries) {
    std::vector<std::string> result;
    result.reserve(entries.size());
    for (const ExcludedApplication& entry : entries) {
        result.push_back(entry.binary);
    }
    return result;
}

} // namespace calmora
