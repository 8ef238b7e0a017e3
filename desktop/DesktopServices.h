#pragma once

// The Qt-side services of the desktop application (file panels, activation), and the stand-ins the screenshot
// tool uses where it chooses what the system grants. The volume keys (platform/x11) and sleep and wake
// (platform/logind) have layers of their own.

#include "ActivationSource.h"
#include "EventTap.h"
#include "FilePanels.h"
#include "Observation.h"
#include "PermissionProbe.h"
#include "PermissionRequests.h"
#include "RouteContracts.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace calmora {

// No sleep/wake notifications, for pictures.
class NoSleepWake : public SleepWakeSource {
public:
    CancelOperation observe(std::function<void()>, std::function<void()>) override { return {}; }
};

// A tap the system never grants, for pictures whose permissions are chosen.
class UnavailableEventTap : public EventTap {
public:
    bool install(TapMode, TapCallback) override { return false; }
    void setEnabled(bool) override {}
    void remove() override {}
};

// The save and open panels as Qt file dialogs, JSON only, modal over `parent` (may be null).
class QtFilePanels : public FilePanels {
public:
    void setParent(QWidget* parent) { m_parent = parent; }
    std::optional<std::string> chooseSaveLocation(std::string_view proposedName) override;
    std::optional<std::string> chooseFileToOpen() override;

private:
    // Guarded: the window may be closed and deleted before the next panel opens.
    QPointer<QWidget> m_parent;
};

// The application became the active one (Qt::ApplicationActive).
class QtActivationSource : public QObject, public ActivationSource {
    Q_OBJECT
public:
    QtActivationSource();
    CancelOperation observeDidBecomeActive(std::function<void()> didBecomeActive) override;

private:
    ObserverList<> m_observers;
};

} // namespace calmora
