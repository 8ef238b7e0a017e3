/*
 * Lays out a title and a state word beside a switch and forwards the user's toggles to the
 * callback. The state word starts empty and is not changed by a toggle here.
 */
#include "MenuSwitchView.h"

#include "ElidedLabel.h"
#include "MenuRowLayout.h"
#include "SegmentedControl.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace calmora {

MenuSwitchView::MenuSwitchView(const QString& title, std::function<void(bool on)> onChange, QWidget* parent)
    : QWidget(parent), m_onChange(std::move(onChange)) {
    m_title = new ElidedLabel(17, QFont::Bold, ElidedLabel::Tone::label, this);
    m_title->setText(title);
    m_state = new ElidedLabel(12, QFont::Normal, ElidedLabel::Tone::secondary, this);
    m_toggle = new ToggleSwitch(title, this);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(m_title);
    texts->addWidget(m_state);
    auto* row = new QHBoxLayout;
    // The texts take all the width the switch leaves, which keeps it at the right edge and cuts
    // long texts.
    row->addLayout(texts, 1);
    row->addWidget(m_toggle, 0, Qt::AlignVCenter);
    pinToEdges(this, row);

    connect(m_toggle, &ToggleSwitch::toggledByUser, this, [this](bool on) { m_onChange(on); });
}

} // namespace calmora
