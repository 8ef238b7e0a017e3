#include "MenuStepSliderView.h"

#include "ElidedLabel.h"
#include "MenuRowLayout.h"
#include "SliderValues.h"
#include "Style.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

namespace calmora {

MenuStepSliderView::MenuStepSliderView(const QString& title, double step,
                                       std::function<void(double value)> onChange, QWidget* parent)
    : QWidget(parent), m_step(step), m_onChange(std::move(onChange)) {
    m_titleLabel = new ElidedLabel(13, QFont::Normal, ElidedLabel::Tone::label, this);
    m_titleLabel->setText(title);
    m_valueLabel = new ElidedLabel(13, QFont::Normal, ElidedLabel::Tone::secondary, this);
    m_valueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_valueLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Sized for the widest percentage, so the title's space does not change as the value does.
    m_valueLabel->setFixedWidth(m_valueLabel->fontMetrics().horizontalAdvance(QStringLiteral("100%")) + 2);
    auto* header = new QHBoxLayout;
    header->addWidget(m_titleLabel, 1);
    header->addWidget(m_valueLabel);

    m_minus = style::stepButton("minus.circle", tr("Decrease %1").arg(title), this);
    m_plus = style::stepButton("plus.circle", tr("Increase %1").arg(title), this);
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setRange(0, sliderResolution);
    // A step of 0.05 becomes 500 of the 10000 positions; rounding avoids losing one to a product
    // just below a whole number.
    m_slider->setAccessibleName(title);
    // The arrow keys move by the buttons' step (from wherever the knob is, not snapped to the grid).
    const int stepPositions = static_cast<int>(std::lround(step * sliderResolution));
    m_slider->setSingleStep(stepPositions);
    m_slider->setPageStep(stepPositions);
    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    controls->addWidget(m_minus);
    controls->addWidget(m_slider, 1);
    controls->addWidget(m_plus);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    column->addLayout(header);
    column->addLayout(controls);
    pinToEdges(this, column);
    // The plus button was created before the slider, so the default order would visit it first;
    // this follows the order on screen.
    setTabOrder(m_minus, m_slider);
    setTabOrder(m_slider, m_plus);

    // update() blocks this signal, so only the user's changes arrive here.
    connect(m_slider, &QSlider::valueChanged, this, [this] { sliderMoved(); });
    connect(m_minus, &QToolButton::clicked, this, [this] { stepBy(-1); });
    connect(m_plus, &QToolButton::clicked, this, [this] { stepBy(+1); });
    // The slider already stands at 0, so this fills in the percentage and disables the minus
    // button.
    update(0, true);
}

double MenuStepSliderView::sliderValue() const {
    return static_cast<double>(m_slider->value()) / sliderResolution;
}

void MenuStepSliderView::update(double value, bool enabled) {
    const double clamped = clampedUnitValue(value);
    m_value = clamped;
    if (std::fabs(sliderValue() - clamped) > echoTolerance) {
        const QSignalBlocker blocker(m_slider);
        m_slider->setValue(static_cast<int>(std::lround(clamped * sliderResolution)));
    }
    m_valueLabel->setText(m_valueText.value_or(QString::fromStdString(percentText(clamped))));
    m_slider->setEnabled(enabled);
    m_minus->setEnabled(enabled && clamped > 0);
    m_plus->setEnabled(enabled && clamped < 1);
    m_titleLabel->setDimmed(!enabled);
}

void MenuStepSliderView::setValueText(const std::optional<QString>& text) {
    m_valueText = text;
    m_valueLabel->setText(m_valueText.value_or(QString::fromStdString(percentText(m_value))));
}

void MenuStepSliderView::sliderMoved() {
    // A drag is not snapped to the step grid.
    const double value = sliderValue();
    // The knob is already in place, so this refreshes only the percentage and the buttons. It
    // comes before the callback so that a value the owner pushes from there is not overwritten.
    update(value, m_slider->isEnabled());
    m_onChange(value);
}

void MenuStepSliderView::stepBy(int direction) {
    // From the value shown as the percentage, as the main window's slider steps: the knob may sit up to
    // half a slider position (or the echo tolerance) away from it.
    const double result = steppedValue(m_value, m_step, direction);
    update(result, m_slider->isEnabled());
    m_onChange(result);
}

} // namespace calmora
