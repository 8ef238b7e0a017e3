// fake-logind: owns org.freedesktop.login1 on the bus that DBUS_SYSTEM_BUS_ADDRESS names and sends logind's
// PrepareForSleep(bool) from that connection whenever its test method is called, e.g.
//   dbus-send --bus=ADDRESS --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1
//       org.calmora.test.FakeLogind.Announce boolean:true   (one command)
// The reply comes after the signal was sent. For tests only.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <cstdio>

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");

class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.calmora.test.FakeLogind")
public:
    explicit FakeLogind(QDBusConnection bus) : m_bus(std::move(bus)) {}

public slots:
    Q_SCRIPTABLE void Announce(bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(
            path, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << start;
        m_bus.send(signal);
    }

private:
    QDBusConnection m_bus;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fputs("fake-logind: no bus at DBUS_SYSTEM_BUS_ADDRESS\n", stderr);
        return 1;
    }
    FakeLogind logind(bus);
    if (!bus.registerObject(path, &logind, QDBusConnection::ExportScriptableSlots)) {
        std::fputs("fake-logind: could not register the object\n", stderr);
        return 1;
    }
    // The name last: once it is owned, the object answers.
    if (bus.interface()->registerService(service, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement) !=
        QDBusConnectionInterface::ServiceRegistered) {
        std::fputs("fake-logind: org.freedesktop.login1 is taken\n", stderr);
        return 1;
    }
    return QCoreApplication::exec();
}

#include "FakeLogind.moc"
