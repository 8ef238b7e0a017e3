/*
 * Builds small form pieces from Qt labels and layouts, with ownership passing to the row through
 * Qt's parent links.
 */
#include "FormRows.h"

#include "Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace calmora {

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    style::apply(label, style::TextStyle::caption);
    style::setTextColor(label, style::secondary(label->palette()));
    label->setWordWrap(true);
    return label;
}

QWidget* labelledRow(QLabel* title, QLabel* under, QWidget* control, QWidget* parent, int spacing) {
    auto* row = new QWidget(parent);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title->setParent(row);
    texts->addWidget(title);
    // Without a caption the title stands alone in its column and is centred against the control.
    if (under != nullptr) {
        under->setParent(row);
        texts->addWidget(under);
    }
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // Stretch 1 here against 0 for the control sends spare width to the texts.
    layout->addLayout(texts, 1);
    control->setParent(row);
    layout->addWidget(control, 0, Qt::AlignVCenter);
    return row;
}

QWidget* labelledRow(const QString& title, QLabel* under, QWidget* control, QWidget* parent, int spacing) {
    // The new label has no parent until the called overload puts it in the row.
    return labelledRow(new QLabel(title), under, control, parent, spacing);
}

} // namespace calmora
