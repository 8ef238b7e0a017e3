#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>

namespace calmora {

class ElidedLabel;
class SegmentedControl;

// A caption over a row of exclusive segments. The user's choice goes to the callback as the segment's index
// in the order of `labels`; the owner sets the shown segment and the enabled state of the control.
class MenuSegmentedView : public QWidget {
    Q_OBJECT

public:
    MenuSegmentedView(const QString& caption, const QStringList& labels,
                      std::function<void(int index)> onSelect, QWidget* parent = nullptr);

    ElidedLabel* caption() const { return m_caption; }
    SegmentedControl* control() const { return m_control; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(int)> m_onSelect;
    ElidedLabel* m_caption;
    SegmentedControl* m_control;
};

} // namespace calmora
