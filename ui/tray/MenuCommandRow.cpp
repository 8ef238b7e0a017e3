/*
 * Paints one clickable row of the menu panel and decides how its text is cut and when it looks
 * highlighted. shownText() and paintEvent() reserve the same width for the detail, so the cut text
 * does not run under it. Hover, focus and press are combined in highlighted(), which is read
 * afresh at each paint; the setters and the enter and leave handlers therefore only store a value
 * and ask for a repaint.
 */
#include "MenuCommandRow.h"

#include "MenuRowLayout.h"
#include "Style.h"

#include <QKeyEvent>
#include <QPainter>

namespace calmora {

MenuCommandRow::MenuCommandRow(const QString& text, const QString& detail, QWidget* parent)
    : QAbstractButton(parent), m_detail(detail) {
    // Plain text: an "&" in a device name is shown, not taken as a mnemonic.
    setText(text);
    setAccessibleName(text);
    setFocusPolicy(Qt::StrongFocus);
    setFixedWidth(menuRowWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void MenuCommandRow::setDetail(const QString& detail) {
    if (detail != m_detail) {
        m_detail = detail;
        update();
    }
}

void MenuCommandRow::setKeptEnding(const QString& ending) {
    if (ending != m_keptEnding) {
        m_keptEnding = ending;
        update();
    }
}

QString MenuCommandRow::shownText() const {
    // The 12 is the gap between text and detail, the 32 below the inset of 16 on both sides: in a
    // row 270 wide, a detail 20 wide leaves 270 - 32 - 32 = 206 for the text. paintEvent() repeats
    // this sum, so both have to change together.
    const int detailWidth = m_detail.isEmpty() ? 0 : fontMetrics().horizontalAdvance(m_detail) + 12;
    const int available = width() - 32 - detailWidth;
    if (m_keptEnding.isEmpty() || !text().endsWith(m_keptEnding) ||
        fontMetrics().horizontalAdvance(text()) <= available) {
        return fontMetrics().elidedText(text(), Qt::ElideRight, available);
    }
    // Only the part before the ending is elided, in the room the ending leaves: with 206
    // available, an ending 90 wide leaves 116 for the start and its "…".
    const QString start = text().chopped(m_keptEnding.size());
    return fontMetrics().elidedText(start, Qt::ElideRight,
                                    available - fontMetrics().horizontalAdvance(m_keptEnding)) +
           m_keptEnding;
}

QSize MenuCommandRow::sizeHint() const {
    return {menuRowWidth, fontMetrics().height() + 10};
}

void MenuCommandRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool highlighted = this->highlighted();
    const QRectF inner = QRectF(rect()).adjusted(6, 1, -6, -1);
    if (highlighted) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(style::blue());
        painter.drawRoundedRect(inner, 5, 5);
    }
    const QRect textArea = rect().adjusted(16, 0, -16, 0);
    QColor textColor =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    QColor detailColor = isEnabled() ? style::secondary(palette()) : textColor;
    if (highlighted) {
        textColor = Qt::white;
        detailColor = style::withAlpha(Qt::white, 0.8);
    }
    const int detailWidth = m_detail.isEmpty() ? 0 : fontMetrics().horizontalAdvance(m_detail) + 12;
    painter.setPen(textColor);
    painter.drawText(textArea.adjusted(0, 0, -detailWidth, 0), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    if (!m_detail.isEmpty()) {
        painter.setPen(detailColor);
        painter.drawText(textArea, Qt::AlignRight | Qt::AlignVCenter, m_detail);
    }
}

void MenuCommandRow::keyPressEvent(QKeyEvent* event) {
    // The base class clicks on Space but not on Return or Enter.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void MenuCommandRow::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void MenuCommandRow::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void MenuCommandRow::hideEvent(QHideEvent* event) {
    // A hover flag left set would draw the row highlighted when the panel opens again with the
    // pointer elsewhere.
    m_hovered = false;
    QAbstractButton::hideEvent(event);
}

} // namespace calmora
