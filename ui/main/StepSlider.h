#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class QLabel;
class QSlider;
class QToolButton;

namespace calmora {

// A value from 0 to 1 that the user drags or moves in fixed steps: the title with the value as a
// percentage, a minus button, a slider and a plus button, and up to two caption lines. It shows what its
// owner pushes with setValue() and reports every user change through valueEdited(); pushing a value never
// emits it, so a refresh cannot fight a drag.
class StepSlider : public QWidget {
    Q_OBJECT

public:
    StepSlider(const QString& title, double step, QWidget* parent = nullptr);

    void setValue(double value);
    double value() const { return m_value; }
    // The control row (buttons and slider); the title row and the captions stay usable.
    void setControlsEnabled(bool enabled);
    bool controlsEnabled() const { return m_controlsEnabled; }
    // Shown under the control whenever present.
    void setHint(const std::optional<QString>& hint);
    // Shown under the hint only while the controls are disabled.
    void setDisabledHint(const std::optional<QString>& hint);
    // Shown instead of the percentage while present ("Muted").
    void setValueText(const std::optional<QString>& text);

    QSlider* slider() const { return m_slider; }
    QToolButton* minusButton() const { return m_minus; }
    QToolButton* plusButton() const { return m_plus; }
    QLabel* percentLabel() const { return m_percent; }
    QLabel* hintLabel() const { return m_hint; }
    QLabel* disabledHintLabel() const { return m_disabledHint; }

    // Slider positions per unit: fine enough that a drag looks continuous.
    static constexpr int sliderResolution = 10000;

signals:
    void valueEdited(double value);

private:
    void updateParts();

    double m_step;
    double m_value = 0;
    bool m_controlsEnabled = true;
    std::optional<QString> m_hintText;
    std::optional<QString> m_disabledHintText;
    std::optional<QString> m_valueText;
    QLabel* m_percent;
    QSlider* m_slider;
    QToolButton* m_minus;
    QToolButton* m_plus;
    QWidget* m_controlRow;
    QLabel* m_hint;
    QLabel* m_disabledHint;
};

} // namespace calmora
