// The easy-result panes of the sorting pages: the verdict of each slot after
// a result scan, the "Detail " buttons, the sort mode, the per-die lists of
// the "SORT Result" page and the raw-file analysis workbook of the Tools menu.
#include "lineforge/run/local_time.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/port_worker.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/widgets.h"
#include "sim/nand.h"
#include "sim/result_pages.h"
#include "sorting/analysis_workbook.h"
#include "sorting/sort_grading.h"
#include "sorting/sort_result.h"
#include "tests/lineforge/form_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// Renders the widget to build/png below the source tree. No test compares the image; a failed save
// is reported with its reason through EXPECT, so the calling test still runs on.
void SavePng(QWidget& w, const char* name) {
    const std::string dir = std::string(QD_SOURCE_DIR) + "/build/png";
    fs::create_directories(dir);
    QString why;
    EXPECT_TRUE(ui::SaveWidgetPng(&w, QString::fromStdString(dir + "/" + name), &why)) << why.toStdString();
}

// The result is in blue-green-red order, the form of the colour constants in these tests: 0x0000FF
// is red and 0x00FFFF is yellow.
uint32_t Background(QWidget* w) {
    return ui::ToBgr(w->palette().color(w->backgroundRole()));
}

// Takes the place of the modal result window. ShowModal notes its arguments and returns at once,
// so a click handler runs to its end without anybody closing a window.
class SortWindowRecorder final : public SortResultWindow {
  public:
    void ShowModal(uint8_t port, const std::string& sn) override {
        shown.push_back({port, sn});
        // The button is sampled during the call because the tests need its state while the window
        // is up, not afterwards. With no button set, false is recorded.
        enabledWhileShown.push_back(button && button->isEnabled());
    }
    std::vector<std::pair<int, std::string>> shown;
    std::vector<bool> enabledWhileShown;
    QPushButton* button = nullptr;
};

