// The volume keys on a real X server, pressed with xdotool as a keyboard would: the X11 tap on its own, and
// the application built on simulated hardware, with a second X client standing in for the desktop's media-key
// handler. Run by run-on-private-display.

#include "AppModel.h"
#include "DefaultsStoreChoice.h"
#include "DesktopApplication.h"
#include "PermissionRow.h"
#include "QtVolumeOverlayPanel.h"
#include "SettingsWindow.h"
#include "SimulatedHardware.h"
#include "TemporaryFolder.h"
#include "TestMainLoop.h"
#include "VolumeOverlayState.h"
#include "X11Compositing.h"
#include "X11VolumeKeys.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace calmora {

using calmora::testing::TemporaryFolder;
namespace {

// Key presses from xdotool go through the X server, and the tests check who receives them: a tap
// made by X11VolumeKeys, whose callback fills a list, or OtherClient, which counts the presses its
// own grabs bring in. The server refuses a key grab that another client already holds, so an
// attempt by OtherClient also serves as the probe for whether the tap has the keys. Application
// puts the whole program on the same display over simulated hardware. Events arrive later than the
// calls that cause them, so tests turn the loops with waitFor before they judge. The last test
// reads screen pixels instead, to check the volume indicator with and without a compositor.
constexpr xcb_keysym_t raiseVolume = 0x1008FF13;
constexpr xcb_keysym_t lowerVolume = 0x1008FF11;
constexpr xcb_keysym_t mute = 0x1008FF12;
// Caps Lock, Num Lock (Mod2 in the server's keymap) and both.
constexpr std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                          XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Turns Qt's loop and the test loop until `condition` holds or 10 s have passed.
bool waitFor(TestMainLoop* loop, const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    // The condition is asked before the clock, so one that already holds returns at once without
    // turning either loop.
    while (!condition()) {
        if (timer.elapsed() > 10000) {
            return false;
        }
        // Tests that use a tap without the application have no test loop and pass nullptr; Qt's
        // events are enough for them.
        if (loop != nullptr) {
            loop->runPending();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}

// A failed ASSERT returns from this helper only, not from the test that called it. The call blocks
// until xdotool has exited, so a "keydown" leaves the key held until a later "keyup".
void xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(process.waitForFinished(10000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

// Another client of the display, as the desktop's media-key handler would be.
class OtherClient {
public:
    // A connection of its own makes the server treat this as a different client from Qt and from
    // the tap. Without that, its grabs would not compete with theirs.
    OtherClient() : m_connection(xcb_connect(nullptr, nullptr)) {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        m_symbols = xcb_key_symbols_alloc(m_connection);
    }
    // Disconnecting also drops the key grabs this client still holds, so tests may end without
    // ungrabAll().
    ~OtherClient() {
        xcb_key_symbols_free(m_symbols);
        xcb_disconnect(m_connection);
    }

    bool connected() const { return xcb_connection_has_error(m_connection) == 0; }

    // The first keycode of the keysym in the server's keymap, 0 when it has none.
    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        // The library allocates this list and the caller frees it; it is null when no key has the
        // symbol, which free() accepts.
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(m_symbols, keysym);
        const xcb_keycode_t code = codes != nullptr ? codes[0] : 0;
        std::free(codes);
        return code;
    }

    // True when the server granted the grab, false on BadAccess.
    bool grab(xcb_keysym_t keysym, std::uint16_t modifiers) {
        // The checked request waits for the server's verdict, so the grab is settled on return.
        // Keycode 0 would mean any key to the server, which is why SetUp first makes sure that the
        // three volume keys have one. The asynchronous modes keep the keyboard from freezing when
        // the grab fires.
        xcb_generic_error_t* error = xcb_request_check(
            m_connection, xcb_grab_key_checked(m_connection, 0, m_root, modifiers, keycode(keysym),
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool granted = error == nullptr;
        std::free(error);
        return granted;
    }

    bool grabEveryVariant(xcb_keysym_t keysym) {
        bool all = true;
        for (const std::uint16_t modifiers : lockVariants) {
            // The grab stands before the && so that it is still tried after an earlier one was
            // refused. Variants that were granted stay held even when the result is false.
            all = grab(keysym, modifiers) && all;
        }
        return all;
    }

    // Not the opposite of grabEveryVariant(): if two of the four variants are free, both return
    // false. A variant that turns out to be free is now held by this client until ungrabAll().
    bool grabsNoVariant(xcb_keysym_t keysym) {
        bool none = true;
        for (const std::uint16_t modifiers : lockVariants) {
            none = !grab(keysym, modifiers) && none;
        }
        return none;
    }

    // While the server is held, it answers no other client: a request of ours waits for release().
    void holdServer() {
        xcb_grab_server(m_connection);
        // The grab request is merely queued; waiting for the reply to a later request proves that
        // the server has carried it out. ungrabAll() uses the same round trip.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    void releaseServer() {
        xcb_ungrab_server(m_connection);
        // Sending is enough here, as the clients that were waiting go on once the server reads
        // this.
        xcb_flush(m_connection);
    }

    void ungrabAll() {
        // Any key with any modifier covers whatever this client grabbed on the root window. The
        // round trip after it ensures the keys are free before a tap tries for them.
        xcb_ungrab_key(m_connection, XCB_GRAB_ANY, m_root, XCB_MOD_MASK_ANY);
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

    // Key presses that reached this client through its grabs so far.
    int presses() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            // The top bit marks events sent by another client, so it is masked off before the type
            // is compared.
            if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
                ++m_presses;
            }
            std::free(event);
        }
        // The total is never reset, so tests compare it with everything since the fixture was
        // made. The server's auto-repeats count as presses too.
        return m_presses;
    }

private:
    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_NONE;
    xcb_key_symbols_t* m_symbols = nullptr;
    int m_presses = 0;
};

// X11VolumeKeys takes an optional, where nullopt stands for having no display.
std::optional<std::string> display() {
    return qgetenv("DISPLAY").toStdString();
}

// Each test gets a fresh fixture and with it a new client that holds nothing. A failed assertion
// in SetUp keeps the test body from running.
class VolumeKeysUnderXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(other.connected());
        for (const xcb_keysym_t keysym : {raiseVolume, lowerVolume, mute}) {
            ASSERT_NE(other.keycode(keysym), 0) << "the server's keymap lacks a volume key";
        }
    }

    OtherClient other;
};

struct SeenKey {
    std::uint32_t keySymbol;
    bool press;
    bool operator==(const SeenKey&) const = default;
};

// Keeps just the two values the tests compare, so a recorded key does not depend on the event
// after the callback returns.
SeenKey decode(const TapEvent& event) {
    return {event.keySymbol, event.pressed};
}

int count(const std::vector<SeenKey>& keys, SeenKey wanted) {
    return static_cast<int>(std::count(keys.begin(), keys.end(), wanted));
}

// The two sides take turns at the keys, so the order of steps matters: a probe that succeeds
// leaves the other client holding the key, and ungrabAll() has to follow before the tap can get
// it.
TEST_F(VolumeKeysUnderXvfb, AnActiveTapHoldsTheKeysWithEveryLockOnlyWhileOnAndRepeatsAHeldKey) {
    X11VolumeKeys keys(display());
    ASSERT_TRUE(keys.hasListenAccess()) << "XInput 2.1 on the display";
    ASSERT_TRUE(keys.hasVolumeKeysToItself()) << "nobody holds the keys yet";
    std::unique_ptr<EventTap> tap = keys.makeEventTap();
    std::vector<SeenKey> seen;
    ASSERT_TRUE(tap->install(TapMode::activeFilter, [&](const TapEvent& event) {
        seen.push_back(decode(event));
        return TapDisposition::remove;
    }));
    EXPECT_FALSE(keys.holdsKeys()) << "installed, not on";
    EXPECT_TRUE(other.grabEveryVariant(raiseVolume));
    other.ungrabAll();

    tap->setEnabled(true);
    ASSERT_TRUE(keys.holdsKeys());
    // Three keys with four lock states make twelve grabs, and each of them must be refused.
    for (const xcb_keysym_t keysym : {raiseVolume, lowerVolume, mute}) {
        EXPECT_TRUE(other.grabsNoVariant(keysym)) << "keysym " << std::hex << keysym;
    }
    EXPECT_TRUE(keys.hasVolumeKeysToItself()) << "holding the keys ourselves counts as having them";
    EXPECT_TRUE(keys.holdsKeys()) << "asking did not let go of them";

    // With Caps Lock on, the key is still ours.
    xdotool({QStringLiteral("key"), QStringLiteral("Caps_Lock"), QStringLiteral("XF86AudioMute"),
             QStringLiteral("Caps_Lock")});
    // Waiting for the release means the press has come before it, so the count of presses below is
    // final. The second Caps_Lock turns the lock off again for the steps that follow.
    EXPECT_TRUE(waitFor(nullptr, [&] { return count(seen, {muteKeySymbol, false}) == 1; }));
    EXPECT_EQ(count(seen, {muteKeySymbol, true}), 1);

    // Held past the repeat delay (660 ms), auto-repeat gives further presses, as the desktop would step.
    xdotool({QStringLiteral("keydown"), QStringLiteral("XF86AudioLowerVolume")});
    // Three presses are the first one and at least two repeats. The key has to stay down during
    // the wait, hence the separate keydown and keyup.
    const bool repeated = waitFor(nullptr, [&] { return count(seen, {volumeDownKeySymbol, true}) >= 3; });
    xdotool({QStringLiteral("keyup"), QStringLiteral("XF86AudioLowerVolume")});
    EXPECT_TRUE(repeated);

    tap->setEnabled(false);
    EXPECT_FALSE(keys.holdsKeys());
    // These grabs are left in place on purpose: they make the next attempt to switch on fail.
    EXPECT_TRUE(other.grabEveryVariant(raiseVolume)) << "switched off, the keys are free";
    tap->setEnabled(true);
    EXPECT_FALSE(keys.holdsKeys()) << "another client has them now";
    EXPECT_FALSE(keys.hasVolumeKeysToItself()) << "the refused attempt is the answer";
    // The other client holds just the raise key at this point, so a free mute key shows that the
    // tap gave back what it could have had.
    EXPECT_TRUE(other.grabEveryVariant(mute)) << "a refused attempt keeps none of the keys";
    other.ungrabAll();

    // The tap was not switched off after the refusal; a repeated setEnabled(true) is itself a new
    // attempt, and its success replaces the remembered refusal.
    tap->setEnabled(true);
    EXPECT_TRUE(keys.holdsKeys()) << "switched on again, the tap tries again";
    EXPECT_TRUE(keys.hasVolumeKeysToItself());
    tap->remove();
    EXPECT_FALSE(keys.holdsKeys());
    EXPECT_TRUE(other.grabEveryVariant(mute)) << "removed, the keys are free";
}

TEST_F(VolumeKeysUnderXvfb, WhileAnotherClientHoldsTheKeysAListenOnlyTapStillSeesThem) {
    // The plain variant is enough here, as xdotool presses the key with no lock on.
    ASSERT_TRUE(other.grab(raiseVolume, 0));
    X11VolumeKeys keys(display());
    EXPECT_TRUE(keys.hasListenAccess());
    std::unique_ptr<EventTap> tap = keys.makeEventTap();
    std::vector<SeenKey> seen;
    const auto callback = [&](const TapEvent& event) {
        seen.push_back(decode(event));
        return TapDisposition::deliver;
    };
    ASSERT_TRUE(tap->install(TapMode::listenOnly, callback));

    xdotool({QStringLiteral("key"), QStringLiteral("XF86AudioRaiseVolume")});
    // The holder's press proves that the event has been through the server, which gives the empty
    // list below its meaning; without the wait, it could be empty just because nothing had
    // arrived.
    EXPECT_TRUE(waitFor(nullptr, [&] { return other.presses() == 1; })) << "the holder gets the key";
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen.empty()) << "a tap that is off sees nothing";

    tap->setEnabled(true);
    xdotool({QStringLiteral("key"), QStringLiteral("XF86AudioRaiseVolume")});
    EXPECT_TRUE(waitFor(nullptr, [&] { return count(seen, {volumeUpKeySymbol, false}) == 1; }));
    EXPECT_EQ(seen.front(), (SeenKey{volumeUpKeySymbol, true}));
    EXPECT_TRUE(waitFor(nullptr, [&] { return other.presses() == 2; })) << "and still gets it";
    EXPECT_FALSE(keys.holdsKeys());

    // Raw events carry no auto-repeat; a held key still steps as it does for the holder.
    xdotool({QStringLiteral("keydown"), QStringLiteral("XF86AudioRaiseVolume")});
    // Four counts the single press above, the start of this hold and at least two repeats.
    const bool repeated = waitFor(nullptr, [&] { return count(seen, {volumeUpKeySymbol, true}) >= 4; });
    xdotool({QStringLiteral("keyup"), QStringLiteral("XF86AudioRaiseVolume")});
    EXPECT_TRUE(repeated);
    EXPECT_TRUE(waitFor(nullptr, [&] { return count(seen, {volumeUpKeySymbol, false}) == 2; }));
    // Two single presses, the start of the hold and at least two repeats make five.
    EXPECT_GE(other.presses(), 5) << "the holder got the server's repeats";
}

// Asking whether the keys can be had, and installing a tap, happen at every start and for every output: none
// of it may grab the keys, or a key pressed meanwhile is lost and a media-key program grabbing at that moment
// is refused. While another client holds the server, any request waits; none of these may wait.
TEST_F(VolumeKeysUnderXvfb, AskingAndInstallingSendNothingToTheServer) {
    // The connection is made before the server is held, since connecting itself needs the server's
    // answers.
    X11VolumeKeys keys(display());
    ASSERT_TRUE(keys.hasListenAccess());
    std::unique_ptr<EventTap> tap = keys.makeEventTap();
    const auto callback = [](const TapEvent&) { return TapDisposition::deliver; };
    struct Row {
        const char* name;
        std::function<bool()> call; // answers yes: nothing has refused the keys yet
    };
    const Row rows[] = {
        {"KeysToItself", [&] { return keys.hasVolumeKeysToItself(); }},
        {"KeyboardAccess", [&] { return keys.hasListenAccess(); }},
        {"InstallActive", [&] { return tap->install(TapMode::activeFilter, callback); }},
        {"InstallListenOnly", [&] { return tap->install(TapMode::listenOnly, callback); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        other.holdServer();
        // The call runs on a thread of its own, so one that blocks on the held server leaves this
        // thread free to time out and let go.
        std::future<bool> answer = std::async(std::launch::async, row.call);
        const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // Must come before answer.get(): a call that is waiting for the server could not finish
        // while it is held, and the test would hang.
        other.releaseServer();
        EXPECT_TRUE(answered) << "it waited for the server: it sent a request";
        EXPECT_TRUE(answer.get());
        // Runs for the asking rows too, where no tap is installed, and lets the second install
        // start from a removed tap.
        tap->remove();
        EXPECT_TRUE(other.grabEveryVariant(raiseVolume)) << "nothing of ours holds the keys";
        other.ungrabAll();
    }
}

// A tap is still handed out without a display; it is install() that refuses, and switching on such
// a tap leaves the keys unheld.
TEST(X11VolumeKeys, WithoutADisplayRefusesBothPermissionsAndEveryTap) {
    X11VolumeKeys keys(std::nullopt);
    EXPECT_FALSE(keys.isConnected());
    EXPECT_FALSE(keys.hasListenAccess());
    EXPECT_FALSE(keys.hasVolumeKeysToItself());
    std::unique_ptr<EventTap> tap = keys.makeEventTap();
    const auto callback = [](const TapEvent&) { return TapDisposition::deliver; };
    EXPECT_FALSE(tap->install(TapMode::activeFilter, callback));
    EXPECT_FALSE(tap->install(TapMode::listenOnly, callback));
    tap->setEnabled(true);
    EXPECT_FALSE(keys.holdsKeys());
}

// On a Wayland session the X11 display (XWayland) sees the keys only while its own windows have the focus.
TEST(X11VolumeKeys, TheSessionDisplayIsTheX11OneUnlessTheSessionIsWayland) {
    const QByteArray x11 = qgetenv("DISPLAY");
    EXPECT_EQ(X11VolumeKeys::sessionDisplay(), x11.toStdString());
    // This changes the environment of the whole process, so it is unset again below; tests that
    // run later would otherwise appear to be in a Wayland session.
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(X11VolumeKeys::sessionDisplay(), std::nullopt);
    qunsetenv("WAYLAND_DISPLAY");
}

// The application as it runs, on an output without a system volume and one with it.
struct Application {
    // Members are destroyed in reverse order, so the application goes before the hardware, the
    // loop and the folder it was built on.
    TemporaryFolder folder{"calmora-keys"};
    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    AudioObjectID digital = 0;
    std::unique_ptr<DesktopApplication> desktop;

    Application() {
        digital = hardware.addDevice(SimulatedHardware::DeviceSetup("digital", "Digital Output"));
        SimulatedHardware::DeviceSetup speakers("speakers", "Speakers");
        // The volume control is what sets the two outputs apart: the speakers have a system
        // volume, while the digital output is left without one and needs Calmora's own.
        speakers.channelVolume = SimulatedHardware::VolumeControl{0.5f, true};
        hardware.addDevice(speakers);
        hardware.setDefaultOutput(digital);
        desktop = std::make_unique<DesktopApplication>(
            DesktopApplication::Setup{hardware, loop, chooseDefaultsStore(folder.path),
                                      [] { return std::optional<int>(800); }, "", "/usr/bin/calmora"});
    }

    AppModel& model() const { return desktop->model(); }
    // An output with no stored profile reads as 1.0, so that value can mean either full volume or
    // never changed.
    double volume(const std::string& uid) const {
        const auto& profiles = model().store().profiles();
        const auto found = profiles.find(uid);
        return found == profiles.end() ? 1.0 : found->second.volume;
    }
    // The panel belongs to the application, so it is looked for by type among the top-level
    // widgets of the process.
    bool indicatorShows() const {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<QtVolumeOverlayPanel*>(widget) != nullptr && widget->isVisible()) {
                return true;
            }
        }
        return false;
    }
    // Shows the main window, whose first appearance starts the volume keys.
    bool launch() {
        desktop->showMainWindow();
        // The monitor may not exist yet when the window first shows, so the pointer is tested
        // before it is used.
        return waitFor(&loop, [this] { return model().volumeKeys() && model().volumeKeys()->isRunning(); });
    }
};

TEST_F(VolumeKeysUnderXvfb, TheApplicationTakesTheKeysOnlyForAnOutputWithoutASystemVolume) {
    Application app;
    AppModel& model = app.model();
    ASSERT_EQ(model.selectedDevice()->uid, "digital");
    model.setOwnVolume(0.5);
    ASSERT_TRUE(app.launch());
    EXPECT_TRUE(model.volumeKeys()->canSwallow());
    EXPECT_FALSE(other.grab(raiseVolume, 0)) << "Calmora holds the key";

    xdotool({QStringLiteral("key"), QStringLiteral("XF86AudioRaiseVolume")});
    // One step is a sixteenth: 0.5 + 0.0625 = 0.5625. These values are exact in binary, so
    // comparing with == works.
    EXPECT_TRUE(waitFor(&app.loop, [&] { return app.volume("digital") == 0.5625; }))
        << "volume " << app.volume("digital");
    EXPECT_TRUE(waitFor(&app.loop, [&] { return app.indicatorShows(); }));
    // The holder of the grab gets the key alone, so the desktop would not change its volume a
    // second time.
    EXPECT_EQ(other.presses(), 0);

    for (const AudioDevice& device : model.devices()) {
        if (device.uid == "speakers") {
            model.selectDevice(device);
        }
    }
    ASSERT_EQ(model.selectedDevice()->uid, "speakers");
    // Besides proving the release, this grab stays in place and lets the other client receive the
    // next press.
    EXPECT_TRUE(other.grab(raiseVolume, 0)) << "the grab was released with the output change";
    xdotool({QStringLiteral("key"), QStringLiteral("XF86AudioRaiseVolume")});
    EXPECT_TRUE(waitFor(&app.loop, [&] { return other.presses() == 1; })) << "the desktop gets the key";
    // One more turn of both loops gives a wrongly handled press the chance to show before the
    // volumes are checked.
    app.loop.runPending();
    QCoreApplication::processEvents();
    EXPECT_EQ(app.volume("digital"), 0.5625);
    EXPECT_EQ(app.volume("speakers"), 1.0);
    EXPECT_TRUE(model.volumeKeys()->isRunning()) << "the monitor stays, only its tap is off";
}

TEST_F(VolumeKeysUnderXvfb, WithTheKeysHeldElsewhereTheSettingsSayItTheKeysStillWorkAndAreTakenOnceFree) {
    // Taken before the application exists, so its very first attempt at the keys is refused.
    ASSERT_TRUE(other.grab(raiseVolume, 0));
    Application app;
    AppModel& model = app.model();
    model.setOwnVolume(0.5);
    ASSERT_TRUE(app.launch());
    // This adds a second key to what the other client holds; ungrabAll() further down releases
    // both.
    EXPECT_TRUE(other.grab(lowerVolume, 0)) << "refused one key, Calmora keeps none of them";

    app.desktop->showSettings();
    SettingsWindow* settings = app.desktop->settingsWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(waitFor(&app.loop, [&] {
        return settings->volumeKeysRow()->statusLabel()->text() == QStringLiteral("Needs permission");
    })) << settings->volumeKeysRow()->statusLabel()->text().toStdString();
    // The two rows answer different questions: whether the keys can be taken from other clients,
    // and whether presses can be seen at all. Here the second holds without the first.
    EXPECT_EQ(settings->keyboardRow()->statusLabel()->text(), QStringLiteral("Working"));

    xdotool({QStringLiteral("key"), QStringLiteral("XF86AudioRaiseVolume")});
    // The step comes from listening alone, so the volume moves although the key was not taken from
    // its holder.
    EXPECT_TRUE(waitFor(&app.loop, [&] { return app.volume("digital") == 0.5625; }));
    EXPECT_TRUE(waitFor(&app.loop, [&] { return other.presses() == 1; })) << "the holder gets it too";

    // The other client lets go, and the user comes back to Calmora: it takes the keys now.
    other.ungrabAll();
    // Stands for the user's return and makes the application try again at once; no loop is turned
    // before the result is checked.
    model.handleDidBecomeActive();
    EXPECT_TRUE(model.volumeKeys()->canSwallow());
    EXPECT_FALSE(other.grab(raiseVolume, 0));
    EXPECT_TRUE(waitFor(&app.loop, [&] {
        return settings->volumeKeysRow()->statusLabel()->text() == QStringLiteral("Working");
    }));
}

// A plain X server has no compositing manager (as under openbox): the indicator's rounded corners must show
// the window under it, not black, and its box must be the window colour, not darkened by an alpha nobody
// blends. Once a client claims the compositing manager's selection, the next question sees it.
TEST(VolumeIndicatorUnderXvfb, WithoutACompositorTheCornersShowTheWindowBelow) {
    // The first half needs a display without a compositor; with one running, its corner checks
    // would prove nothing.
    ASSERT_FALSE(windowsComposited());
    QWidget below;
    QPalette white = below.palette();
    white.setColor(QPalette::Window, Qt::white);
    below.setPalette(white);
    below.setAutoFillBackground(true);
    // White over the whole screen gives the pixels behind the panel a known colour, wherever the
    // panel is placed.
    below.setGeometry(QGuiApplication::primaryScreen()->geometry());
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));

    VolumeOverlayState state;
    // The function itself is passed, not its present answer, so the panel can ask again after a
    // compositor appears.
    QtVolumeOverlayPanel panel(state, windowsComposited);
    panel.placeOnPointerScreen();
    panel.orderFront();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    const QPoint origin = panel.geometry().topLeft();
    const QColor box = panel.palette().color(QPalette::Window);
    QImage screen;
    // Reads from the latest picture in `screen`, with coordinates counted from the panel's top
    // left corner.
    const auto pixel = [&](int x, int y) { return screen.pixelColor(origin + QPoint(x, y)); };
    // An exposed window need not be painted yet, so the screen is grabbed again until the middle
    // of the top edge has the box colour. The corners are then read from that same picture.
    const bool drawn = waitFor(nullptr, [&] {
        screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return pixel(110, 3) == box;
    });
    EXPECT_TRUE(drawn) << "the box's top edge reads " << pixel(110, 3).name().toStdString() << ", not "
                       << box.name().toStdString();
    // One pixel in from each corner of a panel 220 wide and 170 high: its last column is 219 and
    // its last row 169, which gives 218 and 168.
    for (const QPoint corner : {QPoint(1, 1), QPoint(218, 1), QPoint(1, 168), QPoint(218, 168)}) {
        EXPECT_EQ(pixel(corner.x(), corner.y()).name().toStdString(), "#ffffff")
            << corner.x() << "," << corner.y();
    }
    panel.orderOut();

    xcb_connection_t* compositor = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(compositor), 0);
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(compositor)).data;
    const xcb_window_t owner = xcb_generate_id(compositor);
    // A selection needs a window as its owner. This one is never mapped and takes input only, so
    // it cannot change what is on the screen.
    xcb_create_window(compositor, XCB_COPY_FROM_PARENT, owner, root->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // The number at the end is the X screen, here the first. A compositing manager announces
    // itself by owning this selection.
    const std::string selection = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        compositor,
        xcb_intern_atom(compositor, 0, static_cast<std::uint16_t>(selection.size()), selection.c_str()),
        nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(compositor, owner, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    // Waits until the server has handled the claim; the question below comes over another
    // connection and could otherwise overtake it.
    std::free(xcb_get_input_focus_reply(compositor, xcb_get_input_focus(compositor), nullptr));
    EXPECT_TRUE(windowsComposited());
    // Showing the panel again makes it choose its shape anew; an empty mask means that the window
    // is no longer cut to the rounded box.
    panel.orderFront();
    EXPECT_TRUE(panel.mask().isEmpty()) << "a compositor shows the soft corners itself";
    panel.orderOut();
    xcb_disconnect(compositor);
    EXPECT_FALSE(windowsComposited()) << "the selection goes with its owner";
}

} // namespace
} // namespace calmora

// No platform is set here, as the tests need a real X display. The application object comes first
// because the tests create widgets, and Qt takes its own options out of the arguments before
// GoogleTest reads the rest.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
