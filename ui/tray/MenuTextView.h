#pragma once

#include <QWidget>

namespace calmora {

class ElidedLabel;

// Two lines of text, a semibold title over a secondary subtitle; the owner sets both.
class MenuTextView : public QWidget {
    Q_OBJECT

public:
    explicit MenuTextView(QWidget* parent = nullptr);

    ElidedLabel* title() const { return m_title; }
    ElidedLabel* subtitle() const { return m_subtitle; }

private:
    ElidedLabel* m_title;
    ElidedLabel* m_subtitle;
};

} // namespace calmora
