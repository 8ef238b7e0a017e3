#pragma once

namespace calmora {

// Whether the session's windows are composited, so that a translucent window's transparent pixels show what
// lies under it. On X11 that holds while a compositing manager owns the screen's _NET_WM_CM_S<n> selection
// (EWMH); without one (a plain window manager such as openbox) those pixels show as black. Every other Qt
// platform counts as composited: a Wayland compositor is one, and the offscreen platform keeps real alpha.
// Asks the X server each time, since a compositor may start or stop at any moment. Main thread only.
bool windowsComposited();

} // namespace calmora
