/*
 * Decides at startup whether this process serves the session or hands its request to the one that
 * already does. Claiming the bus name is the test: the winner exports an adaptor that turns
 * incoming D-Bus calls into Qt signals, while a loser makes one blocking call to the owner and
 * reports how it went. Action names travel as strings and are mapped back to volume keys on the
 * receiving side.
 */
#include "SingleInstance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantList>
#include <QVariantMap>

namespace calmora {

namespace {

constexpr int forwardTimeoutMilliseconds = 5000;

// org.freedesktop.Application on the instance's object: what GNOME's gapplication and a second calmora call.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    // Being a child of the instance is what makes this an adaptor of that object; Qt also deletes
    // it with the instance, so m_instance stays valid for as long as the adaptor lives.
    explicit ApplicationAdaptor(SingleInstance* instance)
        : QDBusAbstractAdaptor(instance), m_instance(instance) {}

public slots:
    void Activate(const QVariantMap&) { emit m_instance->activateRequested(); }
    void Open(const QStringList&, const QVariantMap&) { emit m_instance->activateRequested(); }
    void ActivateAction(const QString& name, const QVariantList&, const QVariantMap&) {
        // An unknown action name is dropped without an error reply, so its sender still sees the
        // call as answered.
        if (const std::optional<VolumeKey> key = SingleInstance::actionKey(name)) {
            emit m_instance->volumeKeyRequested(*key);
        }
    }

private:
    SingleInstance* m_instance;
};

} // namespace

// Searches by comparing with actionName, so both directions share one set of strings. A new key
// needs a case there and a place in this list.
std::optional<VolumeKey> SingleInstance::actionKey(const QString& name) {
    for (const VolumeKey key : {VolumeKey::up, VolumeKey::down, VolumeKey::mute}) {
        if (name == actionName(key)) {
            return key;
        }
    }
    return std::nullopt;
}

QString SingleInstance::actionName(VolumeKey key) {
    switch (key) {
    case VolumeKey::up:
        return QStringLiteral("volume-up");
    case VolumeKey::down:
        return QStringLiteral("volume-down");
    case VolumeKey::mute:
        return QStringLiteral("volume-mute");
    }
    return {};
}

SingleInstance::Outcome SingleInstance::claim(QDBusConnection bus, std::optional<VolumeKey> action) {
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return Outcome::alone;
    }
    // Without queueing, a losing process learns the result at once and does not inherit the name
    // later; without replacement, the owner keeps it until it exits.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        QLatin1String(serviceName), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        // registerObject exports adaptors by default, so this child is what makes the interface
        // callable at the object path.
        new ApplicationAdaptor(this);
        bus.registerObject(QLatin1String(objectPath), this);
        return Outcome::first;
    }
    QDBusMessage call;
    if (action) {
        call = QDBusMessage::createMethodCall(QLatin1String(serviceName), QLatin1String(objectPath),
                                              QStringLiteral("org.freedesktop.Application"),
                                              QStringLiteral("ActivateAction"));
        call << actionName(*action) << QVariantList() << QVariantMap();
    } else {
        call = QDBusMessage::createMethodCall(QLatin1String(serviceName), QLatin1String(objectPath),
                                              QStringLiteral("org.freedesktop.Application"),
                                              QStringLiteral("Activate"));
        call << QVariantMap();
    }
    // Waits at most 5 seconds without running the event loop. An error reply and a timeout both
    // arrive as a message of another type and count as unanswered.
    const QDBusMessage answer = bus.call(call, QDBus::Block, forwardTimeoutMilliseconds);
    return answer.type() == QDBusMessage::ReplyMessage ? Outcome::forwarded : Outcome::unanswered;
}

} // namespace calmora

#include "SingleInstance.moc"
