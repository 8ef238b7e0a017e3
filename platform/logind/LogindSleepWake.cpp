#include "LogindSleepWake.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace calmora {

LogindSleepWake::LogindSleepWake() : LogindSleepWake(QDBusConnection::systemBus()) {}

LogindSleepWake::LogindSleepWake(QDBusConnection bus) : m_bus(std::move(bus)) {
    if (!m_bus.isConnected()) {
        return;
    }
    // Naming the service makes QtDBus deliver only what its current owner sends, so no other client of the
    // bus can stop the route by sending a look-alike signal.
    m_listening =
        m_bus.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interface),
                      QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    if (m_listening) {
        requestDelayLock();
    }
}

LogindSleepWake::~LogindSleepWake() {
    if (m_listening) {
        m_bus.disconnect(QString::fromLatin1(service), QString::fromLatin1(path),
                         QString::fromLatin1(interface), QStringLiteral("PrepareForSleep"), this,
                         SLOT(prepareForSleep(bool)));
    }
}

CancelOperation LogindSleepWake::observe(std::function<void()> willSleep, std::function<void()> didWake) {
    return m_observers.add([willSleep = std::move(willSleep), didWake = std::move(didWake)](bool start) {
        if (start) {
            willSleep();
        } else {
            didWake();
        }
    });
}

void LogindSleepWake::requestDelayLock() {
    QDBusMessage inhibit =
        QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                       QString::fromLatin1(interface), QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("sleep") << QStringLiteral("Calmora")
            << QStringLiteral("Gives every application's sound back to its own output")
            << QStringLiteral("delay");
    const int request = ++m_lockRequest;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(inhibit), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, request](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
                // A lock that arrives once the system is already going to sleep, or after a newer request,
                // would hold up the sleep it came too late for: it is closed right here instead.
                if (reply.isValid() && request == m_lockRequest && !m_sleeping) {
                    m_delayLock = reply.value();
                }
            });
}

void LogindSleepWake::prepareForSleep(bool start) {
    if (start) {
        m_sleeping = true;
        m_observers.notify(true);
        // Every observer has done its sleep work: the system may go.
        m_delayLock = QDBusUnixFileDescriptor();
        return;
    }
    m_sleeping = false;
    requestDelayLock();
    m_observers.notify(false);
}

} // namespace calmora
