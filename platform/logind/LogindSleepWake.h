#pragma once

#include "Observation.h"
#include "RouteContracts.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace calmora {

// Sleep and wake as logind announces them: `PrepareForSleep(true)` before the system suspends or hibernates,
// `PrepareForSleep(false)` once it has resumed. Only signals sent by the owner of org.freedesktop.login1
// count. Without a system bus (a container, CI) there are simply no notifications. Main thread.
//
// While listening it holds a logind delay lock on sleep, so the system waits (up to logind's
// InhibitDelayMaxSec) for the observers: they do their sleep work inside the will-sleep notification (the
// route's teardown puts every stream back there), and the lock is let go once they have all returned. It is
// taken again after wake.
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
    // Whether the delay lock is held now (it arrives a little after construction and after wake; logind
    // may refuse it, and then sleep simply does not wait).
    bool holdsDelayLock() const { return m_delayLock.isValid(); }

private slots:
    void prepareForSleep(bool start);

private:
    // Asks logind for the lock without waiting for it, so neither start-up nor wake blocks on the bus.
    void requestDelayLock();

    QDBusConnection m_bus;
    bool m_listening = false;
    bool m_sleeping = false;
    // Tells the replies of earlier requests apart: only the latest one may become the lock.
    int m_lockRequest = 0;
    QDBusUnixFileDescriptor m_delayLock; // closing the last copy of the fd releases the lock
    ObserverList<bool> m_observers;
};

} // namespace calmora
