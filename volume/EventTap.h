#pragma once

#include <cstdint>
#include <functional>

namespace calmora {

// One event as a tap sees it, in the shape of the system-defined events of the keyboard's media keys.
struct TapEvent {
    std::uint32_t type = 0; // systemDefinedEventType, a disabled notification, or anything else
    std::int16_t subtype = 0;
    std::int64_t data1 = 0; // auxiliary control buttons: key code in bits 16-31, key state in bits 8-15
};

inline constexpr std::uint32_t systemDefinedEventType = 14;
inline constexpr std::int16_t auxControlButtonsSubtype = 8;
// The system switched the tap off because its callback was too slow, or on the user's request.
inline constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;

inline constexpr int soundUpKeyCode = 0;
inline constexpr int soundDownKeyCode = 1;
inline constexpr int muteKeyCode = 7;
inline constexpr int keyDownState = 0x0A;
inline constexpr int keyUpState = 0x0B;

// data1 of an auxiliary-control-button event, for adapters that build such events from their own.
constexpr std::int64_t auxControlData1(int keyCode, int keyState) {
    return (static_cast<std::int64_t>(keyCode & 0xFFFF) << 16) |
           (static_cast<std::int64_t>(keyState & 0xFF) << 8);
}

enum class TapDisposition { deliver, remove };
using TapCallback = std::function<TapDisposition(const TapEvent&)>;

enum class TapMode {
    activeFilter, // may remove events; needs accessibility trust
    listenOnly    // sees events; whatever the callback answers, they are delivered
};

// The session's event stream, tapped at its head for system-defined events. At most one tap is installed
// at a time. The callback runs on the main loop, and never after remove() returned.
class EventTap {
public:
    virtual ~EventTap() = default;
    // Installs the tap, attached to the main loop and not yet enabled; false when the system refuses it
    // (then nothing is installed).
    virtual bool install(TapMode mode, TapCallback callback) = 0;
    // Switches the installed tap on or off; also switches it back on after a disabled notification. The
    // monitor keeps a tap on only while the application takes the keys, so a tap that can remove keys only by
    // holding them for itself (an X11 key grab) holds them exactly then and leaves them to the desktop
    // otherwise. Switching on a tap that is on changes nothing, except that a tap which could not take hold
    // of the keys tries again.
    virtual void setEnabled(bool enabled) = 0;
    // Detaches the tap from the main loop and removes it; nothing happens when none is installed.
    virtual void remove() = 0;
};

} // namespace calmora
