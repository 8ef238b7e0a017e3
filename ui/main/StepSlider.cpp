/*
 * Shows one pushed value as text, handle position and button states. A drag or a button press
 * leaves m_value alone and only emits valueEdited(); the new value takes hold when the owner
 * answers with setValue(). The other setters store their argument, and all of them end in
 * updateParts(), which derives texts, visibility and enabled states from the stored fields, so
 * they may be called in any order.
 */
#include "StepSlider.h"

#include "FormRows.h"
#include "SliderValues.h"
#include "Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace calmora {

StepSlider::StepSlider(const QString& title, double step, QWidget* parent) : QWidget(parent), m_step(step) {
    auto* titleLabel = new QLabel(title, this);
    m_percent = new QLabel(this);
    style::setTextColor(m_percent, style::secondary(m_percent->palette()));
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(titleLabel);
    titleRow->addStretch();
    titleRow->addWidget(m_percent);

    m_controlRow = new QWidget(this);
    m_minus = style::stepButton("minus.circle", tr("Decrease %1").arg(title), m_controlRow);
    m_plus = style::stepButton("plus.circle", tr("Increase %1").arg(title), m_controlRow);
    m_slider = new QSlider(Qt::Horizontal, m_controlRow);
    m_slider->setRange(0, sliderResolution);
    m_slider->setAccessibleName(title);
    m_slider->setPageStep(sliderResolution / 20);
    // Keyboard steps are independent of m_step: 10000 / 100 = 100 positions, or 1 %, and a page is
    // 500 positions, or 5 %.
    m_slider->setSingleStep(sliderResolution / 100);
    auto* controls = new QHBoxLayout(m_controlRow);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(8);
    controls->addWidget(m_minus);
    controls->addWidget(m_slider, 1);
    controls->addWidget(m_plus);

    m_hint = captionLabel(QString(), this);
    m_disabledHint = captionLabel(QString(), this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addLayout(titleRow);
    column->addWidget(m_controlRow);
    column->addWidget(m_hint);
    column->addWidget(m_disabledHint);

    // Every intermediate value of a drag goes out as it comes; setValue() blocks this signal.
    connect(m_slider, &QSlider::valueChanged, this,
            [this](int position) { emit valueEdited(static_cast<double>(position) / sliderResolution); });
    // The step starts from m_value, not from the handle, so a second click before the owner pushes
    // the new value emits the same result again.
    connect(m_minus, &QToolButton::clicked, this,
            [this] { emit valueEdited(steppedValue(m_value, m_step, -1)); });
    connect(m_plus, &QToolButton::clicked, this,
            [this] { emit valueEdited(steppedValue(m_value, m_step, +1)); });
    updateParts();
}

void StepSlider::setValue(double value) {
    m_value = value;
    const QSignalBlocker blocker(m_slider);
    // 0.256 becomes position 2560. NaN and infinities go to 0, since converting them to int is
    // undefined; m_value itself keeps what was pushed.
    const double position = std::isfinite(value) ? std::round(clampedUnitValue(value) * sliderResolution) : 0;
    // While the user holds the handle, the value pushed back is the one the drag just wrote.
    if (m_slider->value() != static_cast<int>(position)) {
        m_slider->setValue(static_cast<int>(position));
    }
    updateParts();
}

void StepSlider::setControlsEnabled(bool enabled) {
    m_controlsEnabled = enabled;
    updateParts();
}

void StepSlider::setHint(const std::optional<QString>& hint) {
    m_hintText = hint;
    updateParts();
}

void StepSlider::setDisabledHint(const std::optional<QString>& hint) {
    m_disabledHintText = hint;
    updateParts();
}

void StepSlider::setValueText(const std::optional<QString>& text) {
    m_valueText = text;
    updateParts();
}

void StepSlider::updateParts() {
    m_percent->setText(m_valueText.value_or(QString::fromStdString(percentText(m_value))));
    m_controlRow->setEnabled(m_controlsEnabled);
    // At 0 there is nothing to decrease, at 1 nothing to increase. While the row is disabled both
    // buttons stay disabled whatever is set here, because Qt disables children with their parent.
    m_minus->setEnabled(m_value > 0);
    m_plus->setEnabled(m_value < 1);
    m_hint->setText(m_hintText.value_or(QString()));
    // Presence decides, not content: an empty but present hint still takes up its line.
    m_hint->setVisible(m_hintText.has_value());
    const bool showDisabledHint = !m_controlsEnabled && m_disabledHintText.has_value();
    m_disabledHint->setText(m_disabledHintText.value_or(QString()));
    m_disabledHint->setVisible(showDisabledHint);
}

} // namespace calmora
