// The NAND sweep window: cells and their colours, the minimum sizes, the
// failure texts, the sweep on its own thread and closing during a sweep.
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/sorting_windows/nand_sweep_form.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/port_dev_info.h"
#include "qdui/layout_check.h"
#include "qdui/widgets.h"
#include "sim/calibration_tasks.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "tests/lineforge/form_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace qd::lineforge {
namespace {

constexpr uint32_t kRedBgr = 0x0000FF, kLimeBgr = 0x00FF00, kSilverBgr = 0xC0C0C0;

using Area = std::vector<uint8_t>;

Area NewArea() {
    return Area(TNandSweepResultForm::kAreaBytes, 0);
}
void PutWindow(Area& a, int channel, int die, uint16_t start, uint16_t end) {
    PutLe16(&a[4 * (channel * 16 + die)], start);
    PutLe16(&a[4 * (channel * 16 + die) + 2], end);
}
void PutPair(Area& a, int channel, uint16_t whole, uint16_t tenths) {
    PutLe16(&a[512 + 4 * channel], whole);
    PutLe16(&a[512 + 4 * channel + 2], tenths);
}

std::string Text(TNandSweepResultForm& f, int col, int row) {
    return f.Grid()->item(row, col)->text().toStdString();
}
uint32_t Colour(TNandSweepResultForm& f, int col, int row) {
    return ui::ToBgr(f.Grid()->item(row, col)->background().color());
}
// The status label's colour: its fill, the text black or white on it.
uint32_t LabelColour(TNandSweepResultForm& f) {
    EXPECT_TRUE(f.StatusLabel()->autoFillBackground());
    return ui::ToBgr(f.StatusLabel()->palette().color(f.StatusLabel()->backgroundRole()));
}

void SavePng(QWidget& w, const char* name) {
    const std::string dir = std::string(QD_SOURCE_DIR) + "/build/png";
    std::filesystem::create_directories(dir);
    QString why;
    EXPECT_TRUE(ui::SaveWidgetPng(&w, QString::fromStdString(dir + "/" + name), &why)) << why.toStdString();
}

TEST(SweepCells, TextAndColourOfAWindowAgainstItsMinimum) {
    struct Case {
        uint16_t start, end, minimum;
        const char* text;
        uint32_t colour;
    };
    const Case cases[] = {
        {0x0005, 0x0030, 0, "5-48(44)", kLimeBgr},   {0xFFFF, 0x0010, 0, "NULL", kRedBgr},
        {0x0005, 0xFFFF, 0, "NULL", kRedBgr},        {0x0005, 0x0000, 0, "0", kSilverBgr},
        {10, 69, 60, "10-69(60)", kLimeBgr},         {10, 68, 60, "10-68(59)", kRedBgr},
        {5, 4, 60, "5-4(0)", kSilverBgr},            {40, 12, 60, "40-12(-27)", kLimeBgr}, // 16-bit wrap
        {0, 0xFFFE, 0xFFFF, "0-65534(65535)", kLimeBgr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SweepCell cell = JudgeSweepWindow(c.start, c.end, c.minimum);
        EXPECT_EQ(cell.text, c.text);
        EXPECT_EQ(cell.colour, c.colour);
        EXPECT_EQ(cell.red, c.colour == kRedBgr);
    }
}

TEST(SweepCells, FailureTextsOfTheStatusArea) {
    struct Case {
        std::vector<uint8_t> status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{'4', 2, 1, 0x12}, {"ZQ Fail!\n"}},
        {{'0', 2, 1, 0x12, 7, 0x03}, {"BDL Read Fail!\n", "Fail CH:1  CE:2  Lun:1\n", "Fail CH:7  CE:3  Lun:0\n"}},
        {{'3', 0}, {"LCDL Write Fail!\n"}},
        {{'5'}, {"Write LCDL Result Fail!\n"}},
        {{'6'}, {"LCDL Result Read Range Fail!\n"}},
        {{'7', 1, 0, 0}, {"Unknow Fail!\n"}},
        {{0}, {"Unknow Fail!\n"}},
        {{'1', 200, 2, 0x21}, {"BDL Write Fail!\n", "Fail CH:2  CE:1  Lun:2\n"}}, // a count past the area
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.status[0])));
        EXPECT_EQ(SweepFailLines(c.status), c.lines);
    }
}

class NandSweepFormTest : public fixture::MainFormTest {};

