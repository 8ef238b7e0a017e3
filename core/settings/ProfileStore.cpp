#include "ProfileStore.h"

#include <type_traits>
#include <utility>
#include <vector>

namespace calmora {

std::string SettingsError::description() const {
    switch (m_kind) {
    case Kind::unsupportedSchema:
        return "Settings format version " + std::to_string(m_schemaVersion) + " is not supported.";
    }
    return {};
}

std::string description(const ImportError& error) {
    return std::visit(
        [](const auto& value) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, DecodeError>) {
                return value.description;
            } else {
                return value.description();
            }
        },
        error);
}

ProfileStore::ProfileStore(DefaultsStore& defaults) : m_defaults(defaults) {
    if (const std::optional<std::string> bytes = loadPayload(preferencesKey)) {
        DecodeResult<GlobalPreferences> decoded = decodeStoredPreferences(*bytes);
        if (decoded.ok()) {
            m_preferences = std::move(decoded).value();
        }
    }
    if (const std::optional<std::string> bytes = loadPayload(profilesKey)) {
        const DecodeResult<std::vector<DeviceProfile>> decoded = decodeStoredProfiles(*bytes);
        if (decoded.ok()) {
            m_profiles = keyedByUID(decoded.value());
        }
    }
}

std::optional<std::string> ProfileStore::loadPayload(std::string_view key) {
    std::optional<std::string> bytes = m_defaults.data(key);
    if (!bytes) {
        if (std::optional<std::string> problem = m_defaults.readProblem(key)) {
            m_loadProblems.push_back(std::move(*problem));
        }
    }
    return bytes;
}

// Our own saves never hold two profiles for one device, but an edited or damaged payload or a hand-made
// settings file may. Refusing the whole payload would throw away every other profile; the last one is taken,
// as a later entry is the more recent edit in a file written by appending.
ProfileStore::Profiles ProfileStore::keyedByUID(const std::vector<DeviceProfile>& profiles) {
    Profiles keyed;
    for (const DeviceProfile& profile : profiles) {
        keyed.insert_or_assign(profile.deviceUID, profile);
    }
    return keyed;
}

void ProfileStore::setPreferences(GlobalPreferences preferences) {
    announceChange();
    m_preferences = std::move(preferences);
}

void ProfileStore::setProfiles(const Profiles& profiles) {
    Profiles keyed;
    for (const auto& entry : profiles) {
        keyed.insert_or_assign(entry.second.deviceUID, entry.second);
    }
    announceChange();
    m_profiles = std::move(keyed);
}

void ProfileStore::setProfile(DeviceProfile profile) {
    announceChange();
    std::string uid = profile.deviceUID;
    m_profiles.insert_or_assign(std::move(uid), std::move(profile));
}

void ProfileStore::removeProfile(std::string_view uid) {
    const auto found = m_profiles.find(std::string(uid));
    if (found == m_profiles.end()) {
        return;
    }
    announceChange();
    m_profiles.erase(found);
}

DeviceProfile ProfileStore::profile(std::string_view uid, std::string_view name) const {
    const auto found = m_profiles.find(std::string(uid));
    if (found != m_profiles.end()) {
        return found->second;
    }
    return DeviceProfile::makeDefault(std::string(uid), std::string(name));
}

bool ProfileStore::save() {
    // A payload that cannot be encoded (only a non-finite number can cause that) is not written: the bytes
    // already stored still load, whereas a partial or placeholder payload would lose every profile at the
    // next start. The caller learns of it from the result.
    bool saved = true;
    const EncodeResult preferences = encodeStoredPreferences(m_preferences);
    saved = preferences.ok() && m_defaults.setData(preferencesKey, preferences.value()) && saved;

    std::vector<DeviceProfile> values;
    values.reserve(m_profiles.size());
    for (const auto& entry : m_profiles) {
        values.push_back(entry.second);
    }
    const EncodeResult profiles = encodeStoredProfiles(values);
    saved = profiles.ok() && m_defaults.setData(profilesKey, profiles.value()) && saved;
    return saved;
}

EncodeResult ProfileStore::exportData() const {
    SettingsExport settings;
    settings.globalPreferences = m_preferences;
    // std::map orders its keys by plain byte comparison, which is the code-point order of UTF-8 strings, and
    // every key equals its profile's deviceUID.
    settings.deviceProfiles.reserve(m_profiles.size());
    for (const auto& entry : m_profiles) {
        settings.deviceProfiles.push_back(entry.second);
    }
    return encodeSettingsFile(settings);
}

std::optional<ImportError> ProfileStore::importData(std::string_view bytes, bool* saved) {
    DecodeResult<SettingsExport> decoded = decodeSettingsFile(bytes);
    if (!decoded.ok()) {
        return decoded.error();
    }
    SettingsExport settings = std::move(decoded).value();
    // The shape is checked first: a file of another version whose members do not decode reports the decode
    // error, which says more than the version would.
    if (settings.schemaVersion != SettingsExport::currentSchemaVersion) {
        return SettingsError::unsupportedSchema(settings.schemaVersion);
    }
    for (DeviceProfile& profile : settings.deviceProfiles) {
        if (profile.calibration) {
            // A level saved on another machine or output must be confirmed here before it is trusted.
            profile.calibration->needsConfirmation = true;
        }
    }
    Profiles imported = keyedByUID(settings.deviceProfiles);

    announceChange();
    m_preferences = std::move(settings.globalPreferences);
    announceChange();
    m_profiles = std::move(imported);
    const bool written = save();
    if (saved) {
        *saved = written;
    }
    return std::nullopt;
}

CancelOperation ProfileStore::observeWillChange(std::function<void()> callback) {
    return m_announcer.observe(std::move(callback));
}

void ProfileStore::announceChange() {
    m_announcer.announce();
}

} // namespace calmora
