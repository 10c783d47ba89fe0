// The sorting phase in the main window: START in tool type SORT leaves the
// drives in their sorting firmware, the status poll colours the slots every
// minute, locks the window while a drive sorts, reads back a drive that
// passed, and ends the program in sorting-link mode.
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/power_board/auto_mp_info.h"
#include "lineforge/power_board/auto_mp_report.h"
#include "lineforge/run/port_worker.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/rdt_pages.h"
#include "qdlib/records/settings_records.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nand.h"
#include "sim/result_pages.h"
#include "sorting/sort_grading.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/sorting/sort_result_fixture.h"
#include "tests/support/trace_capture.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <filesystem>

namespace qd::lineforge {
namespace {


// Pictures to look at beside the layouts, under build/.
void SavePng(QWidget& w, const char* name) {
    const std::string dir = std::string(QD_SOURCE_DIR) + "/build/png";
    std::filesystem::create_directories(dir);
    QString why;
    EXPECT_TRUE(ui::SaveWidgetPng(&w, QString::fromStdString(dir + "/" + name), &why)) << why.toStdString();
}

uint32_t Background(QWidget* w) {
    return ui::ToBgr(w->palette().color(w->backgroundRole()));
}

class SortStatusTest : public fixture::MainFormTest {
  protected:
    // The drives, their arrivals dropped before the window listens: each
    // test scans when it means to, and no rescan armed by an arrival fires
    // in the middle of it on a slow machine.
    void AddDrives(int n) {
        MainFormTest::AddDrives(n);
        ForgetDeviceEvents();
    }
    // The test's own scan, in place of the one the window arms at its start
    // (3 s later on the real clock: on a slow machine inside the test).
    void Scan(TMainForm& f) {
        f.KillTimer(TIMER_RESCAN);
        f.EnumUSBDevice();
    }
    sim::NvmeController& Ctrl(int drive) {
        return sim::ModelOf(*world_->FindDrive("d" + std::to_string(drive)))->Controller();
    }
    sim::FaultPlan& Faults(int drive) {
        return sim::ModelOf(*world_->FindDrive("d" + std::to_string(drive)))->Faults();
    }
    // Drive dN's scripted sorting run: preparation and run seconds, final state.
    void Script(int drive, int prepS, int runS, uint8_t final) {
        sim::SortingFirmwareModel& m = Ctrl(drive).SortingFirmware();
        m.preparationMs = uint64_t(prepS) * 1000;
        m.runMs = uint64_t(runS) * 1000;
        m.script.on = true;
        m.script.finalState = final;
        m.script.slcLoops = {uint16_t(drive), 2};
        m.script.temperatures = {uint16_t(40 + drive), 35};
    }
    int SlotOfDrive(int drive) const {
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (g_DeviceToPortMap[s] != NO_PORT &&
                std::string(g_PortDevInfo[g_DeviceToPortMap[s]].deviceDesc).ends_with("." + std::to_string(drive)))
                return s;
        return -1;
    }
    template <class T = QWidget> T* W(TMainForm& f, const QString& name) {
        T* w = f.findChild<T*>(name);
        EXPECT_TRUE(w) << name.toStdString();
        return w;
    }
    // What a slot shows on the controls found by name.
    void ExpectSlot(TMainForm& f, int drive, uint32_t colour, const char* text) {
        const int n = SlotOfDrive(drive) + 1;
        SCOPED_TRACE("drive " + std::to_string(drive) + " slot " + std::to_string(n));
        ASSERT_GT(n, 0);
        EXPECT_EQ(Background(W(f, QStringLiteral("DevicePanel%1").arg(n))), colour);
        EXPECT_EQ(Background(W(f, QStringLiteral("BlockDevicePanel%1").arg(n))), colour);
        EXPECT_EQ(W<QLabel>(f, QStringLiteral("DeviceLabel%1").arg(n))->text().toStdString(), text);
        EXPECT_EQ(W<QLabel>(f, QStringLiteral("BlockDeviceLabel%1").arg(n))->text().toStdString(), text);
        if (f.EnDNUI() == 1) {
            EXPECT_EQ(Background(W(f, QStringLiteral("DN_DeviceRichEdit%1").arg(n))), colour);
        }
    }
    // What the sorting item leaves: the drive jumped into its sorting
    // firmware with vendor commands on, the slot sorting.
    void JumpToSorting(int drive) {
        // RAM as the production leaves it: the diagnostic firmware loaded over
        // the system firmware's brand, then the jump out of the loader wrote
        // the sorting code's version text.
        const std::array<uint8_t, 5> noBrand{};
        Ctrl(drive).Ram().Write(192, noBrand);
        Ctrl(drive).Ram().Write(
            448, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image_layout::SIG_RDT), 5));
        Ctrl(drive).RunFirmware(FW_MODE_RDT);
        const uint16_t p = g_DeviceToPortMap[SlotOfDrive(drive)];
        ASSERT_TRUE(VP_EnableVendorCmd(static_cast<uint8_t>(p), 1, 0));
        g_PortDevInfo[p].nStatus = STATUS_RDT_RUNNING;
        AP_RDT_Param.bSortingLine = 1;
    }
    // What a finished sorting run leaves on drive dN: its flash laid out as
    // the settings describe it (fixed, so no init block lays it out anew),
    // every die with a result block of its own whose die-info page carries
    // `flags`. Returns the drive's total of factory-bad blocks.
    unsigned WriteSortedFlash(int drive, uint8_t flags) {
        sim::NandArray& nand = *Ctrl(drive).Nand();
        sim::NandGeometry g;
        g.channels = AP_INIState.MaxPhyChannel;
        g.ces = AP_INIState.MaxPhyBank;
        g.luns = std::max<uint8_t>(AP_FlashSet.ucDiePerCE, 1);
        g.planes = AP_FlashSet.ucPlanes;
        g.blocks = 64;
        g.pages = AP_FlashSet.wPages;
        g.pageBytes = AP_FlashSet.bPageSector * 512u;
        EXPECT_TRUE(nand.SetGeometry(g));
        nand.SetGeometryFixed(true);
        unsigned base = 1, factory = 0;
        for (uint8_t ch = 0; ch < g.channels; ++ch)
            for (uint8_t lun = 0; lun < g.luns; ++lun)
                for (uint8_t ce = 0; ce < g.ces; ++ce) {
                    sim::RdtResultSpec spec = test::ResultDrive::Spec("SN-SORTED-" + std::to_string(drive));
                    rdt::RDT_DIF_PAGE dif;
                    dif.flags = flags;
                    dif.temperature = 44;
                    dif.records = {test::DistinctRecord(ch, ce, lun, flags, base)};
                    factory += dif.records[0].factoryBad;
                    dif.totals[rdt::TOTAL_FACTORY_BAD] = static_cast<uint16_t>(factory);
                    dif.totals[rdt::TOTAL_BAD] = static_cast<uint16_t>(factory);
                    spec.dif = {dif};
                    std::vector<sim::ResultPage> pages;
                    EXPECT_TRUE(sim::RdtResultPages(spec, g.pageBytes, pages));
                    EXPECT_TRUE(sim::WriteResultPages(
                        nand, {ch, ce, lun}, static_cast<uint16_t>(g.blocks - base),
                        std::span<const uint16_t>(AP_FlashSet.LDBK_PAGE_MAP, LDBK_PAGE_COUNT), pages));
                    ++base;
                }
        return factory;
    }
    // The controls the sorting phase locks, by name: enabled as `value`
    // says; the "?" buttons always enabled.
    void ExpectLocked(TMainForm& f, bool locked) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        for (QAction* a : f.menuBar()->actions())
            EXPECT_EQ(a->isEnabled(), !locked) << a->text().toStdString();
        auto* pages = W<QTabWidget>(f, QStringLiteral("SettingPageControl"));
        EXPECT_TRUE(pages->isTabEnabled(1));
        for (int i = 2; i < pages->count(); ++i)
            EXPECT_EQ(pages->isTabEnabled(i), !locked) << i;
        for (const char* name : {"RefreshButton", "ExecuteButton", "ScanSORTResultButton", "AutoDetectButton"})
            EXPECT_EQ(W(f, QString::fromLatin1(name))->isEnabled(), !locked) << name;
        for (int d = 1; d <= 4; ++d) {
            const int n = SlotOfDrive(d) + 1;
            for (const char* name : {"SORTButton%1", "CFTButton%1", "BlockCFTButton%1", "BlockSORTButton%1",
                                     "SNLabeledEdit%1", "BlockSNLabeledEdit%1"})
                EXPECT_EQ(W(f, QString::fromLatin1(name).arg(n))->isEnabled(), !locked) << name << n;
            for (const char* name : {"DeviceInfoBitBtn%1", "BlockDeviceInfoBitBtn%1"})
                EXPECT_TRUE(W(f, QString::fromLatin1(name).arg(n))->isEnabled()) << name << n;
        }
    }
};

