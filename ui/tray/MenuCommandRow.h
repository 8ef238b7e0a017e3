#pragma once

#include <QAbstractButton>

namespace calmora {

// A command of the tray panel, drawn as a menu item: its text at the left, a shortcut or a submenu arrow in
// the secondary colour at the right, highlighted under the pointer or with the keyboard focus. Clicked with
// the mouse, Space, Return or Enter.
class MenuCommandRow : public QAbstractButton {
    Q_OBJECT

public:
    MenuCommandRow(const QString& text, const QString& detail, QWidget* parent = nullptr);

    void setDetail(const QString& detail);
    QString detail() const { return m_detail; }
    // A text that ends with `ending` is cut before it, so the ending always shows ("Output: A long na…
    // (disconnected)"); empty: cut at the end.
    void setKeptEnding(const QString& ending);
    // What is drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    // Drawn as the row under the pointer or the keyboard.
    bool highlighted() const { return isEnabled() && (m_hovered || hasFocus() || isDown()); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // The panel closes under the pointer, so no leave event comes.
    void hideEvent(QHideEvent* event) override;

private:
    QString m_detail;
    QString m_keptEnding;
    bool m_hovered = false;
};

} // namespace calmora
