#include "X11VolumeKeys.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xinput.h>
// xkb.h names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace calmora {
namespace {

// The keysyms of the lock keys (the volume keys' are the event tap's).
constexpr xcb_keysym_t numLockKeysym = 0xFF7F;
constexpr xcb_keysym_t scrollLockKeysym = 0xFF14;

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

class X11EventTap;

class X11VolumeKeys::Connection {
public:
    explicit Connection(const std::optional<std::string>& display);
    ~Connection();

    bool usable() const { return m_connection != nullptr && xcb_connection_has_error(m_connection) == 0; }
    bool hasRawKeys() const { return usable() && m_rawKeys; }
    bool holdsKeys() const { return m_holding; }
    // Whether the three keys can be had, without asking the server: true while we hold them, else what the
    // last attempt to take them found (none yet: nothing refused them). X11 cannot tell who holds a key
    // except by refusing a grab of it, and a grab made only to ask would take a key pressed meanwhile and
    // refuse a media-key program that grabs at that moment (and seldom tries again), so the keys are
    // tried only when a tap is about to take them anyway.
    bool mayHaveKeys() const { return usable() && hasAllKeys() && (m_holding || !m_refused); }
    // The keymap has all three keys.
    bool hasAllKeys() const;

    // The tap that is installed, or null; the connection follows its mode and on-state.
    X11EventTap* tap() const { return m_tap; }
    void setTap(X11EventTap* tap) { m_tap = tap; }
    // Brings the grab and the raw-event selection in line with the installed tap.
    void update();

private:
    struct Grab {
        xcb_keycode_t keycode;
        std::uint16_t modifiers;
    };

    void readKeymap();
    std::vector<Grab> wantedGrabs() const;
    bool grab();
    void ungrab();
    void selectRawKeys(bool select);
    void dispatch();
    // Events read during a round trip wait in the connection's queue without making the socket readable.
    void dispatchSoon();
    void handle(const xcb_generic_event_t& event);
    void handleRawKey(xcb_keycode_t keycode, bool press);
    void deliver(xcb_keycode_t keycode, bool press);
    // Raw events carry no auto-repeat: while a volume key is held, its repeated presses are made here, with
    // the keyboard's own repeat delay and interval.
    void startRepeat(xcb_keycode_t keycode);
    void stopRepeat();
    void repeat();

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_NONE;
    bool m_rawKeys = false;
    std::uint8_t m_inputOpcode = 0;
    xcb_key_symbols_t* m_symbols = nullptr;
    bool m_xkb = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_repeat;
    xcb_keycode_t m_repeating = 0;
    int m_repeatIntervalMs = 0;
    bool m_dispatchQueued = false;

    // The volume keys' keycodes with their keysyms.
    std::vector<std::pair<xcb_keycode_t, xcb_keysym_t>> m_keys;
    // Every combination of the lock modifiers, none included.
    std::vector<std::uint16_t> m_lockVariants{0};

    X11EventTap* m_tap = nullptr;
    bool m_holding = false;
    bool m_refused = false; // the last attempt to take the keys was refused
    std::vector<Grab> m_held;
    bool m_rawSelected = false;
};

// A tap on the connection; see X11VolumeKeys.
class X11EventTap : public EventTap {
public:
    explicit X11EventTap(X11VolumeKeys::Connection& connection) : m_connection(connection) {}
    ~X11EventTap() override { remove(); }

    bool install(TapMode mode, TapCallback callback) override {
        if (m_callback || m_connection.tap() != nullptr) {
            return false;
        }
        // An active tap takes the keys when it is switched on, and sees them as a listen-only one would
        // while another client holds them; so it can be installed whenever the keys exist at all.
        const bool possible = mode == TapMode::listenOnly
                                  ? m_connection.hasRawKeys()
                                  : m_connection.usable() && m_connection.hasAllKeys();
        if (!possible) {
            return false;
        }
        m_mode = mode;
        m_callback = std::move(callback);
        m_enabled = false;
        m_connection.setTap(this);
        return true;
    }

    void setEnabled(bool enabled) override {
        if (!m_callback) {
            return;
        }
        m_enabled = enabled;
        m_connection.update();
    }

    void remove() override {
        if (!m_callback) {
            return;
        }
        m_enabled = false;
        m_callback = nullptr;
        m_connection.update();
        m_connection.setTap(nullptr);
    }

