#pragma once

class QLabel;
class QString;
class QWidget;

namespace calmora {

// A caption: small, secondary text that wraps.
QLabel* captionLabel(const QString& text, QWidget* parent);

// A row with a title on the left, an optional caption under it, and `control` on the right; the title and the
// caption take the row's spare width. The row owns all three afterwards.
QWidget* labelledRow(QLabel* title, QLabel* under, QWidget* control, QWidget* parent, int spacing = 12);
QWidget* labelledRow(const QString& title, QLabel* under, QWidget* control, QWidget* parent,
                     int spacing = 12);

} // namespace calmora
