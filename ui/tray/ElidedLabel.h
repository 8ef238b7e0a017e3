#pragma once

#include <QString>
#include <QWidget>

namespace calmora {

// One line of text (or up to setMaximumLines() lines, wrapped at word boundaries) cut at the end with "…"
// when it does not fit, so a long text never widens the panel. Its full text is its accessible name. Drawn as
// plain text: names and messages are never read as markup.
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
    // 1 by default.
    void setMaximumLines(int lines);
    // What is drawn at the current width, lines separated by "\n".
    QString shownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_maximumLines > 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList lines(int width) const;
    // The width the text is laid out at before the label has one: its maximum, when it has one.
    int layoutWidth() const;

    QString m_text;
    int m_maximumLines = 1;
    Tone m_tone;
    bool m_dimmed = false;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

} // namespace calmora
