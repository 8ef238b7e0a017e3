#pragma once

namespace calmora {

// The two permissions the volume keys need. Asked afresh on every call: the user may grant or revoke them
// while the application runs. Main thread.
class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    // Whether a listen-only tap may be installed (the keys are seen, but the system sees them too).
    virtual bool hasListenAccess() const = 0;
    // Whether an active tap may be installed, one that can remove key events before the system sees them (on
    // X11: whether the keys could be grabbed just now).
    virtual bool hasVolumeKeysToItself() const = 0;
};

} // namespace calmora
