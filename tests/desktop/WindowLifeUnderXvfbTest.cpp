// The window's life on a real X server (run by run-on-private-display: no window manager, no tray host, a
// private session bus): closing the window never ends levelling, with or without a tray; a later launch of
// the real calmora brings the window back and ends its launcher's feedback; a tray host that starts late
// still gets the icon.

#include "AppModel.h"
#include "DefaultsStoreChoice.h"
#include "DesktopApplication.h"
#include "SimulatedHardware.h"
#include "SingleInstance.h"
#include "TemporaryFolder.h"
#include "TestMainLoop.h"
#include "TrayController.h"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <xcb/xcb.h>

namespace calmora {

using calmora::testing::TemporaryFolder;
namespace {

// Turns both loops until `condition` holds or 30 s have passed.
bool waitFor(TestMainLoop& loop, const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 30000) {
            return false;
        }
        loop.runPending();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(20);
    }
    return true;
}

// The startup notification messages sent to the root window, as a launcher reads them.
class StartupMessages {
public:
    StartupMessages() : m_connection(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        m_begin = atom("_NET_STARTUP_INFO_BEGIN");
        m_more = atom("_NET_STARTUP_INFO");
        xcb_flush(m_connection);
    }
    ~StartupMessages() { xcb_disconnect(m_connection); }

    // Reads what arrived; the complete messages so far.
    const QList<QByteArray>& poll() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
                if (message->type == m_begin) {
                    m_pending.clear();
                }
                if (message->type == m_begin || message->type == m_more) {
                    const char* bytes = reinterpret_cast<const char*>(message->data.data8);
                    const std::size_t length = strnlen(bytes, 20);
                    m_pending.append(bytes, static_cast<qsizetype>(length));
                    if (length < 20) {
                        m_complete << m_pending;
                        m_pending.clear();
                    }
                }
            }
            std::free(event);
        }
        return m_complete;
    }

private:
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection,
            xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply->atom;
        std::free(reply);
        return value;
    }

    xcb_connection_t* m_connection;
    xcb_atom_t m_begin = 0;
    xcb_atom_t m_more = 0;
    QByteArray m_pending;
    QList<QByteArray> m_complete;
};

// One application on simulated hardware, levelling its speakers, that answers later launches.
struct Application {
    TemporaryFolder folder{"calmora-window"};
    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    int told = 0;
    int quits = 0;
    std::unique_ptr<DesktopApplication> desktop;
    SingleInstance instance;

    Application() {
        hardware.setDefaultOutput(hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers")));
        desktop = std::make_unique<DesktopApplication>(DesktopApplication::Setup{
            hardware, loop, chooseDefaultsStore(folder.path), [] { return std::optional<int>(800); }, "",
            "/usr/bin/calmora", [this] { ++told; }});
        desktop->model().setProcessingEnabled(true);
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, desktop.get(),
                         [this] { ++quits; });
        EXPECT_EQ(instance.claim(QDBusConnection::sessionBus()), SingleInstance::Outcome::first);
        desktop->serve(instance);
    }
    bool levelling() const { return desktop->model().route().state() == AudioRouteState::active("Speakers"); }
    bool windowShown() const {
        return desktop->mainWindow() != nullptr && desktop->mainWindow()->isVisible();
    }
};

// Starts the real calmora, which forwards to the application; its exit code, answering its call meanwhile.
int launchAgain(TestMainLoop& loop, const QString& startupID) {
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESKTOP_STARTUP_ID"), startupID);
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(CALMORA_PROGRAM), {});
    EXPECT_TRUE(second.waitForStarted(10000));
    EXPECT_TRUE(waitFor(loop, [&] { return second.state() == QProcess::NotRunning; }));
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

TEST(WindowLifeUnderXvfb, WithoutATrayClosingKeepsLevellingAndALaunchBringsTheWindowBack) {
    ASSERT_FALSE(DesktopApplication::trayAvailable()) << "this display has no tray host";
    Application app;
    StartupMessages launcher;
    app.desktop->startInBackground();
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.windowShown() && app.levelling(); }))
        << "without a tray, a background start shows the window";

    app.desktop->mainWindow()->close();
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.desktop->mainWindow() == nullptr; }));
    app.loop.runPending();
    EXPECT_TRUE(app.levelling());
    EXPECT_EQ(app.quits, 0);
    EXPECT_EQ(app.told, 1);

    EXPECT_EQ(launchAgain(app.loop, QStringLiteral("calmora-test-1_TIME0")), 0);
    EXPECT_TRUE(waitFor(app.loop, [&] { return app.windowShown(); }));
    EXPECT_TRUE(waitFor(app.loop, [&] {
        return launcher.poll().contains(QByteArrayLiteral("remove: ID=\"calmora-test-1_TIME0\""));
    })) << "the launch's feedback was not ended";
    EXPECT_TRUE(app.levelling());

    // The window offers Quit: Ctrl+Q, typed as a keyboard would.
    QWidget* window = app.desktop->mainWindow();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 10000));
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+q")});
    // The quit ends an event loop: run one, which returns once the shortcut's quit arrives.
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, QCoreApplication::instance(), &QCoreApplication::quit);
    fallback.start(20000);
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] { app.loop.runPending(); });
    pump.start(20);
    QCoreApplication::exec();
    EXPECT_TRUE(fallback.isActive()) << "Ctrl+Q did not quit";
    EXPECT_EQ(app.quits, 1);
}

TEST(WindowLifeUnderXvfb, ATrayHostThatStartsLateGetsTheIconAndClosingTheWindowKeepsLevelling) {
    ASSERT_FALSE(DesktopApplication::trayAvailable()) << "this display has no tray host yet";
    Application app;
    app.desktop->startInBackground();
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.windowShown() && app.levelling(); }));

    // The panel's tray host, five seconds late, as at a login where the autostart entry wins the race.
    QElapsedTimer late;
    late.start();
    ASSERT_TRUE(waitFor(app.loop, [&] { return late.elapsed() >= 5000; }));
    QProcess host;
    host.start(QStringLiteral("trayer"),
               {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--height"),
                QStringLiteral("28"), QStringLiteral("--transparent"), QStringLiteral("false")});
    ASSERT_TRUE(host.waitForStarted(10000));
    QSystemTrayIcon* icon = app.desktop->tray().trayIcon();
    ASSERT_NE(icon, nullptr);
    // Embedded and sized by the host, which sits at the screen's right edge.
    EXPECT_TRUE(waitFor(app.loop, [&] {
        return DesktopApplication::trayAvailable() && icon->geometry().width() > 4 &&
               icon->geometry().x() > 0;
    })) << "the late host never got the icon";

    app.desktop->mainWindow()->close();
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.desktop->mainWindow() == nullptr; }));
    app.loop.runPending();
    EXPECT_TRUE(app.levelling());
    EXPECT_EQ(app.quits, 0);
    EXPECT_EQ(app.told, 0) << "the icon says it: nothing to tell";
    EXPECT_TRUE(icon->isVisible());
    host.kill();
    host.waitForFinished(10000);
}

} // namespace
} // namespace calmora

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
