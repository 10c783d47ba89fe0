// Lineforge's icon (the program's icon "Icon_1"): drives standing on a
// production line, on a blue tile. The main window and the application
// carry it; the tool lock's input box can show it too.
#pragma once

#include "qdui/drawn_icon.h"

#include <QIcon>

namespace qd::lineforge {

// Paints the icon into a size x size square (see ui::IconPainter).
void PaintLineforgeIcon(QPainter& p, int size);
// The icon at every size of ui::kDrawnIconSizes.
QIcon LineforgeIcon();

} // namespace qd::lineforge