// Lookup helpers for the sorting widgets, all taking a zero-based slot. The form numbers its
// widgets in two ways: the easy-result panes count from 00, the panels and labels from 1, and the
// helpers hide that difference.
class SortPanesTest : public fixture::MainFormTest {
  protected:
    // The lookup matches both type and object name. A missing widget fails the test with its name
    // and yields null, so the message comes before any use of the pointer.
    template <class T = QWidget> T* W(TMainForm& f, const QString& name) {
        T* w = f.findChild<T*>(name);
        EXPECT_TRUE(w) << name.toStdString();
        return w;
    }
    // Pads to two decimal digits: slot 3 gives "03", as in "EasyResult_GB_03".
    static QString N2(int s) { return QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0')); }
    QGroupBox* Pane(TMainForm& f, int s) { return W<QGroupBox>(f, QStringLiteral("EasyResult_GB_") + N2(s)); }
    QTextEdit* Memo(TMainForm& f, int s) { return W<QTextEdit>(f, QStringLiteral("EasyResult_Memo_") + N2(s)); }
    QPushButton* Detail(TMainForm& f, int s) { return W<QPushButton>(f, QStringLiteral("EasyResult_btn_") + N2(s)); }
    QWidget* ResultPanel(TMainForm& f, int s) { return W(f, QStringLiteral("ResultPanel%1").arg(s + 1)); }
    // The name carries its own %1 for the one-based slot. In "BlockDeviceRDTResultLabel1%1" the 1
    // before the placeholder is part of the name, so slot 1 gives "BlockDeviceRDTResultLabel12".
    QLabel* Label(TMainForm& f, const char* name, int s) {
        return W<QLabel>(f, QString::fromLatin1(name).arg(s + 1));
    }
    // Slot s on port 2s + 1 with its drive present (no drive needed for the panes).
    static void MapSlots(int count) {
        for (int s = 0; s < count; ++s) {
            g_DeviceToPortMap[s] = static_cast<uint16_t>(2 * s + 1);
            g_PortDevInfo[2 * s + 1].bDrivePresent = 1;
        }
    }
    // sendEvent delivers both events before it returns, so the caller can check the effect on the
    // next line. The events take the normal widget route, where a disabled QWidget ignores mouse
    // input; the list test depends on that.
    static void Click(QWidget* w) {
        const QPointF at(4, 4);
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // The held-buttons argument is NoButton here, since the left button is no longer down once
        // it has been released.
        QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(w, &press);
        QCoreApplication::sendEvent(w, &release);
    }
    // Collects the texts of one row for comparison with a whole expected list, so a surplus or
    // missing column fails too. A row past the end gives an empty list instead of a null access.
    static QStringList Row(QTreeWidget* list, int row) {
        QStringList out;
        QTreeWidgetItem* item = list->topLevelItem(row);
        for (int c = 0; item && c < item->columnCount(); ++c)
            out << item->text(c);
        return out;
    }
};

// Every row of the verdict table on its own slot, every figure distinct.
TEST_F(SortPanesTest, EveryVerdictOnItsPaneAndPanels) {
    // This offset is added to the stored temperature before it is shown: slot 2 stores 28 and must
    // show 31.
    SetIniKey("RDTTemperatureOffset", "3");
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    // Codes 0 to 5 each have a row in the table below. 6 and 0xFF lie beyond it and exercise the
    // path for unknown codes.
    const uint8_t codes[] = {0, 1, 2, 3, 4, 5, 6, 0xFF};
    MapSlots(std::size(codes));
    for (int s = 0; s < static_cast<int>(std::size(codes)); ++s) {
        g_SlotSortResult[s] = codes[s];
        // The slot gives the tens and the statistic the units, so slot 3 with k = 4 holds 34. A
        // swapped slot or statistic therefore shows up as a wrong number.
        for (int k = 0; k < SORT_DEV_STAT_COUNT; ++k)
            SortDevStat[s][k] = static_cast<uint16_t>(10 * s + k);
        // What an earlier scan left: kept by codes the table does not know.
        Pane(form, s)->setTitle(QStringLiteral("earlier"));
        // Pane and panel start enabled, so that a verdict which must disable them has something to
        // change.
        Pane(form, s)->setEnabled(true);
        ResultPanel(form, s)->setEnabled(true);
        // A colour that no verdict uses. If it is still there afterwards, the widget was not
        // repainted.
        ui::SetBackgroundBgr(ResultPanel(form, s), 0x123456);
        ui::SetBackgroundBgr(Memo(form, s), 0x123456);
        Label(form, "BlockDeviceRDTResultLabel1%1", s)->setText(QStringLiteral("earlier"));
        // A stale "Pass" is planted in both slot labels, so the checks below prove that this
        // read's verdict replaces it, even for a code without a row.
        Label(form, "DeviceLabel%1", s)->setText(QStringLiteral("Pass"));
        Label(form, "BlockDeviceLabel%1", s)->setText(QStringLiteral("Pass"));
    }
    panel->ShowVerdicts(true);
    // Inside this test the name hides the fixture's Row() helper. The index into the array is the
    // sort code itself, so the order of the entries matters.
    struct Row {
        const char* caption; // %1 the port
        bool enabled;
        // Expected on both the result panel and the memo. The slot panels have a colour of their
        // own, because a pass is dark green here and bright green there.
        uint32_t colour;
        const char* label1;
        // Starts the one-line summary in DeviceRDTResultLabel. After a failed scan it is the whole
        // text.
        const char* prefix;
        uint32_t slotColour;
        const char* slotText; // the slot's status text: this read's, never an earlier run's
    };
    const Row rows[] = {
        {"earlier", false, 0xC0C0C0, "No RDT Result!", "[N.A.]", 0xC0C0C0, "N.A."}, // no verdict without data
        {"Port:%1 - Pass!", true, 0x008000, "RDT Pass!", "[Pass]", 0x00FF00, "Pass"},
        {"Port:%1 - Lost!", true, 0x0000FF, "RDT Lost!", "[Fail]", 0x0000FF, "Fail"},
        {"Port:%1 - Fail!", true, 0x0000FF, "RDT Fail!", "[Fail]", 0x0000FF, "Fail"},
        {"Port:%1 - CMD Fail!", false, 0x0000FF, "RDT CMD Fail!", "[Fail]", 0x0000FF, "Fail"},
        {"Port:%1 - Warning", true, 0x00FFFF, "RDT Warning!", "[Warning]", 0x00FFFF, "Warning"},
    };
    for (int s = 0; s < static_cast<int>(std::size(codes)); ++s) {
        SCOPED_TRACE("code " + std::to_string(codes[s]));
        const int port = 2 * s + 1;
        const int b = 10 * s; // the slot's figures: TBB b, ECC b+1, PF b+2, EF b+3, FBB b+4, ...
        // The arguments follow the display order, not the order of the statistics. For slot 1 (b =
        // 10) the text reads TBB 10, FBB 14, PF 12, EF 13, ECC 11, MaxTemp 21, Test Loop 15 / 16
        // and ErrBit Th. 17 / 0.
        const QString lines = QStringLiteral("TBB: %1\nFBB: %2\nPF: %3\nEF: %4\nECC: %5\nMaxTemp: %6 'C\n"
                                             "==SLC / N-SLC==\nTest Loop: %7 / %8\nErrBit Th.: %9 / 0")
                                  .arg(b)
                                  .arg(b + 4)
                                  .arg(b + 2)
                                  .arg(b + 3)
                                  .arg(b + 1)
                                  .arg(b + 8 + 3)
                                  .arg(b + 5)
                                  .arg(b + 6)
                                  .arg(b + 7);
        // An unknown code leaves caption, enabled state, colours and verdict label as they were.
        // Only the figures and the slot's own status are refreshed.
        if (codes[s] >= std::size(rows)) {
            EXPECT_EQ(Pane(form, s)->title(), "earlier");
            EXPECT_TRUE(Pane(form, s)->isEnabled());
            EXPECT_TRUE(ResultPanel(form, s)->isEnabled());
            EXPECT_EQ(Background(ResultPanel(form, s)), 0x123456u);
            EXPECT_EQ(Background(Memo(form, s)), 0x123456u);
            EXPECT_EQ(Label(form, "BlockDeviceRDTResultLabel1%1", s)->text(), "earlier");
            EXPECT_EQ(Memo(form, s)->toPlainText(), lines); // the figures still shown
            // No verdict of this read: the slot does not keep an earlier one.
            EXPECT_EQ(Label(form, "DeviceLabel%1", s)->text(), "N.A.");
            EXPECT_EQ(Background(W(form, QStringLiteral("DevicePanel%1").arg(s + 1))), 0xC0C0C0u);
            continue;
        }
        const Row& r = rows[codes[s]];
        const QString caption = QString::fromLatin1(r.caption);
        // The caption of code 0 has no placeholder, and QString::arg would log a warning for it,
        // so it is compared as it stands.
        EXPECT_EQ(Pane(form, s)->title(), caption.contains(u"%1") ? caption.arg(port) : caption);
        EXPECT_EQ(Pane(form, s)->isEnabled(), r.enabled);
        EXPECT_EQ(ResultPanel(form, s)->isEnabled(), r.enabled);
        EXPECT_EQ(Background(ResultPanel(form, s)), r.colour);
        EXPECT_EQ(Background(Memo(form, s)), r.colour);
        EXPECT_EQ(Label(form, "BlockDeviceRDTResultLabel1%1", s)->text(), r.label1);
        EXPECT_EQ(Background(W(form, QStringLiteral("DevicePanel%1").arg(s + 1))), r.slotColour);
        EXPECT_EQ(Background(W(form, QStringLiteral("BlockDevicePanel%1").arg(s + 1))), r.slotColour);
        EXPECT_EQ(Label(form, "DeviceLabel%1", s)->text().toStdString(), r.slotText);
        EXPECT_EQ(Label(form, "BlockDeviceLabel%1", s)->text().toStdString(), r.slotText);
        // A failed scan has no figures to show: the memo must be empty although SortDevStat was
        // filled above, and the summary is the bare prefix.
        if (codes[s] == SORT_RESULT_SCAN_FAILED) {
            EXPECT_TRUE(Memo(form, s)->toPlainText().isEmpty());
            EXPECT_EQ(Label(form, "DeviceRDTResultLabel%1", s)->text(), r.prefix);
            continue;
        }
        EXPECT_EQ(Memo(form, s)->toPlainText(), lines);
        EXPECT_EQ(Label(form, "BlockDeviceRDTResultLabel2%1", s)->text(),
                  QStringLiteral("TBB: %1 FBB: %2 ECC: %3").arg(b).arg(b + 4).arg(b + 1));
        EXPECT_EQ(Label(form, "BlockDeviceRDTResultLabel3%1", s)->text(),
                  QStringLiteral("PF: %1 EF: %2 HT: %3").arg(b + 2).arg(b + 3).arg(b + 11));
        // For slot 1 this expects "[Pass]TBB:10 FBB:14 ECC:11 PF:12 EF:13 HT:21". The prefix goes
        // in first and holds no percent sign, so the later arguments cannot land inside it.
        EXPECT_EQ(Label(form, "DeviceRDTResultLabel%1", s)->text(),
                  QStringLiteral("%1TBB:%2 FBB:%3 ECC:%4 PF:%5 EF:%6 HT:%7")
                      .arg(QString::fromLatin1(r.prefix))
                      .arg(b)
                      .arg(b + 4)
                      .arg(b + 1)
                      .arg(b + 2)
                      .arg(b + 3)
                      .arg(b + 11));
    }
    auto* pages = W<QTabWidget>(form, QStringLiteral("SettingPageControl"));
    for (int tab : {7, 8}) {
        pages->setTabVisible(tab, true);
        pages->setCurrentIndex(tab);
        SavePng(*pages, tab == 7 ? "detail_sort_result_panes.png" : "sort_result_page.png");
    }
    // "Scan Device" leaves the slot panels alone.
    g_SlotSortResult[1] = 3;
    // Slot 1 was shown as a pass and now has code 3. With false the pane caption must follow the
    // new code, while the verdict label and DevicePanel2 keep the earlier pass.
    panel->ShowVerdicts(false);
    EXPECT_EQ(Pane(form, 1)->title(), QStringLiteral("Port:3 - Fail!"));
    EXPECT_EQ(Label(form, "BlockDeviceRDTResultLabel1%1", 1)->text(), "RDT Pass!");
    EXPECT_EQ(Background(W(form, QStringLiteral("DevicePanel2"))), 0x00FF00u);
}

// The "Detail " buttons: the window for a mapped slot with its first die's
// serial text, the button off while it shows; an unmapped slot only flashes
// its button.
TEST_F(SortPanesTest, DetailOpensTheResultWindowOfItsSlot) {
    TMainForm form;
    SortWindowRecorder window;
    // Handing over the recorder makes a click on a detail button end in its ShowModal, where the
    // port, the serial text and the button state are kept for the checks.
    form.SetSortResultWindow(&window);
    form.FormCreate({});
    form.FormShow();
    MapSlots(2);
    // MapSlots marked both drives present; port 3 belongs to slot 1 (2 * 1 + 1).
    g_PortDevInfo[3].bDrivePresent = 0; // slot 1 mapped, but its drive is not usable
    std::strcpy(SortDieInfoText[0][0][0][0], "SN-SLOT0-DIE0");
    // A second text for the same slot, so that taking the wrong die would give a visibly different
    // serial.
    std::strcpy(SortDieInfoText[0][1][0][0], "SN-SLOT0-CH1");
    // A disabled group box disables its children too, and click() does nothing on a disabled
    // button. Without this step the checks for slots 1 and 5 would pass without running the
    // handler.
    for (int s = 0; s < MAX_SLOTS; ++s)
        Pane(form, s)->setEnabled(true); // as a verdict leaves them
    window.button = Detail(form, 0);
    Detail(form, 0)->click();
    ASSERT_EQ(window.shown.size(), 1u);
    EXPECT_EQ(window.shown[0], (std::pair<int, std::string>{1, "SN-SLOT0-DIE0"}));
    // The one recorded call must have seen the button off; the next check makes sure it is on
    // again after the window has returned.
    EXPECT_EQ(window.enabledWhileShown, std::vector<bool>{false});
    EXPECT_TRUE(Detail(form, 0)->isEnabled());
    // The two ways to be refused: slot 1 is mapped but its drive is not present, slot 5 was never
    // mapped by MapSlots(2). The count stays at the one call from slot 0.
    for (int s : {1, 5}) {
        Detail(form, s)->click();
        EXPECT_EQ(window.shown.size(), 1u) << s;
        EXPECT_TRUE(Detail(form, s)->isEnabled()) << s;
    }
    EXPECT_EQ(Detail(form, 5)->property("Tag").toInt(), 5);
}

// The sort mode follows the operator's choice only.
TEST_F(SortPanesTest, SortModeIsWrittenOnActivatedOnly) {
    TMainForm form;
    form.FormCreate({});
    form.FormShow();
    auto* mode = W<QComboBox>(form, QStringLiteral("SortMode_CB"));
    ASSERT_GE(mode->count(), 4);
    EXPECT_EQ(mode->itemText(3), "Write Pattern(N48R)");
    // Starts at 1 so that neither the programmatic index 2 nor the operator's 3 can be mistaken
    // for the untouched value.
    AP_RDT_Param.RunSortingMode = 1;
    mode->setCurrentIndex(2); // a program change, not the operator's
    EXPECT_EQ(AP_RDT_Param.RunSortingMode, 1);
    mode->setCurrentIndex(3);
    // setCurrentIndex alone does not emit activated, which Qt reserves for a user's choice.
    // Emitting it by hand plays the operator, and the item index 3 becomes the mode.
    Q_EMIT mode->activated(3);
    EXPECT_EQ(AP_RDT_Param.RunSortingMode, 3);
}

// Adds the die map, the die records and the bad-block table behind the two lists. These are
// globals, so what a test puts into the records and the table is cleared in TearDown.
class SortListsTest : public SortPanesTest {
  protected:
    // Two channels of four banks, one LUN; (1, 2) absent.
    void Geometry(uint8_t diePerCe) {
        AP_INIState.MaxPhyChannel = 2;
        AP_INIState.MaxPhyBank = 4;
        AP_FlashSet.ucDiePerCE = diePerCe;
        AP_FlashSet.ucPlanes = 4;
        // An entry of 1 marks a die as present and 0xFF as absent. Channels 2 to 7 are filled with
        // 0xFF so that nothing from outside the two channels can enter the list.
        for (int ch = 0; ch < 8; ++ch) {
            for (int b = 0; b < 4; ++b)
                AP_INIState.bOriDieMap[ch][b] = ch < 2 ? 1 : 0xFF;
            // The index is LUN * 4 + bank. One die per CE fills entries 0 to 3, two fill all
            // eight.
            for (int b = 0; b < 8; ++b)
                AP_INIState.bOriDieMapMultiLun[ch][b] = ch < 2 && b < 4 * diePerCe ? 1 : 0xFF;
        }
    }
    // Die (ch, bank, lun) of slot 0 with figures of its own.
    static void Die(int ch, int bank, int lun, uint16_t base) {
        // The fields are numbered in the order of the list's columns, which lets DieRow expect a
        // plain run from base to base + 15. Three of them are single bytes, up to base + 11, so
        // base must not exceed 244; the highest used here is 160.
        rdt::RDT_RAW_HEADER& d = SortDieRecord[0][ch][bank][lun];
        d.ucChannel = static_cast<uint8_t>(ch);
        d.wPlaneBad = {static_cast<uint16_t>(base), static_cast<uint16_t>(base + 1),
                       static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3), 0, 0, 0, 0};
        d.wTotalBad = static_cast<uint16_t>(base + 4);
        d.wFactoryBad = static_cast<uint16_t>(base + 5);
        d.wEraseFail = static_cast<uint16_t>(base + 6);
        d.wProgramFail = static_cast<uint16_t>(base + 7);
        d.wEccFail = static_cast<uint16_t>(base + 8);
        d.ucFailFlags = static_cast<uint8_t>(base + 9);
        d.ucEraseSLC = static_cast<uint8_t>(base + 10);
        d.ucErase = static_cast<uint8_t>(base + 11);
        d.wProgSLC = static_cast<uint16_t>(base + 12);
        d.wProg = static_cast<uint16_t>(base + 13);
        d.wReadSLC = static_cast<uint16_t>(base + 14);
        d.wRead = static_cast<uint16_t>(base + 15);
    }
    // Builds the expected 20 columns: running number, channel, bank, LUN, then the 16 figures
    // written by Die. DieRow(6, 1, 1, 0, 120) ends in 120 to 135.
    static QStringList DieRow(int no, int ch, int bank, int lun, int base) {
        QStringList r{QString::number(no), QString::number(ch), QString::number(bank), QString::number(lun)};
        for (int k = 0; k < 16; ++k)
            r << QString::number(base + k);
        return r;
    }
    // The records and bad-block lists outlive a test, so they are emptied for all slots before the
    // base class cleans up.
    void TearDown() override {
        for (auto& slot : SortDieRecord)
            for (auto& ch : slot)
                for (auto& bank : ch)
                    for (auto& die : bank)
                        die = {};
        for (auto& t : SortBadTable)
            t.clear();
        SortPanesTest::TearDown();
    }
};

