// libFuzzer target for everything that reads settings bytes from outside: the two stored payloads, the
// settings file, the list of applications kept out, and the profile store loading and importing them. Besides
// crashes and sanitizer reports it traps when a decoded record does not survive being written and read again,
// or when a failed import changes anything.

#include "ExcludedApplications.h"
#include "MemoryDefaultsStore.h"
#include "ProfileStore.h"
#include "SettingsJSON.h"
#include "SettingsRecords.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace calmora;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// By value: the results passed in are temporaries.
template <class T>
T decodedOrTrap(DecodeResult<T> result) {
    check(result.ok());
    return std::move(result).value();
}

std::string encodedOrTrap(EncodeResult result) {
    check(result.ok());
    return std::move(result).value();
}

// The settings file keeps whole seconds, floored toward the past.
std::vector<DeviceProfile> withWholeSeconds(std::vector<DeviceProfile> profiles) {
    for (DeviceProfile& profile : profiles) {
        if (profile.calibration) {
            double& seconds = profile.calibration->completedAt.secondsSinceReferenceDate;
            seconds = std::floor(seconds);
        }
    }
    return profiles;
}

ProfileStore::Profiles keyedByUID(const std::vector<DeviceProfile>& profiles) {
    ProfileStore::Profiles keyed;
    for (const DeviceProfile& profile : profiles) {
        keyed.insert_or_assign(profile.deviceUID, profile);
    }
    return keyed;
}

// Whatever the decoders accept they can write, and reading that back gives the same record: the stored form
// exactly, the settings file to the second.
void checkStoredPreferences(std::string_view bytes) {
    const auto decoded = decodeStoredPreferences(bytes);
    if (!decoded.ok()) {
        check(!decoded.error().description.empty());
        return;
    }
    const std::string again = encodedOrTrap(encodeStoredPreferences(decoded.value()));
    check(decodedOrTrap(decodeStoredPreferences(again)) == decoded.value());
}

void checkStoredProfiles(std::string_view bytes) {
    const auto decoded = decodeStoredProfiles(bytes);
    // Read entry by entry, the same array gives the same profiles, and an error for each entry that failed.
    const auto byEntry = decodeStoredProfilesByEntry(bytes);
    if (decoded.ok()) {
        check(byEntry.ok() && byEntry.value().undecodable.empty() &&
              byEntry.value().profiles == decoded.value());
    } else if (byEntry.ok()) {
        check(!byEntry.value().undecodable.empty());
        for (const DecodeError& error : byEntry.value().undecodable) {
            check(!error.description.empty());
        }
    }
    if (!decoded.ok()) {
        check(!decoded.error().description.empty());
        return;
    }
    const std::string again = encodedOrTrap(encodeStoredProfiles(decoded.value()));
    check(decodedOrTrap(decodeStoredProfiles(again)) == decoded.value());

    // Every stored profile can be exported.
    SettingsExport settings;
    settings.deviceProfiles = decoded.value();
    const std::string file = encodedOrTrap(encodeSettingsFile(settings));
    check(decodedOrTrap(decodeSettingsFile(file)).deviceProfiles == withWholeSeconds(decoded.value()));
}

void checkSettingsFile(std::string_view bytes) {
    const auto decoded = decodeSettingsFile(bytes);
    if (!decoded.ok()) {
        check(!decoded.error().description.empty());
        return;
    }
    const std::string again = encodedOrTrap(encodeSettingsFile(decoded.value()));
    check(decodedOrTrap(decodeSettingsFile(again)) == decoded.value());
}