// The summary of a block of zeros, as a drive without a readable info page leaves it.
const char* const kZeroSummary = "=== MPT:  ===\n"
                                 "= GDP:   =\n"
                                 "= RDT:   =\n"
                                 "==\n"
                                 "En Srt NAND Test Loop : X\n"
                                 "SLC Test Loop : = 0\n"
                                 "Non-SLC Test Loop : = 0\n"
                                 "SLC R-Loop/W : = 0\n"
                                 "Non-SLC R-Loop/W : = 0\n"
                                 "TLC/QLC LDPC Threshold = 0\n"
                                 "SLC LDPC Threshold = 0\n"
                                 "# Bad Block(BB) Per Die:\n"
                                 "Max BB Th = 0\n"
                                 "# Bad Block Per Plane:\n"
                                 "Max Bad Blocks Th = 0\n"
                                 "Read Fail Blocks Th = 0\n"
                                 "Program Fail Blocks Th = 0\n"
                                 "Erase Fail Th = 0\n"
                                 "OpenCard thermal = 3'C,TSAD = 3\n"
                                 "Fast Sort = 0\n"
                                 "Erase All = 0\n"
                                 "Scan FactoryBad = 0\n"
                                 "Skip ProgStatus = 0\n"
                                 "Scan EraseStatus = 0\n"
                                 "Block W/R = 0\n"
                                 "Retrytype = 0(0:non,1:easy,2:full)\n"
                                 "En tProgram Th = 0\n"
                                 "tProgram SLC Upper = 0\n"
                                 "tProgram Non-SLC Upper = 0\n"
                                 "tRead SLC Upper = 0\n"
                                 "tRead Non-SLC Upper = 0\n"
                                 "tProgram SLC Lower = 0\n"
                                 "tProgram Non-SLC Lower = 0\n"
                                 "tRead SLC Lower = 0\n"
                                 "tRead Non-SLC Lower = 0";

