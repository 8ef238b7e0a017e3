#pragma once

namespace calmora {

// What a permission row in the settings shows.
enum class PermissionStatus {
    working,         // granted and in use
    needsPermission, // refused; the user must grant it in the system's settings
    notChecked,      // nothing has shown yet whether it is granted
    notNeeded        // the feature that needs it does not apply to the current output
};

} // namespace calmora
