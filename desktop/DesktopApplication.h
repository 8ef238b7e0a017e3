#pragma once

#include "AppUpdates.h"
#include "DefaultsStoreChoice.h"
#include "DesktopServices.h"
#include "LogindSleepWake.h"
#include "MainWindow.h"
#include "SettingsWindow.h"
#include "SingleInstance.h"
#include "X11VolumeKeys.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace calmora {

class AppModel;
class TrayController;
class AudioHardware;
class FileAccess;
class LoginItem;
class MainLoop;
class ProfileStore;

// What one run of the application owns, once per process: the settings, the services, the model, the tray
// icon and the main window. Closing the window never ends the application: it lives on in the tray, or in the
// background where no tray host exists, until Quit. A start at login never opens the window: without a tray
// host it levels out of sight and says once how to open the window. Quitting the Qt application (also through
// SIGTERM, SIGINT or the session ending) runs shutdown(): every stream plays where it played before and the
// settings are on disk.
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
        // Tells the user one of the notices below: that Calmora goes on without a window and how to get it
        // back, with no tray to show it. Run once per notice and user. Empty: a desktop notification through
        // org.freedesktop.Notifications, or where none can be shown, a note of the application's own.
        std::function<void(const std::string& text)> tellUser = nullptr;
    };

    // Where the settings remember that the user was told (any bytes: told), and what: as the window closes,
    // and at a login start.
    static constexpr const char* backgroundNoticeKey = "backgroundNoticeShown";
    static constexpr const char* backgroundNoticeText =
        "Calmora keeps levelling in the background. Start Calmora again to open its window; Quit Calmora "
        "(Ctrl+Q) ends it.";
    static constexpr const char* loginNoticeKey = "loginNoticeShown";
    static constexpr const char* loginNoticeText =
        "Calmora started with your session and levels in the background. Start Calmora from the "
        "application menu to open its window.";

    // How a start without the window goes where no tray host exists (yet).
    enum class WithoutTray {
        tellOnce,   // a login start: out of sight, saying the first time how to open the window
        staySilent, // a volume action: it acts and shows only the indicator
    };

    explicit DesktopApplication(Setup setup);
    ~DesktopApplication() override;

    // Shows the main window, making a new one if the previous one is gone, and brings it forward (restored
    // if minimised, raised, activated). `startupID`: the launch this answers (see LaunchFeedback), whose
    // feedback it ends; may be empty.
    void showMainWindow(const QString& startupID = {});
    // Started at login or by a volume action: does what the main window's first appearance does (the route,
    // the volume keys) and leaves the window closed, the application living in the tray, or without a tray
    // host in the background, as `withoutTray` says. Opening the window every day at login would be worse
    // than saying once where it is.
    void startInBackground(WithoutTray withoutTray = WithoutTray::tellOnce);
    // What this process's own launch asked for, once it runs as the first instance (or alone): the window;
    // with `background`, startInBackground(); with an action, that action, silently in the background.
    void start(const SingleInstance::Launch& launch);
    // Answers later launches: Activate shows the window, the volume actions act as the keys would.
    void serve(SingleInstance& instance);
    // Whether a tray host shows the icon now; asked each time, as a host can come and go.
    static bool trayAvailable();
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
    TrayController& tray() const { return *m_tray; }

signals:
    // The panel's "Settings…" was chosen; whoever owns the settings window opens it.
    void settingsWindowRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowAppeared();
    // Tells the notice under `key` unless the user was told it before.
    void tellOnce(const char* key, const char* text);
    // A desktop notification, without waiting for the service; where it cannot be shown, the note.
    void tellUser(const std::string& text);
    void showNote(const QString& text);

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
    std::unique_ptr<TrayController> m_tray;
    QPointer<MainWindow> m_window;
    AppUpdates m_updates;
    QPointer<SettingsWindow> m_settings;
    std::function<void(const std::string&)> m_tellUser;
    // The notes shown where no notification could be; each lives until the user closes it or the
    // application ends.
    std::vector<QPointer<QWidget>> m_notes;
    bool m_quitting = false;
    bool m_shutDown = false;
};

} // namespace calmora
