/*
 * Paints text on one line or a limited number of lines and ends it with an ellipsis where it does
 * not fit. Painting, shownText() and the multi-line height all take their lines from lines(), so
 * they agree for the same width. Setters that can change the size call updateGeometry() as well as
 * update(); those that change only the look just repaint.
 */
#include "ElidedLabel.h"

#include "Style.h"

#include <QPainter>
#include <QTextLayout>
#include <algorithm>

namespace calmora {

ElidedLabel::ElidedLabel(double points, QFont::Weight weight, Tone tone, QWidget* parent)
    : QWidget(parent), m_tone(tone) {
    QFont scaled = font();
    // pointSizeF() is -1 for a font sized in pixels, hence the fallback. `points` is relative to a
    // base of 13: with a 10 point font, 26 gives 20.
    const double base = scaled.pointSizeF() > 0 ? scaled.pointSizeF() : 10.0;
    scaled.setPointSizeF(base * points / 13.0);
    scaled.setWeight(weight);
    setFont(scaled);
    // Ignored keeps a long text from widening the layout; the label takes the width it gets.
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

void ElidedLabel::setMaximumLines(int lines) {
    m_maximumLines = std::max(lines, 1);
    QSizePolicy policy = sizePolicy();
    // Layouts ask for heightForWidth() only when the policy has this flag.
    policy.setHeightForWidth(m_maximumLines > 1);
    setSizePolicy(policy);
    updateGeometry();
    update();
}

QStringList ElidedLabel::lines(int width) const {
    if (m_maximumLines == 1 || m_text.isEmpty()) {
        return {fontMetrics().elidedText(m_text, Qt::ElideRight, width)};
    }
    QTextLayout layout(m_text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList result;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With a limit of 2, the first line is wrapped and the second takes everything from its
        // start.
        if (static_cast<int>(result.size()) == m_maximumLines - 1) {
            // The last line allowed takes the rest, cut.
            result << fontMetrics().elidedText(m_text.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        result << m_text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return result;
}

int ElidedLabel::layoutWidth() const {
    // A maximum width, if set, stands for the width to come, since size hints can be asked for
    // before the layout has sized the label.
    return maximumWidth() < QWIDGETSIZE_MAX ? maximumWidth() : width();
}

QString ElidedLabel::shownText() const {
    return lines(width()).join(QLatin1Char('\n'));
}

QSize ElidedLabel::sizeHint() const {
    return {fontMetrics().horizontalAdvance(m_text), heightForWidth(layoutWidth())};
}

int ElidedLabel::heightForWidth(int width) const {
    const int count = m_maximumLines == 1 ? 1 : static_cast<int>(lines(width).size());
    return fontMetrics().height() + (count - 1) * fontMetrics().lineSpacing();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool disabled = m_dimmed || !isEnabled();
    QColor color = palette().color(disabled ? QPalette::Disabled : QPalette::Active, QPalette::WindowText);
    if (m_tone == Tone::secondary && !disabled) {
        color = style::secondary(palette());
    }
    painter.setPen(color);
    const QStringList shown = lines(width());
    // A single line is aligned within the whole widget; several are stacked from the top, each in
    // its own rectangle.
    if (shown.size() == 1) {
        painter.drawText(rect(), static_cast<int>(m_alignment), shown.front());
        return;
    }
    QRect line(0, 0, width(), fontMetrics().height());
    for (const QString& text : shown) {
        painter.drawText(line, static_cast<int>(m_alignment), text);
        line.translate(0, fontMetrics().lineSpacing());
    }
}

} // namespace calmora
