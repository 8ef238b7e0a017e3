#pragma once

class QLayout;
class QWidget;

namespace calmora {

// Every row of the tray panel is this wide; its content sits 16 in from the sides and 4 from top and bottom.
inline constexpr int menuRowWidth = 270;
inline constexpr int menuRowContentWidth = menuRowWidth - 2 * 16;

// Fixes the row's width and puts `content` into it with the row insets.
void pinToEdges(QWidget* row, QLayout* content);

} // namespace calmora
