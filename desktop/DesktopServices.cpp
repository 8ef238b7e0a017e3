/*
 * Wraps Qt's open and save dialogs as calls that block until the user decides, returning the path
 * as UTF-8 or nothing on cancel, and relays Qt's application state changes to registered
 * observers.
 */
#include "DesktopServices.h"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>

namespace calmora {

namespace {
const QString jsonFilter = QStringLiteral("JSON (*.json)");
}

std::optional<std::string> QtFilePanels::chooseSaveLocation(std::string_view proposedName) {
    // A string_view need not end in a null character, so the length goes along; the dialog then
    // opens in the home folder with this name filled in.
    const QString proposed =
        QDir::home().filePath(QString::fromUtf8(proposedName.data(), proposedName.size()));
    const QString path = QFileDialog::getSaveFileName(m_parent, QString(), proposed, jsonFilter);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path.toStdString();
}

std::optional<std::string> QtFilePanels::chooseFileToOpen() {
    const QString path = QFileDialog::getOpenFileName(m_parent, QString(), QDir::homePath(), jsonFilter);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return path.toStdString();
}

QtActivationSource::QtActivationSource() {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // Qt also signals changes to inactive, hidden and suspended; those pass without a
        // notification.
        if (state == Qt::ApplicationActive) {
            m_observers.notify();
        }
    });
}

CancelOperation QtActivationSource::observeDidBecomeActive(std::function<void()> didBecomeActive) {
    return m_observers.add([callback = std::move(didBecomeActive)] { callback(); });
}

} // namespace calmora
