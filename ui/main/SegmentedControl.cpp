/*
 * Provides a row of exclusive buttons and a painted on/off switch that keep user actions apart
 * from values set by code. User input emits a signal with the wanted segment or state, while
 * setCurrent() and setOn() change the look without emitting it. The switch does not flip itself:
 * it reports the opposite of its state and waits for setOn(). The segmented row does move at once
 * on a click, since its buttons check themselves.
 */
#include "SegmentedControl.h"

#include "Style.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyleOptionFocusRect>

namespace calmora {

SegmentedControl::SegmentedControl(const QStringList& titles, int width, QWidget* parent)
    : QWidget(parent), m_group(new QButtonGroup(this)) {
    setFixedWidth(width);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_group->setExclusive(true);
    for (int index = 0; index < titles.size(); ++index) {
        auto* button = new QPushButton(titles[index], this);
        button->setCheckable(true);
        // Ignored widths with equal stretch make all segments the same width, whatever the length
        // of their titles.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        m_group->addButton(button, index);
        row->addWidget(button, 1);
        // The chosen segment in the accent colour: a style's own checked look can be all but invisible in
        // a dark palette.
        connect(button, &QPushButton::toggled, button, [button](bool checked) {
            // Starting from the parent's palette each time is what removes the accent on
            // unchecking; the button's own palette would still hold it.
            QPalette palette = button->parentWidget()->palette();
            if (checked) {
                for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
                    palette.setColor(group, QPalette::Button, style::blue());
                    palette.setColor(group, QPalette::ButtonText, Qt::white);
                }
                // Disabled, still told apart from its neighbours: the accent faded into the window colour.
                const auto mix = [](const QColor& a, const QColor& b, int weightOfA, int weightOfB) {
                    // A weighted mean per channel in whole numbers: 60 and 240 at weights 1 and 2
                    // give (60 + 480) / 3 = 180.
                    const int total = weightOfA + weightOfB;
                    return QColor((a.red() * weightOfA + b.red() * weightOfB) / total,
                                  (a.green() * weightOfA + b.green() * weightOfB) / total,
                                  (a.blue() * weightOfA + b.blue() * weightOfB) / total);
                };
                const QColor fill =
                    mix(style::blue(), palette.color(QPalette::Disabled, QPalette::Window), 1, 2);
                palette.setColor(QPalette::Disabled, QPalette::Button, fill);
                palette.setColor(QPalette::Disabled, QPalette::ButtonText,
                                 mix(palette.color(QPalette::Active, QPalette::WindowText), fill, 1, 1));
            }
            button->setPalette(palette);
        });
    }
    // idClicked follows clicks, not setChecked(). A click on the segment already chosen is
    // reported too.
    connect(m_group, &QButtonGroup::idClicked, this, [this](int index) { emit segmentChosen(index); });
}

void SegmentedControl::setCurrent(int index) {
    // Blocks the group alone; the buttons still emit toggled(), which their colouring depends on.
    const QSignalBlocker blocker(m_group);
    if (QAbstractButton* button = m_group->button(index)) {
        button->setChecked(true);
        return;
    }
    // An exclusive group keeps one button checked; clearing needs exclusivity off for a moment.
    m_group->setExclusive(false);
    for (QAbstractButton* button : m_group->buttons()) {
        button->setChecked(false);
    }
    m_group->setExclusive(true);
}

int SegmentedControl::current() const {
    // Gives -1 when no segment is checked.
    return m_group->checkedId();
}

QAbstractButton* SegmentedControl::segment(int index) const {
    return m_group->button(index);
}

ToggleSwitch::ToggleSwitch(const QString& accessibleName, QWidget* parent) : QWidget(parent) {
    setAccessibleName(accessibleName);
    setToolTip(accessibleName);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::setOn(bool on) {
    // Refreshes call this often with an unchanged value, so repainting is limited to real changes.
    if (m_on != on) {
        m_on = on;
        update();
    }
}

QSize ToggleSwitch::sizeHint() const {
    // Scales with the font: a text height of 16 gives 22 high and 42 wide.
    const int height = fontMetrics().height() + 6;
    return {height * 2 - 2, height};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double radius = track.height() / 2;
    QColor fill = m_on ? style::blue() : style::withAlpha(palette().color(QPalette::WindowText), 0.25);
    if (!isEnabled()) {
        fill = style::withAlpha(fill, 0.5);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    // At 42 by 22 the track is 40 by 20 and the knob 16, two pixels inside the track: its left
    // edge is at 3 when off and 41 - 2 - 16 = 23 when on.
    const double knob = track.height() - 4;
    const double x = m_on ? track.right() - 2 - knob : track.left() + 2;
    // A disabled knob fades too: a full white one reads as usable on a dark palette.
    painter.setBrush(isEnabled() ? QColor(Qt::white) : style::withAlpha(Qt::white, 0.45));
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus()) {
        painter.setPen(QPen(style::withAlpha(style::blue(), 0.6), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track, radius, radius);
    }
}

// Acts on release inside the switch, so dragging off before letting go cancels the click.
void ToggleSwitch::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit toggledByUser(!m_on);
    }
}

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit toggledByUser(!m_on);
        // Returning here keeps a handled key from going on to the parent, where Return could also
        // trigger the window's default action.
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace calmora
