#include "PermissionsHelp.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QTextFrame>
#include <QTimer>
#include <algorithm>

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

void PermissionsHelp::resizeEvent(QResizeEvent* event) {
    // Room below the page's end, so that the last section, too, can be scrolled to the top.
    QTextFrameFormat page = document()->rootFrame()->frameFormat();
    page.setBottomMargin(std::max(16, event->size().height() - 80));
    document()->rootFrame()->setFrameFormat(page);
    QTextBrowser::resizeEvent(event);
}

void PermissionsHelp::showAnchor(const QString& anchor) {
    show();
    raise();
    activateWindow();
    // The page is laid out for the window's width only once it shows; scroll then, and once more on the next
    // turn in case the window manager resized it.
    scrollToSection(anchor);
    QTimer::singleShot(0, this, [this, anchor] { scrollToSection(anchor); });
}

void PermissionsHelp::scrollToSection(const QString& anchor) {
    scrollToAnchor(anchor);
    // A little of what comes before, so the heading does not touch the window's edge.
    QScrollBar* scroll = verticalScrollBar();
    scroll->setValue(std::max(0, scroll->value() - fontMetrics().height()));
}

} // namespace calmora
