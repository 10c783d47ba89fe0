/*
 * Builds a multi-size icon by running one caller-supplied paint function once per listed size,
 * each time on a fresh transparent image. Control goes from DrawnIcon through DrawIconImage to
 * that function, which can compose its picture from the tile and the drive stick. The tile belongs
 * first, since later shapes are painted over it. Both pieces save and restore the painter, so
 * their pens, brushes and rotation do not reach what is drawn next.
 */
#include "qdui/drawn_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace qd::ui {
namespace {

const QColor kBoard(0x1f, 0x8a, 0x4c);
const QColor kBoardEdge(0x10, 0x4f, 0x2b);
const QColor kChip(0x22, 0x24, 0x28);
const QColor kGold(0xe8, 0xb9, 0x3c);
const QColor kGoldDark(0x9c, 0x74, 0x16);

} // namespace

QImage DrawIconImage(const IconPainter& paint, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paint(p, size);
    // Ends painting before the image is returned, so no painter is still active on it.
    p.end();
    return image;
}

QIcon DrawnIcon(const IconPainter& paint) {
    QIcon icon;
    for (int size : kDrawnIconSizes)
        icon.addPixmap(QPixmap::fromImage(DrawIconImage(paint, size)));
    return icon;
}

void PaintIconTile(QPainter& p, int size, const QColor& top, const QColor& bottom) {
    // Half a pixel in, so the rim's one pixel line falls on whole pixels.
    const qreal inset = size <= kSmallIconSize ? 0.5 : size / 32.0;
    const QRectF r(inset, inset, size - 2 * inset, size - 2 * inset);
    const qreal radius = std::max<qreal>(2.0, size * 0.18);
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, top);
    fill.setColorAt(1, bottom);
    p.save();
    p.setPen(QPen(bottom.darker(150), std::max<qreal>(1.0, size / 48.0)));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
    p.restore();
}

void PaintDriveStick(QPainter& p, const QRectF& r, bool upright, bool small) {
    p.save();
    // Lying: draw it upright, turned a quarter to the left.
    QRectF box = r;
    if (!upright) {
        p.translate(r.center());
        p.rotate(-90);
        // With the origin at the centre and the sides swapped, the turned box covers r again: a 40
        // x 10 r gives a 10 x 40 box from (-5, -20), whose bottom end lands on the right.
        box = QRectF(-r.height() / 2, -r.width() / 2, r.height(), r.width());
    }
    const qreal w = box.width();
    const qreal h = box.height();
    const qreal contacts = std::max<qreal>(small ? 1.0 : 2.0, h * 0.14);
    const QRectF board(box.left(), box.top(), w, h - contacts);
    const qreal round = small ? 0.5 : w * 0.12;
    QPainterPath boardShape;
    boardShape.addRoundedRect(board, round, round);
    QRectF edge(box.left() + w * 0.08, board.bottom(), w * 0.84, contacts);
    QPainterPath edgeShape;
    edgeShape.addRect(edge);
    if (!small) {
        // The screw notch at the far end, the key notch off the connector's middle.
        QPainterPath notch;
        // Centred on the board's top edge, so only the lower half of the circle cuts into it.
        notch.addEllipse(QPointF(box.center().x(), box.top()), w * 0.14, w * 0.14);
        boardShape = boardShape.subtracted(notch);
        QPainterPath key;
        key.addRect(QRectF(edge.left() + edge.width() * 0.62, edge.top(), std::max<qreal>(1.0, w * 0.08), contacts));
        edgeShape = edgeShape.subtracted(key);
    }
    p.setPen(small ? Qt::NoPen : QPen(kBoardEdge, std::max<qreal>(1.0, w / 16.0)));
    p.setBrush(kBoard);
    p.drawPath(boardShape);
    p.setPen(Qt::NoPen);
    p.setBrush(kGold);
    p.drawPath(edgeShape);
    if (!small) {
        // The pads' dark gaps.
        p.setBrush(kGoldDark);
        const qreal pitch = std::max<qreal>(2.0, w / 7.0);
        // For w = 70 the pitch is 10 and the edge 58.8 wide: gaps start at 5, 15 and so on up to
        // 55 from its left, six in all.
        for (qreal x = edge.left() + pitch / 2; x < edge.right() - 0.5; x += pitch)
            p.drawRect(QRectF(x, edge.top() + contacts * 0.25, std::max<qreal>(0.6, pitch * 0.3), contacts * 0.75));
        // Two memory chips, the controller near the connector.
        p.setBrush(kChip);
        const qreal chipW = w * 0.6;
        const qreal left = box.left() + (w - chipW) / 2;
        // On a body 100 high the three chips span 16 to 41, 45 to 70 and 76 to 91, so they do not
        // touch.
        const qreal body = board.height();
        p.drawRect(QRectF(left, box.top() + body * 0.16, chipW, body * 0.25));
        p.drawRect(QRectF(left, box.top() + body * 0.45, chipW, body * 0.25));
        p.drawRect(QRectF(left + chipW * 0.2, box.top() + body * 0.76, chipW * 0.6, body * 0.15));
    }
    p.restore();
}

} // namespace qd::ui
