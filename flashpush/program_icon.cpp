#include "flashpush/program_icon.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace qd::flashpush {

void PaintFlashpushIcon(QPainter& p, int size) {
    ui::PaintIconTile(p, size, QColor(0xf5, 0x9a, 0x32), QColor(0xb3, 0x3f, 0x0c));
    const qreal u = size / 64.0; // the drawing's unit: a 64 x 64 grid
    const bool small = size <= ui::kSmallIconSize;
    // The drive, lying along the bottom, its connector to the right.
    ui::PaintDriveStick(p, small ? QRectF(3 * u, 42 * u, 58 * u, 15 * u) : QRectF(8 * u, 42 * u, 48 * u, 13 * u),
                        false, small);
    // The arrow down onto it, white with a dark rim.
    QPainterPath arrow;
    const qreal shaft = small ? 7 : 6; // half its width
    const qreal head = small ? 18 : 15;
    arrow.moveTo((32 - shaft) * u, 6 * u);
    arrow.lineTo((32 + shaft) * u, 6 * u);
    arrow.lineTo((32 + shaft) * u, 22 * u);
    arrow.lineTo((32 + head) * u, 22 * u);
    arrow.lineTo(32 * u, 39 * u);
    arrow.lineTo((32 - head) * u, 22 * u);
    arrow.lineTo((32 - shaft) * u, 22 * u);
    arrow.closeSubpath();
    p.setPen(QPen(QColor(0x5c, 0x1e, 0x04), std::max<qreal>(1.0, size / 40.0), Qt::SolidLine, Qt::SquareCap,
                  Qt::MiterJoin));
    p.setBrush(Qt::white);
    p.drawPath(arrow);
}

QIcon FlashpushIcon() {
    return ui::DrawnIcon(PaintFlashpushIcon);
}

} // namespace qd::flashpush