// Each channel's name spans its two columns exactly, CH0 to CH7: its cell's
// left and right edges on the window are those of the columns', wherever
// the content is scrolled.
void ExpectNamesOverTheirColumns(TNandSweepResultForm& form) {
    QTableWidget* names = form.findChild<QTableWidget*>(QStringLiteral("StringGridRowName"));
    ASSERT_NE(names, nullptr);
    QTableWidget* grid = form.Grid();
    const auto onWindow = [&](QTableWidget* g, int row, int column) {
        const QRect r = g->visualRect(g->model()->index(row, column));
        return QRect(g->viewport()->mapTo(&form, r.topLeft()), r.size());
    };
    for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE(testing::Message() << "CH" << c);
        const QRect name = onWindow(names, 0, c);
        EXPECT_EQ(name.left(), onWindow(grid, 1, 2 * c + 1).left());
        EXPECT_EQ(name.right(), onWindow(grid, 1, 2 * c + 2).right());
    }
}

// The widest texts a sweep can give: every cell whole, the channel names
// over their two columns, the window as wide as its grid.
TEST_F(NandSweepFormTest, EveryCellShowsWholeWithTheWidestWindows) {
    AddDrives(0);
    TNandSweepResultForm form;
    form.Open(0, 150);
    Area read = NewArea(), write = NewArea();
    for (int c = 0; c < 8; ++c)
        for (int d = 0; d < 16; ++d) {
            PutWindow(read, c, d, 1, 65534);      // "1-65534(65534)" (0xFFFF is "NULL")
            PutWindow(write, c, d, 65533, 65534); // "65533-65534(2)"
        }
    form.FillSweepResult(read, write);
    EXPECT_EQ(Text(form, 1, 1), "1-65534(65534)");
    EXPECT_EQ(ui::LayoutProblems(&form), QStringList());
    ExpectNamesOverTheirColumns(form);
    EXPECT_GE(form.Scroll()->widget()->width(), form.Grid()->geometry().right());
    EXPECT_GE(form.width(), form.Scroll()->widget()->width()) << "no screen to keep within: the window shows it all";
    SavePng(form, "nand_sweep_widest.png");
}

// The window keeps within its screen's available area with its frame: on a 1024 x 768 screen it is as wide as the screen and its content
// scrolls sideways, CH7 and the last column reachable; where the screen
// holds it (1600 x 1000) it shows its whole content, the design's 1049 x 604
// at the least.
TEST_F(NandSweepFormTest, TheWindowKeepsWithinItsScreenAndScrollsSideways) {
    AddDrives(0);
    for (const QRect area : {QRect(0, 0, 1024, 768), QRect(0, 0, 1600, 1000), QRect(0, 0, 800, 600)}) {
        SCOPED_TRACE(testing::Message() << area.width() << "x" << area.height());
        TNandSweepResultForm form;
        form.ScreenArea = [area] { return std::optional<QRect>(area); };
        form.move(300, 200);
        form.Open(0, 150);
        QCoreApplication::processEvents();
        QWidget* content = form.Scroll()->widget();
        EXPECT_GE(content->width(), 1049);
        EXPECT_GE(content->height(), 604);
        EXPECT_LE(form.width(), area.width());
        EXPECT_TRUE(area.contains(form.frameGeometry()))
            << form.frameGeometry().x() << "," << form.frameGeometry().y() << " " << form.frameGeometry().width()
            << "x" << form.frameGeometry().height();
        QScrollBar* across = form.Scroll()->horizontalScrollBar();
        const bool holds = content->width() <= area.width() && content->height() + 40 <= area.height();
        ExpectNamesOverTheirColumns(form);
        if (holds) {
            EXPECT_EQ(form.size(), content->size()) << "the whole content, no scroll";
        } else {
            // Scrolled to its end: the last column and CH7 inside the window.
            across->setValue(across->maximum());
            form.Scroll()->verticalScrollBar()->setValue(form.Scroll()->verticalScrollBar()->maximum());
            QCoreApplication::processEvents();
            EXPECT_TRUE(across->isVisible()) << "no sideways scroll bar";
            const QTableWidget* grid = form.Grid();
            const QWidget* viewport = form.Scroll()->viewport();
            for (const QWidget* w : {static_cast<const QWidget*>(grid),
                                     static_cast<const QWidget*>(form.findChild<QTableWidget*>(
                                         QStringLiteral("StringGridRowName")))}) {
                const QPoint right = w->mapTo(viewport, QPoint(w->width() - 1, w->height() - 1));
                EXPECT_LT(right.x(), viewport->width()) << w->objectName().toStdString() << " out of reach";
                EXPECT_LT(right.y(), viewport->height()) << w->objectName().toStdString() << " out of reach";
            }
            ExpectNamesOverTheirColumns(form); // CH7 over its columns at the scroll's end
        }
        if (const char* shots = std::getenv("QD_SHOT_DIR"))
            ui::SaveWidgetPng(&form, QStringLiteral("%1/nand_sweep_%2x%3.png")
                                         .arg(QString::fromLocal8Bit(shots))
                                         .arg(area.width())
                                         .arg(area.height()));
        form.close();
    }
}

