#pragma once

#include "MainLoop.h"
#include "Observation.h"
#include "PermissionsHelp.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace calmora {

class AppModel;
class AppUpdates;
class ApplicationsList;
class PermissionRow;
class ToggleSwitch;

// The settings window: General, Permissions, Applications, Backup, Updates and About. It stores nothing:
// refresh() reads the preferences, the permission statuses and the version, and every control calls a model
// operation. A change the model announces is read on a later loop turn, several in one turn giving one
// refresh, and only while the window shows (showing it refreshes). "Show How" opens the permissions help at
// the row's section.
class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    // The model, the loop and the updater must outlive the window.
    SettingsWindow(AppModel& model, MainLoop& loop, const AppUpdates& updates, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    void refresh();
    // Shows the help window (one for this settings window) at a section of the help page.
    void showHelp(const QString& anchor);

    // For tests and screenshots.
    ToggleSwitch* launchAtLogin() const { return m_launchAtLogin; }
    ToggleSwitch* followDefault() const { return m_followDefault; }
    ToggleSwitch* livePreview() const { return m_livePreview; }
    QLabel* generalError() const { return m_generalError; }
    PermissionRow* audioCaptureRow() const { return m_audioCapture; }
    PermissionRow* keyboardRow() const { return m_keyboard; }
    PermissionRow* volumeKeysRow() const { return m_volumeKeys; }
    QPushButton* exportButton() const { return m_export; }
    QPushButton* importButton() const { return m_import; }
    QLabel* backupError() const { return m_backupError; }
    ToggleSwitch* checkAutomatically() const { return m_checkAutomatically; }
    ToggleSwitch* installAutomatically() const { return m_installAutomatically; }
    QLabel* lastChecked() const { return m_lastChecked; }
    QPushButton* checkForUpdates() const { return m_checkForUpdates; }
    QLabel* versionLabel() const { return m_version; }
    ApplicationsList* applications() const { return m_applications; }
    QLabel* applicationsMessage() const { return m_applicationsMessage; }
    // Null until "Show How" first opened it.
    PermissionsHelp* help() const { return m_help; }

    // A Wayland session (WAYLAND_DISPLAY, or XDG_SESSION_TYPE=wayland): no X11 client sees the volume keys
    // there, so the keyboard row says so rather than ask for a permission. Read when the window is built.
    static bool isWaylandSession();

    static constexpr int width = 520;
    static constexpr int height = 600;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* buildGeneral(QWidget* parent);
    QWidget* buildPermissions(QWidget* parent);
    QWidget* buildApplications(QWidget* parent);
    QWidget* buildBackup(QWidget* parent);
    QWidget* buildUpdates(QWidget* parent);
    QWidget* buildAbout(QWidget* parent);
    // Runs a model operation and shows in `errorLabel` the error it set, if any; the text stays until the
    // model's error changes again.
    void runShowingError(const std::function<void()>& operation, QLabel* errorLabel);
    void setLaunchAtLogin(bool enabled);

    AppModel& m_model;
    const AppUpdates& m_updates;
    DeferredCall m_refresh;

    ToggleSwitch* m_launchAtLogin = nullptr;
    ToggleSwitch* m_followDefault = nullptr;
    ToggleSwitch* m_livePreview = nullptr;
    QLabel* m_generalError = nullptr;
    PermissionRow* m_audioCapture = nullptr;
    PermissionRow* m_keyboard = nullptr;
    PermissionRow* m_volumeKeys = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_import = nullptr;
    QLabel* m_backupError = nullptr;
    ToggleSwitch* m_checkAutomatically = nullptr;
    ToggleSwitch* m_installAutomatically = nullptr;
    QLabel* m_lastChecked = nullptr;
    QPushButton* m_checkForUpdates = nullptr;
    QLabel* m_version = nullptr;
    QPointer<PermissionsHelp> m_help;
    ApplicationsList* m_applications = nullptr;
    QLabel* m_applicationsMessage = nullptr;

    std::vector<CancelOperation> m_observations;
};

} // namespace calmora
