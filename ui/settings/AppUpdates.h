#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

class QLocale;
class QMessageBox;
class QWidget;

namespace calmora {

// The application's updater. On Linux the distribution updates Calmora with the rest of the system, so there
// is no updater inside it: a check can never start, the automatic settings are off and no check ever ran.
// The settings' Updates section and the tray's "Check for Updates…" both read this one object.
class AppUpdates {
public:
    bool canCheck() const { return false; }
    bool automaticallyChecks() const { return false; }
    bool automaticallyDownloads() const { return false; }
    std::optional<QDateTime> lastCheckDate() const { return std::nullopt; }
};

// "never" without a check, else the date and time in the locale's short formats.
QString lastCheckedText(const std::optional<QDateTime>& lastCheck, const QLocale& locale);

// What "Check for Updates…" answers: one short message that updates come through the system's package
// manager. Returns at once, without waiting for the answer; the box deletes itself when closed. `parent`
// may be null.
QMessageBox* showUpdatesComeFromThePackageManager(QWidget* parent);

inline constexpr const char* updatesMessage =
    "Calmora is updated through your system's package manager, with the rest of your software.";

} // namespace calmora