// Fills slot 0 with eight dies and two bad-block entries, then clicks panels in different states
// to see which click fills the lists.
TEST_F(SortListsTest, ResultPanel1FillsTheDieAndBadBlockLists) {
    SetIniKey("RDTTemperatureOffset", "3");
    TMainForm form;
    form.FormCreate({});
    form.FormShow();
    Geometry(1);
    // Geometry marks this die as present; it is taken out here. The loop below still gives it
    // figures, so a list that ignored the map would show them.
    AP_INIState.bOriDieMap[1][2] = 0xFF;
    // Bases lie at least 20 apart and a die uses 16 values, so no two dies share a number.
    for (int ch = 0; ch < 2; ++ch)
        for (int b = 0; b < 4; ++b)
            Die(ch, b, 0, static_cast<uint16_t>(100 * ch + 20 * b));
    rdt::RDT_ERR_RECORD e;
    e.type = 3;
    e.failLoop = 4;
    e.planeBits = 0x05; // planes 0 and 2
    e.readLoop = 6;
    e.maxErrorBits = 77;
    // Shown in the last column with the offset of 3 from the settings added, hence 53.
    e.tsad = 50;
    e.unit = 0x1A;
    e.page = 300;
    e.hours = 1;
    e.minutes = 2;
    e.seconds = 3;
    // The entry holds its own copy of the record: the changes to e below affect only the later
    // entries, and row 0 must still show unit 0x1A.
    SortBadTable[0].push_back({1, 3, 0, e});
    e.planeBits = 0x0A;
    e.unit = 0x2B;
    SortBadTable[0].push_back({0, 2, 1, e});
    SortBadTable[1].push_back({0, 0, 0, e}); // slot 1's: not shown

    auto* dies = W<QTreeWidget>(form, QStringLiteral("Main_BB_ListView"));
    auto* bad = W<QTreeWidget>(form, QStringLiteral("Main_RDTBad_ListView"));
    // A panel without a verdict takes no click; other panels carry no handler.
    Click(ResultPanel(form, 0));
    EXPECT_EQ(dies->topLevelItemCount(), 0);
    ResultPanel(form, 1)->setEnabled(true);
    Click(ResultPanel(form, 1));
    EXPECT_EQ(dies->topLevelItemCount(), 0);
    ResultPanel(form, 0)->setEnabled(true);
    Click(ResultPanel(form, 0));
    // Eight dies less the absent one. The running number counts listed dies, so bank 3 of channel
    // 1 becomes 7 and not 8.
    ASSERT_EQ(dies->topLevelItemCount(), 7);
    EXPECT_EQ(Row(dies, 0), DieRow(1, 0, 0, 0, 0));
    EXPECT_EQ(Row(dies, 3), DieRow(4, 0, 3, 0, 60));
    EXPECT_EQ(Row(dies, 5), DieRow(6, 1, 1, 0, 120));
    EXPECT_EQ(Row(dies, 6), DieRow(7, 1, 3, 0, 160)); // (1, 2) absent
    // Column 13 follows four position columns and nine figures, so it holds the fail flags (base +
    // 9). The erase, program and read values start at column 14.
    EXPECT_EQ(dies->headerItem()->text(13), "Pass/Fail");
    EXPECT_TRUE(dies->isColumnHidden(14)); // the times lie beyond the shown columns
    ASSERT_EQ(bad->topLevelItemCount(), 2);
    // The four cells after the unit are the blocks per plane, unit * 4 + plane, and stay empty for
    // planes whose bit is clear. 0x1A * 4 = 0x68, so planes 0 and 2 give 0x68 and 0x6A.
    EXPECT_EQ(Row(bad, 0), (QStringList{"1", "1", "3", "0", "0x1A", "0x68", "", "0x6A", "", "300", "77", "3", "3",
                                        "01:02:03", "4", "6", "53"}));
    // Here 0x2B * 4 = 0xAC, and bits 1 and 3 give 0xAD and 0xAF. The rows keep the order of the
    // table: channel 1 was added first and stays ahead of channel 0.
    EXPECT_EQ(Row(bad, 1), (QStringList{"2", "0", "2", "1", "0x2B", "", "0xAD", "", "0xAF", "300", "77", "3", "3",
                                        "01:02:03", "4", "6", "53"}));
    auto* pages = W<QTabWidget>(form, QStringLiteral("SettingPageControl"));
    pages->setTabVisible(8, true);
    pages->setCurrentIndex(8);
    W<QTabWidget>(form, QStringLiteral("SortResultSubPages"))->setCurrentIndex(0);
    SavePng(*pages, "sort_result_die_list.png");
    W<QTabWidget>(form, QStringLiteral("SortResultSubPages"))->setCurrentIndex(1);
    SavePng(*pages, "sort_result_bad_list.png");
}

