#include "DesktopApplication.h"

#include "AppModel.h"
#include "PosixFileAccess.h"
#include "ProfileStore.h"
#include "QtVolumeOverlayPanel.h"
#include "SettingsWindow.h"
#include "StatusBarController.h"
#include "XdgAutostartLoginItem.h"

#include <QApplication>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QToolButton>

namespace calmora {

DesktopApplication::DesktopApplication(Setup setup)
    : m_loop(setup.loop), m_availableHeight(std::move(setup.availableHeight)),
      m_defaults(std::move(setup.defaults.store)) {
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
        [](VolumeOverlayState& state) { return std::make_unique<QtVolumeOverlayPanel>(state); },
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

    StatusBarController::Actions actions{
        [this] { showMainWindow(); },
        [this] { emit settingsWindowRequested(); },
        [this] { showUpdatesNote(); },
        [] { QCoreApplication::quit(); },
    };
    m_statusBar = std::make_unique<StatusBarController>(*m_model, m_loop, std::move(actions),
                                                        QSystemTrayIcon::isSystemTrayAvailable());
    // With a tray icon the application lives on without its window; without one, closing the window ends it.
    if (m_statusBar->trayIcon() != nullptr) {
        QApplication::setQuitOnLastWindowClosed(false);
    }
    connect(this, &DesktopApplication::settingsWindowRequested, this, &DesktopApplication::showSettings);
}

DesktopApplication::~DesktopApplication() {
    shutdown();
    delete m_window.data();
    delete m_settings.data();
    m_statusBar.reset();
}

void DesktopApplication::showMainWindow() {
    if (!m_window) {
        m_window = new MainWindow(*m_model, m_loop, m_availableHeight);
        // Closing releases the window; the next showMainWindow() makes a fresh one.
        m_window->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_window, &MainWindow::appeared, this, &DesktopApplication::windowAppeared);
        // Until the main window has a way of its own to the settings, the usual desktop shortcut opens them.
        connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), m_window), &QShortcut::activated, this,
                &DesktopApplication::showSettings);
        if (m_statusBar->trayIcon() == nullptr) {
            // No tray to hold the panel: the window offers it.
            QToolButton* button = m_window->panelButton();
            button->setIcon(
                StatusBarController::trayIconImage(m_window->palette().color(QPalette::WindowText)));
            button->show();
            connect(m_window, &MainWindow::panelRequested, this, [this, button] {
                m_statusBar->togglePanel(QRect(button->mapToGlobal(QPoint(0, 0)), button->size()));
            });
        }
    }
    m_window->show();
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->raise();
    m_window->activateWindow();
}

void DesktopApplication::startInBackground() {
    if (m_statusBar->trayIcon() == nullptr) {
        showMainWindow();
        return;
    }
    windowAppeared();
}

void DesktopApplication::showSettings() {
    if (!m_settings) {
        m_settings = new SettingsWindow(*m_model, m_loop, m_updates);
    }
    // Export and Import run from here, so their panels belong over this window.
    m_filePanels.setParent(m_settings);
    m_settings->show();
    m_settings->setWindowState((m_settings->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_settings->raise();
    m_settings->activateWindow();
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
    // First the settings: the teardown can take seconds, and a logout that kills us meanwhile must not cost
    // the last changes.
    m_model->flushPendingSave();
    m_model->calibration().stop();
    m_model->route().stop();
}

} // namespace calmora
