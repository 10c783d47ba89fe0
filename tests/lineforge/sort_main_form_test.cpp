// The sorting result window on a simulated drive whose result blocks hold a
// finished sorting run: tabs, die panels, LUN buttons, lights, detail memo,
// the "ECC Info" filters, Save Log and the close.
#include "lineforge/main_window/forms.h"
#include "lineforge/sorting_windows/sort_main_form.h"
#include "qdlib/records/settings_records.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "sim/faults.h"
#include "sorting/sort_rules.h"
#include "tests/lineforge/detail_memo.h"
#include "tests/sorting/result_fixture.h"
#include "tests/sorting/sort_result_fixture.h"
#include "tests/support/hanging_clock.h"
#include "tests/support/trace_capture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QCoreApplication>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;
using fixture::MemoOf;
using fixture::ReadText;
using rdt::DieByte;
using test::DistinctRecord;

// base shifts the fields so that a value in the wrong column shows up. With base 1 the record
// carries unit 0x21, page 0x101 (257), 31 error bits, tsad 301 and the time 01:04:05. planeBits
// 0x02 marks plane 1, which on a 2-plane flash is block 0x21 * 2 + 1 = 0x43.
rdt::RDT_ERR_RECORD Err(uint8_t ch, uint8_t bank, uint8_t lun, uint8_t type, uint8_t failLoop, unsigned base) {
    rdt::RDT_ERR_RECORD e;
    e.die = DieByte(ch, bank, lun);
    e.type = type;
    e.failLoop = failLoop;
    e.planeBits = 0x02;
    e.readLoop = static_cast<uint8_t>(base + 2);
    e.maxErrorBits = static_cast<uint8_t>(30 + base);
    e.tsad = static_cast<uint16_t>(300 + base);
    e.unit = static_cast<uint16_t>(0x20 + base);
    e.page = static_cast<uint16_t>(0x100 + base);
    e.hours = 1;
    e.minutes = static_cast<uint8_t>(base + 3);
    e.seconds = static_cast<uint8_t>(base + 4);
    return e;
}

// The order of totals matters, as the window picks its figures by position: 0 SSD bad, 1 factory
// bad, 2 erase, 3 program, 5 ECC_Fail_Thd, 6 ECC, 7 empty page. Dies other than the last one read
// get figures the window must not show for the drive.
rdt::RDT_DIF_PAGE Dif(uint8_t flags, uint8_t temperature, std::array<uint32_t, 8> totals,
                      std::vector<rdt::RDT_DIE_RECORD> records) {
    rdt::RDT_DIF_PAGE d;
    d.flags = flags;
    d.temperature = temperature;
    d.totals = totals;
    d.records = std::move(records);
    return d;
}

// Gives the tests a simulated drive with four readable results on a flash of two channels, two
// banks and two LUNs, a scratch tool folder and a scripted prompt that collects the message boxes.
// A test may change the settings, the block table or the drive's faults between construction and
// Open(), since the window takes them up on opening.
class SortMainFormTest : public ::testing::Test, public test::ResultDrive {
  protected:
    // A different block per die, so a die read through the wrong table entry gives another die's
    // serial and figures.
    static constexpr uint16_t kBlockA = 12, kBlockB = 11, kBlockC = 10, kBlockL1 = 9;

    SortMainFormTest() {
        // Qt needs the application object before the first widget is built. The members below are
        // initialised before this body runs, so tool.path is already valid here.
        ui::EnsureTestApplication();
        std::snprintf(AP_OtSet.sToolPath, sizeof AP_OtSet.sToolPath, "%s/", tool.path.c_str());
        // With 1 the showing writes a text file per die, which the info buttons load; 2 shows the
        // Save Log button and 3 saves on close.
        AP_RDT_Param.SaveResultLog = 1;
        AP_RDT_Param.YellowUnderValue = 40;
        AP_RDT_Param.GreenUnderValue = 25;
        AP_RDT_Param.ErrorBit_TH = 77;
        // The offset is signed but stored in 16 bits: -5 becomes 0xFFFB, and the window must turn
        // the page's 60 into 55, not 65591.
        AP_INIState.RDTTemperatureOffset = static_cast<uint16_t>(-5);
        WriteDrive();
    }

    // Die (0, 0, 0) fails with R01, (0, 1, 0) and (1, 0, 0) pass, (1, 1, 0)
    // has no result block; on LUN 1 only (0, 0, 1) has a result. The walk
    // is channel-major: (1, 0, 0) is read last, its page gives the drive's
    // totals, temperature, serial and run time.
    void WriteDrive() {
        // The second index is bank + 2 * LUN, so entry [0][2] is die (0, 0, 1). An entry of 0
        // means no result, which is the state of [1][1].
        auto& table = AP_RDT_Param.wRsltBlk[kPort];
        table[0][0] = kBlockA;
        table[0][1] = kBlockB;
        table[1][0] = kBlockC;
        table[0][2] = kBlockL1;

        sim::RdtResultSpec a = Spec("SN-DIE-A");
        // Flag 0x08 makes this die the failing one and is shown as [R01]; one such die turns the
        // whole drive to Fail.
        a.dif = {Dif(0x08, 50, {1, 2, 3, 4, 5, 6, 7, 8}, {DistinctRecord(0, 0, 0, 0x08, 1)})};
        // An entry is die, plane bits and unit. Unit 0x10 on plane 0 becomes block 0x20, unit 0x13
        // on plane 1 becomes 0x27, and in the list below unit 5 with both plane bits gives 0x0a
        // and 0x0b.
        a.factory = {{rdt::BbKind::Factory, {{DieByte(0, 0, 0), 0x01, 0x0010}, {DieByte(0, 0, 0), 0x02, 0x0013}}}};
        a.all = {{rdt::BbKind::All, {{DieByte(0, 0, 0), 0x03, 0x0005}}}};
        rdt::RDT_ECC_PAGE ecc;
        // sbuCount 3 times unitsPerDie 2 makes the six values of maxBits. Against the threshold
        // 100 they hold three smaller, two equal and one greater, so the three filters give
        // different counts.
        ecc.sbuCount = 3;
        ecc.unitsPerDie = 2;
        ecc.dies = {DieByte(0, 0, 0)};
        ecc.maxBits = {5, 7, 9, 100, 100, 200};
        a.ecc = {ecc};
        // An ECC fail in SLC loop 2, a program fail in loop 4 (the first
        // non-SLC loop) and a type outside the table.
        a.errors = {{{Err(0, 0, 0, 0xFA, 2, 1), Err(0, 0, 0, 0xFC, 4, 2), Err(0, 0, 0, 0xF8, 3, 3)}}};
        Write(0, 0, kBlockA, a);

        sim::RdtResultSpec b = Spec("SN-DIE-B");
        // The times that DistinctRecord fills in are replaced for this die, so the timing list has
        // a row that must read Pass beside die A's Fail.
        rdt::RDT_DIE_RECORD inBounds = DistinctRecord(0, 1, 0, 0, 2);
        inBounds.slcProgramTime = 500; // every time strictly inside its bounds
        inBounds.programTime = 1000;
        inBounds.slcReadTime = 50;
        inBounds.readTime = 60;
        b.dif = {Dif(0, 51, {9, 9, 9, 9, 9, 9, 9, 9}, {inBounds})};
        Write(0, 1, kBlockB, b);

        sim::RdtResultSpec c = Spec("SN-LAST-READ");
        c.info.hours = 12;
        c.info.minutes = 34;
        c.info.seconds = 56;
        // Eight different totals, so two figures swapped in the window are noticed.
        c.dif = {Dif(0, 60, {201, 202, 203, 204, 205, 206, 207, 208}, {DistinctRecord(1, 0, 0, 0, 3)})};
        Write(1, 0, kBlockC, c);

        sim::RdtResultSpec l1 = Spec("SN-DIE-L1");
        // The record names LUN 1 while Write() takes the flattened index 2; both must mean the
        // same die as table[0][2].
        l1.dif = {Dif(0, 53, {9, 9, 9, 9, 9, 9, 9, 9}, {DistinctRecord(0, 0, 1, 0, 7)})};
        Write(0, 2, kBlockL1, l1);
    }

