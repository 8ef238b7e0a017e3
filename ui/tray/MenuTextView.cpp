#include "MenuTextView.h"

#include "ElidedLabel.h"
#include "MenuRowLayout.h"

#include <QVBoxLayout>

namespace calmora {

MenuTextView::MenuTextView(QWidget* parent) : QWidget(parent) {
    m_title = new ElidedLabel(14, QFont::DemiBold, ElidedLabel::Tone::label, this);
    m_subtitle = new ElidedLabel(12, QFont::Normal, ElidedLabel::Tone::secondary, this);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    for (ElidedLabel* label : {m_title, m_subtitle}) {
        label->setMaximumWidth(menuRowContentWidth);
        // A long mode name or a failure's reason is read whole on a second line rather than cut.
        label->setMaximumLines(2);
        column->addWidget(label);
    }
    pinToEdges(this, column);
}

} // namespace calmora