// The list of applications kept out: whatever it yields is a list it can write and read back unchanged, each
// program once, within the bounds, without a message.
void checkExcludedApplications(std::string_view bytes) {
    const ExcludedApplications::Loaded loaded = ExcludedApplications::decode(bytes);
    check(loaded.entries.empty() || !loaded.message ||
          loaded.message->find("more than once") != std::string::npos);
    check(loaded.entries.size() <= ExcludedApplications::maxEntries);
    for (std::size_t i = 0; i < loaded.entries.size(); ++i) {
        check(!loaded.entries[i].binary.empty());
        check(loaded.entries[i].displayName.size() <= ExcludedApplications::maxNameBytes);
        for (std::size_t j = 0; j < i; ++j) {
            check(loaded.entries[j].binary != loaded.entries[i].binary);
        }
    }
    const ExcludedApplications::Loaded again =
        ExcludedApplications::decode(ExcludedApplications::encode(loaded.entries));
    check(again.entries == loaded.entries);
    check(!again.message);
}

// The input as both stored payloads, then as an imported file.
void checkStore(std::string_view bytes) {
    MemoryDefaultsStore defaults;
    check(defaults.setData(ProfileStore::preferencesKey, bytes));
    check(defaults.setData(ProfileStore::profilesKey, bytes));
    const auto now = [] { return std::chrono::system_clock::time_point{}; };
    ProfileStore store(defaults, now);

    const auto preferences = decodeStoredPreferences(bytes);
    check(store.preferences() == (preferences.ok() ? preferences.value() : GlobalPreferences{}));
    const auto profiles = decodeStoredProfilesByEntry(bytes);
    check(store.profiles() ==
          (profiles.ok() ? keyedByUID(profiles.value().profiles) : ProfileStore::Profiles{}));
    // Loading writes only when it keeps a payload aside, and then the copy holds the bytes as they were.
    check(defaults.writeCount() == 2 + 2 * static_cast<int>(store.loadProblems().size()));
    int kept = 0;
    for (const std::string_view key : {ProfileStore::preferencesKey, ProfileStore::profilesKey}) {
        if (const auto copy = defaults.data(std::string(key) + ".kept-19700101T000000Z")) {
            check(*copy == bytes);
            ++kept;
        }
    }
    check(kept == static_cast<int>(store.loadProblems().size()));

    // Whatever loaded saves, and loads again unchanged and without a word.
    check(store.save());
    {
        const ProfileStore reloaded(defaults, now);
        check(reloaded.preferences() == store.preferences());
        check(reloaded.profiles() == store.profiles());
        check(reloaded.loadProblems().empty());
    }

    const GlobalPreferences preferencesBefore = store.preferences();
    const ProfileStore::Profiles profilesBefore = store.profiles();
    const auto storedPreferences = defaults.data(ProfileStore::preferencesKey);
    const auto storedProfiles = defaults.data(ProfileStore::profilesKey);
    const int writesBefore = defaults.writeCount();

    const auto error = store.importData(bytes);
    if (error) {
        check(!description(*error).empty());
        const auto file = decodeSettingsFile(bytes);
        if (const auto* settingsError = std::get_if<SettingsError>(&*error)) {
            check(file.ok() && file.value().schemaVersion == settingsError->schemaVersion() &&
                  settingsError->schemaVersion() != SettingsExport::currentSchemaVersion);
        } else {
            check(!file.ok());
        }
        check(store.preferences() == preferencesBefore);
        check(store.profiles() == profilesBefore);
        check(defaults.data(ProfileStore::preferencesKey) == storedPreferences);
        check(defaults.data(ProfileStore::profilesKey) == storedProfiles);
        check(defaults.writeCount() == writesBefore);
        return;
    }
    for (const auto& [uid, profile] : store.profiles()) {
        check(uid == profile.deviceUID);
        check(!profile.calibration || profile.calibration->needsConfirmation);
    }

    // An import exports and imports again unchanged.
    MemoryDefaultsStore otherDefaults;
    ProfileStore other(otherDefaults);
    check(!other.importData(encodedOrTrap(store.exportData())).has_value());
    check(other.preferences() == store.preferences());
    check(other.profiles() == store.profiles());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkStoredPreferences(bytes);
    checkStoredProfiles(bytes);
    checkSettingsFile(bytes);
    checkExcludedApplications(bytes);
    checkStore(bytes);
    return 0;
}
