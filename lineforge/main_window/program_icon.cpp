#include "lineforge/main_window/program_icon.h"

#include <QPainter>

namespace qd::lineforge {

void PaintLineforgeIcon(QPainter& p, int size) {
    ui::PaintIconTile(p, size, QColor(0x4a, 0x7d, 0xc4), QColor(0x1c, 0x35, 0x61));
    const qreal u = size / 64.0; // the drawing's unit: a 64 x 64 grid
    const bool small = size <= ui::kSmallIconSize;
    // The line: a belt on rollers along the bottom.
    const QRectF belt(7 * u, 46 * u, 50 * u, small ? 9 * u : 7 * u);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2b, 0x2f, 0x36));
    p.drawRoundedRect(small ? belt.toAlignedRect() : belt, 3 * u, 3 * u);
    if (!small) {
        p.setBrush(QColor(0xa9, 0xb3, 0xc1));
        for (int i = 0; i < 6; ++i)
            p.drawEllipse(QPointF((12 + i * 8) * u, 49.5 * u), 1.8 * u, 1.8 * u);
    }
    // The drives standing on it: three, or two where pixels are few.
    if (small) {
        const int w = size / 4;
        const int h = size / 2 + 1;
        const int top = static_cast<int>(46 * u) - h;
        ui::PaintDriveStick(p, QRectF(size / 4 - 1, top, w, h), true, true);
        ui::PaintDriveStick(p, QRectF(size / 2 + 1, top, w, h), true, true);
        return;
    }
    for (int i = 0; i < 3; ++i)
        ui::PaintDriveStick(p, QRectF((10 + i * 16) * u, 12 * u, 12 * u, 33 * u), true, false);
}

QIcon LineforgeIcon() {
    return ui::DrawnIcon(PaintLineforgeIcon);
}

} // namespace qd::lineforge