TEST_F(SortStatusTest, FourDrivesThroughAWholeSortingRun) {
    SetIniKey("ToolMode", "1");
    SetIniKey("EnSortingLine", "1");
    SetIniKey("RunSortingMode", "1");
    SetIniKey("EnDNUI", "1");
    SetIniKey("RDTTemperatureOffset", "3");
    AddDrives(4);
    // d1 passes late, d2 passes early, d3 fails, d4 reports a state that is no sorting state.
    Script(1, 30, 60, 4);
    Script(2, 0, 30, 4);
    Script(3, 0, 100, 2);
    Script(4, 20, 20, 9);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    int quits = 0;
    panel->SetQuit([&] { ++quits; });
    form.FormCreate({"SortLinkQuit"});
    form.FormShow();
    Scan(form);
    ASSERT_EQ(g_nReadyDriveNum, 4);
    ASSERT_EQ(AP_INIState.ToolMode, 1);
    auto* timer = W<QTimer>(form, QStringLiteral("SortStatusTimer"));
    timer->stop(); // the scan's sorting-link start; START starts it again

    // The end of START in tool type SORT: every drive in its sorting
    // firmware, then the hand-over: one poll at once and the timer.
    for (int d = 1; d <= 4; ++d)
        JumpToSorting(d);
    panel->SORTStatusClick();
    timer->start();
    ExpectSlot(form, 1, COLOUR_YELLOW, "(RDT-In Preparation)");
    ExpectSlot(form, 2, COLOUR_YELLOW, "(RDT-Running)");
    ExpectSlot(form, 3, COLOUR_YELLOW, "(RDT-Running)");
    ExpectSlot(form, 4, COLOUR_YELLOW, "(RDT-In Preparation)");
    for (int d = 1; d <= 4; ++d)
        EXPECT_EQ(g_PortDevInfo[g_DeviceToPortMap[SlotOfDrive(d)]].nStatus, STATUS_RDT_RUNNING) << d;
    EXPECT_EQ(AP_RDT_Param.bSortingLine, 1);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 60000);
    ExpectLocked(form, true);
    EXPECT_EQ(quits, 0);
    // The status record is kept per port: d2 runs with its loop pair.
    const uint8_t* kept = AP_Instance[g_DeviceToPortMap[SlotOfDrive(2)]].aRdtStatus;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept), 4), "SORT");
    EXPECT_EQ(kept[rdt::status::STATE], 1);
    EXPECT_EQ(GetLe16(kept + rdt::status::SLC_LOOPS), 2);
    EXPECT_EQ(GetLe16(kept + rdt::status::TEMPERATURES), 42);

    // 60 s: d2 passed (read back, the DN page shown), d4 failed; the others go on.
    clock_.Advance(60000);
    form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"))->setCurrentIndex(1);
    panel->SortStatusTimerTimer();
    ExpectSlot(form, 1, COLOUR_YELLOW, "(RDT-Running)");
    ExpectSlot(form, 2, COLOUR_LIME, "(RDT-Done)");
    ExpectSlot(form, 3, COLOUR_YELLOW, "(RDT-Running)");
    ExpectSlot(form, 4, COLOUR_RED, "(RDT-Fail)");
    EXPECT_EQ(g_PortDevInfo[g_DeviceToPortMap[SlotOfDrive(2)]].nStatus, STATUS_PASS);
    EXPECT_EQ(g_PortDevInfo[g_DeviceToPortMap[SlotOfDrive(4)]].nStatus, STATUS_PASS); // 1, not -1
    EXPECT_EQ(form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"))->currentIndex(), 0);
    EXPECT_EQ(W<QTextEdit>(form, QStringLiteral("Main_RDTSettingMemo"))->toPlainText().toStdString(), kZeroSummary);
    EXPECT_EQ(AP_RDT_Param.bSortingLine, 1); // drives still sort
    EXPECT_TRUE(timer->isActive());
    ExpectLocked(form, false); // a drive finished: unlocked until the next poll
    EXPECT_EQ(quits, 0);

    // 120 s, through the timer itself: d1 passed, d3 failed; no drive sorts.
    clock_.Advance(60000);
    timer->setInterval(1);
    QElapsedTimer wait;
    wait.start();
    while (timer->isActive() && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ExpectSlot(form, 1, COLOUR_LIME, "(RDT-Done)");
    ExpectSlot(form, 2, COLOUR_LIME, "(RDT-Done)");
    ExpectSlot(form, 3, COLOUR_RED, "(RDT-Fail)");
    ExpectSlot(form, 4, COLOUR_RED, "(RDT-Fail)");
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(AP_RDT_Param.bSortingLine, 2); // the last drive handled failed
    ExpectLocked(form, false);
    EXPECT_EQ(quits, 1);
    SavePng(form, "main_after_sort_run.png");
    auto* pages = W<QTabWidget>(form, QStringLiteral("SettingPageControl"));
    for (int i = 0; i < pages->count(); ++i)
        if (pages->tabText(i) == "Main Page") pages->setCurrentIndex(i);
    SavePng(form, "main_after_sort_run_slots.png");
}

TEST_F(SortStatusTest, AReadFailureKeepsTheSlotAndTheTimerAlive) {
    SetIniKey("ToolMode", "1");
    AddDrives(2);
    Script(1, 0, 10, 4);
    Script(2, 0, 10, 2);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    int quits = 0;
    panel->SetQuit([&] { ++quits; });
    form.FormCreate({"SortLinkQuit"});
    form.FormShow();
    Scan(form);
    ASSERT_EQ(g_nReadyDriveNum, 2);
    for (int d = 1; d <= 2; ++d)
        JumpToSorting(d);
    panel->SORTStatusClick();
    ExpectSlot(form, 1, COLOUR_YELLOW, "(RDT-Running)");
    clock_.Advance(20000);
    // d1's status command fails (a later command of the read, not its first).
    Faults(1).Add({sim::FaultSite::Vendor, 0x3C, sim::FaultKind::NvmeStatus, 6, 0, 0, 0, -1});
    panel->SORTStatusClick();
    ExpectSlot(form, 1, COLOUR_YELLOW, "(RDT-Running)");
    ExpectSlot(form, 2, COLOUR_RED, "(RDT-Fail)");
    EXPECT_EQ(g_PortDevInfo[g_DeviceToPortMap[SlotOfDrive(1)]].nStatus, STATUS_RDT_RUNNING);
    EXPECT_EQ(AP_RDT_Param.bSortingLine, 1);
    EXPECT_TRUE(W<QTimer>(form, QStringLiteral("SortStatusTimer"))->isActive());
    EXPECT_EQ(quits, 0);
    // The fault gone, d1 reports its pass and the program ends.
    Faults(1).Clear();
    panel->SORTStatusClick();
    ExpectSlot(form, 1, COLOUR_LIME, "(RDT-Done)");
    EXPECT_EQ(quits, 1);
}

class AutoWindowRecorder final : public ZediVoDisplay {
  public:
    void ShowDevSts(int state, int boardPort) override { shown.emplace_back(boardPort, state); }
    void Unlock() override {}
    void StartPhaseTimer() override {}
    std::vector<std::pair<int, int>> shown; // (board port, state)
};

// Each drive's sorting state reaches the automatic production window by its
// physical port: running 14, pass 15, fail 16.
TEST_F(SortStatusTest, ThePollReportsEachDriveToTheAutomaticWindow) {
    SetIniKey("ToolMode", "1");
    AddDrives(3);
    Script(1, 0, 100, 4);
    Script(2, 0, 0, 4);
    Script(3, 0, 0, 2);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    panel->SetQuit([] {});
    form.FormCreate({});
    form.FormShow();
    Scan(form);
    ASSERT_EQ(g_nReadyDriveNum, 3);
    for (int d = 1; d <= 3; ++d)
        JumpToSorting(d);
    const AUTO_MP_INFO saved = g_ZediVOInfo;
    Init_Auto_MP_Info(g_ZediVOInfo);
    for (auto& b : g_ZediVOInfo.aDevInfo)
        b.ucPortNo = 0xEE;
    // Board ports in another order than the drives.
    const int board[3] = {5, 2, 0};
    for (int d = 1; d <= 3; ++d)
        g_ZediVOInfo.aDevInfo[board[d - 1]].ucPortNo = static_cast<uint8_t>(g_DeviceToPortMap[SlotOfDrive(d)]);
    g_ZediVOInfo.bCheckFWPhase = 1;
    AutoWindowRecorder window;
    SetZediVoDisplay(&window);
    panel->SORTStatusClick();
    SetZediVoDisplay(nullptr);
    const AUTO_MP_INFO seen = g_ZediVOInfo;
    g_ZediVOInfo = saved;
    EXPECT_EQ(seen.aDevInfo[5].ucRDTResult, 14);
    EXPECT_EQ(seen.aDevInfo[2].ucRDTResult, 15);
    EXPECT_EQ(seen.aDevInfo[0].ucRDTResult, 16);
    std::sort(window.shown.begin(), window.shown.end());
    EXPECT_EQ(window.shown, (std::vector<std::pair<int, int>>{{0, 11}, {2, 12}, {5, 10}}));
}

TEST_F(SortStatusTest, OnlySortToolTypePollsAndWithoutQuitTheProgramStays) {
    AddDrives(1);
    Script(1, 0, 0, 4);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    int quits = 0;
    panel->SetQuit([&] { ++quits; });
    form.FormCreate({});
    form.FormShow();
    Scan(form);
    JumpToSorting(1);
    const int n = SlotOfDrive(1) + 1;
    const std::string before = W<QLabel>(form, QStringLiteral("DeviceLabel%1").arg(n))->text().toStdString();
    AP_INIState.ToolMode = 0; // MPT: the timer's handler does nothing
    panel->SortStatusTimerTimer();
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("DeviceLabel%1").arg(n))->text().toStdString(), before);
    AP_INIState.ToolMode = 1;
    panel->SortStatusTimerTimer();
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("DeviceLabel%1").arg(n))->text().toStdString(), "(RDT-Done)");
    EXPECT_EQ(AP_RDT_Param.bSortingLine, 4);
    EXPECT_EQ(quits, 0); // no SortLinkQuit
}

