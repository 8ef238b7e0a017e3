#include "DesktopApplication.h"

#include "AppModel.h"
#include "LaunchFeedback.h"
#include "PosixFileAccess.h"
#include "ProfileStore.h"
#include "QtVolumeOverlayPanel.h"
#include "SettingsWindow.h"
#include "TrayController.h"
#include "X11Compositing.h"
#include "XdgAutostartLoginItem.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QMessageBox>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QToolButton>

namespace calmora {

namespace {

// Shows a window, un-minimised, in front and focused: for a window the user asked for.
void bringForward(QWidget* window) {
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

} // namespace

DesktopApplication::DesktopApplication(Setup setup)
    : m_loop(setup.loop), m_availableHeight(std::move(setup.availableHeight)),
      m_defaults(std::move(setup.defaults.store)), m_tellUser(std::move(setup.tellUser)) {
    m_store = std::make_unique<ProfileStore>(*m_defaults);
    m_files = std::make_unique<PosixFileAccess>();
    m_loginItem = std::make_unique<XdgAutostartLoginItem>(XdgAutostartLoginItem::defaultFolder(),
                                                          std::move(setup.executablePath));
    AppServices services{
        setup.hardware,
        setup.loop,
        m_sleepWake,
        m_keyAccess,
        m_keyAccess,
        [this] { return m_keyAccess.makeEventTap(); },
        [](VolumeOverlayState& state) {
            return std::make_unique<QtVolumeOverlayPanel>(state, windowsComposited);
        },
        m_filePanels,
        *m_files,
        *m_loginItem,
        m_activation,
        std::move(setup.calibrationSamplePath),
    };
    m_model = std::make_unique<AppModel>(*m_store, services);
    if (setup.defaults.problem) {
        m_model->reportProblem(*setup.defaults.problem);
    }
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            &DesktopApplication::shutdown);

    TrayController::Actions actions{
        [this] { showMainWindow(); },
        [this] { emit settingsWindowRequested(); },
        [this] { showUpdatesNote(); },
        [] { QCoreApplication::quit(); },
    };
    // The icon is made even where no tray host runs yet: a panel that starts after us still gets it.
    m_tray = std::make_unique<TrayController>(*m_model, m_loop, std::move(actions), true);
    // Levelling goes on without the window, with or without a tray.
    QApplication::setQuitOnLastWindowClosed(false);
    QCoreApplication::instance()->installEventFilter(this);
    connect(this, &DesktopApplication::settingsWindowRequested, this, &DesktopApplication::showSettings);
}

DesktopApplication::~DesktopApplication() {
    QCoreApplication::instance()->removeEventFilter(this);
    shutdown();
    delete m_window.data();
    delete m_settings.data();
    for (const QPointer<QWidget>& note : m_notes) {
        delete note.data();
    }
    m_tray.reset();
}

void DesktopApplication::tellOnce(const char* key, const char* text) {
    if (m_defaults->data(key)) {
        return;
    }
    // Once per user, in this run and the next ones.
    m_defaults->setData(key, "1");
    tellUser(text);
}

void DesktopApplication::tellUser(const std::string& text) {
    if (m_tellUser) {
        m_tellUser(text);
        return;
    }
    const QString words = QString::fromStdString(text);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        showNote(words);
        return;
    }
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // The desktop entry lets the notification server name and badge it as the application's own.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("org.calmora.Calmora")}};
    notify << QStringLiteral("Calmora") << 0u << QStringLiteral("org.calmora.Calmora")
           << QStringLiteral("Calmora") << words << QStringList() << hints << -1;
    // At login the notification server may still be starting: the answer comes later, the main loop runs on.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(notify, 10000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, words](QDBusPendingCallWatcher* call) {
        if (call->isError()) {
            showNote(words);
        }
        call->deleteLater();
    });
}

void DesktopApplication::showNote(const QString& text) {
    // It stands on its own (the window may be on its way out) and waits for the user without blocking.
    auto* note = new QMessageBox(QMessageBox::Information, QStringLiteral("Calmora"), text, QMessageBox::Ok);
    note->setAttribute(Qt::WA_DeleteOnClose);
    note->show();
    m_notes.emplace_back(note);
}

