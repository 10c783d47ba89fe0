// The slot's SORT and "?" buttons, the bin-colour panels and the watermark.
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/sorting_windows/watermark_form.h"
#include "qdlib/platform/paths.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/rdt_pages.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nand.h"
#include "tests/lineforge/form_fixture.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace qd::lineforge {
namespace {

// The picture goes to build/png under the source tree, created on first use. A failed save marks
// the test failed but lets it run on.
void SavePng(QWidget& w, const char* name) {
    const std::string dir = std::string(QD_SOURCE_DIR) + "/build/png";
    std::filesystem::create_directories(dir);
    QString why;
    EXPECT_TRUE(ui::SaveWidgetPng(&w, QString::fromStdString(dir + "/" + name), &why)) << why.toStdString();
}

// Stands in for the modal window: ShowModal returns at once, so a click on SORT comes straight
// back to the test, which then reads the port and serial the handler passed.
class SortWindowRecorder final : public SortResultWindow {
  public:
    void ShowModal(uint8_t port, const std::string& sn) override { shown.push_back({port, sn}); }
    std::vector<std::pair<int, std::string>> shown;
};

// Logs four kinds of window in one list, so a test that finds a single entry knows both which
// window opened and that none of the other three did.
class WindowsRecorder final : public SlotButtonWindows {
  public:
    void OpenCheckFlashTool(int slot, int port) override { calls.push_back(Call("cft", slot, port)); }
    void ReadSortResult(int slot, int port) override { calls.push_back(Call("sort", slot, port)); }
    void OpenDeviceInfo(int slot, int port) override { calls.push_back(Call("info", slot, port)); }
    // The flag is folded into the name, so a comparison tells the sorting view from the plain
    // error log.
    void OpenErrorLog(int slot, int port, bool sortView) override {
        calls.push_back(Call(sortView ? "sortview" : "errorlog", slot, port));
    }
    // Builds the recorded text and the expected text alike, for example "info 0 3" for slot 0 on
    // port 3, so the two can differ only in their values.
    static std::string Call(const char* what, int slot, int port) {
        return std::string(what) + " " + std::to_string(slot) + " " + std::to_string(port);
    }
    std::vector<std::string> calls;
};

class SlotButtonsTest : public fixture::MainFormTest {
  protected:
    // Brings the window to the state the tests start from. The drives are attached first, because
    // the scan at the end finds them and fills the slot map that SlotOfDrive reads.
    void Open(TMainForm& form, int drives) {
        AddDrives(drives);
        form.FormCreate({});
        form.FormShow();
        form.EnumUSBDevice();
        // An ASSERT here leaves only this helper. The test body still goes on, with slots that may
        // be unmapped.
        ASSERT_EQ(g_nReadyDriveNum, drives);
    }
    // Dereferences the lookup unchecked, so the drive must have been attached before.
    sim::DriveModel& Model(int drive) { return *sim::ModelOf(*world_->FindDrive("d" + std::to_string(drive))); }
    // Finds a drive by the end of its port's description. The dot is part of the match, so drive 1
    // fits a text ending in ".1" but not one ending in ".11". Valid only after a scan has filled
    // the map.
    int SlotOfDrive(int drive) const {
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (g_DeviceToPortMap[s] != NO_PORT &&
                std::string(g_PortDevInfo[g_DeviceToPortMap[s]].deviceDesc).ends_with("." + std::to_string(drive)))
                return s;
        // No slot holds the drive. The callers index with the result directly, so they ask only
        // for drives that Open attached.
        return -1;
    }
    // An info page with the drive's serial text in die (ch, 0, 0)'s block.
    // The block used: `fromEnd` blocks before the die's last. The flash's
    // geometry is fixed first, as on a drive the sorting firmware ran on:
    // the diagnostic firmware's first init otherwise lays the flash out
    // anew from the host's description, and the page is gone.
    uint16_t WriteInfoPage(int drive, uint8_t ch, uint16_t fromEnd, const char* serial) {
        sim::NandArray& nand = *Model(drive).Controller().Nand();
        nand.SetGeometryFixed(true);
        // Counted back from the end: with 1000 blocks, fromEnd 0 gives block 999 and fromEnd 1
        // gives block 998.
        const auto block = static_cast<uint16_t>(nand.Geometry().blocks - 1 - fromEnd);
        EXPECT_LT(ch, nand.Geometry().channels);
        // The zero fill also ends the serial text, since the copy below takes strlen bytes without
        // the terminator.
        std::vector<uint8_t> page(nand.Geometry().pageBytes, 0);
        std::memcpy(page.data(), rdt::info::MARKER, rdt::MARKER_LENGTH);
        std::memcpy(&page[rdt::info::ID_TEXT], serial, std::strlen(serial));
        // Erase comes before program, as NAND pages can be written only in an erased block.
        EXPECT_EQ(nand.Erase({ch, 0, 0}, block), sim::kNandOk);
        EXPECT_EQ(nand.Program({ch, 0, 0}, block, 0, sim::PageOptions{1, 1, 1, 0}, page), sim::kNandOk);
        return block;
    }
};

// Two channels hold an info page with different serials. The table must list both blocks, while
// the window gets the serial of channel 0 alone.
TEST_F(SlotButtonsTest, SortFindsTheSerialOfTheFirstReadableResultBlock) {
    TMainForm form;
    SortWindowRecorder window;
    form.SetSortResultWindow(&window);
    Open(form, 1);
    // WriteInfoPage writes page 0 of the block, so the first entry of the page map has to point
    // there for the search to find the text.
    ASSERT_EQ(AP_FlashSet.LDBK_PAGE_MAP[0], 0);
    const uint16_t b1 = WriteInfoPage(1, 0, 0, "SN-CH0-FIRST");
    // One block further from the end than the first, so b2 is b1 - 1 and swapped table entries
    // would show.
    const uint16_t b2 = WriteInfoPage(1, 1, 1, "SN-CH1-LATER");
    const int s = SlotOfDrive(1);
    const uint8_t p = static_cast<uint8_t>(g_DeviceToPortMap[s]);
    form.Slots().SORTButton[s]->click();
    ASSERT_EQ(window.shown.size(), 1u);
    EXPECT_EQ(window.shown[0].first, p);
    EXPECT_EQ(window.shown[0].second, "SN-CH0-FIRST");
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[p][0][0], b1);
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[p][1][0], b2);
    // No page was written for this entry, so it stays 0.
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[p][0][1], 0);
}

