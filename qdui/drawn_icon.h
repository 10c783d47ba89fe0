// Program icons drawn in code, at every size a desktop asks for (window
// list, task bar, title bar, switcher), with no image files: each size is
// painted for itself, and the small ones with fewer, pixel-aligned shapes
// rather than a large picture scaled down.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>

#include <functional>

class QPainter;

namespace qd::ui {

// The sizes (square, in pixels) every drawn icon holds.
inline constexpr int kDrawnIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
// Up to this size an icon is drawn in its small form.
inline constexpr int kSmallIconSize = 24;

// paint draws the icon into a size x size square of a transparent image.
using IconPainter = std::function<void(QPainter& p, int size)>;

// One image of the icon (ARGB, premultiplied).
QImage DrawIconImage(const IconPainter& paint, int size);
// The icon with one image for each of kDrawnIconSizes.
QIcon DrawnIcon(const IconPainter& paint);

// The pieces both programs' icons are made of, in the size x size square.
// The rounded tile under the picture, filled from top to bottom colour.
void PaintIconTile(QPainter& p, int size, const QColor& top, const QColor& bottom);
// An M.2 drive: its board, memory and controller chips and the gold
// contacts at one end (the bottom when upright, the right when lying).
// small: board and contacts only.
void PaintDriveStick(QPainter& p, const QRectF& r, bool upright, bool small);

} // namespace qd::ui
