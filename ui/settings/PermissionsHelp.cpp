#include "PermissionsHelp.h"

#include <QScrollBar>
#include <QTimer>

// A static library's resources are only linked when something refers to them.
static void initialiseHelpResources() {
    Q_INIT_RESOURCE(calmora_settings);
}

namespace calmora {

const QUrl& PermissionsHelp::pageUrl() {
    static const QUrl url(QStringLiteral("qrc:/calmora/help/permissions.html"));
    return url;
}

PermissionsHelp::PermissionsHelp(QWidget* parent) : QTextBrowser(parent) {
    initialiseHelpResources();
    setWindowFlag(Qt::Window);
    setWindowTitle(tr("Calmora Permissions"));
    setObjectName(QStringLiteral("org.calmora.Calmora.permissionsHelp"));
    setOpenLinks(false);
    document()->setDocumentMargin(16);
    setSource(pageUrl());
    resize(560, 560);
}

void PermissionsHelp::showAnchor(const QString& anchor) {
    show();
    raise();
    activateWindow();
    // The page is laid out for the window's width only once it shows; scroll then, and once more on the next
    // turn in case the window manager resized it.
    scrollToAnchor(anchor);
    QTimer::singleShot(0, this, [this, anchor] { scrollToAnchor(anchor); });
}

} // namespace calmora