// Two clicks: the first succeeds and leaves a serial behind, the second runs into a fault. The old
// serial must survive and the block table must not.
TEST_F(SlotButtonsTest, AFailedResultBlockScanClearsTheTableAndSkipsTheSerialSearch) {
    TMainForm form;
    SortWindowRecorder window;
    form.SetSortResultWindow(&window);
    Open(form, 1);
    WriteInfoPage(1, 0, 0, "SN-OLD");
    const int s = SlotOfDrive(1);
    const uint8_t p = static_cast<uint8_t>(g_DeviceToPortMap[s]);
    // This good scan sets the text that the second click is expected to show again.
    form.Slots().SORTButton[s]->click();
    ASSERT_EQ(window.shown.size(), 1u);
    EXPECT_EQ(window.shown[0].second, "SN-OLD");
    // A new result block, but the table read (a later command of the scan) fails.
    WriteInfoPage(1, 1, 0, "SN-NEW");
    // Filled with a non-zero value so that the zeros checked at the end prove the table was
    // cleared, not just left untouched.
    for (auto& row : AP_RDT_Param.wRsltBlk[p])
        for (auto& w : row)
            w = 0x1234; // what a reused buffer would leave
    // Added only now, because the same rule in place earlier would have failed the first scan too.
    // It makes vendor command 0x48 answer with an NVMe error status.
    Model(1).Faults().Add({sim::FaultSite::Vendor, 0x48, sim::FaultKind::NvmeStatus, 6, 0, 0, 0, -1});
    // Clicks the slot's other SORT button, so both are shown to lead to the same window.
    form.Slots().BlockSORTButton[s]->click();
    ASSERT_EQ(window.shown.size(), 2u);
    EXPECT_EQ(window.shown[1].second, "SN-OLD"); // the previous text, no search
    for (const auto& row : AP_RDT_Param.wRsltBlk[p])
        for (uint16_t w : row)
            EXPECT_EQ(w, 0);
}

