#pragma once

namespace calmora {

// Asks the user for the two permissions the volume keys need. Neither reports an answer: the caller checks
// again through the permission probe afterwards. Main thread.
class PermissionRequests {
public:
    virtual ~PermissionRequests() = default;
    // Listen access for a listen-only key tap; the system asks the user at most once.
    virtual void requestListenAccess() = 0;
    // The keys to itself, for an active key tap; the system asks only while the application does not have
    // them.
    virtual void requestVolumeKeysToItself() = 0;
};

} // namespace calmora
