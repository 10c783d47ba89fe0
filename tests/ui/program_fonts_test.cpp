// The programs' fonts: the families the design names become the one family
// the windows were laid out in, whatever the machine's fontconfig makes of
// those names; the font sets' entries (text_fit.ui.*) run the TextFit tests
// under a minimal and a desktop-like set of fonts (font_set_test.cpp checks
// that the set is the one asked for).
#include "qdui/fonts.h"
#include "qdui/test_app.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

namespace qd::ui {
namespace {

TEST(ProgramFonts, TheApplicationFontIsTheOneTheWindowsWereLaidOutIn) {
    EnsureTestApplication();
    const QFont app = QApplication::font();
    EXPECT_EQ(app.family(), kProgramFamily);
    EXPECT_EQ(app.pointSize(), kProgramPointSize);
    EXPECT_EQ(app.hintingPreference(), kProgramHinting);
    EXPECT_EQ(QFontInfo(app).family(), kProgramFamily) << "fonts-dejavu-core is installed";
}

TEST(ProgramFonts, TheDesignsFamiliesBecomeTheProgramsFamilies) {
    EnsureTestApplication();
    const struct {
        const char* design;
        const char* program;
    } cases[] = {{"Arial", kProgramFamily}, {"Tahoma", kProgramFamily}, {"Courier New", kProgramFixedFamily}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.design);
        const QFont f = DesignFont(QString::fromLatin1(c.design));
        EXPECT_EQ(f.family(), c.program);
        EXPECT_EQ(QFontInfo(f).family(), c.program);
        EXPECT_EQ(f.hintingPreference(), kProgramHinting);
    }
    EXPECT_TRUE(QFontInfo(DesignFont(QStringLiteral("Courier New"))).fixedPitch());
}

// Without a size the control keeps its window's (the design's "font Arial"
// on a window); with one it has that size.
TEST(ProgramFonts, ADesignFontKeepsTheParentsSizeUnlessItNamesOne) {
    EnsureTestApplication();
    QWidget window;
    QFont big = window.font();
    big.setPointSize(15);
    window.setFont(big);
    auto* plain = new QLabel(&window);
    plain->setFont(DesignFont(QStringLiteral("Tahoma")));
    auto* sized = new QLabel(&window);
    sized->setFont(DesignFont(QStringLiteral("Arial"), 7));
    EXPECT_EQ(plain->font().pointSize(), 15);
    EXPECT_EQ(sized->font().pointSize(), 7);
    EXPECT_EQ(plain->font().family(), kProgramFamily);
}

// Texts are as wide under the machine's hinting as unhinted (the desktop
// font set hints fully, which narrows some texts by pixels).
TEST(ProgramFontsTextFit, TextsKeepTheirWidthsUnderTheMachinesHinting) {
    EnsureTestApplication();
    const char* texts[] = {"iiiiiiiiiillllllllll", "Capacity Ratio Setting", "Flash Auto Detect Result",
                           "Port:16 - CMD Fail!", "0123456789ABCDEF"};
    for (const char* design : {"Arial", "Courier New"})
        for (int size : {7, kProgramPointSize, 13, 15}) {
            const QFont font = DesignFont(QString::fromLatin1(design), size);
            QFont unhinted = font;
            unhinted.setHintingPreference(QFont::PreferNoHinting);
            for (const char* t : texts)
                EXPECT_EQ(QFontMetrics(font).horizontalAdvance(QString::fromLatin1(t)),
                          QFontMetrics(unhinted).horizontalAdvance(QString::fromLatin1(t)))
                    << design << " " << size << " \"" << t << "\"";
        }
}

} // namespace
} // namespace qd::ui