TEST_F(NandSweepFormTest, CellsMinimaAndTheVerdict) {
    AddDrives(0);
    TNandSweepResultForm form;
    form.Open(0, 150); // no drive on port 0: the sweep fails at once
    Area read = NewArea(), write = NewArea();
    PutPair(read, 0, 2, 5);  // 150 x 10 / 25 = 60
    PutPair(write, 0, 3, 0); // 150 x 10 / 30 = 50
    PutPair(read, 7, 1, 0);  // 150
    PutWindow(read, 0, 0, 10, 69);
    PutWindow(read, 0, 1, 10, 70);
    PutWindow(write, 0, 0, 10, 59); // 50: lime against the write minimum
    PutWindow(read, 7, 15, 0x0005, 0x0030);
    form.FillSweepResult(read, write);
    EXPECT_EQ(form.Minimum()[0], 60);
    EXPECT_EQ(form.Minimum()[8], 50);
    EXPECT_EQ(form.Minimum()[7], 150);
    EXPECT_EQ(form.Minimum()[1], 0); // a zero pair: unchanged
    EXPECT_EQ(Text(form, 1, 1), "10-69(60)");
    EXPECT_EQ(Colour(form, 1, 1), kLimeBgr);
    EXPECT_EQ(Text(form, 1, 2), "10-70(61)");
    EXPECT_EQ(Text(form, 2, 1), "10-59(50)");
    EXPECT_EQ(Colour(form, 2, 1), kLimeBgr);
    EXPECT_EQ(Text(form, 15, 16), "5-48(44)");
    EXPECT_EQ(Colour(form, 15, 16), kRedBgr); // 44 < 150
    EXPECT_EQ(Text(form, 3, 1), "0");
    EXPECT_EQ(Colour(form, 3, 1), kSilverBgr);
    EXPECT_EQ(form.StatusLabel()->text(), "Fail");
    EXPECT_EQ(LabelColour(form), kRedBgr);

    // A second result whose pairs are zero keeps the minima; every cell in size: Pass.
    Area read2 = NewArea(), write2 = NewArea();
    PutWindow(read2, 0, 0, 10, 68);
    form.Open(0, 150); // a new showing resets the label
    form.close();
    form.Open(0, 150);
    form.FillSweepResult(read2, NewArea());
    EXPECT_EQ(form.Minimum()[0], 60);
    EXPECT_EQ(Text(form, 1, 1), "10-68(59)");
    EXPECT_EQ(Colour(form, 1, 1), kRedBgr);
    EXPECT_EQ(form.StatusLabel()->text(), "Fail");
    PutWindow(read2, 0, 0, 10, 69);
    form.close();
    form.Open(0, 150);
    form.FillSweepResult(read2, NewArea());
    EXPECT_EQ(form.StatusLabel()->text(), "Pass");
    EXPECT_EQ(LabelColour(form), kLimeBgr);
    form.close();
}

