/*
 * Settles over the session bus whether this process becomes the running instance or hands its
 * request to the one that is. `claim` exports the object, asks for the name and, if it is refused,
 * sends the single call `requestFor` builds from the launch. In the owning process the adaptor
 * receives that call and turns it into one of the instance's signals. The action names and
 * platform-data keys are written and read here, so both ends of the call agree. The destructor
 * undoes what `claim` managed to set up.
 */
#include "SingleInstance.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantList>

namespace calmora {

namespace {

constexpr const char* startupIDKey = "desktop-startup-id";
constexpr const char* activationTokenKey = "activation-token";

// org.freedesktop.Application on the instance's object: what GNOME's gapplication and a second calmora call.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")

public:
    explicit ApplicationAdaptor(SingleInstance* instance)
        : QDBusAbstractAdaptor(instance), m_instance(instance) {}

public slots:
    void Activate(const QVariantMap& platformData) {
        emit m_instance->activateRequested(SingleInstance::startupID(platformData));
    }
    // The file list is ignored: opening files counts as a plain activation.
    void Open(const QStringList&, const QVariantMap& platformData) {
        emit m_instance->activateRequested(SingleInstance::startupID(platformData));
    }
    // A name `actionKey` does not know raises no signal, yet the caller still gets a normal reply
    // and so takes its request as delivered.
    void ActivateAction(const QString& name, const QVariantList&, const QVariantMap& platformData) {
        if (const std::optional<VolumeKey> key = SingleInstance::actionKey(name)) {
            emit m_instance->volumeKeyRequested(*key, SingleInstance::startupID(platformData));
        }
    }

private:
    SingleInstance* m_instance;
};

// The action is tested first, so a launch with both an action and `background` still sends its
// volume key.
QDBusMessage requestFor(const SingleInstance::Launch& launch) {
    if (launch.action) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QLatin1String(SingleInstance::serviceName), QLatin1String(SingleInstance::objectPath),
            QStringLiteral("org.freedesktop.Application"), QStringLiteral("ActivateAction"));
        // The order must match the parameters of `ActivateAction`: name, parameters, platform
        // data. The empty list fills the middle place.
        call << SingleInstance::actionName(*launch.action) << QVariantList() << launch.platformData;
        return call;
    }
    if (launch.background) {
        // Answered by the bus library of the running instance: it is there and not stopped.
        return QDBusMessage::createMethodCall(
            QLatin1String(SingleInstance::serviceName), QLatin1String(SingleInstance::objectPath),
            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(SingleInstance::serviceName), QLatin1String(SingleInstance::objectPath),
        QStringLiteral("org.freedesktop.Application"), QStringLiteral("Activate"));
    call << launch.platformData;
    return call;
}

} // namespace

// Searches `actionName` backwards, so the spellings exist once. "volume-mute" fails for up and
// down and matches on the third try; a new key must join this list too.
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

QVariantMap SingleInstance::launchPlatformData() {
    QVariantMap data;
    const QString startupID = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    if (!startupID.isEmpty()) {
        data.insert(QLatin1String(startupIDKey), startupID);
    }
    // Unset and empty variables are treated alike: no entry is added.
    const QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (!token.isEmpty()) {
        data.insert(QLatin1String(activationTokenKey), token);
    }
    return data;
}

QString SingleInstance::startupID(const QVariantMap& platformData) {
    const QString startupID = platformData.value(QLatin1String(startupIDKey)).toString();
    return !startupID.isEmpty() ? startupID
                                : platformData.value(QLatin1String(activationTokenKey)).toString();
}

// Runs against the order of `claim`: the name goes first, so nobody finds the name without the
// object behind it.
SingleInstance::~SingleInstance() {
    if (!m_bus) {
        return;
    }
    if (m_ownsName) {
        m_bus->interface()->unregisterService(QLatin1String(serviceName));
    }
    if (m_objectRegistered) {
        m_bus->unregisterObject(QLatin1String(objectPath));
    }
}

SingleInstance::Outcome SingleInstance::claim(QDBusConnection bus) {
    return claim(std::move(bus), Launch{});
}

SingleInstance::Outcome SingleInstance::claim(QDBusConnection bus, const Launch& launch) {
    if (!bus.isConnected() || bus.interface() == nullptr) {
        return Outcome::alone;
    }
    // Done once per instance: a repeated `claim` must not add a second adaptor. The adaptor is a
    // child of this object, which owns it, and has to exist before `registerObject` exports it.
    if (!m_bus) {
        m_bus = bus;
        new ApplicationAdaptor(this);
        m_objectRegistered = bus.registerObject(QLatin1String(objectPath), this);
    }
    // Twice at most: a second round only follows an owner that went away without answering.
    for (int round = 0; round < 2; ++round) {
        // Without queueing, a refusal comes back at once, and this process cannot inherit the name
        // later, after it has forwarded its request.
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
            bus.interface()->registerService(QLatin1String(serviceName),
                                             QDBusConnectionInterface::DontQueueService,
                                             QDBusConnectionInterface::DontAllowReplacement);
        if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
            m_ownsName = true;
            return Outcome::first;
        }
        // Blocks without running the event loop. An error reply counts as no answer, just like a
        // timeout.
        const QDBusMessage answer = bus.call(requestFor(launch), QDBus::Block, forwardTimeoutMilliseconds);
        if (answer.type() == QDBusMessage::ReplyMessage) {
            return Outcome::forwarded;
        }
        // If the owner quit during the call, `owned` is false and round two asks for the name
        // again, normally ending in `first`. If the name is still owned, or the bus cannot tell,
        // starting up could mean two routes, so it stops here.
        const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(QLatin1String(serviceName));
        if (!owned.isValid() || owned.value()) {
            return Outcome::unanswered;
        }
    }
    return Outcome::unanswered;
}

} // namespace calmora

#include "SingleInstance.moc"
