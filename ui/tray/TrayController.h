#pragma once

#include "MainLoop.h"
#include "Observation.h"

#include <QIcon>
#include <QObject>
#include <QRect>
#include <functional>
#include <string>
#include <vector>

class QMenu;
class QSystemTrayIcon;
class QVariant;

namespace calmora {

class AppModel;
class MenuCommandRow;
class MenuSegmentedView;
class MenuStepSliderView;
class MenuSwitchView;
class MenuTextView;
class TrayPanel;

// The application's tray presence: one icon and the panel it opens, the application's main control surface
// (switch, status, output menu, volume, listen choice, sound mode, intensity and the commands). It reads
// everything from the model and sends every change back to it; its only own state is the output menu's
// signature. The panel's commands run on a later loop turn, after the panel has closed. Main thread.
class TrayController : public QObject {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> openMainWindow;
        std::function<void()> openSettingsWindow;
        std::function<void()> checkForUpdates;
        // Ends the application (after the audio has been stopped).
        std::function<void()> terminate;
    };

    // `withTrayIcon`: show an icon in the system tray; where no tray host runs yet, it appears once one
    // starts. Without an icon, the panel is opened with togglePanel(). The model and the loop must outlive
    // the controller.
    TrayController(AppModel& model, MainLoop& loop, Actions actions, bool withTrayIcon,
                   QObject* parent = nullptr);
    ~TrayController() override;

    void refresh();
    void refreshOutputs();

    // Opens the panel next to `anchor` (global coordinates; empty: at the pointer), or closes it when open.
    void togglePanel(const QRect& anchor);

    // The deferred commands; each runs its work on a later loop turn.
    void selectOutput(const QVariant& deviceID);
    void openMain();
    void openSettings();
    void checkForUpdates();
    void quit();

    // Null without a tray icon.
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    TrayPanel* panel() const { return m_panel; }
    QMenu* outputMenu() const { return m_outputMenu; }
    const std::string& outputSignature() const { return m_outputSignature; }
    MenuSwitchView* switchView() const { return m_switchView; }
    MenuTextView* statusView() const { return m_statusView; }
    MenuCommandRow* outputItem() const { return m_outputItem; }
    MenuStepSliderView* volumeView() const { return m_volumeView; }
    MenuSegmentedView* listenView() const { return m_listenView; }
    MenuSegmentedView* modeView() const { return m_modeView; }
    MenuStepSliderView* intensityView() const { return m_intensityView; }
    MenuCommandRow* openMainItem() const { return m_openMainItem; }
    MenuCommandRow* settingsItem() const { return m_settingsItem; }
    MenuCommandRow* updateItem() const { return m_updateItem; }
    MenuCommandRow* quitItem() const { return m_quitItem; }

    // The monochrome tray icon drawn in `color`.
    static QIcon trayIconImage(const QColor& color);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildPanel();
    // Closes the panel and runs `work` on a later loop turn, unless the controller is gone by then.
    void defer(std::function<void()> work);
    void updateTrayIconColor();

    AppModel& m_model;
    MainLoop& m_loop;
    Actions m_actions;
    QSystemTrayIcon* m_trayIcon = nullptr;
    TrayPanel* m_panel = nullptr;
    QMenu* m_outputMenu = nullptr;
    std::string m_outputSignature;
    MenuSwitchView* m_switchView = nullptr;
    MenuTextView* m_statusView = nullptr;
    MenuCommandRow* m_outputItem = nullptr;
    MenuStepSliderView* m_volumeView = nullptr;
    MenuSegmentedView* m_listenView = nullptr;
    MenuSegmentedView* m_modeView = nullptr;
    MenuStepSliderView* m_intensityView = nullptr;
    MenuCommandRow* m_openMainItem = nullptr;
    MenuCommandRow* m_settingsItem = nullptr;
    MenuCommandRow* m_updateItem = nullptr;
    MenuCommandRow* m_quitItem = nullptr;
    DeferredCall m_refresh;
    std::vector<CancelOperation> m_observations;
    // Last: deferred work and refreshes check it, and it expires first when the controller goes.
    Lifetime m_lifetime;
};

} // namespace calmora