bool DesktopApplication::trayAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

bool DesktopApplication::eventFilter(QObject* watched, QEvent* event) {
    // This filter sees every event of the application, so it looks at the type first, and at the window only
    // for a close, when it is whole (while it is destroyed it is no MainWindow any more).
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        // Qt closes every window on its way out: those closes are the quit, not the user's.
        m_quitting = true;
    }
    if (event->type() == QEvent::Close && !m_quitting && !m_shutDown && watched == m_window &&
        !trayAvailable()) {
        tellOnce(backgroundNoticeKey, backgroundNoticeText);
    }
    return QObject::eventFilter(watched, event);
}

void DesktopApplication::showMainWindow(const QString& startupID) {
    if (!m_window) {
        m_window = new MainWindow(*m_model, m_loop, m_availableHeight);
        // Closing releases the window; the next showMainWindow() makes a fresh one.
        m_window->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_window, &MainWindow::appeared, this, &DesktopApplication::windowAppeared);
        // Until the main window has a way of its own to the settings, the usual desktop shortcut opens them.
        connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), m_window), &QShortcut::activated, this,
                &DesktopApplication::showSettings);
        // Closing the window leaves Calmora running: quitting is a command of its own, as in the panel.
        connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), m_window), &QShortcut::activated, this,
                [this] { m_tray->quit(); });
        if (!trayAvailable()) {
            // No tray to hold the panel: the window offers it.
            QToolButton* button = m_window->panelButton();
            button->setIcon(TrayController::trayIconImage(m_window->palette().color(QPalette::WindowText)));
            button->show();
            connect(m_window, &MainWindow::panelRequested, this, [this, button] {
                m_tray->togglePanel(QRect(button->mapToGlobal(QPoint(0, 0)), button->size()));
            });
        }
    }
    if (!startupID.isEmpty()) {
        // The window manager reads the launch from the window before it maps it or lets it come forward.
        m_window->winId();
        LaunchFeedback::tagWindow(m_window->windowHandle(), startupID);
    }
    bringForward(m_window);
    LaunchFeedback::end(startupID);
}

void DesktopApplication::start(const SingleInstance::Launch& launch) {
    const QString startupID = SingleInstance::startupID(launch.platformData);
    if (launch.action) {
        startInBackground(WithoutTray::staySilent);
        m_model->handleVolumeAction(*launch.action);
    } else if (launch.background) {
        startInBackground(WithoutTray::tellOnce);
    } else {
        showMainWindow(startupID);
        return;
    }
    // No window answers this launch (or it came with the window, which Qt ends itself for its own launch).
    if (!m_window) {
        LaunchFeedback::end(startupID);
    }
}

void DesktopApplication::serve(SingleInstance& instance) {
    connect(&instance, &SingleInstance::activateRequested, this,
            [this](const QString& startupID) { showMainWindow(startupID); });
    connect(&instance, &SingleInstance::volumeKeyRequested, this,
            [this](VolumeKey key, const QString& startupID) {
                m_model->handleVolumeAction(key);
                LaunchFeedback::end(startupID);
            });
}

void DesktopApplication::startInBackground(WithoutTray withoutTray) {
    windowAppeared();
    // A tray host that starts after us still gets the icon; this start cannot know it will, and says so
    // once all the same.
    if (!trayAvailable() && withoutTray == WithoutTray::tellOnce) {
        tellOnce(loginNoticeKey, loginNoticeText);
    }
}

void DesktopApplication::showSettings() {
    if (!m_settings) {
        m_settings = new SettingsWindow(*m_model, m_loop, m_updates);
    }
    // Export and Import run from here, so their panels belong over this window.
    m_filePanels.setParent(m_settings);
    bringForward(m_settings);
}

void DesktopApplication::showUpdatesNote() {
    showUpdatesComeFromThePackageManager(m_window);
}

void DesktopApplication::windowAppeared() {
    m_model->handleMainWindowAppearance();
}

void DesktopApplication::shutdown() {
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
    m_model->prepareToQuit();
}

} // namespace calmora
