#include "LogindSleepWake.h"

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

void LogindSleepWake::prepareForSleep(bool start) {
    m_observers.notify(start);
}

} // namespace calmora