TEST_F(SortStatusTest, NoSlotMappedLocksAndEndsInSortingLinkMode) {
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    int quits = 0;
    panel->SetQuit([&] { ++quits; });
    form.FormCreate({"SortLinkQuit"});
    form.FormShow();
    AP_RDT_Param.bSortingLine = 0;
    panel->SORTStatusClick();
    EXPECT_FALSE(W(form, QStringLiteral("ExecuteButton"))->isEnabled());
    EXPECT_EQ(quits, 1);
}

// The result scans over two drives: d1 reads, d2's result-block table read fails.
TEST_F(SortStatusTest, ScanSortShowsEachSlotsVerdict) {
    SetIniKey("ToolMode", "1");
    SetIniKey("RDTTemperatureOffset", "3");
    AddDrives(2);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    Scan(form);
    ASSERT_EQ(g_nReadyDriveNum, 2);
    Faults(2).Add({sim::FaultSite::Vendor, 0x48, sim::FaultKind::NvmeStatus, 6, 0, 0, 0, -1});
    panel->ScanSORTResultButtonClick();
    EXPECT_FALSE(form.Running());
    const int s1 = SlotOfDrive(1), s2 = SlotOfDrive(2);
    const int p1 = g_DeviceToPortMap[s1], p2 = g_DeviceToPortMap[s2];
    EXPECT_EQ(g_SlotSortResult[s1], SORT_RESULT_NONE);
    EXPECT_EQ(g_SlotSortResult[s2], SORT_RESULT_SCAN_FAILED);
    auto pane = [&](int s) {
        return W<QGroupBox>(form, QStringLiteral("EasyResult_GB_%1").arg(s, 2, 10, QLatin1Char('0')));
    };
    auto memo = [&](int s) {
        return W<QTextEdit>(form, QStringLiteral("EasyResult_Memo_%1").arg(s, 2, 10, QLatin1Char('0')));
    };
    EXPECT_EQ(pane(s2)->title(), QStringLiteral("Port:%1 - CMD Fail!").arg(p2));
    EXPECT_FALSE(pane(s2)->isEnabled());
    EXPECT_EQ(Background(memo(s2)), COLOUR_RED);
    EXPECT_TRUE(memo(s2)->toPlainText().isEmpty());
    EXPECT_EQ(Background(W(form, QStringLiteral("ResultPanel%1").arg(s2 + 1))), COLOUR_RED);
    EXPECT_EQ(Background(W(form, QStringLiteral("DevicePanel%1").arg(s2 + 1))), COLOUR_RED);
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("BlockDeviceRDTResultLabel1%1").arg(s2 + 1))->text(), "RDT CMD Fail!");
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("DeviceRDTResultLabel%1").arg(s2 + 1))->text(), "[Fail]");
    // d1: no result block anywhere; its nine lines, silver.
    EXPECT_FALSE(pane(s1)->isEnabled());
    EXPECT_EQ(Background(memo(s1)), 0xC0C0C0u);
    EXPECT_EQ(memo(s1)->toPlainText().toStdString(),
              "TBB: 0\nFBB: 0\nPF: 0\nEF: 0\nECC: 0\nMaxTemp: 3 'C\n==SLC / N-SLC==\nTest Loop: 0 / 0\n"
              "ErrBit Th.: 0 / 0");
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("BlockDeviceRDTResultLabel1%1").arg(s1 + 1))->text(), "No RDT Result!");
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("BlockDeviceRDTResultLabel3%1").arg(s1 + 1))->text(), "PF: 0 EF: 0 HT: 3");
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("DeviceRDTResultLabel%1").arg(s1 + 1))->text(),
              "[N.A.]TBB:0 FBB:0 ECC:0 PF:0 EF:0 HT:3")
        << "no result block: no verdict beside the silver panel";
    EXPECT_TRUE(W<QLabel>(form, QStringLiteral("DeviceRDTResultLabel%1").arg(s1 + 1))->isVisibleTo(&form));
    (void)p1;
}

