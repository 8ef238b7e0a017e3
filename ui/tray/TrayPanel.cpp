/*
 * Lays out, places and shows the tray's popup. Rows, separators and commands go into one column in
 * the order they are added, and the column's content sets the panel's size. popUp() finds the
 * screen, lets panelPosition() choose the spot from that size, then shows the panel and moves the
 * keyboard to a row. Hiding the panel by whatever route ends in hideEvent(), which sends closed().
 */
#include "TrayPanel.h"

#include "MenuCommandRow.h"
#include "MenuRowLayout.h"
#include "Style.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

namespace calmora {

QPoint panelPosition(const QRect& anchor, const QPoint& pointer, const QSize& panel, const QRect& available) {
    QPoint position;
    if (anchor.isValid() && !anchor.isEmpty()) {
        const bool below = anchor.center().y() < available.center().y();
        // QRect::bottom() is the last row inside the rectangle, hence the + 1. For a usable area
        // of 1920 x 1040 at the origin, an icon at (1800, 1045) and a panel of 280 x 400, this
        // gives (1800, 645), which the clamps below turn into (1640, 640).
        position = {anchor.left(), below ? anchor.bottom() + 1 : anchor.top() - panel.height()};
    } else {
        // Open towards the middle of the screen from the pointer.
        position = pointer;
        if (pointer.x() + panel.width() > available.right() + 1) {
            position.rx() -= panel.width();
        }
        if (pointer.y() + panel.height() > available.bottom() + 1) {
            position.ry() -= panel.height();
        }
    }
    // If the panel is larger than the area, the upper limit would fall below the lower one, which
    // std::clamp does not allow; std::max prevents that and keeps the left and top edges visible.
    position.setX(std::clamp(position.x(), available.left(),
                             std::max(available.left(), available.right() + 1 - panel.width())));
    position.setY(std::clamp(position.y(), available.top(),
                             std::max(available.top(), available.bottom() + 1 - panel.height())));
    return position;
}

TrayPanel::TrayPanel(QWidget* parent) : QFrame(parent, Qt::Popup) {
    setObjectName(QStringLiteral("CalmoraTrayPanel"));
    setAccessibleName(QStringLiteral("Calmora"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 6, 0, 6);
    m_column->setSpacing(2);
    // The panel follows its layout's size hint, also when a row changes size later.
    m_column->setSizeConstraint(QLayout::SetFixedSize);
}

void TrayPanel::addRow(QWidget* row) {
    m_column->addWidget(row);
}

void TrayPanel::addSeparator() {
    auto* line = new QFrame(this);
    line->setFixedSize(menuRowWidth, 9);
    line->setFrameShape(QFrame::NoFrame);
    // A hairline in the text colour at low contrast, between 4 px of space above and below.
    auto* rule = new QFrame(line);
    rule->setGeometry(10, 4, menuRowWidth - 20, 1);
    rule->setAutoFillBackground(true);
    QPalette palette = rule->palette();
    palette.setColor(QPalette::Window, style::withAlpha(palette.color(QPalette::WindowText), 0.2));
    rule->setPalette(palette);
    m_column->addWidget(line);
}

MenuCommandRow* TrayPanel::addCommand(const QString& text, const QKeySequence& shortcut) {
    auto* row = new MenuCommandRow(text, shortcut.toString(QKeySequence::NativeText), this);
    m_column->addWidget(row);
    if (!shortcut.isEmpty()) {
        auto* action = new QAction(text, row);
        action->setShortcut(shortcut);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, row, &MenuCommandRow::click);
        // A shortcut works only through a widget that has the action, so the panel gets it while
        // the row owns it. It triggers the row's click(), so key and mouse take the same path.
        addAction(action);
    }
    return row;
}

void TrayPanel::popUp(const QRect& anchor) {
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor.isValid() ? anchor.center() : pointer);
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    // Sizes the panel to its present rows before the position is worked out.
    adjustSize();
    if (screen != nullptr) {
        move(panelPosition(anchor, pointer, sizeHint(), screen->availableGeometry()));
    }
    show();
    raise();
    activateWindow();
    // The keyboard starts on the first row that takes it, not after the row last used: the panel keeps its
    // focus widget while it is closed.
    if (QWidget* focused = focusWidget()) {
        focused->clearFocus();
    }
    // With no row focused, the search starts at the panel itself and so reaches the first row.
    focusNextChild();
}

void TrayPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

void TrayPanel::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // Sent from here rather than from the Escape branch, so that a click outside the panel is
    // reported too.
    emit closed();
}

} // namespace calmora