    // Records a failure and hands back null, because an ASSERT cannot be used in a function that
    // returns a value. The text and colour helpers below check for null; direct callers rely on
    // the widget existing.
    template <class W> W* Find(TSortMainForm& f, const QString& name) {
        W* w = f.findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name.toStdString();
        return w;
    }
    QString EditText(TSortMainForm& f, const char* name) {
        auto* e = Find<ui::LabeledEdit>(f, QString::fromLatin1(name));
        return e ? e->Text() : QString();
    }
    QString Label(TSortMainForm& f, const char* prefix, int c, int b) {
        auto* l = Find<QLabel>(f, QStringLiteral("%1_C%2B%3").arg(QLatin1String(prefix)).arg(c).arg(b));
        return l ? l->text() : QString();
    }
    uint32_t ShapeColour(TSortMainForm& f, int c, int b) {
        auto* s = Find<DieShape>(f, QStringLiteral("SR_Die_Shape_C%1B%2").arg(c).arg(b));
        // A missing shape gives a value for the caller to compare, so that no null pointer is
        // followed.
        return s ? s->BrushBgr() : 0xDEAD;
    }
    QPushButton* InfoButton(TSortMainForm& f, int c, int b) {
        return Find<QPushButton>(f, QStringLiteral("SR_Die_info_btn_C%1B%2").arg(c).arg(b));
    }
    QStringList Row(QTreeWidget* list, int row) {
        QStringList cells;
        QTreeWidgetItem* item = list->topLevelItem(row);
        // A row past the end gives an empty list, so callers that index a cell assert the row
        // count first. Blank cells are kept, so column numbers stay fixed.
        if (!item) return cells;
        for (int c = 0; c < list->columnCount(); ++c) cells << item->text(c);
        return cells;
    }
    static std::set<QString> PanelNames(TSortMainForm& f) {
        // A set drops duplicate names, so this is used together with PanelCount(): 32 names and 32
        // frames show that no panel was built twice.
        std::set<QString> names;
        for (QFrame* p : f.findChildren<QFrame*>())
            if (p->objectName().startsWith(QStringLiteral("SR_Die_Panel_"))) names.insert(p->objectName());
        return names;
    }
    static int PanelCount(TSortMainForm& f) {
        int n = 0;
        for (QFrame* p : f.findChildren<QFrame*>()) n += p->objectName().startsWith(QStringLiteral("SR_Die_Panel_"));
        return n;
    }
    void SavePng(TSortMainForm& f, const std::string& name) {
        const std::string dir = std::string(QD_SOURCE_DIR) + "/build/png";
        // Does nothing when the folder exists, so it does not matter which test saves first.
        fs::create_directories(dir);
        QString why;
        EXPECT_TRUE(ui::SaveWidgetPng(&f, QString::fromStdString(dir + "/" + name), &why)) << why.toStdString();
    }

    test::TempDir tool{"sort_main_form"};
    ui::ScriptedPrompt prompt;
    // scoped refers to prompt and must be declared after it, so that it is built later and
    // released earlier.
    ui::ScopedPrompt scoped{prompt};
};