// Scan SORT while the drives still run their sorting firmware: each is read
// in place (its sorting firmware answers the diagnostic firmware's set-up,
// the result-block scan and the page reads) and shows its own verdict; no
// diagnostic firmware is loaded. d2 finished clean, d3 with a flagged die;
// d1 is gone before the scan, so neither sits on the slot of its port.
TEST_F(SortStatusTest, ScanSortReadsDrivesInTheirSortingFirmware) {
    SetIniKey("ToolMode", "1");
    AddDrives(3);
    ASSERT_TRUE(world_->Unplug("d1"));
    ForgetDeviceEvents();
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    Scan(form);
    ASSERT_EQ(g_nReadyDriveNum, 2);
    W<QTimer>(form, QStringLiteral("SortStatusTimer"))->stop();
    const unsigned factory1 = WriteSortedFlash(2, 0);
    WriteSortedFlash(3, 0x01);
    for (int d = 2; d <= 3; ++d)
        JumpToSorting(d);
    test::TraceCapture trace;
    panel->ScanSORTResultButtonClick();
    const int s1 = SlotOfDrive(2), s2 = SlotOfDrive(3);
    const int p1 = g_DeviceToPortMap[s1], p2 = g_DeviceToPortMap[s2];
    ASSERT_NE(s1, p1);
    ASSERT_NE(s2, p2);
    EXPECT_TRUE(trace.Contains("RDT mode Get Sort result , Port(" + std::to_string(p1) + ")\n"))
        << trace.All();
    EXPECT_FALSE(trace.Contains("Initial GDP fail!")) << trace.All();
    EXPECT_EQ(g_SlotSortResult[s1], SORT_RESULT_PASS);
    EXPECT_EQ(g_SlotSortResult[s2], SORT_RESULT_FLAGGED);
    auto pane = [&](int s) {
        return W<QGroupBox>(form, QStringLiteral("EasyResult_GB_%1").arg(s, 2, 10, QLatin1Char('0')));
    };
    EXPECT_EQ(pane(s1)->title(), QStringLiteral("Port:%1 - Pass!").arg(p1));
    EXPECT_EQ(pane(s2)->title(), QStringLiteral("Port:%1 - Fail!").arg(p2));
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("BlockDeviceRDTResultLabel1%1").arg(s1 + 1))->text(),
              "RDT Pass!");
    EXPECT_EQ(W<QLabel>(form, QStringLiteral("BlockDeviceRDTResultLabel1%1").arg(s2 + 1))->text(),
              "RDT Fail!");
    // The figures are the last die-info page's (its totals), read from the drive.
    const QString row1 = W<QLabel>(form, QStringLiteral("DeviceRDTResultLabel%1").arg(s1 + 1))->text();
    EXPECT_TRUE(row1.startsWith(QStringLiteral("[Pass]TBB:"))) << row1.toStdString();
    EXPECT_TRUE(row1.contains(QStringLiteral(" FBB:%1 ").arg(factory1))) << row1.toStdString();
    EXPECT_TRUE(
        W<QLabel>(form, QStringLiteral("DeviceRDTResultLabel%1").arg(s2 + 1))->text().startsWith("[Fail]"));
    EXPECT_EQ(Background(W(form, QStringLiteral("DevicePanel%1").arg(s1 + 1))), COLOUR_LIME);
    EXPECT_EQ(Background(W(form, QStringLiteral("DevicePanel%1").arg(s2 + 1))), COLOUR_RED);
    for (int d = 2; d <= 3; ++d)
        EXPECT_EQ(Ctrl(d).FwMode(), FW_MODE_RDT) << "d" << d << " was read in place";
    SavePng(form, "scan_sort_in_sorting_firmware.png");
}

