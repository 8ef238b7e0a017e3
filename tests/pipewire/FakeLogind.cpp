// fake-logind: owns org.freedesktop.login1 on the bus that DBUS_SYSTEM_BUS_ADDRESS names and sends logind's
// PrepareForSleep(bool) from that connection whenever its test method is called, e.g.
//   dbus-send --bus=ADDRESS --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1
//       org.calmora.test.FakeLogind.Announce boolean:true   (one command)
// The reply comes after the signal was sent. It also hands out logind's locks (Inhibit, on logind's own
// interface) and tells how many are still held (org.calmora.test.FakeLogind.HeldLocks). For tests only.

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <cstdio>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");

class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.calmora.test.FakeLogind")
public:
    explicit FakeLogind(QDBusConnection bus) : m_bus(std::move(bus)) {}
    std::vector<int>& lockEnds() { return m_lockEnds; }

public slots:
    Q_SCRIPTABLE void Announce(bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(
            path, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << start;
        m_bus.send(signal);
    }

    // The locks whose holder has not closed its end yet.
    Q_SCRIPTABLE int HeldLocks() {
        int held = 0;
        for (const int end : m_lockEnds) {
            pollfd lock{end, POLLIN, 0};
            held += ::poll(&lock, 1, 0) == 0 ? 1 : 0;
        }
        return held;
    }

private:
    QDBusConnection m_bus;
    std::vector<int> m_lockEnds; // the read end of each lock's pipe; hangs up once the lock is let go
};

// logind's own interface on the same object, for the lock: a pipe whose write end goes to the caller.
class ManagerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit ManagerAdaptor(FakeLogind* logind)
        : QDBusAbstractAdaptor(logind), m_lockEnds(logind->lockEnds()) {}

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& /*what*/, const QString& /*who*/, const QString& /*why*/,
                                    const QString& /*mode*/) {
        int ends[2] = {-1, -1};
        if (::pipe(ends) != 0) {
            return {};
        }
        m_lockEnds.push_back(ends[0]);
        QDBusUnixFileDescriptor handed(ends[1]);
        ::close(ends[1]); // the reply carries a copy: only the caller's keeps the lock
        return handed;
    }

private:
    std::vector<int>& m_lockEnds;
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
    new ManagerAdaptor(&logind);
    if (!bus.registerObject(path, &logind,
                            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportAdaptors)) {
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
