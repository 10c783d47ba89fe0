// What the programs' drawn icons must show at every size: a rounded tile
// (transparent corners, opaque body) of the program's colour, with a drive
// on it. Header only: included by the window suites, which link Qt.
#pragma once

#include "qdui/drawn_icon.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qd::test {

struct IconLook {
    double opaque = 0;  // share of pixels of full alpha
    double red = 0, green = 0, blue = 0; // mean over the opaque pixels
    double board = 0;   // share of pixels of a drive's green board
    double white = 0;   // share of white pixels
    bool cornersClear = false;
};

inline IconLook LookAt(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    IconLook look;
    const int w = image.width();
    const int h = image.height();
    long opaque = 0, board = 0, white = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255) {
                ++opaque;
                look.red += c.red();
                look.green += c.green();
                look.blue += c.blue();
            }
            if (c.alpha() > 200 && c.green() > 90 && c.green() > c.red() * 1.5 && c.green() > c.blue() * 1.3) ++board;
            if (c.alpha() > 200 && c.red() > 235 && c.green() > 235 && c.blue() > 235) ++white;
        }
    const double area = static_cast<double>(w) * h;
    look.opaque = opaque / area;
    if (opaque > 0) {
        look.red /= opaque;
        look.green /= opaque;
        look.blue /= opaque;
    }
    look.board = board / area;
    look.white = white / area;
    look.cornersClear = image.pixelColor(0, 0).alpha() == 0 && image.pixelColor(w - 1, 0).alpha() == 0 &&
                        image.pixelColor(0, h - 1).alpha() == 0 && image.pixelColor(w - 1, h - 1).alpha() == 0;
    return look;
}

// Every size of the icon is there at its own size, a rounded opaque tile
// with a drive board on it.
inline void ExpectDrawnIcon(const QIcon& icon, const char* program) {
    ASSERT_FALSE(icon.isNull()) << program;
    for (int size : ui::kDrawnIconSizes) {
        SCOPED_TRACE(std::string(program) + " at " + std::to_string(size) + " px");
        EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
        const QPixmap pixmap = icon.pixmap(size, size);
        EXPECT_EQ(pixmap.size(), QSize(size, size));
        const IconLook look = LookAt(pixmap.toImage());
        EXPECT_TRUE(look.cornersClear);
        EXPECT_GT(look.opaque, 0.8);
        EXPECT_GT(look.board, 0.04) << "the drive";
    }
}

// Saves the icon at 16, 32 and 48 pixels, and the three side by side eight
// times enlarged, to QD_SHOT_DIR when it is set.
inline void SaveIconShots(const QIcon& icon, const QString& name) {
    const char* dir = std::getenv("QD_SHOT_DIR");
    if (!dir || !*dir) return;
    std::filesystem::create_directories(dir);
    const int sizes[] = {16, 32, 48};
    QImage sheet(8 * (16 + 32 + 48 + 4 * 4), 8 * (48 + 8), QImage::Format_ARGB32);
    sheet.fill(QColor(0xd8, 0xd8, 0xd8));
    int x = 8 * 4;
    for (int size : sizes) {
        const QImage one = icon.pixmap(size, size).toImage();
        one.save(QStringLiteral("%1/%2-%3.png").arg(QString::fromLocal8Bit(dir), name).arg(size));
        const QImage big = one.scaled(size * 8, size * 8, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        for (int yy = 0; yy < big.height(); ++yy)
            for (int xx = 0; xx < big.width(); ++xx) {
                const QColor c = big.pixelColor(xx, yy);
                const QColor under = sheet.pixelColor(x + xx, 8 * 4 + yy);
                const double a = c.alphaF();
                sheet.setPixelColor(x + xx, 8 * 4 + yy,
                                    QColor::fromRgbF(c.redF() * a + under.redF() * (1 - a),
                                                     c.greenF() * a + under.greenF() * (1 - a),
                                                     c.blueF() * a + under.blueF() * (1 - a)));
            }
        x += 8 * (size + 4);
    }
    sheet.save(QStringLiteral("%1/%2-sheet.png").arg(QString::fromLocal8Bit(dir), name));
}

} // namespace qd::test
