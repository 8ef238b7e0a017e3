#pragma once

// The two JSON forms of the settings records: the compact stored form kept under the defaults keys, and the
// indented settings file the user exports and imports. Nothing here throws for any input: failures come back
// as values whose description says where the document went wrong.

#include "SettingsRecords.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace calmora {

// Why bytes could not be read as a record, e.g. "deviceProfiles[1].intensity: expected a number".
struct DecodeError {
    std::string description;

    bool operator==(const DecodeError&) const = default;
};

// Why a record could not be written: a value (non-finite number, date outside years 1…9999) that would not
// read back. Writing it anyway would make the whole payload unreadable on the next load.
struct EncodeError {
    std::string description;

    bool operator==(const EncodeError&) const = default;
};

// Either the whole value or the error; there are no partial results. value() and error() on the wrong
// alternative are programming errors (std::bad_variant_access).
template <class T, class Error>
class SettingsJSONResult {
public:
    SettingsJSONResult(T value) : m_result(std::in_place_index<0>, std::move(value)) {}
    SettingsJSONResult(Error error) : m_result(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_result.index() == 0; }
    const T& value() const& { return std::get<0>(m_result); }
    T&& value() && { return std::get<0>(std::move(m_result)); }
    const Error& error() const { return std::get<1>(m_result); }

private:
    std::variant<T, Error> m_result;
};

template <class T>
using DecodeResult = SettingsJSONResult<T, DecodeError>;
using EncodeResult = SettingsJSONResult<std::string, EncodeError>;

// Stored form: compact UTF-8 JSON, completedAt as seconds (with fraction) since 2001-01-01 00:00:00 UTC, read
// back exactly.
EncodeResult encodeStoredPreferences(const GlobalPreferences& preferences);
EncodeResult encodeStoredProfiles(const std::vector<DeviceProfile>& profiles);
DecodeResult<GlobalPreferences> decodeStoredPreferences(std::string_view bytes);
DecodeResult<std::vector<DeviceProfile>> decodeStoredProfiles(std::string_view bytes);

// The stored profiles read entry by entry, each by the same rules as above, so that an entry this version
// cannot read (a newer Calmora's mode, a hand edit) costs only that entry.
struct StoredProfilesByEntry {
    std::vector<DeviceProfile> profiles;  // the entries that decode, in array order
    std::vector<DecodeError> undecodable; // why each other entry did not, in array order
};
// Fails as a whole only when the bytes are not JSON or not an array.
DecodeResult<StoredProfilesByEntry> decodeStoredProfilesByEntry(std::string_view bytes);

// Members of a stored payload that reading passes over because this version does not know them (a newer
// Calmora's additions, a misspelt hand edit), located as decode errors are: "deviceProfiles[2].equalizer".
// A save would not write them again. Empty for bytes that are not JSON.
std::vector<std::string> unknownStoredPreferencesMembers(std::string_view bytes);
std::vector<std::string> unknownStoredProfilesMembers(std::string_view bytes);

// Settings file: indented, every object's members in ascending order of their names, completedAt as an ISO
// 8601 UTC date with whole seconds ("2025-03-14T09:26:53Z", floored toward the past). The schema version is
// read but not checked: refusing other versions is the caller's decision.
EncodeResult encodeSettingsFile(const SettingsExport& settings);
DecodeResult<SettingsExport> decodeSettingsFile(std::string_view bytes);

} // namespace calmora