// Two dies per CE: the multi-LUN map, LUN 1 from index 4 on.
TEST_F(SortListsTest, TwoDiesPerCeWalkTheMultiLunMap) {
    TMainForm form;
    form.FormCreate({});
    form.FormShow();
    Geometry(2);
    AP_INIState.bOriDieMapMultiLun[0][5] = 0xFF; // channel 0, bank 1, LUN 1 absent
    // Figures for the absent die, which must not turn up; bank 2 of the same LUN gets different
    // ones and has to take its place in the list.
    Die(0, 1, 1, 40);
    Die(0, 2, 1, 60);
    // Calls the handler directly, so the panel need not be enabled by a verdict first.
    form.ResultPanel1Click(ResultPanel(form, 0));
    auto* dies = W<QTreeWidget>(form, QStringLiteral("Main_BB_ListView"));
    // Two channels of four banks and two LUNs make 16 dies, less the absent one.
    ASSERT_EQ(dies->topLevelItemCount(), 15);
    // The four banks of LUN 0 come first, so row 4 is bank 0 of LUN 1, whose record was never
    // filled and shows 0. Row 5 goes straight on to bank 2, because bank 1 is absent there.
    EXPECT_EQ(Row(dies, 4).mid(0, 5), (QStringList{"5", "0", "0", "1", "0"}));
    EXPECT_EQ(Row(dies, 5), DieRow(6, 0, 2, 1, 60));
}