    TapMode mode() const { return m_mode; }
    bool isOn() const { return m_callback && m_enabled; }

    void deliver(xcb_keysym_t keysym, bool press) {
        if (!isOn()) {
            return;
        }
        const TapEvent event{keysym, press};
        // The callback may remove this tap; the grab, not the answer, decides who else sees the key.
        const TapCallback callback = m_callback;
        (void)callback(event);
    }

private:
    X11VolumeKeys::Connection& m_connection;
    TapMode m_mode = TapMode::listenOnly;
    TapCallback m_callback;
    bool m_enabled = false;
};

X11VolumeKeys::Connection::Connection(const std::optional<std::string>& display) {
    if (!display) {
        return;
    }
    int screen = 0;
    m_connection = xcb_connect(display->c_str(), &screen);
    if (xcb_connection_has_error(m_connection) != 0) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    // The root window of the display's screen (":0.1" names the second).
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    for (int i = 0; i < screen && screens.rem > 1; ++i) {
        xcb_screen_next(&screens);
    }
    m_root = screens.data->root;

    // Raw events reach every client that selects them, whoever holds the keys, since XInput 2.1.
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(m_connection, &xcb_input_id);
    if (input != nullptr && input->present != 0) {
        const Reply<xcb_input_xi_query_version_reply_t> version(xcb_input_xi_query_version_reply(
            m_connection, xcb_input_xi_query_version(m_connection, 2, 2), nullptr));
        m_rawKeys = version && (version->major_version > 2 ||
                                (version->major_version == 2 && version->minor_version >= 1));
        m_inputOpcode = input->major_opcode;
    }
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(m_connection, &xcb_xkb_id);
    if (xkb != nullptr && xkb->present != 0) {
        const Reply<xcb_xkb_use_extension_reply_t> use(
            xcb_xkb_use_extension_reply(m_connection, xcb_xkb_use_extension(m_connection, 1, 0), nullptr));
        m_xkb = use && use->supported != 0;
    }
    m_symbols = xcb_key_symbols_alloc(m_connection);
    readKeymap();

    m_notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { dispatch(); });
    m_repeat = std::make_unique<QTimer>();
    m_repeat->setSingleShot(true);
    QObject::connect(m_repeat.get(), &QTimer::timeout, m_repeat.get(), [this] { repeat(); });
    dispatchSoon();
}

X11VolumeKeys::Connection::~Connection() {
    m_repeat.reset();
    m_notifier.reset();
    if (m_symbols != nullptr) {
        xcb_key_symbols_free(m_symbols);
    }
    if (m_connection != nullptr) {
        // Closing the connection also ends its grabs and selections.
        xcb_disconnect(m_connection);
    }
}

void X11VolumeKeys::Connection::readKeymap() {
    m_keys.clear();
    for (const xcb_keysym_t keysym : {volumeUpKeySymbol, volumeDownKeySymbol, muteKeySymbol}) {
        const Reply<xcb_keycode_t> keycodes(xcb_key_symbols_get_keycode(m_symbols, keysym));
        for (const xcb_keycode_t* code = keycodes.get(); code != nullptr && *code != XCB_NO_SYMBOL; ++code) {
            m_keys.emplace_back(*code, keysym);
        }
    }

    // Num Lock and Scroll Lock sit on whichever modifier the keymap gives them; Caps Lock is always Lock.
    std::uint16_t numLock = 0;
    std::uint16_t scrollLock = 0;
    const Reply<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    if (mapping) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
        const int perModifier = mapping->keycodes_per_modifier;
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[modifier * perModifier + i];
                for (int column = 0; code != 0 && column < 4; ++column) {
                    const xcb_keysym_t keysym = xcb_key_symbols_get_keysym(m_symbols, code, column);
                    if (keysym == numLockKeysym) {
                        numLock |= static_cast<std::uint16_t>(1u << modifier);
                    } else if (keysym == scrollLockKeysym) {
                        scrollLock |= static_cast<std::uint16_t>(1u << modifier);
                    }
                }
            }
        }
    }
    m_lockVariants.clear();
    for (const std::uint16_t caps : {std::uint16_t{0}, std::uint16_t{XCB_MOD_MASK_LOCK}}) {
        for (const std::uint16_t num : {std::uint16_t{0}, numLock}) {
            for (const std::uint16_t scroll : {std::uint16_t{0}, scrollLock}) {
                const auto variant = static_cast<std::uint16_t>(caps | num | scroll);
                if (std::find(m_lockVariants.begin(), m_lockVariants.end(), variant) ==
                    m_lockVariants.end()) {
                    m_lockVariants.push_back(variant);
                }
            }
        }
    }
}