// Opens the window once and checks what the parse put on the five tabs. The expected numbers come
// from WriteDrive(), rebuilt with DistinctRecord() where a whole record is needed, so a change
// there must be followed here.
TEST_F(SortMainFormTest, ShowFillsEveryTabFromTheDrive) {
    TSortMainForm form;
    form.Open(kPort, "SN-WINDOW-01");
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Sort Result. Port 1"));
    EXPECT_EQ(prompt.Messages(), std::vector<QString>{});

    // Verdict and the drive's figures (of the last die-info page read).
    auto* total = Find<QLabel>(form, QStringLiteral("TotalResult_Panel"));
    EXPECT_EQ(total->text(), QStringLiteral("Fail"));
    // The role is asked of the label itself, and the colour is turned into BGR, the byte order of
    // the rdt colour constants.
    EXPECT_EQ(ui::ToBgr(total->palette().color(total->backgroundRole())), rdt::COLOUR_RED);
    EXPECT_EQ(EditText(form, "RDTBad_SN_LE"), QStringLiteral(" SN-LAST-READ"));
    EXPECT_EQ(EditText(form, "RDTBad_Result_LE"), QStringLiteral("[R01]"));
    EXPECT_EQ(EditText(form, "RDTBad_Runtime_LE"), QStringLiteral("  12:34:56")); // " %s" of " %2.2d:..."
    EXPECT_EQ(EditText(form, "RDTBad_Temp_LE"), QStringLiteral(" 55"));
    EXPECT_EQ(EditText(form, "Total_Fail_View"), QStringLiteral("1028")); // 206 + 207 + 204 + 203 + 208
    EXPECT_EQ(EditText(form, "ECC_Fail_Thd_View"), QStringLiteral("206"));
    EXPECT_EQ(EditText(form, "ECC_Fail_View"), QStringLiteral("207"));
    EXPECT_EQ(EditText(form, "Pg_Fail_View"), QStringLiteral("204"));
    EXPECT_EQ(EditText(form, "Erase_Fail_View"), QStringLiteral("203"));
    EXPECT_EQ(EditText(form, "Empty_Page_Fail_View"), QStringLiteral("208"));
    EXPECT_EQ(EditText(form, "SSD_Bad_LabE"), QStringLiteral("201"));
    EXPECT_EQ(EditText(form, "SSD_Factory_LabE"), QStringLiteral("202"));
    EXPECT_EQ(EditText(form, "ErrorBitTh_LabE"), QStringLiteral("77"));
    EXPECT_EQ(EditText(form, "YellowUnder_LabE"), QStringLiteral("40"));
    EXPECT_EQ(EditText(form, "GreenUnder_LabE"), QStringLiteral("25"));

    // Error records: SLC and TLC loops, the type outside the table.
    auto* errors = Find<QTreeWidget>(form, QStringLiteral("RDTBad_ListView"));
    ASSERT_EQ(errors->topLevelItemCount(), 3);
    // Columns 5 to 12 are planes 0 to 7: the one plane bit set fills column 6 with 0x43 and leaves
    // the others blank. The list numbers its rows from 01, unlike the bad-block lists.
    EXPECT_EQ(Row(errors, 0),
              (QStringList{"01", "0", "0", "0", "0x0021", "", "0x0043", "", "", "", "", "", "", "257", "31", "ECC_F",
                           "Page Read", " 01:04:05", "2(SLC)", "3", "301"}));
    EXPECT_EQ(Row(errors, 1)[15], QStringLiteral("PROGRAM"));
    EXPECT_EQ(Row(errors, 1)[16], QStringLiteral("Program"));
    // The record does carry 32 error bits, but a program fail has no such figure, so the list
    // shows the constant instead.
    EXPECT_EQ(Row(errors, 1)[14], QString::number(rdt::NO_MAX_ERROR_BITS));
    EXPECT_EQ(Row(errors, 1)[18], QStringLiteral("4(TLC)"));
    EXPECT_EQ(Row(errors, 2)[0], QStringLiteral("03"));
    EXPECT_EQ(Row(errors, 2)[15], QStringLiteral("Undefine Type"));
    // An unknown type keeps its row and its numbers; just the operation is left blank.
    EXPECT_EQ(Row(errors, 2)[16], QString());
    EXPECT_EQ(Row(errors, 2)[17], QStringLiteral(" 01:06:07"));
    EXPECT_EQ(Row(errors, 2)[18], QStringLiteral("3(SLC)"));
    EXPECT_EQ(Row(errors, 2)[20], QStringLiteral("303"));

    // Bad-block lists: numbered from 0, planes of a 2-plane flash.
    auto* factory = Find<QTreeWidget>(form, QStringLiteral("FactoryBad_ListView"));
    ASSERT_EQ(factory->topLevelItemCount(), 2);
    EXPECT_EQ(Row(factory, 0), (QStringList{"0", "0", "0", "0(0)", "0x0010", "0x0020", "", "", "", "", "", "", ""}));
    EXPECT_EQ(Row(factory, 1), (QStringList{"1", "0", "0", "0(0)", "0x0013", "", "0x0027", "", "", "", "", "", ""}));
    auto* all = Find<QTreeWidget>(form, QStringLiteral("AllBad_ListView"));
    ASSERT_EQ(all->topLevelItemCount(), 1);
    EXPECT_EQ(Row(all, 0)[5], QStringLiteral("0x000a"));
    EXPECT_EQ(Row(all, 0)[6], QStringLiteral("0x000b"));

    // Run settings: 41 rows; a text, the time text, a difference, a u16.
    auto* settings = Find<QTreeWidget>(form, QStringLiteral("RDTSetting_ListView"));
    ASSERT_EQ(settings->topLevelItemCount(), 41);
    EXPECT_EQ(Row(settings, 0), (QStringList{"MPT version", "MPT-2.1"}));
    EXPECT_EQ(Row(settings, 3), (QStringList{"MPT Time", "2026/03/14 10:20"}));
    EXPECT_EQ(Row(settings, 16), (QStringList{"Non-SLC Test Loop", "5"}));
    EXPECT_EQ(Row(settings, 21), (QStringList{"tProgThreshold Upper", "1200"}));
    EXPECT_EQ(Row(settings, 32), (QStringList{"MLC LDPC Threshold", "42"}));
    EXPECT_EQ(Row(settings, 33), (QStringList{"TLC/QLC LDPC Threshold", "43"}));
    // The SLC value 41 stands in row 34, after MLC 42 and TLC/QLC 43, so the rows do not follow
    // the order of the values.
    EXPECT_EQ(Row(settings, 34), (QStringList{"SLC LDPC Threshold", "41"}));
    EXPECT_EQ(Row(settings, 40), (QStringList{"Erase Fail Blocks Per Plane", "302"}));

    // Timing rows: one per present die, in the walk's order.
    auto* times = Find<QTreeWidget>(form, QStringLiteral("Tprogram_ListView"));
    ASSERT_EQ(times->topLevelItemCount(), 4);
    const rdt::RDT_DIE_RECORD ra = DistinctRecord(0, 0, 0, 0x08, 1);
    EXPECT_EQ(Row(times, 0),
              (QStringList{"0", "0", "0", "0", QString::number(ra.slcEraseTime), QString::number(ra.eraseTime),
                           QString::number(ra.slcProgramTime), QString::number(ra.programTime),
                           QString::number(ra.slcReadTime), QString::number(ra.readTime), "Fail"}));
    // Column 0 is channel + 8 * bank + 64 * LUN. The channel runs fastest, then bank, then LUN,
    // and number 9, die (1, 1, 0), is missing because it has no result.
    EXPECT_EQ(Row(times, 1)[0], QStringLiteral("1")); // (1, 0, 0)
    EXPECT_EQ(Row(times, 2)[0], QStringLiteral("8")); // (0, 1, 0): bank 1
    EXPECT_EQ(Row(times, 2)[10], QStringLiteral("Pass"));
    EXPECT_EQ(Row(times, 3)[0], QStringLiteral("64")); // (0, 0, 1): LUN 1
    EXPECT_EQ(Row(times, 3)[3], QStringLiteral("1"));

    // 32 panels; the 2 x 2 flash shows four, LUN 0.
    EXPECT_EQ(PanelCount(form), 32);
    EXPECT_EQ(PanelNames(form).size(), 32u);
    for (int c = 0; c < 8; ++c)
        for (int b = 0; b < 4; ++b) {
            auto* panel = Find<QFrame>(form, QStringLiteral("SR_Die_Panel_C%1B%2").arg(c).arg(b));
            // isHidden() tells whether the widget itself was hidden. isVisible() would be false
            // for these panels as long as another tab is in front, so it cannot answer the
            // question here.
            EXPECT_EQ(panel->isHidden() == false, c < 2 && b < 2) << c << b;
            // Panels are 124 by 145 without gaps, from a margin of 6: C1B1 lies at (130, 151).
            EXPECT_EQ(panel->geometry(), QRect(6 + c * 124, 6 + b * 145, 124, 145));
            EXPECT_EQ(Label(form, "SR_Die_CH_Label", c, b), QStringLiteral("CH:%1").arg(c));
            EXPECT_EQ(Label(form, "SR_Die_CE_Label", c, b), QStringLiteral("CE:%1").arg(b));
        }
    EXPECT_EQ(ShapeColour(form, 0, 0), rdt::COLOUR_RED);
    EXPECT_EQ(ShapeColour(form, 0, 1), rdt::COLOUR_GREEN);
    EXPECT_EQ(ShapeColour(form, 1, 0), rdt::COLOUR_GREEN);
    EXPECT_EQ(ShapeColour(form, 1, 1), rdt::COLOUR_RED);
    EXPECT_EQ(Label(form, "SR_Die_Lun_Label", 1, 1), QStringLiteral("X"));
    // A die without a result has nothing to load, so the X comes with a hidden info button.
    EXPECT_FALSE(InfoButton(form, 1, 1)->isHidden() == false);
    EXPECT_EQ(Label(form, "SR_Die_Lun_Label", 0, 0), QString());
    EXPECT_TRUE(InfoButton(form, 0, 0)->isHidden() == false);
    EXPECT_EQ(Label(form, "SR_Die_TB_Label", 0, 0), QStringLiteral("TB:%1").arg(ra.totalBad));
    EXPECT_EQ(Label(form, "SR_Die_EF_Label", 0, 0), QStringLiteral("EF:%1").arg(ra.eraseFails));
    EXPECT_EQ(Label(form, "SR_Die_PF_Label", 0, 0), QStringLiteral("PF:%1").arg(ra.programFails));
    EXPECT_EQ(Label(form, "SR_Die_ECCF_Label", 0, 0), QStringLiteral("ECC:%1").arg(ra.eccFails));
    EXPECT_EQ(Label(form, "SR_Die_FB_Label", 0, 0), QStringLiteral("FB:%1").arg(ra.factoryBad));
    EXPECT_EQ(Label(form, "SR_Die_RetryCount_Label", 0, 0), QStringLiteral("R:%1").arg(ra.retryCount));
    EXPECT_EQ(Label(form, "SR_Die_P0_Label", 0, 0), QStringLiteral("P0:%1").arg(ra.planeBad[0]));
    EXPECT_EQ(Label(form, "SR_Die_P7_Label", 0, 0), QStringLiteral("P7:%1").arg(ra.planeBad[7]));
    // Two LUNs per CE: two LUN buttons.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Find<QRadioButton>(form, QStringLiteral("Lun%1_RB").arg(i))->isHidden() == false, i < 2);
    EXPECT_FALSE(Find<QPlainTextEdit>(form, QStringLiteral("DetailMemo"))->isHidden() == false);
    // SaveResultLog is 1 here; the button belongs to 2.
    EXPECT_FALSE(Find<QPushButton>(form, QStringLiteral("SaveLog_Btn"))->isHidden() == false);

    auto* tabs = Find<QTabWidget>(form, QStringLiteral("SortPageControl"));
    // The count is asserted because shots below has five names, indexed by tab.
    ASSERT_EQ(tabs->count(), 5);
    const char* const shots[5] = {"rdt_bad", "bad_block_info", "detail_result", "ecc_info", "common_info"};
    for (int i = 0; i < 5; ++i) {
        tabs->setCurrentIndex(i);
        SavePng(form, std::string("sort_main_form_") + shots[i] + ".png");
    }
    form.close();
}

