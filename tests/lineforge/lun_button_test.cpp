// The die map's LUN button: fills gLunStatus from the die map and its LUN
// shapes, shows the LUN select window modally and paints the shapes with
// the choice made there.
#include "lineforge/aux_windows/lun_select_form.h"
#include "lineforge/main_window/main_form.h"
#include "tests/lineforge/form_fixture.h"

#include <QCheckBox>
#include <QFrame>
#include <QPushButton>
#include <QTimer>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;

// Answers a modal window from inside the test: a zero-delay timer is queued before each click(),
// and its lambda runs once the window's own event loop turns. Checks in the lambda therefore see
// gLunStatus as the click filled it, while those after click() see what closing the window left.
// SetUp clears that shared record first, so a nonzero entry comes from the test or the click.
class LunButtonTest : public MainFormTest {
  protected:
    void SetUp() override {
        MainFormTest::SetUp();
        records_.Keep(gLunStatus);
        std::memset(&gLunStatus, 0, sizeof gLunStatus);
    }
    static QCheckBox* Die(TMainForm& f, int ch, int ce) {
        return f.findChild<QCheckBox*>(QStringLiteral("DieMapCheckBox%1%2").arg(ch).arg(ce));
    }
    static QColor Shape(TMainForm& f, int ch, int ce, int lun) {
        // The digits run together: channel 1, CE 0, LUN 2 gives "LunSelectShape102".
        auto* s = f.findChild<QFrame*>(QStringLiteral("LunSelectShape%1%2%3").arg(ch).arg(ce).arg(lun));
        EXPECT_TRUE(s);
        // EXPECT_TRUE doesn't stop the test, so a missing shape yields an invalid colour instead
        // of a null dereference.
        return s ? s->palette().color(QPalette::Window) : QColor();
    }
};

TEST_F(LunButtonTest, FillsTheRecordShowsTheWindowAndPaintsTheChoice) {
    AddDrives(0);
    TMainForm form;
    TLunSelectForm lunForm;
    // Set after the form is built, because building it loads the flash part and its die count.
    AP_FlashSet.ucDiePerCE = 2;
    for (auto [ch, ce, on, enabled] : {std::tuple{0, 0, true, true}, {1, 0, true, true}, {0, 1, false, true},
                                       {3, 2, true, false}}) {
        Die(form, ch, ce)->setEnabled(enabled);
        Die(form, ch, ce)->setChecked(on);
    }
    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce)
            if (!((ch == 0 || ch == 1) && ce == 0) && !(ch == 0 && ce == 1) && !(ch == 3 && ce == 2))
                Die(form, ch, ce)->setEnabled(false);
    // 9 is neither the cleared 0 nor the 1 of a checked box, so any write to the entry would show.
    gLunStatus.ChCeSelect[3][2] = 9; // a disabled box's entry is not touched

    bool shown = false;
    QTimer::singleShot(0, &lunForm, [&] {
        shown = lunForm.isVisible() && lunForm.isModal();
        // Channels 0 and 1 count, both on CE 0; the checked but disabled box on channel 3 adds
        // nothing.
        EXPECT_EQ(gLunStatus.ChNum, 2);
        EXPECT_EQ(gLunStatus.CeNum, 1);
        EXPECT_EQ(gLunStatus.DiePerCe, 2);
        EXPECT_EQ(gLunStatus.ChCeSelect[0][0], 1);
        EXPECT_EQ(gLunStatus.ChCeSelect[1][0], 1);
        EXPECT_EQ(gLunStatus.ChCeSelect[0][1], 0);
        EXPECT_EQ(gLunStatus.LunSelect[1][0][1], 1) << "shapes start money green";
        EXPECT_EQ(gLunStatus.LunSelect[1][0][2], 0) << "past DiePerCe";
        // Channel 1, CE 0, LUN 1: the entry LunSelect[1][0][1].
        lunForm.findChild<QCheckBox*>(QStringLiteral("CheckBox101"))->setChecked(false);
        lunForm.close();
    });
    form.findChild<QPushButton*>(QStringLiteral("LunSelectButton"))->click();
    // Fails if the lambda never ran, which would otherwise skip its checks silently.
    EXPECT_TRUE(shown);
    EXPECT_EQ(gLunStatus.ChCeSelect[3][2], 9);
    EXPECT_EQ(gLunStatus.LunSelect[1][0][1], 0);
    const QColor moneyGreen(192, 220, 192), maroon(128, 0, 0);
    EXPECT_EQ(Shape(form, 1, 0, 1), maroon);
    EXPECT_EQ(Shape(form, 1, 0, 0), moneyGreen);
    EXPECT_EQ(Shape(form, 0, 1, 1), moneyGreen);
    EXPECT_EQ(Shape(form, 1, 0, 2), moneyGreen) << "LUNs past DiePerCe are not painted";

    // The next click reads the choice back from the shapes.
    QTimer::singleShot(0, &lunForm, [&] {
        EXPECT_EQ(gLunStatus.LunSelect[1][0][1], 0);
        EXPECT_EQ(gLunStatus.LunSelect[1][0][0], 1);
        EXPECT_FALSE(lunForm.findChild<QCheckBox*>(QStringLiteral("CheckBox101"))->isChecked());
        lunForm.findChild<QCheckBox*>(QStringLiteral("CheckBox101"))->setChecked(true);
        // Leaving by reject() keeps the choice too: the shape turns money green again below.
        lunForm.reject();
    });
    form.findChild<QPushButton*>(QStringLiteral("LunSelectButton"))->click();
    EXPECT_EQ(Shape(form, 1, 0, 1), moneyGreen);
}

} // namespace
} // namespace qd::lineforge
