// The font set an entry of the text-fit tests asks for (tests/font_sets.cmake)
// is the one the test program sees: its fontconfig file was read, not the
// machine's whole set of fonts. Built into each suite whose text-fit tests
// run under the font sets, so that every entry checks its own set.
#include "qdui/test_app.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>

namespace qd::ui {
namespace {

QStringList ListOf(const char* variable) {
    const char* value = std::getenv(variable);
    return value ? QString::fromUtf8(value).split(QLatin1Char(','), Qt::SkipEmptyParts) : QStringList();
}

// The family a font that asks for this one is drawn in (without the
// foundry Qt adds where two have the family).
QString ResolvedFamily(const QString& family) {
    return QFontInfo(QFont(family)).family().remove(QRegularExpression(QStringLiteral(" \\[[^]]*\\]$")));
}

// Under a font set (QD_FONT_SET_FAMILIES and the others, set by the
// text_fit.* entries): each family of the set is there and a font asking
// for it gets it; each family the set lacks (QD_FONT_SET_LACKS: on a full
// machine, the families a smaller set leaves out) is missing, and a font
// asking for it gets another; a set that hints fully (QD_FONT_SET_HINTING)
// narrows a text the font hints by default.
TEST(ProgramFontsTextFit, TheFontSetIsTheOneAskedFor) {
    if (!std::getenv("QD_FONT_SET_FAMILIES")) GTEST_SKIP() << "not run under a font set";
    EnsureTestApplication();
    const QStringList has = ListOf("QD_FONT_SET_FAMILIES");
    ASSERT_FALSE(has.isEmpty());
    for (const QString& family : has) {
        EXPECT_TRUE(QFontDatabase::hasFamily(family)) << family.toStdString() << " is missing";
        EXPECT_EQ(ResolvedFamily(family).toStdString(), family.toStdString());
    }
    for (const QString& family : ListOf("QD_FONT_SET_LACKS")) {
        EXPECT_FALSE(QFontDatabase::hasFamily(family)) << family.toStdString() << " is not of the set";
        EXPECT_NE(ResolvedFamily(family).toStdString(), family.toStdString());
    }
    if (const char* hinting = std::getenv("QD_FONT_SET_HINTING"); hinting && QLatin1String(hinting) == "hintfull") {
        QFont hinted(has.first(), 9);
        hinted.setHintingPreference(QFont::PreferDefaultHinting);
        QFont unhinted = hinted;
        unhinted.setHintingPreference(QFont::PreferNoHinting);
        const QString text = QStringLiteral("iiiiiiiiiillllllllll");
        EXPECT_LT(QFontMetrics(hinted).horizontalAdvance(text), QFontMetrics(unhinted).horizontalAdvance(text))
            << "the set hints fully";
    }
}

} // namespace
} // namespace qd::ui
