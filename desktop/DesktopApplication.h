#pragma once

#include "AppUpdates.h"
#include "DefaultsStoreChoice.h"
#include "DesktopServices.h"
#include "LogindSleepWake.h"
#include "MainWindow.h"
#include "SettingsWindow.h"
#include "X11VolumeKeys.h"

#include <QObject>
#include <QPointer>
#include <memory>
#include <string>

namespace calmora {

class AppModel;
class StatusBarController;
class AudioHardware;
class FileAccess;
class LoginItem;
class MainLoop;
class ProfileStore;

// What one run of the application owns, once per process: the settings, the services, the model and the
// main window. Quitting the Qt application (also through SIGTERM, SIGINT or the session ending) runs
// shutdown(): every stream plays where it played before and the settings are on disk.
class DesktopApplication : public QObject {
    Q_OBJECT

public:
    struct Setup {
        AudioHardware& hardware;
        MainLoop& loop;
        DefaultsStoreChoice defaults;
        MainWindow::AvailableHeight availableHeight;
        std::string calibrationSamplePath;
        // The program the login item starts.
        std::string executablePath;
    };

    explicit DesktopApplication(Setup setup);
    ~DesktopApplication() override;

    // Shows the main window, making a new one if the previous one is gone, and brings it forward (restored
    // if minimised, raised, activated).
    void showMainWindow();
    // Started at login: does what the main window's first appearance does (the route, the volume keys) and
    // leaves the window closed, the application living in the tray; without a tray host it shows the window.
    void startInBackground();
    // Shows the settings window, the one there is, brought forward; its file panels open over it.
    void showSettings();
    // The short note the panel's "Check for Updates…" shows: distributions update the application.
    void showUpdatesNote();
    // Writes what waits to be saved, then stops the calibration sample and the route. Runs once; later calls
    // do nothing.
    void shutdown();

    AppModel& model() const { return *m_model; }
    ProfileStore& store() const { return *m_store; }
    // Null once the window was closed and released.
    MainWindow* mainWindow() const { return m_window; }
    // Null until showSettings() first made it; then kept, hidden when closed.
    SettingsWindow* settingsWindow() const { return m_settings; }
    const AppUpdates& updates() const { return m_updates; }
    // The tray icon (where a tray host exists) and its panel.
    StatusBarController& statusBar() const { return *m_statusBar; }

signals:
    // The panel's "Settings…" was chosen; whoever owns the settings window opens it.
    void settingsWindowRequested();

private:
    void windowAppeared();

    MainLoop& m_loop;
    MainWindow::AvailableHeight m_availableHeight;
    std::unique_ptr<DefaultsStore> m_defaults;
    std::unique_ptr<ProfileStore> m_store;
    LogindSleepWake m_sleepWake;
    X11VolumeKeys m_keyAccess{X11VolumeKeys::sessionDisplay()};
    QtFilePanels m_filePanels;
    std::unique_ptr<FileAccess> m_files;
    std::unique_ptr<LoginItem> m_loginItem;
    QtActivationSource m_activation;
    std::unique_ptr<AppModel> m_model;
    // After the model, so it goes before it.
    std::unique_ptr<StatusBarController> m_statusBar;
    QPointer<MainWindow> m_window;
    AppUpdates m_updates;
    QPointer<SettingsWindow> m_settings;
    bool m_shutDown = false;
};

} // namespace calmora
