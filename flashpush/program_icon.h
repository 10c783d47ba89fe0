// Flashpush's icon (the program's icon "Icon_1"): an arrow that brings
// firmware down onto a drive, on an orange tile. The window and the
// application carry it.
#pragma once

#include "qdui/drawn_icon.h"

#include <QIcon>

namespace qd::flashpush {

// Paints the icon into a size x size square (see ui::IconPainter).
void PaintFlashpushIcon(QPainter& p, int size);
// The icon at every size of ui::kDrawnIconSizes.
QIcon FlashpushIcon();

} // namespace qd::flashpush
