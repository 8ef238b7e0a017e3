#pragma once

#include <QStringList>
#include <QWidget>

class QButtonGroup;
class QAbstractButton;

namespace calmora {

// A row of exclusive segments. Shows the segment its owner pushes with setCurrent() and reports the user's
// choice through segmentChosen(); pushing never emits it.
class SegmentedControl : public QWidget {
    Q_OBJECT

public:
    SegmentedControl(const QStringList& titles, int width, QWidget* parent = nullptr);

    // -1: none.
    void setCurrent(int index);
    int current() const;
    QAbstractButton* segment(int index) const;

signals:
    void segmentChosen(int index);

private:
    QButtonGroup* m_group;
};

// An on/off switch drawn as a capsule with a knob; its text is not drawn and serves as its accessible name.
class ToggleSwitch : public QWidget {
    Q_OBJECT

public:
    explicit ToggleSwitch(const QString& accessibleName, QWidget* parent = nullptr);

    void setOn(bool on);
    bool isOn() const { return m_on; }
    QSize sizeHint() const override;

signals:
    // The user flipped it; the shown state stays until the owner pushes the new one.
    void toggledByUser(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_on = false;
};

} // namespace calmora
