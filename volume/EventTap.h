#pragma once

#include <cstdint>
#include <functional>

namespace calmora {

// One key event as a tap sees it: the key, by its key symbol as X11 and xkb name it, pressed or released.
// Auto-repeat arrives as further presses.
struct TapEvent {
    std::uint32_t keySymbol = 0;
    bool pressed = false;
};

// The three keys the monitor takes (XF86AudioRaiseVolume, XF86AudioLowerVolume, XF86AudioMute).
inline constexpr std::uint32_t volumeUpKeySymbol = 0x1008FF13;
inline constexpr std::uint32_t volumeDownKeySymbol = 0x1008FF11;
inline constexpr std::uint32_t muteKeySymbol = 0x1008FF12;

enum class TapDisposition { deliver, remove };
using TapCallback = std::function<TapDisposition(const TapEvent&)>;

enum class TapMode {
    activeFilter, // may remove events; needs the keys to itself
    listenOnly    // sees events; whatever the callback answers, they are delivered
};

// The session's key events, tapped before the desktop sees them. At most one tap is installed at a time. The
// callback runs on the main loop, and never after remove() returned.
class EventTap {
public:
    virtual ~EventTap() = default;
    // Installs the tap, attached to the main loop and not yet enabled; false when the system refuses it
    // (then nothing is installed).
    virtual bool install(TapMode mode, TapCallback callback) = 0;
    // Switches the installed tap on or off. The monitor keeps a tap on only while the application takes the
    // keys, so a tap that can remove keys only by holding them for itself (an X11 key grab) holds them
    // exactly then and leaves them to the desktop otherwise. Switching on a tap that is on changes nothing,
    // except that a tap which could not take hold of the keys tries again.
    virtual void setEnabled(bool enabled) = 0;
    // Detaches the tap from the main loop and removes it; nothing happens when none is installed.
    virtual void remove() = 0;
};

} // namespace calmora
