/*
 * Puts the time of the last update check into words and opens the message box that answers a
 * manual check.
 */
#include "AppUpdates.h"

#include <QLocale>
#include <QMessageBox>

namespace calmora {

QString lastCheckedText(const std::optional<QDateTime>& lastCheck, const QLocale& locale) {
    if (!lastCheck) {
        return QStringLiteral("never");
    }
    return locale.toString(*lastCheck, QLocale::ShortFormat);
}

QMessageBox* showUpdatesComeFromThePackageManager(QWidget* parent) {
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Check for Updates"),
                                QString::fromUtf8(updatesMessage), QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("org.calmora.Calmora.updates"));
    box->show();
    box->raise();
    box->activateWindow();
    // Valid only until the box is closed; a caller that keeps it needs a guarded pointer.
    return box;
}

} // namespace calmora
