#pragma once

#include <QWidget>
#include <functional>

namespace calmora {

class ElidedLabel;
class ToggleSwitch;

// A row with a bold title, a short state word under it and a switch at the right edge. The switch reports
// the position the user asks for; the owner sets the switch and the state word.
class MenuSwitchView : public QWidget {
    Q_OBJECT

public:
    MenuSwitchView(const QString& title, std::function<void(bool on)> onChange, QWidget* parent = nullptr);

    ElidedLabel* title() const { return m_title; }
    ElidedLabel* state() const { return m_state; }
    ToggleSwitch* toggle() const { return m_toggle; }

private:
    std::function<void(bool)> m_onChange;
    ElidedLabel* m_title;
    ElidedLabel* m_state;
    ToggleSwitch* m_toggle;
};

} // namespace calmora
