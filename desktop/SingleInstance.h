#pragma once

#include "VolumeKey.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace calmora {

// One Calmora per session: the first instance owns the session-bus name org.calmora.Calmora and answers
// org.freedesktop.Application at /org/calmora/Calmora; a later one forwards its request there and exits.
// Without a session bus the instance runs alone.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    static constexpr const char* serviceName = "org.calmora.Calmora";
    static constexpr const char* objectPath = "/org/calmora/Calmora";
    // How long a second instance waits for the first one's answer.
    static constexpr int forwardTimeoutMilliseconds = 10000;

    enum class Outcome {
        first,     // we own the name and answer requests
        forwarded, // another instance took the request; this process should exit 0
        alone,     // no session bus: run without one
        unanswered // another instance owns the name but did not answer; a second route must not start
    };

    // What this launch asks of an instance that runs already.
    struct Launch {
        // A volume action ("volume-up", …) instead of bringing the window forward.
        std::optional<VolumeKey> action;
        // Without an action: nothing at all, once the running instance has answered.
        bool background = false;
        // Sent with the request (org.freedesktop.Application's platform-data): launchPlatformData().
        QVariantMap platformData;
    };

    SingleInstance() = default;
    // Gives back the name and the object, so that the next launch in the session can be the first.
    ~SingleInstance() override;

    // Registers the object first, so that whoever sees the name can call it at once. A running instance that
    // does not answer and meanwhile gave up the name (it quit, or crashed) leaves it to this one.
    Outcome claim(QDBusConnection bus, const Launch& launch);
    // A plain launch: it would bring the window forward.
    Outcome claim(QDBusConnection bus);

    // "volume-up", "volume-down", "volume-mute".
    static std::optional<VolumeKey> actionKey(const QString& name);
    static QString actionName(VolumeKey key);

    // The launcher's startup notification ID (DESKTOP_STARTUP_ID) and activation token (XDG_ACTIVATION_TOKEN)
    // of this process's environment, under the keys "desktop-startup-id" and "activation-token".
    static QVariantMap launchPlatformData();
    // The startup ID in a request's platform-data: the X11 one, else the activation token (which XWayland
    // clients are handed as their startup ID); empty without either.
    static QString startupID(const QVariantMap& platformData);

signals:
    // Activate from another instance (or the desktop): bring the main window forward, ending the launch
    // feedback of `startupID` (may be empty).
    void activateRequested(const QString& startupID);
    // ActivateAction with one of the volume actions: act as the volume key would. `startupID` (may be empty)
    // names a launch feedback to end; no window opens.
    void volumeKeyRequested(VolumeKey key, const QString& startupID);

private:
    std::optional<QDBusConnection> m_bus;
    bool m_objectRegistered = false;
    bool m_ownsName = false;
};

} // namespace calmora
