#pragma once

#include "EventTap.h"
#include "VolumeKey.h"

#include <functional>
#include <memory>

namespace calmora {

class PermissionProbe;

// Takes over the keyboard's volume keys through an event tap: each press goes to the handler, and with an
// active tap both the press and the release of a taken key are removed from the system's event stream.
// Main thread only.
class VolumeKeyMonitor {
public:
    // `shouldHandle` is asked for every volume-key event (should the application take this key now?);
    // `handler` gets every taken press. Both are required and run inside the tap callback, so they must
    // return quickly. `permissions` must outlive the monitor.
    VolumeKeyMonitor(std::unique_ptr<EventTap> tap, const PermissionProbe& permissions,
                     std::function<bool()> shouldHandle, std::function<void(VolumeKey)> handler);
    ~VolumeKeyMonitor();
    VolumeKeyMonitor(const VolumeKeyMonitor&) = delete;
    VolumeKeyMonitor& operator=(const VolumeKeyMonitor&) = delete;

    // Installs the tap unless it is installed; true when the monitor runs afterwards. An active tap when
    // the process has the keys to itself, else a listen-only one when it has listen access. The tap is
    // switched on only if `shouldHandle` answers yes (see updateTaking()).
    bool start();
    // Safe when not running.
    void stop();
    // The answer of `shouldHandle` may have changed (another output, another setting): asks it again and
    // switches the tap on while it answers yes, off while it answers no, so the system keeps the keys
    // whenever the application does not take them. Nothing happens when not running. A key event that comes
    // while the answer is no also switches the tap off.
    void updateTaking();

    bool isRunning() const { return m_running; }
    // True while running with an active tap. The owner restarts a listen-only monitor once the process
    // has become trusted, to get an active one.
    bool canSwallow() const { return m_canSwallow; }

private:
    TapDisposition handleEvent(const TapEvent& event);

    std::unique_ptr<EventTap> m_tap;
    const PermissionProbe& m_permissions;
    std::function<bool()> m_shouldHandle;
    std::function<void(VolumeKey)> m_handler;
    bool m_running = false;
    bool m_canSwallow = false;
    bool m_tapEnabled = false;
};

} // namespace calmora
