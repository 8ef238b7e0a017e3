#pragma once

#include <QString>
#include <QWidget>

namespace calmora {

// One line of text cut at the end with "…" when it does not fit, so a long text never widens the panel.
// Its full text is its accessible name.
class ElidedLabel : public QWidget {
    Q_OBJECT

public:
    enum class Tone { label, secondary };

    // `points` on the 13-point body scale of the menu rows.
    ElidedLabel(double points, QFont::Weight weight, Tone tone, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    // Drawn in the disabled text colour, as the title of a disabled row.
    void setDimmed(bool dimmed);
    bool dimmed() const { return m_dimmed; }
    void setAlignment(Qt::Alignment alignment);
    // What is drawn at the current width.
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    Tone m_tone;
    bool m_dimmed = false;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

} // namespace calmora
