// A window within its screen's available area: the room its frame takes
// and the move that brings it back into the area.
#pragma once

#include <QMargins>
#include <QRect>

class QWidget;

namespace qd::ui {

// What the window's frame adds around it: the desktop's own once it has
// framed the shown window, else a title bar's usual height (32 pixels)
// above and nothing on the sides.
QMargins FrameOf(const QWidget* window);

// Moves the window, its frame included, back into area where it reaches
// past an edge (its left and top edges first where it is larger).
void MoveIntoArea(QWidget* window, const QRect& area);

} // namespace qd::ui
