#include "ProfileStore.h"

#include "SettingsDates.h"

#include <type_traits>
#include <utility>
#include <vector>

namespace calmora {
namespace {

// "a; b and 2 more": what went wrong, short enough for a status line.
std::string listed(const std::vector<std::string>& items) {
    constexpr std::size_t shown = 2;
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < shown; ++i) {
        text += (i == 0 ? "" : "; ") + items[i];
    }
    if (items.size() > shown) {
        text += " and " + std::to_string(items.size() - shown) + " more";
    }
    return text;
}

} // namespace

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

ProfileStore::ProfileStore(DefaultsStore& defaults, Clock now)
    : m_defaults(defaults),
      m_now(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {
    loadPreferences();
    loadProfiles();
}

void ProfileStore::loadPreferences() {
    const std::optional<std::string> bytes = loadPayload(preferencesKey);
    if (!bytes) {
        return;
    }
    DecodeResult<GlobalPreferences> decoded = decodeStoredPreferences(*bytes);
    if (!decoded.ok()) {
        keepAside(preferencesKey, *bytes,
                  "Calmora could not read its saved preferences (" + decoded.error().description +
                      ") and started with the default ones.");
        return;
    }
    m_preferences = std::move(decoded).value();
    if (const std::vector<std::string> unknown = unknownStoredPreferencesMembers(*bytes); !unknown.empty()) {
        keepAside(preferencesKey, *bytes,
                  "The saved preferences hold settings this version of Calmora does not know (" +
                      listed(unknown) + ").");
    }
}

void ProfileStore::loadProfiles() {
    const std::optional<std::string> bytes = loadPayload(profilesKey);
    if (!bytes) {
        return;
    }
    const DecodeResult<StoredProfilesByEntry> decoded = decodeStoredProfilesByEntry(*bytes);
    if (!decoded.ok()) {
        keepAside(profilesKey, *bytes,
                  "Calmora could not read its saved output profiles (" + decoded.error().description +
                      ") and started without them.");
        return;
    }
    const StoredProfilesByEntry& read = decoded.value();
    m_profiles = keyedByUID(read.profiles);
    std::string what;
    if (!read.undecodable.empty()) {
        const std::size_t total = read.profiles.size() + read.undecodable.size();
        std::vector<std::string> reasons;
        for (const DecodeError& error : read.undecodable) {
            reasons.push_back(error.description);
        }
        what += "Calmora could not read " + std::to_string(read.undecodable.size()) + " of its " +
                std::to_string(total) + " saved output profiles (" + listed(reasons) +
                (read.profiles.empty() ? ")." : "); the others loaded.");
    }
    if (m_profiles.size() < read.profiles.size()) {
        what +=
            std::string(what.empty() ? "" : " ") +
            "The saved output profiles hold more than one profile for an output; the last of each is used.";
    }
    if (const std::vector<std::string> unknown = unknownStoredProfilesMembers(*bytes); !unknown.empty()) {
        what += std::string(what.empty() ? "" : " ") +
                "The saved output profiles hold settings this version of Calmora does not know (" +
                listed(unknown) + ").";
    }
    if (!what.empty()) {
        keepAside(profilesKey, *bytes, what);
    }
}

void ProfileStore::keepAside(std::string_view key, const std::string& bytes, const std::string& what) {
    if (const std::optional<std::string> asideKey = writeAside(key, bytes)) {
        const std::string place = m_defaults.location(*asideKey);
        m_loadProblems.push_back(what + " Everything saved was kept as " +
                                 (place.empty() ? *asideKey + " beside the settings" : place) + ".");
        // From now on the key holds what loaded, so the next start neither repeats this nor keeps another
        // copy. Should the write fail, the copy already holds everything.
        if (key == preferencesKey) {
            writePreferences();
        } else {
            writeProfiles();
        }
        return;
    }
    m_heldPayloads.insert_or_assign(std::string(key), bytes);
    m_loadProblems.push_back(what +
                             " What was saved could not be kept aside, so changed settings will not be " +
                             "saved over it.");
}

std::optional<std::string> ProfileStore::writeAside(std::string_view key, const std::string& bytes) {
    // A folder full of copies would mean something is badly wrong; stop looking for a free name then.
    constexpr int maxNames = 100;
    const std::string base = std::string(key) + ".kept-" + compactUTCTimestamp(m_now());
    for (int attempt = 1; attempt <= maxNames; ++attempt) {
        std::string asideKey = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (m_defaults.data(asideKey) || m_defaults.readProblem(asideKey)) {
            continue;
        }
        if (!m_defaults.setData(asideKey, bytes)) {
            return std::nullopt;
        }
        return asideKey;
    }
    return std::nullopt;
}

bool ProfileStore::releaseHeldPayload(std::string_view key) {
    const auto held = m_heldPayloads.find(key);
    if (held == m_heldPayloads.end()) {
        return true;
    }
    if (!writeAside(key, held->second)) {
        return false;
    }
    m_heldPayloads.erase(held);
    return true;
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
    const bool preferences = releaseHeldPayload(preferencesKey) && writePreferences();
    const bool profiles = releaseHeldPayload(profilesKey) && writeProfiles();
    return preferences && profiles;
}

// A payload that cannot be encoded (only a non-finite number can cause that) is not written: the bytes
// already stored still load, whereas a partial or placeholder payload would lose every profile at the next
// start. The caller learns of it from the result.
bool ProfileStore::writePreferences() {
    const EncodeResult encoded = encodeStoredPreferences(m_preferences);
    return encoded.ok() && m_defaults.setData(preferencesKey, encoded.value());
}

bool ProfileStore::writeProfiles() {
    std::vector<DeviceProfile> values;
    values.reserve(m_profiles.size());
    for (const auto& entry : m_profiles) {
        values.push_back(entry.second);
    }
    const EncodeResult encoded = encodeStoredProfiles(values);
    return encoded.ok() && m_defaults.setData(profilesKey, encoded.value());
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