// Runs the button through pairs of tool mode and port status, then takes away the conditions of
// the sorting view one at a time.
TEST_F(SlotButtonsTest, TheQuestionButtonOpensByToolTypeAndState) {
    TMainForm form;
    WindowsRecorder windows;
    form.SetSlotButtonWindows(&windows);
    Open(form, 1);
    const int s = SlotOfDrive(1);
    const int p = g_DeviceToPortMap[s];
    auto* timer = form.findChild<QTimer*>(QStringLiteral("SortStatusTimer"));
    struct Case {
        int toolMode;
        int nStatus;
        bool sorting; // sort line on, run state 1, PCIe link mode, timer on
        // Null means that the click opens nothing.
        const char* opens;
    };
    // Mode 1 with a failed port appears twice: with the timer running it opens the sorting view,
    // with the timer stopped the error log. A pass in mode 2 and a fail in mode 4 open no window.
    const Case cases[] = {
        {0, STATUS_FAIL, false, "errorlog"}, {0, STATUS_PASS, false, "info"},
        {1, STATUS_FAIL, true, "sortview"},  {1, STATUS_FAIL, false, "errorlog"},
        {1, STATUS_PASS, false, "info"},     {2, STATUS_FAIL, false, "errorlog"},
        {2, STATUS_PASS, false, nullptr},    {3, STATUS_FAIL, false, "errorlog"},
        {3, STATUS_PASS, false, "info"},     {4, STATUS_FAIL, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.toolMode) + "/" + std::to_string(c.nStatus) + (c.sorting ? " sorting" : ""));
        // One recorder serves every case, so it is emptied first and the count below covers this
        // click alone.
        windows.calls.clear();
        AP_INIState.ToolMode = static_cast<int8_t>(c.toolMode);
        g_PortDevInfo[p].nStatus = c.nStatus;
        // These three settings hold in every case, so the timer is the only thing the sorting flag
        // switches.
        AP_INIState.EnItem[15] = 1;
        AP_RDT_Param.bSortingLine = 1;
        AP_RDT_Param.RunSortingMode = 1;
        if (c.sorting)
            timer->start();
        else
            timer->stop();
        form.Slots().DeviceInfoBitBtn[s]->click();
        if (c.opens) {
            // An ASSERT, since the next line reads the first entry and must not run on an empty
            // list.
            ASSERT_EQ(windows.calls.size(), 1u);
            EXPECT_EQ(windows.calls[0], WindowsRecorder::Call(c.opens, s, p));
        } else {
            EXPECT_TRUE(windows.calls.empty());
        }
    }
    // Each sorting condition alone keeps the sorting view shut.
    AP_INIState.ToolMode = 1;
    g_PortDevInfo[p].nStatus = STATUS_FAIL;
    // One condition is broken per pass: 0 the item flag, 1 the sorting line (4 instead of 1), 2
    // the run mode, 3 the timer. In pass 1, for example, the flag is on, the run mode is 1 and the
    // timer runs, yet the plain error log must open.
    for (int missing = 0; missing < 4; ++missing) {
        SCOPED_TRACE(missing);
        windows.calls.clear();
        AP_INIState.EnItem[15] = missing != 0;
        AP_RDT_Param.bSortingLine = missing == 1 ? 4 : 1;
        AP_RDT_Param.RunSortingMode = missing == 2 ? 0 : 1;
        if (missing == 3)
            timer->stop();
        else
            timer->start();
        // The second "?" button of the slot, which must follow the same rules as the one clicked
        // above.
        form.Slots().BlockDeviceInfoBitBtn[s]->click();
        ASSERT_EQ(windows.calls.size(), 1u);
        EXPECT_EQ(windows.calls[0], WindowsRecorder::Call("errorlog", s, p));
    }
    timer->stop();
}