// A slot that an earlier run left at "Pass" shows what this scan's read
// gave: no result block is "N.A." on silver, a failed read "Fail" on red, a
// read stopped by its watchdog "N.A." on silver; never the earlier "Pass".
TEST_F(SortStatusTest, ScanSortSlotShowsWhatThisReadGaveNotAnEarlierPass) {
    SetIniKey("ToolMode", "1");
    AddDrives(2);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    Scan(form);
    ASSERT_EQ(g_nReadyDriveNum, 2);
    const int s1 = SlotOfDrive(1), s2 = SlotOfDrive(2);
    // What a passed run leaves: the status the redraw paints as lime "Pass".
    auto earlierPass = [&](int status) {
        for (int s : {s1, s2}) {
            g_PortDevInfo[g_DeviceToPortMap[s]].nStatus = status;
            SlotDisplays().Publish(s, "Pass", COLOUR_LIME);
        }
        form.StopRefresher(); // painted as a finished run leaves it
        ExpectSlot(form, 1, COLOUR_LIME, "Pass");
    };
    earlierPass(STATUS_PASS);
    Faults(2).Add({sim::FaultSite::Vendor, 0x48, sim::FaultKind::NvmeStatus, 6, 0, 0, 0, -1});
    test::TraceCapture trace;
    panel->ScanSORTResultButtonClick();
    // The reader that ended in error names its port's last failure.
    EXPECT_TRUE(trace.Contains("[ERROR]sort result reader: port " + std::to_string(g_DeviceToPortMap[s2]) +
                               ": "))
        << trace.All();
    ASSERT_EQ(g_SlotSortResult[s1], SORT_RESULT_NONE);
    ASSERT_EQ(g_SlotSortResult[s2], SORT_RESULT_SCAN_FAILED);
    ExpectSlot(form, 1, 0xC0C0C0u, "N.A.");
    ExpectSlot(form, 2, COLOUR_RED, "Fail");

    // A reader its watchdog stops: nothing read, nothing passed. (The
    // redraw of a passed slot pauses on the clock that stands still here.)
    Faults(2).Clear();
    earlierPass(STATUS_IDLE);
    platform::VirtualClock still(false);
    still.Advance(clock_.NowMs());
    platform::ScopedClock use(still);
    AP_INIState.TimeOut = 300;
    panel->ScanSORTResultButtonClick();
    EXPECT_EQ(g_SlotSortResult[s1], 0xFF);
    ExpectSlot(form, 1, 0xC0C0C0u, "N.A.");
}

// A slot that an earlier scan passed and whose drive now has no result
// block (code 0): either scan leaves its pane without the earlier "Pass!",
// off, and its panel and memo silver.
TEST_F(SortStatusTest, ACodeZeroSlotShowsNoEarlierPass) {
    SetIniKey("ToolMode", "1");
    AddDrives(1);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    Scan(form);
    ASSERT_EQ(g_nReadyDriveNum, 1);
    const int s = SlotOfDrive(1);
    const int port = g_DeviceToPortMap[s];
    const QString n2 = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
    auto* pane = W<QGroupBox>(form, QStringLiteral("EasyResult_GB_") + n2);
    auto* memo = W<QTextEdit>(form, QStringLiteral("EasyResult_Memo_") + n2);
    QWidget* resultPanel = W(form, QStringLiteral("ResultPanel%1").arg(s + 1));
    for (bool scanSort : {false, true}) {
        SCOPED_TRACE(scanSort ? "Scan SORT" : "Scan Device");
        g_SlotSortResult[s] = SORT_RESULT_PASS; // what the earlier scan left
        panel->ShowVerdicts(scanSort);
        ASSERT_EQ(pane->title(), QStringLiteral("Port:%1 - Pass!").arg(port));
        ASSERT_EQ(Background(memo), 0x008000u);
        if (scanSort)
            panel->ScanSORTResultButtonClick();
        else
            W<QPushButton>(form, QStringLiteral("ScanSortResult_btn"))->click();
        ASSERT_EQ(g_SlotSortResult[s], SORT_RESULT_NONE);
        EXPECT_EQ(pane->title(), QString());
        EXPECT_FALSE(pane->isEnabled());
        EXPECT_FALSE(resultPanel->isEnabled());
        EXPECT_EQ(Background(resultPanel), 0xC0C0C0u);
        EXPECT_EQ(Background(memo), 0xC0C0C0u);
        EXPECT_TRUE(memo->toPlainText().startsWith(QStringLiteral("TBB: 0\n"))) << memo->toPlainText().toStdString();
    }
}

