// The LUN select window and the About window (with its god-mode square).
#include "lineforge/aux_windows/about_form.h"
#include "lineforge/main_window/forms.h"
#include "lineforge/aux_windows/lun_select_form.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "tests/support/trace_capture.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// Drives two small windows through show, input and close, and checks both their widgets and the
// globals they read and write. The LUN select form fills its boxes from gLunStatus when shown and
// writes them back on close, so each test sets the record before show() and reads it after
// close(). The About form changes g_bGodMode and rearranges widgets of another window, which it
// reaches through SetMainWindow. A last test checks the positions of the built forms in the
// auxiliary list. Shot renders a window to a temporary PNG and checks that the file reads back at
// the right size.
void Shot(QWidget* w, const char* name) {
    // The process id keeps test processes that run at the same time from writing the same file.
    const fs::path png = fs::temp_directory_path() / (std::to_string(::getpid()) + "_" + name);
    ASSERT_TRUE(ui::SaveWidgetPng(w, QString::fromStdString(png.string())));
    // The image is measured in device pixels: a 260 x 180 window at ratio 2 must give 520 x 360.
    EXPECT_EQ(QImage(QString::fromStdString(png.string())).size(), w->size() * w->devicePixelRatio());
    // QD_KEEP_SHOTS must name an existing directory, since copy_file throws otherwise. The copy
    // drops the process id, so a later run replaces it.
    if (const char* keep = std::getenv("QD_KEEP_SHOTS"))
        fs::copy_file(png, fs::path(keep) / name, fs::copy_options::overwrite_existing);
    fs::remove(png);
}

class LunSelectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::EnsureTestApplication();
        // The record is a global, so it is saved here and put back in TearDown; zeroing it lets a
        // test set only the fields it needs.
        saved_ = gLunStatus;
        std::memset(&gLunStatus, 0, sizeof gLunStatus);
    }
    void TearDown() override { gLunStatus = saved_; }
    // The indices are joined as digits, so Box(3, 1, 2) looks up CheckBox312.
    QCheckBox* Box(int ch, int ce, int lun) {
        return form.findChild<QCheckBox*>(QStringLiteral("CheckBox%1%2%3").arg(ch).arg(ce).arg(lun));
    }
    QWidget* Panel(int ch, int ce) { return form.findChild<QWidget*>(QStringLiteral("Panel%1%2").arg(ch).arg(ce)); }
    LUN_STATUS saved_{};
    // Members are built in order of declaration and before SetUp runs, and a QWidget needs an
    // application object first, so this must stay above form.
    bool app_ = (ui::EnsureTestApplication(), true); // before the window members
    TLunSelectForm form;
};

TEST_F(LunSelectTest, ShowsTheSelectedDiesAndStoresTheChoiceOnClose) {
    // Widgets exist for the full range from the start: 8 channels by 4 CEs give 32 panels, and 4
    // boxes in each give 128.
    EXPECT_EQ(form.findChildren<QFrame*>(QRegularExpression("^Panel\\d\\d$")).size(), 32);
    EXPECT_EQ(form.findChildren<QCheckBox*>().size(), 128);
    EXPECT_EQ(form.findChild<QLabel*>("Label31")->text(), "Ch 3/Ce 1");
    EXPECT_EQ(Panel(3, 1)->geometry(), QRect(370, 70, 100, 50));
    // Relative to the panel, not to the form.
    EXPECT_EQ(Box(3, 1, 2)->geometry().topLeft(), QPoint(55, 25));

    gLunStatus.ChNum = 2, gLunStatus.CeNum = 2, gLunStatus.DiePerCe = 2;
    gLunStatus.ChCeSelect[0][0] = gLunStatus.ChCeSelect[1][0] = gLunStatus.ChCeSelect[1][1] = 1; // [0][1] not
    for (int ch = 0; ch < 2; ++ch)
        for (int ce = 0; ce < 2; ++ce)
            gLunStatus.LunSelect[ch][ce][0] = gLunStatus.LunSelect[ch][ce][1] = 1;
    gLunStatus.LunSelect[1][1][1] = 0;
    gLunStatus.LunSelect[5][3][3] = 7; // outside the used range, kept
    test::TraceCapture trace;
    form.show();
    // 120 per channel plus 20 and 60 per CE plus 60: 2 channels and 2 CEs give 260 x 180.
    EXPECT_EQ(form.size(), QSize(260, 180));
    const QRect screen = form.screen()->geometry();
    EXPECT_EQ(form.pos(), QPoint((screen.width() - 260) / 2, (screen.height() - 180) / 2));
    EXPECT_TRUE(trace.Contains("######### - gLunStatus.ChCeSelect[0][1] is 0\n"));
    EXPECT_TRUE(trace.Contains("######### - gLunStatus.LunSelect[1][1][1] is 0\n"));
    EXPECT_FALSE(Panel(0, 0)->isHidden());
    EXPECT_TRUE(Panel(0, 1)->isHidden());
    EXPECT_FALSE(Panel(1, 1)->isHidden());
    EXPECT_TRUE(Panel(2, 0)->isHidden());
    EXPECT_TRUE(Box(0, 1, 0)->isChecked()) << "set from the record though its panel is hidden";
    EXPECT_FALSE(Box(1, 1, 1)->isChecked());
    // Index 1 is within DiePerCe here; the box is hidden because its LunSelect entry was 0 on
    // opening.
    EXPECT_TRUE(Box(1, 1, 1)->isHidden());
    EXPECT_TRUE(Box(0, 0, 2)->isHidden());
    EXPECT_TRUE(Box(5, 3, 3)->isHidden()) << "past DiePerCe";
    Shot(&form, "lun_select.png");

    Box(0, 0, 1)->setChecked(false);
    // This box sits in a hidden panel, yet its new state is stored on close as well: writing back
    // follows the counts, not what is visible.
    Box(0, 1, 0)->setChecked(false);
    form.close();
    EXPECT_EQ(gLunStatus.LunSelect[0][0][0], 1);
    EXPECT_EQ(gLunStatus.LunSelect[0][0][1], 0);
    EXPECT_EQ(gLunStatus.LunSelect[0][1][0], 0);
    EXPECT_EQ(gLunStatus.LunSelect[1][0][1], 1);
    EXPECT_EQ(gLunStatus.LunSelect[5][3][3], 7);
}