// The error list's plane blocks are whole: unit 0x8000 on plane 1 of two is
// 0x10001 (not 0x0001), and unit 0x7FFF's block 0xFFFF is shown, not blank.
TEST_F(SortMainFormTest, ErrorListShowsBlocksPastSixteenBitsWhole) {
    // The new pages go to block 13, which the fixture leaves unused, and the table entry is moved
    // there. The window then finds these two errors instead of the three that the constructor
    // wrote to block 12.
    sim::RdtResultSpec a = Spec("SN-DIE-A");
    a.dif = {Dif(0, 50, {1, 2, 3, 4, 5, 6, 7, 8}, {DistinctRecord(0, 0, 0, 0, 1)})};
    rdt::RDT_ERR_RECORD wide = Err(0, 0, 0, 0xFA, 2, 1), edge = Err(0, 0, 0, 0xFA, 2, 2);
    wide.unit = 0x8000;
    edge.unit = 0x7FFF;
    a.errors = {{{wide, edge}}};
    Write(0, 0, 13, a);
    AP_RDT_Param.wRsltBlk[kPort][0][0] = 13;
    TSortMainForm form;
    form.Open(kPort, "SN-WINDOW-01");
    auto* errors = Find<QTreeWidget>(form, QStringLiteral("RDTBad_ListView"));
    ASSERT_EQ(errors->topLevelItemCount(), 2);
    // mid(4, 9) is the unit and the eight plane columns.
    EXPECT_EQ(Row(errors, 0).mid(4, 9), (QStringList{"0x8000", "", "0x10001", "", "", "", "", "", ""}));
    EXPECT_EQ(Row(errors, 1).mid(4, 9), (QStringList{"0x7fff", "", "0xffff", "", "", "", "", "", ""}));
    Find<QTabWidget>(form, QStringLiteral("SortPageControl"))->setCurrentIndex(0);
    SavePng(form, "sort_main_form_rdt_bad_wide_blocks.png");
    form.close();
}

// The same panels serve both LUNs, so labels, colours and the X must change in both directions.
// Panel (0, 1) goes from green to an X on red and back to green, panel (0, 0) from a failed die to
// a passed one.
TEST_F(SortMainFormTest, LunButtonsShowTheDiesOfTheirLun) {
    TSortMainForm form;
    form.Open(kPort, "SN");
    // The same arguments as in WriteDrive() rebuild the record that was written for this die.
    const rdt::RDT_DIE_RECORD l1 = DistinctRecord(0, 0, 1, 0, 7);
    Find<QRadioButton>(form, QStringLiteral("Lun1_RB"))->click();
    EXPECT_EQ(form.LunShown(), 1);
    EXPECT_EQ(Label(form, "SR_Die_TB_Label", 0, 0), QStringLiteral("TB:%1").arg(l1.totalBad));
    EXPECT_EQ(ShapeColour(form, 0, 0), rdt::COLOUR_GREEN);
    EXPECT_EQ(Label(form, "SR_Die_Lun_Label", 0, 0), QString());
    // No result on LUN 1 for the others.
    EXPECT_EQ(Label(form, "SR_Die_Lun_Label", 0, 1), QStringLiteral("X"));
    EXPECT_EQ(ShapeColour(form, 0, 1), rdt::COLOUR_RED);
    // No timing rows are added by the buttons.
    EXPECT_EQ(Find<QTreeWidget>(form, QStringLiteral("Tprogram_ListView"))->topLevelItemCount(), 4);
    Find<QRadioButton>(form, QStringLiteral("Lun0_RB"))->click();
    EXPECT_EQ(form.LunShown(), 0);
    EXPECT_EQ(Label(form, "SR_Die_TB_Label", 0, 0), QStringLiteral("TB:%1").arg(DistinctRecord(0, 0, 0, 8, 1).totalBad));
    EXPECT_EQ(ShapeColour(form, 0, 1), rdt::COLOUR_GREEN);
    form.close();
}

