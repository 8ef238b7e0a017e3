/*
 * Draws one line of text, cut to the current width at paint time, so a resize needs no stored
 * short form. The setters keep the full text and style and ask for a repaint; paintEvent() picks
 * the colour and draws shownText().
 */
#include "ElidedLabel.h"

#include "Style.h"

#include <QPainter>

namespace calmora {

ElidedLabel::ElidedLabel(double points, QFont::Weight weight, Tone tone, QWidget* parent)
    : QWidget(parent), m_tone(tone) {
    QFont scaled = font();
    const double base = scaled.pointSizeF() > 0 ? scaled.pointSizeF() : 10.0;
    // Scales the widget's own font: a 10-point base at 12 points gives 10 * 12 / 13, about 9.2. A
    // font sized in pixels reports -1 points, hence the fallback of 10.
    scaled.setPointSizeF(base * points / 13.0);
    scaled.setWeight(weight);
    setFont(scaled);
    // Ignored lets the layout set the width without regard to the text; the height stays at the
    // hint's one line.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
    if (text == m_text) {
        return;
    }
    m_text = text;
    setAccessibleName(text);
    updateGeometry();
    update();
}

void ElidedLabel::setDimmed(bool dimmed) {
    if (dimmed != m_dimmed) {
        m_dimmed = dimmed;
        update();
    }
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
    m_alignment = alignment;
    update();
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(m_text, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(m_text), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool disabled = m_dimmed || !isEnabled();
    QColor color = palette().color(disabled ? QPalette::Disabled : QPalette::Active, QPalette::WindowText);
    // The disabled colour wins over the secondary tone.
    if (m_tone == Tone::secondary && !disabled) {
        color = style::secondary(palette());
    }
    painter.setPen(color);
    painter.drawText(rect(), static_cast<int>(m_alignment), shownText());
}

} // namespace calmora
