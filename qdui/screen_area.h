// A window within its screen's available area: the room its frame takes
// and the move that brings it back into the area.
#pragma once

#include <QMargins>
#include <QRect>

#include <functional>

class QWidget;

namespace qd::ui {

// What the window's frame adds around it: the desktop's own once it has
// framed the shown window, else a title bar's usual height (32 pixels)
// above and nothing on the sides.
QMargins FrameOf(const QWidget* window);

// Moves the window, its frame included, back into area where it reaches
// past an edge (its left and top edges first where it is larger).
void MoveIntoArea(QWidget* window, const QRect& area);

// Calls fit when the desktop has framed the shown window, or framed it
// otherwise: a window manager gives a window its borders and title bar a
// moment after it is shown, with no event of its own. Looks every 50 ms
// for two seconds after each call (the window's show).
void FitAgainWhenFramed(QWidget* window, std::function<void()> fit);

} // namespace qd::ui
