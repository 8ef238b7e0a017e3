#pragma once

#include "Observation.h"
#include "RouteContracts.h"

#include <QDBusConnection>
#include <QObject>

namespace calmora {

// Sleep and wake as logind announces them: `PrepareForSleep(true)` before the system suspends or hibernates,
// `PrepareForSleep(false)` once it has resumed. Only signals sent by the owner of org.freedesktop.login1
// count. Without a system bus (a container, CI) there are simply no notifications. Main thread.
class LogindSleepWake : public QObject, public SleepWakeSource {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.login1";
    static constexpr const char* path = "/org/freedesktop/login1";
    static constexpr const char* interface = "org.freedesktop.login1.Manager";

    // Listens on the system bus.
    LogindSleepWake();
    // Listens on `bus` (tests use a private one).
    explicit LogindSleepWake(QDBusConnection bus);
    ~LogindSleepWake() override;

    CancelOperation observe(std::function<void()> willSleep, std::function<void()> didWake) override;

    // Whether the signal subscription is in place (false without a bus).
    bool listening() const { return m_listening; }

private slots:
    void prepareForSleep(bool start);

private:
    QDBusConnection m_bus;
    bool m_listening = false;
    ObserverList<bool> m_observers;
};

} // namespace calmora