TEST_F(LunSelectTest, CountsPastTheTablesStayInsideThem) {
    // All three counts exceed the 8 x 4 x 4 entries filled below. The form has to limit them both
    // when it loads and when it stores; the expected size, 980 x 300, is that of 8 channels and 4
    // CEs.
    gLunStatus.ChNum = 12, gLunStatus.CeNum = 9, gLunStatus.DiePerCe = 6;
    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce) {
            gLunStatus.ChCeSelect[ch][ce] = 1;
            for (int lun = 0; lun < 4; ++lun)
                gLunStatus.LunSelect[ch][ce][lun] = 1;
        }
    form.show();
    EXPECT_EQ(form.size(), QSize(120 * 8 + 20, 60 * 4 + 60));
    Box(7, 3, 3)->setChecked(false);
    form.close();
    EXPECT_EQ(gLunStatus.LunSelect[7][3][3], 0);
    EXPECT_EQ(gLunStatus.LunSelect[7][3][2], 1);
    // One LUN per CE: one box per panel.
    gLunStatus.ChNum = 1, gLunStatus.CeNum = 1, gLunStatus.DiePerCe = 1;
    // The same form object is opened again; LunSelect[0][0][0] is still 1 from the first round, so
    // its box is shown.
    form.show();
    EXPECT_FALSE(Box(0, 0, 0)->isHidden());
    form.close();
}

// Gives the About form a bare main window whose children carry the object names it looks up. The
// children belong to main through their parent, and about is declared after main, so it is
// destroyed first and its pointer never outlives the window.
class AboutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::EnsureTestApplication();
        g_bGodMode = 0;
        main.setObjectName("MainForm");
        auto* other = new QGroupBox(&main);
        other->setObjectName("OtherSettingGroupBox");
        other->setGeometry(5, 5, 300, 82);
        for (const char* name : {"DramTypeLabel", "DramTypeComboBox"}) {
            auto* w = new QWidget(other);
            w->setObjectName(name);
            // Both widgets start at y 22, which is neither of the positions expected later, so the
            // checks prove that each switch really moves them.
            w->move(12, 22);
        }
        for (const char* name : {"LDPCReadEmptyThresholdGroupBox", "CloseBlockRefreshThresholdLabeledEdit",
                                 "HeaderBlockRefreshThresholdLabeledEdit", "CodeBlockThresholdLabeledEdit",
                                 "SWLThresholdLabeledEdit", "SwitchECThresholdLabeledEdit"}) {
            auto* w = new QWidget(&main);
            w->setObjectName(name);
            w->hide();
        }
        about.SetMainWindow(&main);
    }
    void TearDown() override { g_bGodMode = 0; }
    void Click(Qt::KeyboardModifiers mods, const char* target = "GodModeShape") {
        // Shown on every call because a click that switches the mode closes the window.
        about.show();
        QWidget* w = about.findChild<QWidget*>(target);
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), w->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                          Qt::LeftButton, mods);
        // sendEvent delivers synchronously, so the effects can be checked on return. Only a press
        // is sent; no release is needed.
        QApplication::sendEvent(w, &press);
    }
    // main is never shown, so isVisible() would be false for its children in either mode;
    // isHidden() reads each widget's own flag.
    bool Advanced() const {
        return !main.findChild<QWidget*>("LDPCReadEmptyThresholdGroupBox")->isHidden() &&
               !main.findChild<QWidget*>("SWLThresholdLabeledEdit")->isHidden();
    }
    bool app_ = (ui::EnsureTestApplication(), true); // before the window members
    QWidget main;
    TAboutForm about;
};

