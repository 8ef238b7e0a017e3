#pragma once

#include "DefaultsStore.h"
#include "Observation.h"
#include "SettingsJSON.h"
#include "SettingsRecords.h"

#include <chrono>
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

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Loads both payloads, each on its own, and the profiles one by one: what decodes loads, a missing
    // payload falls back to its defaults. Nothing the user had is lost to what this version cannot read: a
    // payload with something it cannot decode or would not write back (an entry or member a newer Calmora
    // wrote, a damaged or hand-edited one, two profiles for one output) is first kept whole under a key of
    // its own beside it ("deviceProfiles.kept-20270104T180000Z", the time from `now`) and then written
    // again with what loaded, so that the next start loads it cleanly. loadProblems() says so. When it
    // cannot be kept aside, its key is left as it was and no save() writes it until keeping it aside works.
    // A payload the defaults could not read at all falls back too, with what the defaults said about it.
    explicit ProfileStore(DefaultsStore& defaults, Clock now = {});
    // Where the payloads are kept; other per-user lists keep their own keys there.
    DefaultsStore& defaults() const { return m_defaults; }
    ProfileStore(const ProfileStore&) = delete;
    ProfileStore& operator=(const ProfileStore&) = delete;

    // For each payload that was stored but could not be read whole, what happened and where its bytes were
    // kept, for the user; empty when both loaded or were simply absent.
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
    // could not be encoded or written, or is held back because what it replaces could not be kept aside;
    // the key of a failed payload keeps its previous bytes.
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
    void loadPreferences();
    void loadProfiles();
    // Keeps `bytes` of key under a new key of their own, rewrites key with what loaded, and adds the user's
    // account to loadProblems(): `what` (sentences saying what could not be used) and where it went.
    void keepAside(std::string_view key, const std::string& bytes, const std::string& what);
    // The new key holding the bytes, or none when they could not be written.
    std::optional<std::string> writeAside(std::string_view key, const std::string& bytes);
    bool writePreferences();
    bool writeProfiles();
    // False when key is held back and still cannot be kept aside.
    bool releaseHeldPayload(std::string_view key);

    DefaultsStore& m_defaults;
    Clock m_now;
    std::vector<std::string> m_loadProblems;
    // Payloads that could not be kept aside, by key: saving over them would lose them.
    std::map<std::string, std::string, std::less<>> m_heldPayloads;
    GlobalPreferences m_preferences;
    Profiles m_profiles;
    ChangeAnnouncer m_announcer;
};

} // namespace calmora
