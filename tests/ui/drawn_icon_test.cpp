// Icons drawn in code: every size painted for itself, the tile under the
// picture, and the drive whose connector lies at the end it is drawn at.
#include "qdui/drawn_icon.h"
#include "qdui/test_app.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using namespace qd::ui;

TEST(DrawnIcon, PaintsEverySizeForItself) {
    // QPixmap needs a running GUI application, so this comes before the first icon is made.
    EnsureTestApplication();
    std::vector<int> asked;
    // The colour depends on the size asked for, so a pixmap scaled from the other group of sizes
    // would show the wrong one.
    const QIcon icon = DrawnIcon([&](QPainter& p, int size) {
        asked.push_back(size);
        p.fillRect(0, 0, size, size, size <= kSmallIconSize ? Qt::red : Qt::blue);
    });
    // Compared before any pixmap is requested: the painter has already run once for each size, in
    // the order of the array.
    EXPECT_EQ(asked, std::vector<int>(std::begin(kDrawnIconSizes), std::end(kDrawnIconSizes)));
    for (int size : kDrawnIconSizes) {
        SCOPED_TRACE(size);
        const QImage image = icon.pixmap(size, size).toImage();
        ASSERT_EQ(image.size(), QSize(size, size));
        // Not a large image scaled down: the small sizes hold what was drawn for them.
        EXPECT_EQ(image.pixelColor(size / 2, size / 2), size <= kSmallIconSize ? QColor(Qt::red) : QColor(Qt::blue));
    }
}

TEST(DrawnIcon, TheTileIsRoundedAndShadedFromTopToBottom) {
    EnsureTestApplication();
    const QColor top(0x40, 0x80, 0xc0), bottom(0x10, 0x20, 0x40);
    for (int size : {16, 32, 48, 256}) {
        SCOPED_TRACE(size);
        const QImage image = DrawIconImage([&](QPainter& p, int s) { PaintIconTile(p, s, top, bottom); }, size);
        // Opposite corners must be fully transparent, which a square tile would fail, while the
        // centre is opaque.
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
        EXPECT_EQ(image.pixelColor(size - 1, size - 1).alpha(), 0);
        EXPECT_EQ(image.pixelColor(size / 2, size / 2).alpha(), 255);
        // Samples lie an eighth in from each end, clear of the edge. At size 16 these are rows 2
        // and 13; an even blend from blue 192 to 64 gives about 172 and 84, a gap of 88 against
        // the 60 required and 20 off each end colour against the 40 allowed.
        const QColor high = image.pixelColor(size / 2, size / 8);
        const QColor low = image.pixelColor(size / 2, size - 1 - size / 8);
        EXPECT_GT(high.blue(), low.blue() + 60);
        EXPECT_LE(std::abs(high.blue() - top.blue()), 40);
        EXPECT_LE(std::abs(low.blue() - bottom.blue()), 40);
    }
}

// Gold pixels (the connector) in a rectangle of the image.
int Gold(const QImage& image, const QRect& where) {
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence <= in both loops.
    for (int y = where.top(); y <= where.bottom(); ++y)
        for (int x = where.left(); x <= where.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The alpha limit leaves out faint edge pixels; the low blue limit keeps white and
            // light grey from counting as gold.
            n += c.alpha() > 200 && c.red() > 180 && c.green() > 130 && c.blue() < 110 ? 1 : 0;
        }
    return n;
}

TEST(DrawnIcon, TheDrivesConnectorIsAtTheBottomUprightAndAtTheRightLying) {
    EnsureTestApplication();
    const int size = 64;
    // Quarter strips at each end: for 64 pixels the top is rows 0 to 15 and the bottom rows 48 to
    // 63. The stick spans rows 2 to 62 when upright, so it reaches into both, and only the
    // connector's place tells them apart.
    const QRect top(0, 0, size, size / 4), bottom(0, size * 3 / 4, size, size / 4);
    const QRect left(0, 0, size / 4, size), right(size * 3 / 4, 0, size / 4, size);
    // Both the small and the detailed drawing must put the connector at the same end.
    for (bool small : {false, true}) {
        SCOPED_TRACE(small ? "small" : "detailed");
        const QImage upright = DrawIconImage(
            [&](QPainter& p, int) { PaintDriveStick(p, QRectF(20, 2, 24, 60), true, small); }, size);
        EXPECT_GT(Gold(upright, bottom), 0);
        // Gold at the far end would mean a stick drawn the wrong way round, or gold used elsewhere
        // on its body.
        EXPECT_EQ(Gold(upright, top), 0);
        // Lying, the rectangle's sides are swapped to 60 by 24 and the flag is false, so the
        // connector moves from the bottom to the right.
        const QImage lying = DrawIconImage(
            [&](QPainter& p, int) { PaintDriveStick(p, QRectF(2, 20, 60, 24), false, small); }, size);
        EXPECT_GT(Gold(lying, right), 0);
        EXPECT_EQ(Gold(lying, left), 0);
    }
}

} // namespace