// Every state of the status label reads at 4.5 : 1 or better as drawn, in
// its colour (lime for "Pass", filling the label under black text), and
// shows whole.
TEST_F(NandSweepFormTest, TheStatusReadsOnItsColour) {
    AddDrives(0);
    Area pass = NewArea(), fail = NewArea();
    PutWindow(pass, 0, 0, 10, 69);
    PutPair(fail, 0, 2, 5);
    PutWindow(fail, 0, 0, 10, 68); // 59 < 60
    const std::vector<uint8_t> zq = {'4', 0};
    const struct {
        const char* text;
        uint32_t colour;
        std::function<void(TNandSweepResultForm&)> bring;
        const char* png;
    } cases[] = {
        {"Running", kLimeBgr, [](TNandSweepResultForm&) {}, "nand_sweep_made.png"},
        {"Nand Sweep Running...", 0xFF0000, [](TNandSweepResultForm& f) { f.Open(0, 150); }, "nand_sweep_running.png"},
        {"Pass", kLimeBgr,
         [&](TNandSweepResultForm& f) {
             f.Open(0, 150);
             f.FillSweepResult(pass, NewArea());
         },
         "nand_sweep_pass.png"},
        {"Fail", kRedBgr,
         [&](TNandSweepResultForm& f) {
             f.Open(0, 150);
             f.FillSweepResult(fail, NewArea());
         },
         "nand_sweep_fail.png"},
        {"Nand Sweep Fail!", kRedBgr,
         [&](TNandSweepResultForm& f) {
             f.Open(0, 150);
             f.FillSweepResult(NewArea(), NewArea());
             f.ShowSweepFail(zq);
         },
         "nand_sweep_sweep_fail.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TNandSweepResultForm form;
        c.bring(form);
        QLabel* label = form.StatusLabel();
        ASSERT_EQ(label->text(), c.text);
        EXPECT_EQ(LabelColour(form), c.colour);
        EXPECT_GE(ui::TextContrast(label->grab().toImage(), label->contentsRect()), ui::kReadableContrast);
        EXPECT_EQ(ui::LayoutProblems(&form), QStringList());
        SavePng(form, c.png);
        form.close();
    }
}

class SweepDriveTest : public fixture::MainFormTest {
  protected:
    uint8_t Bring(TMainForm& main) {
        AddDrives(1);
        // The tests ask for their one scan themselves: neither the drive's
        // arrival nor the window's start-up may start another one later,
        // whose pause would wait for ever on a test's still clock.
        ForgetDeviceEvents();
        main.KillTimer(TIMER_RESCAN);
        main.FormCreate({});
        main.FormShow();
        main.EnumUSBDevice();
        EXPECT_EQ(g_nReadyDriveNum, 1);
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (g_DeviceToPortMap[s] != NO_PORT) port_ = static_cast<uint8_t>(g_DeviceToPortMap[s]);
        Model().Controller().RunFirmware(FW_MODE_GDP);
        EXPECT_TRUE(VP_EnableVendorCmd(port_, 1, 0));
        return port_;
    }
    sim::DriveModel& Model() { return *sim::ModelOf(*world_->FindDrive("d1")); }
    // Runs events until the sweep's result came back (or 20 s).
    static void AwaitResult(TNandSweepResultForm& f) {
        QElapsedTimer t;
        t.start();
        while (f.StatusLabel()->text() == "Nand Sweep Running..." && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    uint8_t port_ = 0;
};

TEST_F(SweepDriveTest, ASweepOnTheDriveFillsTheGrid) {
    TMainForm main;
    const uint8_t p = Bring(main);
    TNandSweepResultForm form;
    form.Open(p, 150);
    EXPECT_EQ(form.StatusLabel()->text(), "Nand Sweep Running...");
    AwaitResult(form);
    EXPECT_TRUE(form.StatusLabel()->text() == "Pass" || form.StatusLabel()->text() == "Fail")
        << form.StatusLabel()->text().toStdString();
    EXPECT_TRUE(form.FailMemo()->isHidden());
    EXPECT_EQ(form.Minimum()[0], 60); // the drive's pair {2, 5}
    EXPECT_EQ(form.Minimum()[8], 60);
    EXPECT_EQ(form.Grid()->item(0, 1)->text(), "Read(Size)");
    EXPECT_EQ(form.Grid()->item(0, 2)->text(), "Write(Size)");
    EXPECT_EQ(form.Grid()->item(16, 0)->text(), "DIE15");
    // Die 0 of channel 0 has a window.
    EXPECT_NE(Text(form, 1, 1).find('('), std::string::npos) << Text(form, 1, 1);
    SavePng(form, "nand_sweep.png");
    form.close();
    EXPECT_FALSE(form.SweepRunning());
}

TEST_F(SweepDriveTest, AFailedSweepShowsItsCodeAndNotAnEarlierOne) {
    TMainForm main;
    const uint8_t p = Bring(main);
    TNandSweepResultForm form;
    // BDL read fails with the drive's failure log: code '0' and its failures.
    Model().Controller().Calibration().faults[sim::CalTask::Bdl] = sim::CalTaskFault::ErrorStatus;
    form.Open(p, 150);
    AwaitResult(form);
    EXPECT_EQ(form.StatusLabel()->text(), "Nand Sweep Fail!");
    EXPECT_EQ(LabelColour(form), kRedBgr);
    EXPECT_FALSE(form.FailMemo()->isHidden());
    EXPECT_TRUE(form.FailMemo()->toPlainText().startsWith("BDL Read Fail!")) << form.FailMemo()->toPlainText().toStdString();
    form.close();
    // Again, but the failure log cannot be read (a later command): no code is
    // written, and the earlier sweep's text does not come back.
    Model().Faults().Add({sim::FaultSite::Vendor, 0xE3, sim::FaultKind::NvmeStatus, 6, 0, 0, 0, -1});
    form.Open(p, 150);
    AwaitResult(form);
    EXPECT_EQ(form.StatusLabel()->text(), "Nand Sweep Fail!");
    EXPECT_EQ(form.FailMemo()->toPlainText(), "Unknow Fail!");
    form.close();
    // The ZQ step fails: its own line, no failure lines.
    Model().Faults().Clear();
    Model().Controller().Calibration().faults.clear();
    Model().Controller().Calibration().zqZero = true;
    form.Open(p, 150);
    AwaitResult(form);
    EXPECT_EQ(form.FailMemo()->toPlainText(), "ZQ Fail!");
    form.close();
}

TEST_F(SweepDriveTest, ClosingDuringASweepStopsItAtOnceAndDropsItsResult) {
    TMainForm main;
    const uint8_t p = Bring(main);
    // A clock that does not move by itself: the sweep waits in its first poll.
    platform::VirtualClock still(false);
    still.Advance(clock_.NowMs()); // the world's time goes on from where it was
    platform::ScopedClock use(still);
    // Every command of the sweep hangs: it waits for its time-out on the still clock.
    Model().Faults().Add({sim::FaultSite::Vendor, -1, sim::FaultKind::Hang, 6, 0, 0, 0, -1});
    TNandSweepResultForm form;
    form.Open(p, 150);
    QElapsedTimer t;
    t.start();
    while (still.Sleepers() == 0 && t.elapsed() < 10000)
        QThread::msleep(5);
    ASSERT_GT(still.Sleepers(), 0);
    EXPECT_TRUE(form.SweepRunning());
    form.close();
    EXPECT_FALSE(form.SweepRunning());
    // The still clock never lets a time-out run out: only the stop ended the wait.
    EXPECT_EQ(still.Sleepers(), 0);
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(form.StatusLabel()->text(), "Nand Sweep Running..."); // nothing filled after the close
}

// The sweep is a job of the window's list: while the drive does not answer
// the window's 100 ms timer keeps firing, and a close ends the job by its
// stop (the still clock never lets a time-out run out).
TEST_F(SweepDriveTest, AHungSweepHoldsNotTheWindowAndACloseEndsIt) {
    TMainForm main;
    const uint8_t p = Bring(main);
    platform::VirtualClock still(false); // the sweep waits in its first poll
    still.Advance(clock_.NowMs());
    platform::ScopedClock use(still);
    Model().Faults().Add({sim::FaultSite::Vendor, -1, sim::FaultKind::Hang, 6, 0, 0, 0, -1});
    TNandSweepResultForm form;
    form.Open(p, 150);
    // Until the sweep's worker sleeps on the still clock: a busy machine may
    // not have run it yet.
    QElapsedTimer t;
    t.start();
    while (still.Sleepers() == 0 && t.elapsed() < 20000) {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    ASSERT_GT(still.Sleepers(), 0) << "the sweep never reached its first poll";
    // The window's own timer runs while the sweep hangs.
    QTimer ticker;
    ticker.setInterval(100);
    int ticks = 0;
    std::vector<QString> running;
    int sleepersAtThirdTick = -1;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (++ticks != 3) return;
        running = form.Jobs().RunningDescriptions();
        sleepersAtThirdTick = still.Sleepers();
    });
    ticker.start();
    t.restart();
    while (ticks < 3 && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_GE(ticks, 3) << "the window's timer ran while the sweep hung";
    EXPECT_EQ(running, std::vector<QString>{QStringLiteral("NAND sweep")});
    EXPECT_GT(sleepersAtThirdTick, 0) << "the sweep still hung at the third tick";
    form.close();
    EXPECT_EQ(still.Sleepers(), 0) << "the stop ended the wait (the still clock ends none)";
    EXPECT_FALSE(form.SweepRunning());
    EXPECT_EQ(form.Jobs().Running(), 0);
}

} // namespace
} // namespace qd::lineforge