TEST_F(SortMainFormTest, LunButtonsFollowTheLunsPerChipEnable) {
    for (uint8_t luns : {1, 2, 3, 4}) {
        SCOPED_TRACE(luns);
        // The result pages stay as they were written for two LUNs; the test looks just at the
        // buttons.
        AP_FlashSet.ucDiePerCE = luns;
        AP_INIState.MaxPhyBank = 2;
        TSortMainForm form;
        prompt.Clear();
        form.Open(kPort, "SN");
        // Three LUNs get no buttons at all; 1, 2 and 4 get as many as there are LUNs, from Lun0_RB
        // on.
        const int shown = luns == 3 ? 0 : luns;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Find<QRadioButton>(form, QStringLiteral("Lun%1_RB").arg(i))->isHidden() == false, i < shown);
        form.close();
    }
}

// The rule checked here: a total bad count not below yellow is red, otherwise one below green is
// green, otherwise yellow. The order shows when green lies above yellow: with yellow t - 1 and
// green t + 5 the count t is below green and still red.
TEST_F(SortMainFormTest, RefreshColoursByTotalBadAtTheBounds) {
    TSortMainForm form;
    form.Open(kPort, "SN");
    // The record needs a total of 2 or more: t - 1 must not wrap round, and the last case leaves
    // it as the green bound that a total of 0 has to lie below.
    const unsigned t = DistinctRecord(0, 0, 0, 8, 1).totalBad; // die (0, 0)
    struct Case {
        unsigned yellow, green;
        uint32_t colour;
    };
    const Case cases[] = {
        {t + 1, t + 1, rdt::COLOUR_GREEN}, // below green
        {t + 1, t, rdt::COLOUR_YELLOW},    // at green, below yellow
        {t, t - 1, rdt::COLOUR_RED},       // at yellow
        {t - 1, t + 5, rdt::COLOUR_RED},   // green above yellow: yellow decides first
        {t + 5, t - 1, rdt::COLOUR_YELLOW},
    };
    auto* enable = Find<QCheckBox>(form, QStringLiteral("Enable_RefineLightCB"));
    auto* refresh = Find<QPushButton>(form, QStringLiteral("RefineLight_Btn"));
    // Ticked, the refresh reads both fields, stores the bounds in the global settings and colours
    // by total. Unticked, it ignores the fields, which is why the 3 typed further down is not
    // stored.
    enable->setChecked(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.yellow) + "/" + std::to_string(c.green));
        Find<ui::LabeledEdit>(form, QStringLiteral("YellowUnder_LabE"))->SetText(QString::number(c.yellow));
        Find<ui::LabeledEdit>(form, QStringLiteral("GreenUnder_LabE"))->SetText(QString::number(c.green));
        refresh->click();
        EXPECT_EQ(ShapeColour(form, 0, 0), c.colour);
        EXPECT_EQ(AP_RDT_Param.YellowUnderValue, c.yellow);
        EXPECT_EQ(AP_RDT_Param.GreenUnderValue, c.green);
        EXPECT_EQ(AP_RDT_Param.EnchangeLight, 1);
    }
    // The die without a result has total 0: green below any green bound.
    EXPECT_EQ(ShapeColour(form, 1, 1), rdt::COLOUR_GREEN);
    // Unticked: the panels return to their result colours, thresholds kept.
    enable->setChecked(false);
    Find<ui::LabeledEdit>(form, QStringLiteral("YellowUnder_LabE"))->SetText(QStringLiteral("3"));
    refresh->click();
    EXPECT_EQ(ShapeColour(form, 0, 0), rdt::COLOUR_RED);
    EXPECT_EQ(ShapeColour(form, 0, 1), rdt::COLOUR_GREEN);
    EXPECT_EQ(ShapeColour(form, 1, 1), rdt::COLOUR_RED);
    EXPECT_EQ(AP_RDT_Param.YellowUnderValue, t + 5);
    EXPECT_EQ(AP_RDT_Param.EnchangeLight, 0);
    // A non-number: the box, neither threshold changes.
    enable->setChecked(true);
    // 9 is a valid number and is still not stored: the refresh needs both fields to parse before
    // it changes either. The close differs, as it takes the fields one by one.
    Find<ui::LabeledEdit>(form, QStringLiteral("YellowUnder_LabE"))->SetText(QStringLiteral("9"));
    Find<ui::LabeledEdit>(form, QStringLiteral("GreenUnder_LabE"))->SetText(QStringLiteral("x1"));
    refresh->click();
    EXPECT_EQ(prompt.Messages(), std::vector<QString>{QStringLiteral("'x1' is not a valid integer value")});
    EXPECT_EQ(AP_RDT_Param.YellowUnderValue, t + 5);
    EXPECT_EQ(AP_RDT_Param.GreenUnderValue, t - 1);
    // The close reads the ticked fields too, so a valid number is put back before it.
    Find<ui::LabeledEdit>(form, QStringLiteral("GreenUnder_LabE"))->SetText(QStringLiteral("1"));
    form.close();
}

