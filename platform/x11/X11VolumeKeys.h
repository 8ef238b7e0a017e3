#pragma once

#include "EventTap.h"
#include "PermissionProbe.h"
#include "PermissionRequests.h"

#include <memory>
#include <optional>
#include <string>

namespace calmora {

// The keyboard's volume keys (XF86AudioRaiseVolume, XF86AudioLowerVolume, XF86AudioMute) on an X11 display,
// through a connection of our own whose socket is watched on the Qt main loop.
//
// Keyboard access (listen access) is a display with XInput 2.1 or later: its raw key events reach every
// client that selects them on the root window, also while another client holds the keys, and never take a key
// from anyone. Having the keys to itself means the three keys can be grabbed on the
// root window: no other client, such as the desktop's media-key handler, holds them. Asking grabs nothing:
// the answer is what the last attempt to take them found (true before any).
//
// A listen-only tap selects the raw key events while it is on. An active tap grabs the three keys, with every
// combination of the lock modifiers (Caps Lock, Num Lock, Scroll Lock), while it is on, and lets go of them
// when it is switched off or removed; while it cannot get them it still sees them as a listen-only tap would,
// and switching it on again tries again.
// Main thread only.
class X11VolumeKeys : public PermissionProbe, public PermissionRequests {
public:
    // Connects to `display` (an X11 display name such as ":0"). Without one, or when it cannot be opened, the
    // probe refuses both permissions and no tap can be installed.
    explicit X11VolumeKeys(const std::optional<std::string>& display);
    ~X11VolumeKeys() override;
    X11VolumeKeys(const X11VolumeKeys&) = delete;
    X11VolumeKeys& operator=(const X11VolumeKeys&) = delete;

    // The display whose keys the application can see: the session's X11 display while Qt runs on it. None on
    // a Wayland session, where an X11 client sees the keys only while one of its own windows has the focus
    // (the desktop's shortcuts reach Calmora through `calmora --volume-up` and its siblings there), and none
    // on any other Qt platform.
    static std::optional<std::string> sessionDisplay();

    bool isConnected() const;
    bool hasListenAccess() const override;
    bool hasVolumeKeysToItself() const override;
    // Nothing to ask for: X11 lets every client of the display see the keys, and the keys are free once the
    // program holding them lets go (the permissions help says how). The probe answers afresh every time.
    void requestListenAccess() override {}
    void requestVolumeKeysToItself() override {}

    // A tap on this connection; this object must outlive it. One tap is installed at a time.
    std::unique_ptr<EventTap> makeEventTap();
    // Whether an active tap holds the three keys now.
    bool holdsKeys() const;

    class Connection;

private:
    std::unique_ptr<Connection> m_connection;
};

} // namespace calmora
