#pragma once

namespace calmora {

// What a permission row in the settings shows.
enum class PermissionStatus {
    working,         // granted and in use
    needsPermission, // refused; the user must grant it in the system's settings
    notChecked,      // nothing has shown yet whether it is granted
    notNeeded        // the feature that needs it does not apply to the current output
};

// The three permission rows of the settings, as the application model computes them on every read.
struct PermissionStatuses {
    PermissionStatus audioCapture = PermissionStatus::notChecked;      // the sound server lets us capture
    PermissionStatus keyboardAccess = PermissionStatus::notNeeded;     // the volume keys can be seen
    PermissionStatus volumeKeysToItself = PermissionStatus::notNeeded; // the volume keys can be taken
    bool operator==(const PermissionStatuses&) const = default;
};

} // namespace calmora