// The file name carries verdict, channel, bank and LUN, so the same button loads a Fail file on
// LUN 0 and a Pass file on LUN 1.
TEST_F(SortMainFormTest, InfoButtonLoadsTheDieFileOfTheLunShown) {
    TSortMainForm form;
    form.Open(kPort, "SN-WINDOW-01");
    // File names are joined on directly below, so the path must end in its separator.
    const std::string folder = form.MemoLogPath();
    ASSERT_FALSE(folder.empty());
    auto* memo = Find<QPlainTextEdit>(form, QStringLiteral("DetailMemo"));
    struct Case {
        int c, b;
        const char* lunButton;
        const char* file;
    };
    const Case cases[] = {
        {0, 0, "Lun0_RB", "Fail_RDTBad_CH0_BK0(L0).ms0"},
        {0, 1, "Lun0_RB", "Pass_RDTBad_CH0_BK1(L0).ms0"},
        {0, 0, "Lun1_RB", "Pass_RDTBad_CH0_BK0(L1).ms0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Find<QRadioButton>(form, QString::fromLatin1(c.lunButton))->click();
        InfoButton(form, c.c, c.b)->click();
        EXPECT_TRUE(memo->isHidden() == false);
        const std::string text = ReadText(folder + c.file);
        // Without this, an empty text could equal an empty memo and hide that no file was written.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(memo->toPlainText(), MemoOf(text));
        Find<QPushButton>(form, QStringLiteral("ExitDetailMemo_Btn"))->click();
        EXPECT_FALSE(memo->isHidden() == false);
    }
    EXPECT_TRUE(prompt.Messages().empty());
    // Neither file: the box names the file, the memo keeps its header.
    Find<QRadioButton>(form, QStringLiteral("Lun0_RB"))->click();
    // This die failed, so it has no Pass file; with this one gone neither name can be opened. The
    // loop had left LUN 1 selected, hence the click back to LUN 0 first.
    fs::remove(folder + "Fail_RDTBad_CH0_BK0(L0).ms0");
    InfoButton(form, 0, 0)->click();
    EXPECT_EQ(memo->toPlainText(), QStringLiteral("=== CH:00 / BK:00 / Lun:00 ==="));
    ASSERT_EQ(prompt.Calls().size(), 1u);
    EXPECT_EQ(prompt.Calls()[0].caption, QStringLiteral("Error"));
    EXPECT_EQ(prompt.Calls()[0].text, QStringLiteral("Cannot open file \"%1Fail_RDTBad_CH0_BK0(L0).ms0\". No such "
                                                     "file or directory")
                                          .arg(QString::fromStdString(folder)));
    form.close();
}

// The same window is shown twice, so the second showing must drop the folder of the first. If the
// path were kept, the info button would look in the old folder and show a die file of the earlier
// showing.
TEST_F(SortMainFormTest, ALaterShowingWithoutALogLooksForNoEarlierDieFile) {
    TSortMainForm form;
    form.Open(kPort, "SN-WINDOW-01");
    ASSERT_FALSE(form.MemoLogPath().empty());
    form.close();
    AP_RDT_Param.SaveResultLog = 0;
    form.Open(kPort, "SN-WINDOW-01");
    EXPECT_TRUE(form.MemoLogPath().empty());
    InfoButton(form, 0, 1)->click();
    EXPECT_EQ(Find<QPlainTextEdit>(form, QStringLiteral("DetailMemo"))->toPlainText(),
              QStringLiteral("=== CH:00 / BK:01 / Lun:00 ==="));
    // The name has no folder in front, since the path is empty. The box gives the Fail name
    // although this die passed.
    EXPECT_EQ(prompt.Messages(), std::vector<QString>{QStringLiteral(
                                     "Cannot open file \"Fail_RDTBad_CH0_BK1(L0).ms0\". No such file or directory")});
    form.close();
}

TEST_F(SortMainFormTest, EccPageShowsTheDieAndCountsByThreshold) {
    TSortMainForm form;
    form.Open(kPort, "SN");
    auto* grid = Find<QTableWidget>(form, QStringLiteral("ECC_Grid"));
    // The parse ends showing die (0, 0, 0): six values, then 250s.
    ASSERT_EQ(grid->rowCount(), 2);
    // 17 cells: the offset and 16 values, of which 6 were written and 10 are filler. The filler
    // 250 must not count as a measured value, as the maximum below stays at 0xC8, which is 200.
    const QStringList expect = {"0x000000", "5", "7", "9", "100", "100", "200", "250", "250",
                                "250",      "250", "250", "250", "250", "250", "250", "250"};
    for (int c = 0; c < 17; ++c) EXPECT_EQ(grid->item(1, c)->text(), expect[c]) << c;
    EXPECT_EQ(grid->item(0, 0)->text(), QStringLiteral("Offset (h)"));
    EXPECT_EQ(grid->item(0, 11)->text(), QStringLiteral("A"));
    EXPECT_EQ(EditText(form, "MaxErrorBit_LabE"), QStringLiteral("0xC8"));
    EXPECT_EQ(EditText(form, "MaxErrorBitCount_LabE"), QStringLiteral("0x01"));
    auto* totals = Find<QTableWidget>(form, QStringLiteral("TotalECC_Grid"));
    ASSERT_EQ(totals->rowCount(), 17);
    EXPECT_EQ(totals->item(0, 0)->text(), QStringLiteral("(h)"));
    EXPECT_EQ(totals->item(16, 0)->text(), QStringLiteral("F0"));
    // Row r and column c stand for the value (r - 1) * 16 + (c - 1): cell (7, 5) is 6 * 16 + 4 =
    // 100 and cell (1, 6) is 5.
    EXPECT_EQ(totals->item(7, 5)->text(), QStringLiteral("2")); // value 0x64 = 100, running totals
    EXPECT_EQ(totals->item(1, 6)->text(), QStringLiteral("1")); // value 5

    auto* greater = Find<QPushButton>(form, QStringLiteral("Greater_Btn"));
    auto* less = Find<QPushButton>(form, QStringLiteral("Less_Btn"));
    auto* equal = Find<QPushButton>(form, QStringLiteral("Equal_Btn"));
    // The memo is appended to, so the order of the clicks is the order of the lines. The
    // percentage is cut to a whole number before it is printed: 1 of 8 is 12.5 and shows as
    // 12.00000, 3 of 8 is 37.5 and shows as 37.00000.
    greater->click();
    less->click();
    equal->click();
    // 8 blocks per LUN: 1, 3 and 2 of them.
    EXPECT_EQ(Find<QPlainTextEdit>(form, QStringLiteral("ECC_Memo"))->toPlainText(),
              QStringLiteral("ChNo 0 ,BankNo 0, lun 0, Greater then Error Bit(0x64) have 1 block, 12.00000%  \n"
                             "ChNo 0 ,BankNo 0, lun 0,Less then Error Bit(0x64) have 3 block, 37.00000%  \n"
                             "ChNo 0 ,BankNo 0, lun 0,Equal to Error Bit(0x64) have 2 block, 25.00000%  "));

    // A combo change shuts the filters until the die is shown.
    auto* bank = Find<QComboBox>(form, QStringLiteral("ECC_BK_Select"));
    ASSERT_EQ(bank->count(), 2);
    EXPECT_EQ(Find<QComboBox>(form, QStringLiteral("ECC_Lun_Select"))->count(), 2);
    // The filters count the die last shown, while the box now says bank 1. Shutting them keeps the
    // count of one die from being printed under the name of another.
    bank->setCurrentIndex(1);
    EXPECT_FALSE(greater->isEnabled());
    EXPECT_FALSE(less->isEnabled());
    EXPECT_FALSE(equal->isEnabled());
    Find<QPushButton>(form, QStringLiteral("Get_ECCInfo_Btn"))->click();
    EXPECT_TRUE(greater->isEnabled() && less->isEnabled() && equal->isEnabled());
    // Die (0, 1, 0) has no ECC entry: no values, an empty histogram.
    EXPECT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(grid->item(1, 1)->text(), QStringLiteral("250"));
    EXPECT_EQ(totals->item(7, 5)->text(), QStringLiteral("0"));
    // Cleared so that the line below is the memo's whole text.
    Find<QPlainTextEdit>(form, QStringLiteral("ECC_Memo"))->clear();
    less->click();
    EXPECT_EQ(Find<QPlainTextEdit>(form, QStringLiteral("ECC_Memo"))->toPlainText(),
              QStringLiteral("ChNo 0 ,BankNo 1, lun 0,Less then Error Bit(0x64) have 0 block, 0.00000%  "));
    form.close();
}

// The Save Log run folder of the port: "MMDD_hhmmss_Port01/".
std::vector<fs::path> SaveLogFolders(const fs::path& tool) {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing folder, and no folder is a normal outcome where
    // nothing was saved.
    if (!fs::is_directory(tool / "Sorting_Log")) return out;
    // The suffix picks out the Save Log folders. The log that a showing writes with SaveResultLog
    // 1 is not counted, which the mode test below relies on.
    for (const auto& e : fs::directory_iterator(tool / "Sorting_Log"))
        if (e.path().filename().string().ends_with("_Port01")) out.push_back(e.path());
    return out;
}

TEST_F(SortMainFormTest, SaveLogButtonOnlyWithTwoAndTheCloseSavesWithThree) {
    // One window goes through several showings, with the mode changed between them. button stays
    // valid throughout, because the close frees the die panels but not this widget.
    AP_RDT_Param.SaveResultLog = 2;
    TSortMainForm form;
    form.Open(kPort, "SN");
    auto* button = Find<QPushButton>(form, QStringLiteral("SaveLog_Btn"));
    EXPECT_TRUE(button->isHidden() == false);
    form.close();
    EXPECT_TRUE(prompt.Messages().empty());
    EXPECT_TRUE(SaveLogFolders(tool.path).empty());

    form.Open(kPort, "SN");
    button->click();
    // Just the last message is compared, since a box naming dies that could not be saved may come
    // before it.
    EXPECT_EQ(prompt.Messages().back(), QStringLiteral("Save SortResult Done!"));
    EXPECT_EQ(SaveLogFolders(tool.path).size(), 1u);
    form.close();

    for (uint8_t mode : {0, 1, 3}) {
        SCOPED_TRACE(mode);
        AP_RDT_Param.SaveResultLog = mode;
        prompt.Clear();
        // The folders of the previous mode go first, so the count below belongs to this one.
        fs::remove_all(tool.path / "Sorting_Log");
        form.Open(kPort, "SN");
        EXPECT_FALSE(button->isHidden() == false);
        form.close();
        const bool saved = mode == 3;
        // Emptiness is tested first, as back() is undefined on an empty vector.
        EXPECT_EQ(!prompt.Messages().empty() && prompt.Messages().back() == QStringLiteral("Save SortResult Done!"),
                  saved);
        EXPECT_EQ(SaveLogFolders(tool.path).size(), saved ? 1u : 0u);
    }
}

// The second character of 4O is a letter. The close must go on past such a field: it keeps the old
// yellow bound, stores the good green one, saves the log and frees the panels. The save comes
// before the complaint, as the order of the boxes shows.
TEST_F(SortMainFormTest, ANonNumberUnderTextStillSavesAndFreesOnClose) {
    AP_RDT_Param.SaveResultLog = 3;
    TSortMainForm form;
    form.Open(kPort, "SN");
    Find<ui::LabeledEdit>(form, QStringLiteral("YellowUnder_LabE"))->SetText(QStringLiteral("4O"));
    Find<ui::LabeledEdit>(form, QStringLiteral("GreenUnder_LabE"))->SetText(QStringLiteral("12"));
    Find<QCheckBox>(form, QStringLiteral("Enable_RefineLightCB"))->setChecked(true);
    form.close();
    EXPECT_EQ(AP_RDT_Param.YellowUnderValue, 40); // kept
    EXPECT_EQ(AP_RDT_Param.GreenUnderValue, 12);
    EXPECT_EQ(AP_RDT_Param.EnchangeLight, 1);
    // The drive holds the newer result pages: Save Log names the dies it
    // could not save before its box.
    ASSERT_EQ(prompt.Messages().size(), 3u);
    EXPECT_TRUE(prompt.Messages()[0].startsWith(QStringLiteral("Save Log: ")));
    EXPECT_TRUE(prompt.Messages()[0].contains(QStringLiteral("Ch:0 Bank:0 LUN:0 no \"BB\" table")))
        << prompt.Messages()[0].toStdString();
    EXPECT_EQ(prompt.Messages()[1], QStringLiteral("Save SortResult Done!"));
    EXPECT_EQ(prompt.Messages()[2], QStringLiteral("'4O' is not a valid integer value"));
    EXPECT_EQ(SaveLogFolders(tool.path).size(), 1u);
    EXPECT_EQ(PanelCount(form), 0);
    form.Open(kPort, "SN");
    EXPECT_EQ(PanelCount(form), 32);
    EXPECT_EQ(PanelNames(form).size(), 32u);
    // The field is filled from the stored bound on opening, so the text left by the last showing
    // is gone.
    EXPECT_EQ(EditText(form, "YellowUnder_LabE"), QStringLiteral("40"));
    form.close();
}

// A drive that stops answering, or fails one read, at a later command of
// the parse: the window still opens with its 32 panels and a verdict.
TEST_F(SortMainFormTest, AReadFailingLaterInTheParseStillShowsTheWindow) {
    // skip commands are let through before the fault starts, and times tells how often it strikes,
    // with -1 for no end. The first case thus loses one read and the parse can go on, while the
    // other two lose the reads from that point on.
    struct Case {
        sim::FaultKind kind;
        int skip;
        int times;
    };
    const Case cases[] = {
        {sim::FaultKind::NvmeStatus, 4, 1},
        {sim::FaultKind::NvmeStatus, 9, -1},
        {sim::FaultKind::TransportError, 6, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        // The rule of the previous case must go first, or two faults would be active on the port.
        f.Faults(kPort).Clear();
        sim::FaultRule r;
        r.site = sim::FaultSite::Vendor;
        r.kind = c.kind;
        r.skip = c.skip;
        r.times = c.times;
        f.Faults(kPort).Add(r);
        prompt.Clear();
        TSortMainForm form;
        form.Open(kPort, "SN");
        EXPECT_EQ(PanelCount(form), 32);
        EXPECT_EQ(Find<QLabel>(form, QStringLiteral("TotalResult_Panel"))->text(), QStringLiteral("Fail"));
        EXPECT_FALSE(form.Result().readFailures.empty());
        form.close();
        EXPECT_EQ(PanelCount(form), 0);
    }
    f.Faults(kPort).Clear();
}

// A drive that never ran sorting (no die has a result block) has no
// verdict: the panel shows "N.A." on silver as after the window's reset,
// never "Fail", also after a LUN button; a later sorted drive has its verdict.
TEST_F(SortMainFormTest, ADriveWithoutSortingDataShowsNoVerdict) {
    // With 0 for all dies there is no result to look for. The pages written by the constructor are
    // still on the drive, so the window must go by the table and not by what could be read there.
    std::memset(AP_RDT_Param.wRsltBlk[kPort], 0, sizeof AP_RDT_Param.wRsltBlk[kPort]);
    TSortMainForm form;
    form.Open(kPort, "SN-UNSORTED");
    auto* total = Find<QLabel>(form, QStringLiteral("TotalResult_Panel"));
    EXPECT_EQ(total->text(), QStringLiteral("N.A."));
    EXPECT_EQ(total->palette().color(QPalette::Window), QColor(0xC0, 0xC0, 0xC0));
    EXPECT_FALSE(form.Result().sortingData);
    SavePng(form, "sort_main_form_unsorted.png");
    // The LUN buttons redraw the panels, which must not bring up a verdict.
    Find<QRadioButton>(form, QStringLiteral("Lun1_RB"))->click();
    Find<QRadioButton>(form, QStringLiteral("Lun0_RB"))->click();
    EXPECT_EQ(total->text(), QStringLiteral("N.A.")) << "after the LUN buttons";
    form.close();

    // Needed for the table entries cleared above as well as for the pages.
    WriteDrive();
    TSortMainForm sorted;
    sorted.Open(kPort, "SN");
    EXPECT_EQ(Find<QLabel>(sorted, QStringLiteral("TotalResult_Panel"))->text(), QStringLiteral("Fail"));
    sorted.close();
}

TEST_F(SortMainFormTest, TheProgramsWindowsIncludeIt) {
    // forms owns the windows, so sort below is a borrowed pointer. The title checked is the one
    // before Open(), which replaces it with the port's.
    const auto forms = CreateAuxiliaryForms();
    int found = 0;
    for (const auto& w : forms)
        if (auto* sort = dynamic_cast<TSortMainForm*>(w.get())) {
            ++found;
            EXPECT_EQ(sort->objectName(), QStringLiteral("SortMainForm"));
            EXPECT_EQ(sort->windowTitle(), QStringLiteral("Sorting Result "));
            EXPECT_EQ(sort->size(), QSize(1012, 689));
        }
    EXPECT_EQ(found, 1);
}

// The window's drive reads run as jobs of its job list: a drive that never
// answers leaves the window's timers running (a 100 ms timer keeps firing
// while the handler waits), and a close ends the read by its stop (no hung
// wait runs out on its own), writing no log from the reads the stop cut short.
struct HungRead {
    // Becomes the last part of the test name, so it may hold just letters, digits and underscores.
    const char* name;
    bool saveLog; // the Save Log button, else the pages of the showing
};

// Runs the same two tests over two reads that go through the job list: the result pages read by
// Open() and the read behind the Save Log button. The drive is sound until HangTheDrive() adds its
// rule, so the moment of that call decides which read hangs.
class SortWindowJobsTest : public SortMainFormTest, public ::testing::WithParamInterface<HungRead> {
  protected:
    void HangTheDrive() {
        // The rule covers vendor commands and has no end, so a hung read gets out by Release() or
        // by the stop of its job.
        f.Faults(kPort).Add(sim::FaultRule{.site = sim::FaultSite::Vendor, .code = -1, .kind = sim::FaultKind::Hang,
                                           .times = -1});
    }
    // Opens the window (for Save Log on a sound drive first) and runs the
    // read that hangs.
    void RunRead(TSortMainForm& form) {
        if (!GetParam().saveLog) {
            // The opening is itself the read under test, so the fault must be in place before it.
            HangTheDrive();
            form.Open(kPort, "SN");
            return;
        }
        form.Open(kPort, "SN");
        HangTheDrive();
        // By now Open() has finished its reads. The click returns once the save has ended, so
        // callers set up the release or the close beforehand.
        Find<QPushButton>(form, QStringLiteral("SaveLog_Btn"))->click();
    }
    // Counts what lies in the log folder except AnalysisData, so unlike SaveLogFolders() it also
    // sees the log of a showing.
    std::vector<fs::path> Runs() {
        std::vector<fs::path> out;
        if (fs::exists(tool.path / "Sorting_Log"))
            for (const auto& e : fs::directory_iterator(tool.path / "Sorting_Log"))
                if (e.path().filename() != "AnalysisData") out.push_back(e.path());
        return out;
    }
};

// RunRead() enters the window's handler, which waits for its job. Once a command hangs, the
// callback starts the ticker, and the third tick, after about 300 ms, releases the drive. If the
// handler blocked the window thread there would be no ticks, and so no release.
TEST_P(SortWindowJobsTest, AHungDriveHoldsNotTheWindow) {
    // Save Log needs mode 2 for its button. The pages case uses 1, where the showing itself writes
    // a log.
    AP_RDT_Param.SaveResultLog = GetParam().saveLog ? 2 : 1;
    test::HangingWorkerClock hanging;
    // The clock is in place before the window is built and outlives it, as locals are destroyed in
    // reverse order.
    platform::ScopedClock useHanging(hanging);
    TSortMainForm form;
    QTimer ticker;
    ticker.setInterval(100);
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (++ticks == 3) hanging.Release();
    });
    std::vector<QString> running;
    test::WhenACommandHangs(hanging, &form, [&] {
        // Taken while the job still runs; after RunRead() the list is empty.
        running = form.Jobs().RunningDescriptions();
        ticker.start();
    });
    RunRead(form);
    EXPECT_GE(hanging.waiting_, 1) << "the read hung off the window thread";
    EXPECT_GE(ticks, 3) << "the window's timer ran while the handler waited";
    EXPECT_EQ(running, std::vector<QString>{QString::fromLatin1(GetParam().saveLog ? "Save Log" : "sorting result pages")});
    // After the release the read goes on and succeeds, so the normal outcome of either read is
    // expected from here.
    EXPECT_EQ(form.Jobs().Running(), 0);
    if (GetParam().saveLog)
        EXPECT_EQ(prompt.Messages().back(), QStringLiteral("Save SortResult Done!"));
    else
        EXPECT_EQ(Find<QLabel>(form, QStringLiteral("TotalResult_Panel"))->text(), "Fail") << "the drive was read";
    form.close();
}