// Gives each test a folder of its own for raw files, made after the base SetUp because it lies
// below that fixture's dir_.
class AnalysisMenuTest : public SortPanesTest {
  protected:
    void SetUp() override {
        SortPanesTest::SetUp();
        raw_ = dir_ / "raw";
        fs::create_directories(raw_);
    }
    // Writes a file that consists of one serialized header and nothing else; channel and total bad
    // count are the only fields set by the caller.
    void WriteRaw(const char* name, uint8_t channel, uint16_t totalBad) {
        rdt::RDT_RAW_HEADER h;
        h.ucChannel = channel;
        h.wTotalBad = totalBad;
        std::array<uint8_t, rdt::RAW_HEADER_BYTES> b{};
        rdt::PutRawHeader(h, b);
        // The stream is a temporary, so it is closed at the end of the statement and the whole
        // file is on disk when the function returns.
        std::ofstream(raw_ / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    // The execute button serves as the sign for the whole form: it is disabled while the menu
    // action is at work.
    bool Locked(TMainForm& f) { return !W(f, QStringLiteral("ExecuteButton"))->isEnabled(); }
    QAction* Menu(TMainForm& f) { return W<QAction>(f, QStringLiteral("CreateRDTAnalysisFile")); }
    // A fixed time for the workbook's name. tm_mon counts from 0, so 11 is December and the name
    // begins with 1215_050607.
    std::tm When() const {
        std::tm t{};
        t.tm_mon = 11;
        t.tm_mday = 15;
        t.tm_hour = 5;
        t.tm_min = 6;
        t.tm_sec = 7;
        return t;
    }
    fs::path raw_;
};

TEST_F(AnalysisMenuTest, TheWorkbookOfThePickedFilesFolder) {
    TMainForm form;
    new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    // Written out of order, with one extension in capitals and one file of another type. The list
    // must be sorted, match .bin in either case and leave notes.txt out.
    WriteRaw("b.bin", 1, 7);
    WriteRaw("a.BIN", 0, 3);
    WriteRaw("notes.txt", 0, 0);
    ScopedLocalTime at(When());
    bool lockedWhileAsked = false;
    // Runs while the file dialog is being answered, the only moment at which the test can see the
    // lock; it is released again before trigger() returns.
    prompt_.onAsk = [&](const ui::PromptCall&) { lockedWhileAsked = Locked(form); };
    // Only b.bin is picked, yet a.BIN has to be listed as well: the choice names the folder, not a
    // single file.
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString((raw_ / "b.bin").string())));
    Menu(form)->trigger();
    EXPECT_TRUE(lockedWhileAsked);
    EXPECT_FALSE(Locked(form));
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_EQ(prompt_.Calls()[0].file.filter, "BIN file(*.bin)|*.bin");
    EXPECT_EQ(prompt_.Calls()[0].file.defaultExt, ".bin");
    EXPECT_TRUE(fs::exists(raw_ / "1215_050607_RDTAnalysis.xls"));
    auto* list = W<QTreeWidget>(form, QStringLiteral("Analysis_ListView"));
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(Row(list, 0), (QStringList{"1", QString::fromStdString((raw_ / "a.BIN").string())}));
    EXPECT_EQ(Row(list, 1), (QStringList{"2", QString::fromStdString((raw_ / "b.bin").string())}));
    EXPECT_EQ(W<QTextEdit>(form, QStringLiteral("RDTAnalysis_Memo"))->toPlainText().toStdString(),
              (raw_ / "a.BIN").string() + "\n" + (raw_ / "b.bin").string());
    // A cancelled dialog: nothing listed anew, no workbook, unlocked.
    fs::remove(raw_ / "1215_050607_RDTAnalysis.xls");
    // No answer is queued for this second dialog, which counts as a cancel. The first workbook was
    // deleted just before, so a file of that name could only come from this run.
    Menu(form)->trigger();
    EXPECT_FALSE(fs::exists(raw_ / "1215_050607_RDTAnalysis.xls"));
    EXPECT_FALSE(Locked(form));
}

