// The window's life on a real X server (run by run-on-private-display: no window manager, no tray host, a
// private session bus): closing the window never ends levelling, with or without a tray; a later launch of
// the real calmora brings the window back and ends its launcher's feedback; a tray host that starts late
// still gets the icon; the login start without a tray host levels out of sight and says once, in a desktop
// notification (a fake notification server on the private bus) or in a note of its own, how to get the
// window.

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
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QMessageBox>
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
#include <string>
#include <vector>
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

// A notification server, org.freedesktop.Notifications, on a connection of its own to the session bus.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    FakeNotifications()
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notifications"))) {
        EXPECT_TRUE(m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                         QDBusConnection::ExportScriptableSlots));
        EXPECT_TRUE(m_bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
    }
    ~FakeNotifications() override {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("notifications"));
    }

    struct Shown {
        QString application;
        QString body;
        QVariantMap hints;
    };
    std::vector<Shown> shown;

public slots:
    Q_SCRIPTABLE uint Notify(const QString& application, uint /*replaces*/, const QString& /*icon*/,
                             const QString& /*summary*/, const QString& body, const QStringList& /*actions*/,
                             const QVariantMap& hints, int /*timeout*/) {
        shown.push_back({application, body, hints});
        return static_cast<uint>(shown.size());
    }
    Q_SCRIPTABLE QStringList GetCapabilities() { return {QStringLiteral("body")}; }

private:
    QDBusConnection m_bus;
};

// Whether the server has had everything the application's connection sent: it answers in order.
bool heardEverything(TestMainLoop& loop) {
    bool answered = false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusPendingCallWatcher watcher(bus.asyncCall(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("GetCapabilities"))));
    QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, [&] { answered = true; });
    return waitFor(loop, [&] { return answered; }) && !watcher.isError();
}

// The notes of the application's own that are on screen.
std::vector<QMessageBox*> notesShown() {
    std::vector<QMessageBox*> notes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* note = qobject_cast<QMessageBox*>(widget); note != nullptr && note->isVisible()) {
            notes.push_back(note);
        }
    }
    return notes;
}

// One application on simulated hardware, levelling its speakers, that answers later launches. Its notices
// are counted here, or with `realNotices` go the real way, to the session bus's notification server.
struct Application {
    TestMainLoop loop;
    SimulatedHardware hardware{loop};
    std::vector<std::string> told;
    int quits = 0;
    std::unique_ptr<DesktopApplication> desktop;
    SingleInstance instance;

    explicit Application(const std::filesystem::path& settings, bool realNotices = false) {
        hardware.setDefaultOutput(hardware.addDevice(SimulatedHardware::DeviceSetup("speakers", "Speakers")));
        std::function<void(const std::string&)> tell = nullptr;
        if (!realNotices) {
            tell = [this](const std::string& text) { told.push_back(text); };
        }
        desktop = std::make_unique<DesktopApplication>(DesktopApplication::Setup{
            hardware, loop, chooseDefaultsStore(settings), [] { return std::optional<int>(800); }, "",
            "/usr/bin/calmora", std::move(tell)});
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
    TemporaryFolder settings("calmora-window");
    Application app(settings.path);
    StartupMessages launcher;
    app.desktop->start({});
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.windowShown() && app.levelling(); }))
        << "a plain start shows the window";

    app.desktop->mainWindow()->close();
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.desktop->mainWindow() == nullptr; }));
    app.loop.runPending();
    EXPECT_TRUE(app.levelling());
    EXPECT_EQ(app.quits, 0);
    EXPECT_EQ(app.told, std::vector<std::string>{DesktopApplication::backgroundNoticeText});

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
    TemporaryFolder settings("calmora-window");
    Application app(settings.path);
    app.desktop->start({std::nullopt, true, {}});
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.levelling(); }));
    EXPECT_EQ(app.desktop->mainWindow(), nullptr) << "the login start stays out of sight";
    EXPECT_EQ(app.told, std::vector<std::string>{DesktopApplication::loginNoticeText});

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

    app.desktop->showMainWindow();
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.windowShown(); }));
    app.desktop->mainWindow()->close();
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.desktop->mainWindow() == nullptr; }));
    app.loop.runPending();
    EXPECT_TRUE(app.levelling());
    EXPECT_EQ(app.quits, 0);
    EXPECT_EQ(app.told.size(), 1u) << "the icon says it: nothing more to tell";
    EXPECT_TRUE(icon->isVisible());
    host.kill();
    host.waitForFinished(10000);
    // The next tests want the display as it was: without a tray host.
    EXPECT_TRUE(waitFor(app.loop, [] { return !DesktopApplication::trayAvailable(); }));
}