std::vector<X11VolumeKeys::Connection::Grab> X11VolumeKeys::Connection::wantedGrabs() const {
    std::vector<Grab> grabs;
    for (const auto& key : m_keys) {
        for (const std::uint16_t modifiers : m_lockVariants) {
            grabs.push_back({key.first, modifiers});
        }
    }
    return grabs;
}

bool X11VolumeKeys::Connection::grab() {
    if (!usable()) {
        return false;
    }
    std::vector<Grab> grabs = wantedGrabs();
    // All three keys or none: a keymap without one of them cannot give Calmora the keys.
    if (!hasAllKeys()) {
        return false;
    }
    std::vector<xcb_void_cookie_t> cookies;
    cookies.reserve(grabs.size());
    for (const Grab& grab : grabs) {
        cookies.push_back(xcb_grab_key_checked(m_connection, 0, m_root, grab.modifiers, grab.keycode,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    // Every request is checked: another client holding any one of them answers BadAccess, and any error
    // leaves the keys with whoever has them.
    bool granted = true;
    for (const xcb_void_cookie_t cookie : cookies) {
        const Reply<xcb_generic_error_t> error(xcb_request_check(m_connection, cookie));
        if (error) {
            granted = false;
        }
    }
    m_held = std::move(grabs);
    if (!granted) {
        // Ungrabbing releases only what this client holds; the other client keeps its keys.
        ungrab();
    }
    dispatchSoon();
    return granted && usable();
}

void X11VolumeKeys::Connection::ungrab() {
    if (usable()) {
        for (const Grab& grab : m_held) {
            xcb_ungrab_key(m_connection, grab.keycode, m_root, grab.modifiers);
        }
        // A round trip: once this returns the server has let go, so a client that grabs the keys next, even
        // right away, gets them.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        dispatchSoon();
    }
    m_held.clear();
}

bool X11VolumeKeys::Connection::hasAllKeys() const {
    bool allKeys = true;
    for (const xcb_keysym_t keysym : {volumeUpKeySymbol, volumeDownKeySymbol, muteKeySymbol}) {
        allKeys = allKeys && std::any_of(m_keys.begin(), m_keys.end(),
                                         [keysym](const auto& key) { return key.second == keysym; });
    }
    return allKeys;
}

void X11VolumeKeys::Connection::selectRawKeys(bool select) {
    if (!hasRawKeys() || select == m_rawSelected) {
        return;
    }
    struct {
        xcb_input_event_mask_t header;
        std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           select ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS |
                                  XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE}
                  : 0u};
    xcb_input_xi_select_events(m_connection, m_root, 1, &mask.header);
    xcb_flush(m_connection);
    m_rawSelected = select;
}

void X11VolumeKeys::Connection::update() {
    const bool on = m_tap != nullptr && m_tap->isOn();
    const bool hold = on && m_tap->mode() == TapMode::activeFilter;
    if (hold && !m_holding) {
        m_holding = grab();
        m_refused = !m_holding;
    } else if (!hold && m_holding) {
        ungrab();
        m_holding = false;
    }
    // Raw events are the keys' source whenever the keys are not held: for a listen-only tap, and for an
    // active tap that could not get them.
    selectRawKeys(on);
    if (!on || m_holding) {
        stopRepeat();
    }
}

void X11VolumeKeys::Connection::dispatchSoon() {
    if (m_dispatchQueued || !m_notifier) {
        return;
    }
    m_dispatchQueued = true;
    QTimer::singleShot(0, m_notifier.get(), [this] { dispatch(); });
}

void X11VolumeKeys::Connection::dispatch() {
    m_dispatchQueued = false;
    while (usable()) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(m_connection));
        if (!event) {
            break;
        }
        handle(*event);
    }
    if (!usable() && m_notifier) {
        // The display went away: nothing more will come, and nothing is held any more.
        m_notifier->setEnabled(false);
        m_holding = false;
        m_held.clear();
    }
}