// The two result reads bring the diagnostic firmware up alike but judge its
// failures apart: the scan's reader gives up on a failed start command, the
// detail read goes on; a failed load stops both.
TEST_F(SortStatusTest, AFailedStartFailsTheScanButNotTheDetailRead) {
    SetIniKey("ToolMode", "1");
    AddDrives(2);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    Scan(form);
    ASSERT_EQ(g_nReadyDriveNum, 2);
    const int s2 = SlotOfDrive(2);
    const auto p2 = static_cast<uint8_t>(g_DeviceToPortMap[s2]);
    const struct {
        uint8_t code; // the vendor command that fails
        bool detailReads;
    } cases[] = {{0x11, true}, {0x87, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "fails 0x" << std::hex << int(c.code));
        Faults(2).Clear();
        Faults(2).Add({sim::FaultSite::Vendor, c.code, sim::FaultKind::NvmeStatus, 6, 0, 0, 0, -1});
        panel->ScanSORTResultButtonClick();
        EXPECT_EQ(g_SlotSortResult[s2], SORT_RESULT_SCAN_FAILED);
        EXPECT_EQ(g_SlotSortResult[SlotOfDrive(1)], SORT_RESULT_NONE);
        panel->SettingMemo()->clear();
        panel->GetRDTResult(p2, static_cast<uint8_t>(s2));
        EXPECT_EQ(!panel->SettingMemo()->toPlainText().isEmpty(), c.detailReads);
    }
}

TEST(EasyResult, NineLinesFromTheirOwnFigures) {
    const uint16_t st[9] = {11, 12, 13, 14, 15, 16, 17, 0x1918, 40};
    EXPECT_EQ(EasyResultLines(st, -2),
              (std::vector<std::string>{"TBB: 11", "FBB: 15", "PF: 13", "EF: 14", "ECC: 12", "MaxTemp: 38 'C",
                                        "==SLC / N-SLC==", "Test Loop: 16 / 17", "ErrBit Th.: 24 / 25"}));
}

TEST_F(SortStatusTest, ABadThresholdEndsTheScansWithButtonAndFlagRestored) {
    AddDrives(1);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    Scan(form);
    auto* edit = form.findChild<QLineEdit*>(QStringLiteral("Advance_ECC_TH"));
    auto* labeled = form.findChild<ui::LabeledEdit*>(QStringLiteral("Advance_ECC_TH"));
    ASSERT_TRUE(edit || labeled);
    if (labeled)
        labeled->SetText(QStringLiteral("12x"));
    else
        edit->setText(QStringLiteral("12x"));
    AP_RDT_Param.Advance_PF = 77;
    std::fill(std::begin(g_SlotSortResult), std::end(g_SlotSortResult), 0xFF);
    const size_t boxes = prompt_.Messages().size();
    auto* scanDevice = W<QPushButton>(form, QStringLiteral("ScanSortResult_btn"));
    scanDevice->click();
    EXPECT_TRUE(scanDevice->isEnabled());
    EXPECT_EQ(AP_RDT_Param.Advance_PF, 77); // nothing stored from a bad set
    EXPECT_EQ(g_SlotSortResult[SlotOfDrive(1)], 0xFF);
    W<QPushButton>(form, QStringLiteral("ScanSORTResultButton"))->setEnabled(true);
    W<QPushButton>(form, QStringLiteral("ScanSORTResultButton"))->click();
    EXPECT_FALSE(form.Running());
    ASSERT_EQ(prompt_.Messages().size(), boxes + 2); // the conversion error, twice
    // The fixed text: the next scan runs.
    if (labeled)
        labeled->SetText(QStringLiteral("12"));
    else
        edit->setText(QStringLiteral("12"));
    scanDevice->click();
    EXPECT_EQ(AP_RDT_Param.Advance_ECC, 12);
    EXPECT_EQ(g_SlotSortResult[SlotOfDrive(1)], SORT_RESULT_NONE);
    EXPECT_TRUE(scanDevice->isEnabled());
    (void)panel;
}

TEST_F(SortStatusTest, AReaderPastItsTimeOutIsStoppedAndItsSlotStaysUnread) {
    AddDrives(1);
    TMainForm form;
    auto* panel = new SortStatusPanel(form);
    form.FormCreate({});
    form.FormShow();
    Scan(form);
    platform::VirtualClock still(false); // the reader waits in its first poll for ever
    still.Advance(clock_.NowMs());
    platform::ScopedClock use(still);
    AP_INIState.TimeOut = 300;
    test::TraceCapture trace;
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(panel->MultiGetSORTResult(), 1);
    // The still clock ends no wait: the watchdog's stop did.
    EXPECT_TRUE(trace.Contains("sort result reader stopped by its watchdog"));
    EXPECT_EQ(still.Sleepers(), 0);
    // A watchdog armed with the time-out read as seconds would take 300 s.
    EXPECT_LT(t.elapsed(), 60000);
    EXPECT_EQ(g_SlotSortResult[SlotOfDrive(1)], 0xFF);
}