// The login start on a desktop without a tray host (GNOME as installed): every login levels with no window;
// the first says in a notification how to open it, the later ones say nothing; a plain start, and a later
// launch of the real calmora, show the window as ever.
TEST(LoginStartUnderXvfb, WithoutATrayItLevelsOutOfSightAndSaysOnceInANotificationHowToOpenTheWindow) {
    ASSERT_FALSE(DesktopApplication::trayAvailable()) << "this display has no tray host";
    FakeNotifications notifications;
    TemporaryFolder settings("calmora-login");
    for (int login = 1; login <= 2; ++login) {
        SCOPED_TRACE(login == 1 ? "the first login" : "the next login");
        Application app(settings.path, true);
        app.desktop->start({std::nullopt, true, {}});
        ASSERT_TRUE(waitFor(app.loop, [&] { return app.levelling(); }));
        ASSERT_TRUE(heardEverything(app.loop));
        EXPECT_EQ(app.desktop->mainWindow(), nullptr);
        EXPECT_TRUE(notesShown().empty()) << "a notification was shown: no note of our own";
        ASSERT_EQ(notifications.shown.size(), 1u);
        const FakeNotifications::Shown& shown = notifications.shown.front();
        EXPECT_EQ(shown.application, QStringLiteral("Calmora"));
        EXPECT_EQ(shown.body, QString::fromUtf8(DesktopApplication::loginNoticeText));
        EXPECT_EQ(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
                  QStringLiteral("org.calmora.Calmora"));
        if (login == 2) {
            EXPECT_EQ(launchAgain(app.loop, QStringLiteral("calmora-test-2_TIME0")), 0);
            EXPECT_TRUE(waitFor(app.loop, [&] { return app.windowShown(); }))
                << "starting Calmora from the menu shows the window";
            EXPECT_TRUE(app.levelling());
        }
    }

    // A plain start, as from the application menu, still opens the window, and tells nothing.
    Application app(settings.path, true);
    app.desktop->start({});
    EXPECT_TRUE(waitFor(app.loop, [&] { return app.windowShown() && app.levelling(); }));
    ASSERT_TRUE(heardEverything(app.loop));
    EXPECT_EQ(notifications.shown.size(), 1u);
}

// Where no notification server answers, the first login start says it in a small note of its own, once.
TEST(LoginStartUnderXvfb, WithoutANotificationServerTheFirstLoginStartSaysItInANoteOfItsOwn) {
    ASSERT_FALSE(DesktopApplication::trayAvailable()) << "this display has no tray host";
    TemporaryFolder settings("calmora-login");
    {
        Application app(settings.path, true);
        app.desktop->start({std::nullopt, true, {}});
        ASSERT_TRUE(waitFor(app.loop, [&] { return app.levelling() && notesShown().size() == 1; }))
            << "no note came";
        EXPECT_EQ(notesShown().front()->text(), QString::fromUtf8(DesktopApplication::loginNoticeText));
        EXPECT_EQ(app.desktop->mainWindow(), nullptr);
    }
    EXPECT_TRUE(notesShown().empty()) << "the note goes with the application";
    Application app(settings.path, true);
    app.desktop->start({std::nullopt, true, {}});
    ASSERT_TRUE(waitFor(app.loop, [&] { return app.levelling(); }));
    EXPECT_TRUE(notesShown().empty()) << "told once is enough";
    EXPECT_EQ(app.desktop->mainWindow(), nullptr);
}

} // namespace
} // namespace calmora

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "WindowLifeUnderXvfbTest.moc"
