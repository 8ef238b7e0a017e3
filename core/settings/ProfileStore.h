#pragma once

#include "DefaultsStore.h"
#include "Observation.h"
#include "SettingsJSON.h"
#include "SettingsRecords.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace calmora {

// Why an import refused a settings file that is valid JSON of the right shape.
class SettingsError {
public:
    enum class Kind { unsupportedSchema };

    static SettingsError unsupportedSchema(int schemaVersion) {
        return SettingsError(Kind::unsupportedSchema, schemaVersion);
    }

    Kind kind() const { return m_kind; }
    int schemaVersion() const { return m_schemaVersion; }
    // Shown to the user, e.g. "Settings format version 2 is not supported."
    std::string description() const;

    bool operator==(const SettingsError&) const = default;

private:
    SettingsError(Kind kind, int schemaVersion) : m_kind(kind), m_schemaVersion(schemaVersion) {}

    Kind m_kind;
    int m_schemaVersion;
};

// A failed import: the file did not decode, or it is of a version we do not read.
using ImportError = std::variant<DecodeError, SettingsError>;
std::string description(const ImportError& error);

// The persistent settings: the global preferences and one profile per output device, loaded once from the
// defaults at construction and written back whole by save(). Main thread only.
//
// Every write to preferences or profiles announces the change to the observers just before the value
// changes, so an observer reading the store from its callback still sees the old value.
class ProfileStore {
public:
    static constexpr std::string_view preferencesKey = "globalPreferences";
    static constexpr std::string_view profilesKey = "deviceProfiles";

    using Profiles = std::map<std::string, DeviceProfile>;

    // Loads both payloads; a missing or undecodable payload falls back to its defaults on its own, silently.
    // Writes nothing: undecodable bytes stay in the defaults until the next save(). A payload the defaults
    // could not read at all also falls back, and what the defaults said about it is in loadProblems().
    explicit ProfileStore(DefaultsStore& defaults);
    // Where the payloads are kept; other per-user lists keep their own keys there.
    DefaultsStore& defaults() const { return m_defaults; }
    ProfileStore(const ProfileStore&) = delete;
    ProfileStore& operator=(const ProfileStore&) = delete;

    // For each payload that was stored but could not be read, the defaults' account of it for the user;
    // empty when both loaded or were simply absent.
    const std::vector<std::string>& loadProblems() const { return m_loadProblems; }

    const GlobalPreferences& preferences() const { return m_preferences; }
    void setPreferences(GlobalPreferences preferences);

    // Keyed by deviceUID.
    const Profiles& profiles() const { return m_profiles; }
    // Entries are keyed by their deviceUID whatever key they came with; of two entries with the same
    // deviceUID the later in key order wins.
    void setProfiles(const Profiles& profiles);
    // Stores the profile under its deviceUID, replacing any stored one.
    void setProfile(DeviceProfile profile);
    // Forgets the stored profile of uid; announces nothing when there is none.
    void removeProfile(std::string_view uid);

    // The stored profile of the device, as stored (its name is not refreshed), or a new default profile for
    // it. A default profile handed out here is not stored.
    DeviceProfile profile(std::string_view uid, std::string_view name) const;

    // Writes both payloads, each on its own: a payload that fails does not stop the other. False when either
    // could not be encoded or written; the key of a failed payload keeps its previous bytes.
    bool save();

    // The settings file: schema version 1, the preferences and the profiles sorted by deviceUID. Fails only
    // when a value cannot be encoded (a non-finite number).
    EncodeResult exportData() const;

    // Replaces the preferences and every profile with those of a settings file, marks every imported
    // calibration as needing confirmation, and saves. On failure nothing changes, in memory or in the
    // defaults, and nothing is announced. Success means the file was applied; whether it also reached the
    // defaults is what save() said, written to `saved` when given; after a failed save the next save() tries
    // again.
    std::optional<ImportError> importData(std::string_view bytes, bool* saved = nullptr);

    // Registers a callback run just before each change. The returned operation removes it; it may be called
    // at any time, also from inside a callback or after the store is gone.
    CancelOperation observeWillChange(std::function<void()> callback);

private:
    void announceChange();
    static Profiles keyedByUID(const std::vector<DeviceProfile>& profiles);

    std::optional<std::string> loadPayload(std::string_view key);

    DefaultsStore& m_defaults;
    std::vector<std::string> m_loadProblems;
    GlobalPreferences m_preferences;
    Profiles m_profiles;
    ChangeAnnouncer m_announcer;
};

} // namespace calmora