TEST_F(AnalysisMenuTest, ASaveFailureShowsTheWritersTextAndUnlocks) {
    TMainForm form;
    new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    WriteRaw("a.bin", 0, 3);
    ScopedLocalTime at(When());
    fs::create_directories(raw_ / "1215_050607_RDTAnalysis.xls"); // the workbook's name taken by a folder
    // The writer is called directly on the same blocked path to obtain its error text, so the test
    // does not have to repeat the wording. The two checks that follow make sure the obstacle
    // really caused a failure with a message.
    const rdt::AnalysisResult expected =
        rdt::ParsingAnalysisRawFile({(raw_ / "a.bin").string()}, (raw_ / "1215_050607_RDTAnalysis.xls").string());
    ASSERT_FALSE(expected.saved);
    ASSERT_FALSE(expected.error.empty());
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString((raw_ / "a.bin").string())));
    Menu(form)->trigger();
    EXPECT_FALSE(Locked(form));
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    EXPECT_TRUE(prompt_.Messages()[0].contains(QString::fromStdString(expected.error)))
        << prompt_.Messages()[0].toStdString();
}

TEST_F(AnalysisMenuTest, AnExceptionOnTheWayStillUnlocks) {
    TMainForm form;
    new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    prompt_.onAsk = [](const ui::PromptCall& call) {
        // Only the file dialog throws. Other prompts pass, so the handler can still put up its
        // error box, which is checked at the end.
        if (call.kind == ui::PromptCall::Kind::OpenFile) throw std::runtime_error("dialog failed");
    };
    Menu(form)->trigger();
    // The exception leaves the normal path before any workbook is written, so the unlock must not
    // depend on reaching the end of the work.
    EXPECT_FALSE(Locked(form));
    prompt_.onAsk = nullptr;
    EXPECT_FALSE(prompt_.Messages().empty()); // the handler's error box
}

} // namespace
} // namespace qd::lineforge
