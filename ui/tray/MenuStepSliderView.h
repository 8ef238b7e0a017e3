#pragma once

#include <QWidget>
#include <functional>
#include <optional>

class QSlider;
class QToolButton;

namespace calmora {

class ElidedLabel;

// A titled value from 0 to 1 with its percentage, a minus button, a slider and a plus button. Every user
// change (each step of a drag, a button, an arrow key) goes to the callback; update() shows what the owner
// pushes without calling it.
class MenuStepSliderView : public QWidget {
    Q_OBJECT

public:
    MenuStepSliderView(const QString& title, double step, std::function<void(double value)> onChange,
                       QWidget* parent = nullptr);

    // Shows `value` (not finite or below 0 as 0, above 1 as 1). A slider already within 0.0005 of it is left
    // alone, so the echo of the user's own drag does not move the knob under the pointer.
    void update(double value, bool enabled);
    // Shown instead of the percentage while present ("Muted"); update() keeps it.
    void setValueText(const std::optional<QString>& text);
    using QWidget::update;

    // The slider's position as a value from 0 to 1.
    double sliderValue() const;

    ElidedLabel* titleLabel() const { return m_titleLabel; }
    ElidedLabel* valueLabel() const { return m_valueLabel; }
    QSlider* slider() const { return m_slider; }
    QToolButton* minus() const { return m_minus; }
    QToolButton* plus() const { return m_plus; }

    // Slider positions per unit: fine enough that a drag looks continuous and the 0.0005 echo rule holds.
    static constexpr int sliderResolution = 10000;
    static constexpr double echoTolerance = 0.0005;

private:
    void sliderMoved();
    void stepBy(int direction);

    double m_step;
    // The value last shown, limited to 0…1; the buttons step from it.
    double m_value = 0;
    std::function<void(double)> m_onChange;
    std::optional<QString> m_valueText;
    ElidedLabel* m_titleLabel;
    ElidedLabel* m_valueLabel;
    QSlider* m_slider;
    QToolButton* m_minus;
    QToolButton* m_plus;
};

} // namespace calmora
