#pragma once

#include "VolumeKey.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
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

    enum class Outcome {
        first,     // we own the name and answer requests
        forwarded, // another instance took the request; this process should exit 0
        alone,     // no session bus: run without one
        unanswered // another instance owns the name but did not answer; a second route must not start
    };

    // `action`: a volume key to forward ("volume-up", …) instead of activating the other instance.
    Outcome claim(QDBusConnection bus, std::optional<VolumeKey> action = std::nullopt);

    // "volume-up", "volume-down", "volume-mute".
    static std::optional<VolumeKey> actionKey(const QString& name);
    static QString actionName(VolumeKey key);

signals:
    // Activate from another instance (or the desktop): bring the main window forward.
    void activateRequested();
    // ActivateAction with one of the volume actions: act as the volume key would.
    void volumeKeyRequested(VolumeKey key);
};

} // namespace calmora
