#pragma once

#include <QFrame>
#include <QKeySequence>

class QVBoxLayout;

namespace calmora {

class MenuCommandRow;

// Where the panel goes: next to the tray icon's `anchor` (below it when the icon is in the upper half of the
// screen, else above it), or at the pointer when the host gives no geometry; always inside `available`.
QPoint panelPosition(const QRect& anchor, const QPoint& pointer, const QSize& panel, const QRect& available);

// The tray's own popup: a column of rows, separators and commands. It closes on a click outside it or on
// Escape, like a menu, and takes the keyboard while open (Tab, arrows, Space on the rows).
class TrayPanel : public QFrame {
    Q_OBJECT

public:
    explicit TrayPanel(QWidget* parent = nullptr);

    void addRow(QWidget* row);
    void addSeparator();
    // A command that closes the panel before it runs; `shortcut` works while the panel is open and is shown
    // at the row's right.
    MenuCommandRow* addCommand(const QString& text, const QKeySequence& shortcut = {});

    // Shows the panel next to `anchor` (global coordinates), or at the pointer when `anchor` is empty.
    void popUp(const QRect& anchor);

signals:
    void closed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVBoxLayout* m_column;
};

} // namespace calmora