// After a pick the colour is looked up in the settings file and the record, and for the first one
// on the panel too. The colour dialog is answered from the prompt queue, so an answer must be
// queued before its click.
TEST_F(SlotButtonsTest, BinColoursGoToThePanelTheRecordAndTheSettingsFile) {
    TMainForm form;
    Open(form, 0);
    // Sends only the release, which is what the panel acts on. sendEvent runs the handler before
    // it returns, so the results can be checked right after the call.
    auto click = [&](const char* name) {
        auto* panel = form.findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_TRUE(panel);
        QMouseEvent press(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(panel, &press);
    };
    // Loads the file afresh on each call, so it sees what was really written to disk. The default
    // "missing" tells an absent key from a stored value.
    auto ini = [&](const char* key) {
        settings::ProfileFile f;
        EXPECT_TRUE(f.Load(Tool("ZEDERE.ini")));
        return f.ReadString("RDT", key, "missing");
    };
    // A key of the same section that no click should touch, compared again at the end.
    const std::string before = ini("RunSortingMode");
    prompt_.Queue(ui::PromptAnswer::Text(QStringLiteral("#ff8000"))); // BGR 0x0080FF
    click("RVQBinColor_S");
    // Red is the low byte: #ff8000 becomes 0x0080FF, which is 128 * 256 + 255 = 33023 in the file.
    EXPECT_EQ(ini("RVQbinColor0"), "33023");
    EXPECT_EQ(AP_RDT_Param.RVQbinColor0, 0x0080FFu);
    EXPECT_EQ(ui::ToBgr(form.findChild<QLabel*>("RVQBinColor_S")->palette().color(QPalette::Window)), 0x0080FFu);
    // A cancelled dialog still gives its colour, the last one picked, to grade C.
    prompt_.Queue(ui::PromptAnswer::Cancel());
    click("RVQBinColor_C");
    EXPECT_EQ(ini("RVQbinColor1"), "33023");
    EXPECT_EQ(AP_RDT_Param.RVQbinColor1, 0x0080FFu);
    prompt_.Queue(ui::PromptAnswer::Text(QStringLiteral("#102030")));
    click("RVQBinColor_A");
    // #102030 turns round to 0x302010, stored in decimal.
    EXPECT_EQ(ini("RVQbinColor2"), std::to_string(0x302010));
    EXPECT_EQ(AP_RDT_Param.RVQbinColor2, 0x302010u);
    EXPECT_EQ(ini("RVQbinColor0"), "33023"); // the others stay
    EXPECT_EQ(ini("RunSortingMode"), before);
    ASSERT_EQ(prompt_.Calls().size(), 3u);
    // Call 1 is the cancelled dialog. Its default is the colour picked for the first panel, which
    // is why grade C received that one.
    EXPECT_EQ(prompt_.Calls()[1].kind, ui::PromptCall::Kind::Colour);
    EXPECT_EQ(prompt_.Calls()[1].defaultText, "#ff8000"); // the dialog keeps its colour
}

// Writes a settings file per case and builds a new watermark from it. Odd line ends, a byte order
// mark, binary data or an empty file must give either the right settings or the defaults.
TEST_F(SlotButtonsTest, TheWatermarkTakesItsSettingsFromTheToolFolder) {
    struct Case {
        const char* name;
        // A std::string rather than a C string, because the binary case contains zero bytes.
        std::string file;
        bool visible;
        // Null for the over-long text, which is checked by its length instead.
        const char* text;
        bool origin;
    };
    // The binary case passes its length, 4 + 9 + 1 + 13 = 27 bytes, as the string would otherwise
    // end at its leading zero byte. EnWatermark=2 counts as on, while "yes" counts as off.
    const Case cases[] = {
        {"no keys", "[Setting]\r\nToolMode=0\r\n", false, "Watermark String", false},
        {"all keys, CR LF", "[Setting]\r\nEnWatermark=1\r\nWatermarkString=ENGINEERING SAMPLE\r\nWatermarkLocation=1\r\n",
         true, "ENGINEERING SAMPLE", true},
        {"BOM, CR only", "\xEF\xBB\xBF[Setting]\rEnWatermark=2\rWatermarkString=Line B\rWatermarkLocation=0\r", true,
         "Line B", false},
        {"not a number", "[Setting]\nEnWatermark=yes\nWatermarkLocation=x\n", false, "Watermark String", false},
        {"empty file", "", false, "Watermark String", false},
        {"binary", std::string("\0\x01\xff\xfe[Setting]\0EnWatermark=1", 27), false, "Watermark String", false},
        {"over-long text", "[Setting]\nEnWatermark=1\nWatermarkString=" + std::string(3000, 'W') + "\n", true,
         nullptr, false},
    };
    QWidget main;
    // The left edge at 140 and the top at 90 give the expected watermark position below: 140 + 220
    // = 360, and 90.
    main.setGeometry(140, 90, 800, 600);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the constructor reads it. Binary mode keeps the line ends as written.
        std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << c.file;
        TWatermarkForm mark(&main);
        EXPECT_EQ(mark.objectName(), "WatermarkForm");
        EXPECT_TRUE(mark.windowFlags() & Qt::FramelessWindowHint);
        // Shaped as its text, clicks pass through, not kept on top.
        EXPECT_TRUE(mark.windowFlags() & Qt::WindowTransparentForInput);
        EXPECT_FALSE(mark.windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_FALSE(mark.testAttribute(Qt::WA_TranslucentBackground));
        EXPECT_FALSE(mark.mask().isEmpty());
        // The last pixel of the 570 by 60 form, so the mask is the shape of the text and not the
        // whole rectangle.
        EXPECT_FALSE(mark.mask().contains(QPoint(569, 59))) << "no text in the far corner";
        // Shown only while its text is.
        mark.show();
        // show() was called in every case, so a watermark that is switched off has to keep itself
        // hidden.
        EXPECT_EQ(mark.isVisible(), c.visible);
        mark.hide();
        EXPECT_EQ(mark.size(), QSize(570, 60));
        EXPECT_EQ(mark.Label()->objectName(), "WatermarkLabel");
        // isHidden reads the label's own state. isVisible would be false here whatever the
        // setting, as the form was just hidden.
        EXPECT_EQ(!mark.Label()->isHidden(), c.visible);
        if (c.text)
            EXPECT_EQ(mark.Label()->text().toStdString(), c.text);
        else
            EXPECT_EQ(mark.Label()->text().size(), 3000);
        EXPECT_EQ(mark.pos(), c.origin ? QPoint(0, 0) : QPoint(360, 90));
        EXPECT_EQ(mark.Label()->font().pixelSize(), 27);
        EXPECT_TRUE(mark.Label()->font().bold());
        EXPECT_EQ(mark.Label()->palette().color(QPalette::WindowText), QColor(Qt::red));
    }
    std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << "[Setting]\r\nEnWatermark=1\r\nWatermarkString=QRT Sample\r\n";
    TWatermarkForm mark(&main);
    SavePng(mark, "watermark.png");
}

// The watermark lies over the toolbar (Map, Lock, Save Port, Auto Detect,
// Scan SORT): a click there, sent to whatever window the pointer is over,
// reaches the toolbar's button, with the watermark shown and with it off.
TEST_F(SlotButtonsTest, AClickOnAToolbarButtonUnderTheWatermarkReachesTheButton) {
    for (const char* file : {"[Setting]\r\nEnWatermark=1\r\nWatermarkString=WWWWWWWWWWWWWWWWWWWWWWWWWWWWWW\r\n",
                             "[Setting]\r\nEnWatermark=0\r\n"}) {
        SCOPED_TRACE(file);
        // Written before the main window and the watermark are created, so both start with this
        // case's settings.
        std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << file;
        TMainForm form;
        form.move(100, 100);
        form.show();
        // The list owns the forms and must outlive mark, which only points into it.
        const auto forms = CreateAuxiliaryForms(&form);
        QWidget* mark = nullptr;
        for (const auto& f : forms)
            if (f->objectName() == "WatermarkForm") mark = f.get();
        ASSERT_TRUE(mark);
        auto* map = form.findChild<QToolButton*>("SequenceSpeedButton");
        ASSERT_TRUE(map);
        // Its left edge just before the Map button, wherever the row puts it.
        mark->move(map->mapToGlobal(QPoint(0, 0)).x() - 10, form.geometry().top());
        // Kept in screen coordinates, so both windows can be tested against the same point.
        const QPoint at = map->mapToGlobal(map->rect().center());
        const bool shown = std::string(file).find("EnWatermark=1") != std::string::npos;
        EXPECT_EQ(mark->isVisible(), shown);
        if (shown) {
            EXPECT_TRUE(mark->frameGeometry().contains(at)) << "the watermark covers the button";
        }
        // Where an X server delivers a click at that point: the upper window
        // (the watermark, shown after the main window) when the point lies
        // in its input region, which is empty for an input-transparent
        // window and its mask (else its rectangle) otherwise.
        auto takesInputAt = [](QWidget* w, const QPoint& global) {
            if (!w->isVisible() || !w->geometry().contains(global)) return false;
            if (w->windowFlags() & Qt::WindowTransparentForInput) return false;
            // A mask is given in the window's own coordinates, so the point is shifted before the
            // lookup.
            const QPoint local = global - w->geometry().topLeft();
            return w->mask().isEmpty() ? true : w->mask().contains(local);
        };
        // The watermark is asked first because it lies on top; the main window gets the click only
        // if the watermark lets it through.
        QWidget* top = takesInputAt(mark, at) ? mark : takesInputAt(&form, at) ? static_cast<QWidget*>(&form) : nullptr;
        ASSERT_NE(top, nullptr);
        QWidget* under = top->childAt(top->mapFromGlobal(at));
        // childAt gives null where no child lies, and then the window itself takes the click.
        if (!under) under = top;
        EXPECT_NE(under->window(), mark);
        // The button is checkable, so a click that arrives flips this state.
        const bool before = map->isChecked();
        const QPointF local = under->mapFromGlobal(QPointF(at));
        // The button needs both events for a click. The buttons argument is the state after the
        // event: left held on the press, none on the release.
        QMouseEvent press(QEvent::MouseButtonPress, local, QPointF(at), Qt::LeftButton, Qt::LeftButton, {});
        QCoreApplication::sendEvent(under, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, local, QPointF(at), Qt::LeftButton, Qt::NoButton, {});
        QCoreApplication::sendEvent(under, &release);
        EXPECT_NE(map->isChecked(), before) << "the click reached Map";
        if (shown) {
            // The toolbar with the watermark as the screen shows it.
            QImage screen = form.grab().toImage();
            QPainter p(&screen);
            // The watermark is a separate window and so not part of the form's grab. It is painted
            // in at its offset from the main window, clipped to its text by the mask moved by the
            // same offset.
            p.setClipRegion(mark->mask().translated(mark->geometry().topLeft() - form.geometry().topLeft()));
            p.drawPixmap(mark->geometry().topLeft() - form.geometry().topLeft(), mark->grab());
            p.end();
            const std::string dir = std::string(QD_SOURCE_DIR) + "/build/png";
            std::filesystem::create_directories(dir);
            // Only the top 120 rows are kept, the part with the toolbar.
            EXPECT_TRUE(screen.copy(0, 0, screen.width(), 120).save(QString::fromStdString(dir + "/watermark_over_toolbar.png")));
        }
    }
}

// With location 0 the watermark keeps its offset from the main window when that moves.
TEST_F(SlotButtonsTest, TheWatermarkFollowsTheMainWindowUnlessAtTheOrigin) {
    std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << "[Setting]\r\nEnWatermark=1\r\n";
    TMainForm form;
    const auto forms = CreateAuxiliaryForms(&form);
    QWidget* mark = nullptr;
    for (const auto& f : forms)
        if (f->objectName() == "WatermarkForm") mark = f.get();
    ASSERT_TRUE(mark);
    EXPECT_TRUE(mark->isVisible());
    AP_INIState.WatermarkLocation = 0;
    form.move(300, 200);
    // The move event is sent by hand, so the handler has run by the next line and does not depend
    // on when the window system reports the move.
    QMoveEvent move(QPoint(300, 200), QPoint(0, 0));
    QCoreApplication::sendEvent(&form, &move);
    // The same 220 pixels from the left edge as in the settings test, measured from wherever the
    // window really ended up.
    EXPECT_EQ(mark->pos(), QPoint(form.geometry().left() + 220, form.geometry().top()));
}

} // namespace
} // namespace qd::lineforge