TEST_F(AboutTest, ShowsTheRewrittenCaptionAndBothPictures) {
    about.show();
    EXPECT_EQ(about.windowTitle(), "About Telun Grendo MP/Sorting Tool");
    EXPECT_EQ(about.size(), QSize(454, 211));
    EXPECT_TRUE(about.findChild<QPlainTextEdit*>("InfoMemo")->toPlainText().isEmpty());
    auto* logo = about.findChild<QLabel*>("LogoImage");
    EXPECT_EQ(logo->geometry(), QRect(22, 48, 110, 70));
    EXPECT_EQ(logo->pixmap().size(), QSize(110, 36));
    EXPECT_EQ(about.findChild<QLabel*>("BottomImage")->pixmap().size(), QSize(457, 25));
    // With this attribute Qt's hit test passes over the panel, and the mouse reaches what lies
    // beneath it.
    EXPECT_TRUE(about.findChild<QWidget*>("InfoPanel")->testAttribute(Qt::WA_TransparentForMouseEvents));
    const QRect screen = about.screen()->geometry();
    EXPECT_EQ(about.pos(), QPoint((screen.width() - 454) / 2, (screen.height() - 211) / 2));
    Shot(&about, "about.png");
    about.hide();
}

TEST_F(AboutTest, CtrlClickOnTheSquareSwitchesGodMode) {
    test::TraceCapture trace;
    Click(Qt::ControlModifier);
    EXPECT_EQ(g_bGodMode, 1);
    EXPECT_TRUE(Advanced());
    EXPECT_EQ(main.findChild<QWidget*>("OtherSettingGroupBox")->height(), 254);
    EXPECT_EQ(main.findChild<QWidget*>("DramTypeLabel")->y(), 177);
    EXPECT_EQ(main.findChild<QWidget*>("DramTypeComboBox")->y(), 199);
    EXPECT_TRUE(trace.Contains("######### - God Mode On!\n"));
    EXPECT_FALSE(about.isVisible()) << "the window closes";
    Click(Qt::ControlModifier);
    EXPECT_EQ(g_bGodMode, 0);
    EXPECT_FALSE(Advanced());
    EXPECT_EQ(main.findChild<QWidget*>("OtherSettingGroupBox")->height(), 82);
    // Switching off sets y to 44 rather than going back to the 22 the fixture started with.
    EXPECT_EQ(main.findChild<QWidget*>("DramTypeComboBox")->y(), 44);
    EXPECT_TRUE(trace.Contains("######### - God Mode Off!\n"));
    // Switched on first so that the plain click has something to turn off; from 0 the check would
    // pass even if that click did nothing.
    Click(Qt::ControlModifier);
    Click(Qt::NoModifier);
    EXPECT_EQ(g_bGodMode, 0) << "a click without Ctrl always switches off";
    EXPECT_FALSE(Advanced());
    // A click elsewhere does nothing.
    Click(Qt::ControlModifier, "InfoPanel");
    EXPECT_EQ(g_bGodMode, 0);
    EXPECT_TRUE(about.isVisible());
    about.hide();
}

// Checks that the forms at indices 2, 5 and 10 have the real classes, since qobject_cast gives
// null for any other type. The returned list owns the forms, so it must live until the screenshot
// is done.
TEST(AuxiliaryForms, TheBuiltWindowsTakeTheirPlaces) {
    ui::EnsureTestApplication();
    const auto forms = CreateAuxiliaryForms();
    EXPECT_EQ(forms[2]->objectName(), "LunSelectForm");
    EXPECT_NE(qobject_cast<TLunSelectForm*>(forms[2].get()), nullptr);
    EXPECT_NE(qobject_cast<TAccessNandForm*>(forms[5].get()), nullptr);
    EXPECT_EQ(forms[5]->size(), QSize(677, 811));
    EXPECT_NE(qobject_cast<TAboutForm*>(forms[10].get()), nullptr);
    EXPECT_EQ(forms[10]->objectName(), "AboutForm");
    Shot(forms[5].get(), "access_nand.png");
}

} // namespace
} // namespace qd::lineforge
