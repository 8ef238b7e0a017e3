/*
 * Asks the user for a JSON file through Qt's file dialogs and passes on the moments the
 * application becomes active. A dismissed dialog returns an empty path, which leaves here as no
 * value, so a caller can tell a cancel from a choice. Activation runs from Qt's state signal
 * through the observer list to each registered callback.
 */
#include "DesktopServices.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>

namespace calmora {

namespace {
const QString jsonFilter = QStringLiteral("JSON (*.json)");

// The bytes the file system APIs take for the name, which is not always its UTF-8 form.
std::string nativePath(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    return std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}
} // namespace

std::optional<std::string> QtFilePanels::chooseSaveLocation(std::string_view proposedName) {
    // A bare name such as "a.json" is proposed inside the home folder.
    const QString proposed =
        QDir::home().filePath(QString::fromUtf8(proposedName.data(), proposedName.size()));
    const QString path = QFileDialog::getSaveFileName(m_parent, QString(), proposed, jsonFilter);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return nativePath(path);
}

std::optional<std::string> QtFilePanels::chooseFileToOpen() {
    const QString path = QFileDialog::getOpenFileName(m_parent, QString(), QDir::homePath(), jsonFilter);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    return nativePath(path);
}

QtActivationSource::QtActivationSource() {
    // Changes to other states, such as inactive, notify nobody.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) {
            m_observers.notify();
        }
    });
}

CancelOperation QtActivationSource::observeDidBecomeActive(std::function<void()> didBecomeActive) {
    return m_observers.add([callback = std::move(didBecomeActive)] { callback(); });
}

} // namespace calmora