TEST(SortStateTable, EveryStateAsThePollShowsIt) {
    struct Case {
        uint8_t state;
        int nStatus;
        uint8_t runState;
        bool finished;
        uint32_t colour;
        const char* text;
        const char* trace;
        uint8_t autoMp; // what the automatic production window is told
    };
    const Case cases[] = {
        {1, STATUS_RDT_RUNNING, 1, false, COLOUR_YELLOW, "(RDT-Running)", nullptr, 14},
        {4, STATUS_PASS, 4, true, COLOUR_LIME, "(RDT-Done)", "SORT_RESULT_PASS \n", 15},
        {2, STATUS_PASS, 2, true, COLOUR_RED, "(RDT-Fail)", "SORT_RESULT_FAIL \n", 16},
        {0, STATUS_RDT_RUNNING, 1, false, COLOUR_YELLOW, "(RDT-In Preparation)",
         "PROC_SORT_STATUS SORT FW In Preparation \n", 14},
        {7, STATUS_PASS, 2, true, COLOUR_RED, "(RDT-Fail)", "PROC_SORT_STATUS  not SORT ongoing string \n", 16},
        {9, STATUS_PASS, 2, true, COLOUR_RED, "(RDT-Fail)", "PROC_SORT_STATUS  not SORT ongoing string \n", 16},
        {255, STATUS_PASS, 2, true, COLOUR_RED, "(RDT-Fail)", "PROC_SORT_STATUS  not SORT ongoing string \n", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        const SortStateView v = ViewOfSortState(c.state);
        EXPECT_EQ(v.nStatus, c.nStatus);
        EXPECT_EQ(v.runState, c.runState);
        EXPECT_EQ(v.finished, c.finished);
        EXPECT_EQ(v.colour, c.colour);
        EXPECT_STREQ(v.text, c.text);
        EXPECT_EQ(v.autoMp, c.autoMp);
        if (c.trace)
            EXPECT_STREQ(v.trace, c.trace);
        else
            EXPECT_EQ(v.trace, nullptr);
    }
}

TEST(RdtSettingSummary, EveryLineFromItsOwnField) {
    std::array<uint8_t, 2048> b{};
    auto put16 = [&](int at, uint16_t v) { PutLe16(&b[at], v); };
    std::memcpy(&b[1312], "F0.1.46a", 8);         // MPT: five characters shown
    std::memcpy(&b[1328], "GD2", 3);              // shorter than five: ends at its NUL
    std::memcpy(&b[1360], "RDT77xyz", 8);
    std::memcpy(&b[1344], "2026/12/14 09:30", 16); // fills its 16 bytes
    b[149] = 1;
    b[152] = 9;   // total loops
    b[153] = 4;   // SLC loops
    b[155] = 6;   // SLC R-loop
    b[154] = 7;   // non-SLC R-loop
    b[64] = 11;   // SLC LDPC
    b[65] = 12;   // MLC LDPC
    b[66] = 13;   // TLC/QLC LDPC
    put16(90, 1001);
    put16(88, 1002);
    put16(86, 1003);
    put16(82, 1004);
    put16(84, 1005);
    b[157] = 70;  // TSAD
    b[208] = 21;
    b[145] = 22;
    b[144] = 23;
    b[147] = 24;
    b[146] = 25;
    b[150] = 26;
    b[224] = 2;
    put16(114, 2001);
    put16(118, 2002);
    put16(122, 2003);
    put16(126, 2004);
    put16(116, 2005);
    put16(120, 2006);
    put16(124, 2007);
    put16(128, 2008);
    const std::vector<std::string> want = {"=== MPT: F0.1. ===",
                                           "= GDP: GD2  =",
                                           "= RDT: RDT77  =",
                                           "=2026/12/14 09:30=",
                                           "En Srt NAND Test Loop : O",
                                           "SLC Test Loop : = 4",
                                           "Non-SLC Test Loop : = 5",
                                           "SLC R-Loop/W : = 6",
                                           "Non-SLC R-Loop/W : = 7",
                                           "TLC/QLC LDPC Threshold = 13",
                                           "SLC LDPC Threshold = 11",
                                           "# Bad Block(BB) Per Die:",
                                           "Max BB Th = 1001",
                                           "# Bad Block Per Plane:",
                                           "Max Bad Blocks Th = 1002",
                                           "Read Fail Blocks Th = 1003",
                                           "Program Fail Blocks Th = 1004",
                                           "Erase Fail Th = 1005",
                                           "OpenCard thermal = -5'C,TSAD = 65",
                                           "Fast Sort = 21",
                                           "Erase All = 22",
                                           "Scan FactoryBad = 23",
                                           "Skip ProgStatus = 24",
                                           "Scan EraseStatus = 25",
                                           "Block W/R = 26",
                                           "Retrytype = 2(0:non,1:easy,2:full)",
                                           "En tProgram Th = 0",
                                           "tProgram SLC Upper = 2001",
                                           "tProgram Non-SLC Upper = 2002",
                                           "tRead SLC Upper = 2003",
                                           "tRead Non-SLC Upper = 2004",
                                           "tProgram SLC Lower = 2005",
                                           "tProgram Non-SLC Lower = 2006",
                                           "tRead SLC Lower = 2007",
                                           "tRead Non-SLC Lower = 2008"};
    EXPECT_EQ(RdtSettingLines(b, -5, false), want);
    // The MLC label and its own field; total loops below the SLC loops go negative.
    b[152] = 1;
    const auto mlc = RdtSettingLines(b, 0, true);
    ASSERT_EQ(mlc.size(), 35u);
    EXPECT_EQ(mlc[9], "MLC LDPC Threshold = 12");
    EXPECT_EQ(mlc[6], "Non-SLC Test Loop : = -3");
    // A short block reads as zero past its end.
    EXPECT_EQ(RdtSettingLines(std::span<const uint8_t>(b).first(91), 0, false)[12], "Max BB Th = 0");
}

} // namespace
} // namespace qd::lineforge
