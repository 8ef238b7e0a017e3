/*
 * Gives a row its shared width and insets; the row takes ownership of the layout and must not have
 * one already.
 */
#include "MenuRowLayout.h"

#include <QLayout>
#include <QWidget>

namespace calmora {

void pinToEdges(QWidget* row, QLayout* content) {
    row->setFixedWidth(menuRowWidth);
    content->setContentsMargins(16, 4, 16, 4);
    row->setLayout(content);
}

} // namespace calmora