void X11VolumeKeys::Connection::handle(const xcb_generic_event_t& event) {
    const auto type = static_cast<std::uint8_t>(event.response_type & 0x7F);
    switch (type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
        // Only our grab sends these, auto-repeat included.
        if (m_holding) {
            deliver(reinterpret_cast<const xcb_key_press_event_t&>(event).detail, type == XCB_KEY_PRESS);
        }
        break;
    case XCB_GE_GENERIC: {
        const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
        if (generic.extension != m_inputOpcode || m_holding) {
            break;
        }
        if (generic.event_type == XCB_INPUT_RAW_KEY_PRESS ||
            generic.event_type == XCB_INPUT_RAW_KEY_RELEASE) {
            const auto& raw = reinterpret_cast<const xcb_input_raw_key_press_event_t&>(event);
            handleRawKey(static_cast<xcb_keycode_t>(raw.detail),
                         generic.event_type == XCB_INPUT_RAW_KEY_PRESS);
        }
        break;
    }
    case XCB_MAPPING_NOTIFY: {
        auto mapping = reinterpret_cast<const xcb_mapping_notify_event_t&>(event);
        xcb_refresh_keyboard_mapping(m_symbols, &mapping);
        readKeymap();
        if (m_holding) {
            // The keys moved: hold them where they are now.
            ungrab();
            m_holding = grab();
        }
        break;
    }
    default:
        break;
    }
}

void X11VolumeKeys::Connection::handleRawKey(xcb_keycode_t keycode, bool press) {
    // As the server does, only the last key pressed repeats.
    if (press || keycode == m_repeating) {
        stopRepeat();
    }
    deliver(keycode, press);
    if (press) {
        startRepeat(keycode);
    }
}

void X11VolumeKeys::Connection::startRepeat(xcb_keycode_t keycode) {
    const bool volumeKey = std::any_of(m_keys.begin(), m_keys.end(),
                                       [keycode](const auto& entry) { return entry.first == keycode; });
    if (!m_xkb || !volumeKey || m_tap == nullptr || !m_tap->isOn() || m_holding || !usable()) {
        return;
    }
    // Asked at every press: the user may change the repeat settings at any time.
    const Reply<xcb_xkb_get_controls_reply_t> controls(xcb_xkb_get_controls_reply(
        m_connection, xcb_xkb_get_controls(m_connection, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    dispatchSoon();
    if (!controls || (controls->enabledControls & XCB_XKB_BOOL_CTRL_REPEAT_KEYS) == 0 ||
        (controls->perKeyRepeat[keycode / 8] & (1u << (keycode % 8))) == 0 || controls->repeatInterval == 0) {
        return;
    }
    m_repeating = keycode;
    m_repeatIntervalMs = controls->repeatInterval;
    m_repeat->start(controls->repeatDelay);
}

void X11VolumeKeys::Connection::stopRepeat() {
    m_repeating = 0;
    if (m_repeat) {
        m_repeat->stop();
    }
}

void X11VolumeKeys::Connection::repeat() {
    const xcb_keycode_t keycode = m_repeating;
    if (keycode == 0) {
        return;
    }
    m_repeat->start(m_repeatIntervalMs);
    // The tap's callback may switch the tap off, which stops the repeat.
    deliver(keycode, true);
}

void X11VolumeKeys::Connection::deliver(xcb_keycode_t keycode, bool press) {
    if (m_tap == nullptr) {
        return;
    }
    const auto key = std::find_if(m_keys.begin(), m_keys.end(),
                                  [keycode](const auto& entry) { return entry.first == keycode; });
    if (key != m_keys.end()) {
        m_tap->deliver(key->second, press);
    }
}

X11VolumeKeys::X11VolumeKeys(const std::optional<std::string>& display)
    : m_connection(std::make_unique<Connection>(display)) {}

X11VolumeKeys::~X11VolumeKeys() = default;

std::optional<std::string> X11VolumeKeys::sessionDisplay() {
    if (QGuiApplication::platformName() != QLatin1String("xcb") ||
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return std::nullopt;
    }
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
        return std::nullopt;
    }
    return display.toStdString();
}

bool X11VolumeKeys::isConnected() const {
    return m_connection->usable();
}

bool X11VolumeKeys::hasListenAccess() const {
    return m_connection->hasRawKeys();
}

bool X11VolumeKeys::hasVolumeKeysToItself() const {
    return m_connection->mayHaveKeys();
}

std::unique_ptr<EventTap> X11VolumeKeys::makeEventTap() {
    return std::make_unique<X11EventTap>(*m_connection);
}

bool X11VolumeKeys::holdsKeys() const {
    return m_connection->holdsKeys();
}

} // namespace calmora
