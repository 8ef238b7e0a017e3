#include "DesktopApplication.h"

#include "AppModel.h"
#include "PosixFileAccess.h"
#include "ProfileStore.h"
#include "SettingsWindow.h"
#include "XdgAutostartLoginItem.h"

#include <QCoreApplication>
#include <QShortcut>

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
        [] { return std::make_unique<UnavailableEventTap>(); },
        [](VolumeOverlayState&) { return std::make_unique<HiddenOverlayPanel>(); },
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
}

DesktopApplication::~DesktopApplication() {
    shutdown();
    delete m_window.data();
    delete m_settings.data();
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
    }
    m_window->show();
    m_window->setWindowState((m_window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window->raise();
    m_window->activateWindow();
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

void DesktopApplication::windowAppeared() {
    // Every appearance of the main window starts (or restarts) the route and sets up the volume keys.
    m_model->applyRoute();
    m_model->updateVolumeKeys(!m_model->hasSystemVolume());
}

void DesktopApplication::shutdown() {
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
    m_model->calibration().stop();
    m_model->route().stop();
    m_model->flushPendingSave();
}

} // namespace calmora
