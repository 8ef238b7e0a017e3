/*
 * Builds a captioned segmented control and passes its choices to the callback. A click reaches the
 * callback through segmentChosen; an arrow key is caught by eventFilter(), which focuses and
 * clicks the neighbouring segment.
 */
#include "MenuSegmentedView.h"

#include "ElidedLabel.h"
#include "MenuRowLayout.h"
#include "SegmentedControl.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace calmora {

MenuSegmentedView::MenuSegmentedView(const QString& caption, const QStringList& labels,
                                     std::function<void(int index)> onSelect, QWidget* parent)
    : QWidget(parent), m_onSelect(std::move(onSelect)) {
    m_caption = new ElidedLabel(12, QFont::Normal, ElidedLabel::Tone::secondary, this);
    m_caption->setText(caption);
    m_control = new SegmentedControl(labels, menuRowContentWidth, this);
    m_control->setAccessibleName(caption);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addWidget(m_caption);
    column->addWidget(m_control);
    pinToEdges(this, column);
    // Key presses go to the focused segment, not to this view, so each segment needs the filter.
    // The loop ends at the first index for which segment() gives null.
    for (int index = 0; QAbstractButton* segment = m_control->segment(index); ++index) {
        segment->installEventFilter(this);
    }
    connect(m_control, &SegmentedControl::segmentChosen, this, [this](int index) { m_onSelect(index); });
}

bool MenuSegmentedView::eventFilter(QObject* watched, QEvent* event) {
    // Left and right move to the neighbouring segment and choose it, as in a radio group.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Left || key == Qt::Key_Right) {
            for (int index = 0; QAbstractButton* segment = m_control->segment(index); ++index) {
                if (segment != watched) {
                    continue;
                }
                // There is no wrap-around: Left on segment 0 asks for index -1, and this relies on
                // segment() giving null there and past the last one.
                if (QAbstractButton* next = m_control->segment(key == Qt::Key_Left ? index - 1 : index + 1)) {
                    next->setFocus(Qt::TabFocusReason);
                    next->click();
                }
                // Consumed even at the ends, so the button's own arrow key handling does not move
                // the focus elsewhere.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace calmora