// The close arrives while the handler is still waiting, so it cannot finish there: it stops the
// job and is refused for now, and the window goes away after the handler has returned.
TEST_P(SortWindowJobsTest, CloseEndsTheHungReadAndKeepsNoLogOfIt) {
    AP_RDT_Param.SaveResultLog = GetParam().saveLog ? 2 : 1;
    test::HangingWorkerClock hanging;
    platform::ScopedClock useHanging(hanging);
    TSortMainForm form;
    bool closed = false;
    test::WhenACommandHangs(hanging, &form, [&] {
        // Shows afterwards that the callback ran, since its own check would otherwise be skipped
        // unnoticed.
        closed = true;
        // close() returns false when the window ignores the close event.
        EXPECT_FALSE(form.close()) << "the window waits for its read";
    });
    // Started before the read, because the stop is traced while RunRead() is still running.
    test::TraceCapture trace;
    RunRead(form);
    EXPECT_TRUE(closed);
    // A wait that ran out on its own would also let the window close, so the two counters tell the
    // cases apart.
    EXPECT_EQ(hanging.timedOut_, 0) << "the close did not end the hung read";
    EXPECT_GE(hanging.stopped_, 1);
    EXPECT_EQ(form.Jobs().Running(), 0);
    // The final close is left to the event loop, which the test has to turn by hand.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_FALSE(form.isVisible()) << "closed once the read ended";
    EXPECT_TRUE(prompt.Messages().empty() || prompt.Messages().back() != QStringLiteral("Save SortResult Done!"));
    // The pages: the showing's log was being written; Save Log: its folder
    // (the showing writes none with SaveResultLog 2).
    EXPECT_TRUE(Runs().empty()) << "no log of a stopped read";
    EXPECT_TRUE(trace.Contains(GetParam().saveLog ? "Save Log stopped" : "sorting result pages stopped"));
}

// The name function ends the test names in pages and SaveLog instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Reads, SortWindowJobsTest,
                         ::testing::Values(HungRead{"pages", false}, HungRead{"SaveLog", true}),
                         [](const ::testing::TestParamInfo<HungRead>& i) { return std::string(i.param.name); });

} // namespace
} // namespace qd::lineforge
