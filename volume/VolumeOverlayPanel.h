#pragma once

#include <functional>

namespace calmora {

// The borderless, translucent window that holds the indicator view: above other windows and full-screen
// applications, on every workspace, click-through, and never taking focus. Main thread.
class VolumeOverlayPanel {
public:
    virtual ~VolumeOverlayPanel() = default;
    // Centres the panel horizontally, 120 points above the bottom of the usable area of the screen under
    // the pointer (else the primary screen; with no screen it stays where it is).
    virtual void placeOnPointerScreen() = 0;
    // Sets the opacity at once, stopping a running fade's change of it; the fade's completion still comes.
    virtual void setAlpha(double alpha) = 0;
    // Shows the panel in front without activating the application.
    virtual void orderFront() = 0;
    // Animates the opacity to 0 over `seconds`, then calls `completed` once on the main loop.
    virtual void fadeOut(double seconds, std::function<void()> completed) = 0;
    // Hides the panel; it can be shown again.
    virtual void orderOut() = 0;
};

} // namespace calmora
