// Verdicts an operator can trust: START refused during a run, every way out
// of START leaves a window that closes, a stopped worker leaves its records
// and files as the stop left them, serial numbers and EUI64 never issued
// twice across a kill, a thread that cannot be created, and the smaller
// bounds of a run (watchdog period, panel refresher).
#include "lineforge/main_window/dn_page.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/item_flow.h"
#include "lineforge/run/port_worker.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/rdt_pages.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/job.h"
#include "qdui/post.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nand.h"
#include "sim/nvme_controller.h"
#include "sim/world.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/lineforge/tool_images.h"
#include "tests/support/trace_capture.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------ START twice

TEST_F(StoppedRunTest, StartDuringARunIsRefusedAtItsFirstLine) {
    AddDrives(2);
    SetKey("EnFlashTest", "1");
    TMainForm form;
    Open(form);
    bool runningAfter = false;
    int statusAfter = 0;
    const int port = PortOfSlot(SlotOfDrive(1));
    test::TraceCapture trace;
    RunWith(form, [&] {
        // The power-board sequence calls START directly.
        form.ExecuteButtonClick();
        runningAfter = form.Running();
        statusAfter = g_PortDevInfo[port].nStatus;
    }, [&] { return g_PortDevInfo[port].nStatus == STATUS_RUNNING; }); // the worker has begun
    EXPECT_TRUE(runningAfter);
    // Refused by its first line, not by a later guard.
    EXPECT_TRUE(trace.Contains("######### - START ignored: a run is active\n"));
    // A second START's partition step would have set the live drive idle.
    EXPECT_EQ(statusAfter, STATUS_RUNNING);
    for (int d : {1, 2})
        EXPECT_EQ(g_PortDevInfo[PortOfSlot(SlotOfDrive(d))].nStatus, STATUS_PASS) << d;
    EXPECT_EQ(AP_INIState.TotalTestCount, 2u);
    EXPECT_FALSE(form.Running());
}

// --------------------------------------------- every way out of START

struct StartExit {
    const char* name;
    std::function<void(RunEngineTest&)> beforeOpen;
    std::function<void(TMainForm&)> afterOpen;
};

class StartExitTest : public RunEngineTest {
  public:
    void Key(const std::string& key, const std::string& value) { SetKey(key, value); }
};

TEST_F(StartExitTest, EveryWayOutOfStartLeavesAWindowThatCloses) {
    const StartExit cases[] = {
        {"conversion error", nullptr,
         [](TMainForm& f) {
             f.findChild<ui::LabeledEdit*>(QStringLiteral("PciVidLabeledEdit"))->SetText(QStringLiteral("ZZZZ"));
         }},
        {"no test item", nullptr,
         [](TMainForm& f) {
             auto* list = f.findChild<QListWidget*>(QStringLiteral("FunCheckListBox"));
             for (int i = 0; i < list->count(); ++i)
                 list->item(i)->setCheckState(Qt::Unchecked);
         }},
        {"thermal settings", [](RunEngineTest& t) { static_cast<StartExitTest&>(t).Key("MinThermal", "70"); }, nullptr},
        {"no DRAM type", [](RunEngineTest& t) { static_cast<StartExitTest&>(t).Key("EnDramTest", "1"); }, nullptr},
        {"write pattern on another part",
         [](RunEngineTest& t) {
             static_cast<StartExitTest&>(t).Key("ToolMode", "1");
             static_cast<StartExitTest&>(t).Key("RunSortingMode", "3");
         },
         nullptr},
    };
    AddDrives(1);
    const std::string sample = ReadAll(Tool("ZEDERE.ini"));
    for (const StartExit& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << sample;
        if (c.beforeOpen) c.beforeOpen(*this);
        TMainForm form;
        Open(form);
        form.show();
        if (c.afterOpen) c.afterOpen(form);
        prompt_.Clear();
        const uint32_t drivesBefore = AP_INIState.TotalTestCount;
        form.findChild<QPushButton*>(QStringLiteral("ExecuteButton"))->click();
        EXPECT_FALSE(prompt_.Calls().empty()); // START said why it stopped
        EXPECT_EQ(AP_INIState.TotalTestCount, drivesBefore);
        EXPECT_FALSE(form.Running());
        EXPECT_TRUE(form.findChild<QPushButton*>(QStringLiteral("ExecuteButton"))->isEnabled());
        prompt_.Clear();
        form.close();
        QApplication::processEvents();
        EXPECT_FALSE(form.isVisible());
        for (const auto& call : prompt_.Calls())
            EXPECT_NE(call.buttons, ui::BoxButtons::YesNo) << call.text.toStdString();
    }
}

// ------------------------------------------- a stopped worker's writes

// One drive whose k-th vendor command hangs; as it starts to hang, the
// record, the slot display and the result files are taken as the stop must
// leave them, and STOP is raised from the window's thread.
class StopPointTest : public RunEngineTest {
  protected:
    struct Taken {
        PORT_DEV_INFO rec{};
        SlotDisplay display;
        std::map<std::string, std::string> files;
    };
    // Every result file of a worker's end written, the MES logs below dir_/mes.
    void AllResultFiles() {
        fs::create_directories(dir_ / "mes");
        SetKey("MESlog_path", (dir_ / "mes").string());
        SetKey("Mes_Log", "1");
        SetKey("EnPavo", "1");
        SetKey("EnDetailIni", "1");
    }
    // A production of the drive (preformat, download) puts its system
    // firmware in flash; the settings file is put back as it was.
    void Produce();
    // The window's constructor clears the settings record whole, the image
    // buffers' pointers with it; buffers an earlier window of this process
    // took are still held, so FormCreate takes none and points none (the
    // download's LDPC pages come from there).
    void OpenWithImages(TMainForm& form) {
        Open(form);
        RepointPortBuffers();
    }
    std::map<std::string, std::string> ResultFiles() const {
        std::map<std::string, std::string> files;
        for (const fs::path& root : {dir_ / "mes", dir_ / "tool" / "log"}) {
            std::error_code ec;
            if (!fs::exists(root, ec)) continue;
            for (const auto& e : fs::recursive_directory_iterator(root)) {
                const std::string name = e.path().filename().string();
                // The run log and the trace are the coordinator's and the program's.
                if (!e.is_regular_file() || (root.filename() == "log" && !name.starts_with("detail"))) continue;
                files[e.path().string()] = ReadAll(e.path().string());
            }
        }
        return files;
    }

    // A stop while a command answers (below). What a late write would
    // change: the port's record, the slot's LBB count, the sorting-fail
    // flag, the port's bad-block counts, the slot's display, the result files.
    struct Late {
        PORT_DEV_INFO rec{};
        uint16_t lbb = 0;
        uint8_t rdtResult = 0;
        std::remove_reference_t<decltype(AP_INIState.BadInfo[0])> badInfo = {};
        SlotDisplay display;
        std::map<std::string, std::string> files;

        bool SameBadInfo(const Late& o) const { return std::memcmp(badInfo, o.badInfo, sizeof badInfo) == 0; }
        bool operator==(const Late& o) const {
            return std::memcmp(&rec, &o.rec, sizeof rec) == 0 && lbb == o.lbb && rdtResult == o.rdtResult &&
                   SameBadInfo(o) && display.status == o.display.status && display.colour == o.display.colour &&
                   display.progress == o.display.progress && display.sn == o.display.sn && files == o.files;
        }
    };
    // What the run without a stop gets to. ResultsUnreadable: the check of
    // the sorting results after the preformat, whose reads the drive no
    // longer answers.
    enum class Reach { InheritedSerial, Pass, NoSortingResult, ResultsUnreadable, LbbCount, BadInfoCount };
    struct Config {
        const char* name;
        std::vector<std::pair<const char*, const char*>> keys; // on top of the config before
        Reach reach;
    };
    // The run without a stop, then one run stopped at each of its stop points.
    void StopAtEachWrite(const Config& config);
    // One run on a new drive stopped at the worker's k-th command (-1: none,
    // each command's state kept in atCommand_ and the end's in atEnd_; -2:
    // between the end's stopped check and its marks). Returns whether the
    // stop came.
    bool RunStoppedAt(const Config& config, int k);
    std::vector<Late> atCommand_;
    Late atEnd_;
};

TEST_F(StopPointTest, AStoppedWorkerLeavesRecordsAndFilesAsTheStopLeftThem) {
    AddDrives(1);
    AllResultFiles();
    SetKey("EnFlashTest", "1");
    SetKey("EnRWTest", "1");
    SetKey("EnCheckTables", "1");
    int stoppedRuns = 0, finishedRuns = 0;
    for (int k : {0, 1, 2, 4, 7, 11, 16, 24, 35, 50, 70, 100, 140, 200, 400, 100000}) {
        SCOPED_TRACE("vendor command " + std::to_string(k));
        for (const auto& [path, text] : ResultFiles())
            fs::remove(path);
        TMainForm form;
        Open(form);
        const int slot = SlotOfDrive(1);
        const int port = PortOfSlot(slot);
        Taken taken;
        bool struck = false;
        Faults(1).Clear();
        sim::FaultRule hang{sim::FaultSite::Vendor, -1, sim::FaultKind::Hang};
        hang.skip = k;
        std::atomic<bool> stopDone{false};
        bool onWindowThread = false;
        hang.onHang = [&] {
            // One of START's own commands (on the window thread or in one of
            // the window's device jobs), before any worker runs.
            if (QThread::currentThread() == form.thread() || !form.Engine()->IsRunning()) {
                onWindowThread = true;
                return;
            }
            // The worker waits in this command: nothing of it moves now.
            struck = true;
            taken.rec = g_PortDevInfo[port];
            taken.display = SlotDisplays().Snapshot()[slot];
            taken.files = ResultFiles();
            ui::PostTo(&form, [&form, &stopDone] {
                form.StopSpeedButtonClick();
                stopDone = true;
                stopDone.notify_all();
            });
            // The hang ends by its time-out on the test clock: it must see the stop.
            stopDone.wait(false);
        };
        Faults(1).Add(hang);
        PORT_DEV_INFO joined{};
        SlotDisplay joinedDisplay;
        std::map<std::string, std::string> joinedFiles;
        form.Engine()->SetWorkersJoinedHook([&] {
            joined = g_PortDevInfo[port];
            joinedDisplay = SlotDisplays().Snapshot()[slot];
            joinedFiles = ResultFiles();
        });
        form.ExecuteButtonClick();
        if (onWindowThread) continue; // the run met a failed command of START: no stop point
        if (!struck) {
            // The run got through: every end step wrote its file.
            ++finishedRuns;
            EXPECT_TRUE(joined.nStatus == STATUS_PASS || joined.nStatus == STATUS_FAIL);
            int slogs = 0, mes = 0;
            for (const auto& [path, text] : joinedFiles) {
                slogs += path.ends_with(".slog");
                mes += path.find("Log file Aray") != std::string::npos;
            }
            EXPECT_EQ(slogs, 1);
            EXPECT_EQ(mes, 1);
            continue;
        }
        ++stoppedRuns;
        // What the stop writes, over what the worker had written.
        PORT_DEV_INFO expected = taken.rec;
        expected.nStatus = STATUS_FAIL;
        expected.nErrorItem = ERROR_ROW_STOP;
        expected.nErrorCode = ERROR_ROW_STOP;
        expected.nResult = -1;
        EXPECT_EQ(joined.nStatus, expected.nStatus);
        EXPECT_EQ(joined.nErrorItem, expected.nErrorItem);
        EXPECT_EQ(joined.nErrorCode, expected.nErrorCode);
        EXPECT_EQ(joined.nErrorDetail, expected.nErrorDetail);
        for (int row = 1; row <= ERROR_ROW_LAST_ITEM; ++row)
            EXPECT_EQ(joined.nItemState[row], expected.nItemState[row]) << "item " << row;
        EXPECT_EQ(std::memcmp(&joined, &expected, sizeof joined), 0) << "some other field of the port record moved";
        EXPECT_EQ(joinedDisplay.status, taken.display.status);
        EXPECT_EQ(joinedDisplay.colour, taken.display.colour);
        EXPECT_EQ(joinedDisplay.progress, taken.display.progress);
        EXPECT_EQ(joinedDisplay.sn, taken.display.sn);
        EXPECT_EQ(joinedFiles, taken.files);
        for (const auto& [path, text] : joinedFiles)
            EXPECT_FALSE(path.ends_with(".slog")) << path;
    }
    EXPECT_GE(stoppedRuns, 10);
    EXPECT_GE(finishedRuns, 1);
}

void StopPointTest::Produce() {
    const std::string settings = ReadAll(Tool("ZEDERE.ini"));
    SetKey("EnPreFormat", "1");
    SetKey("EnDownload", "1");
    SetKey("EnDNUI", "0");
    {
        TMainForm form;
        OpenWithImages(form);
        WriteSystemImage(form);
        form.ExecuteButtonClick();
        const int port = PortOfSlot(SlotOfDrive(1));
        ASSERT_EQ(g_PortDevInfo[port].nStatus, STATUS_PASS) << "failed at row " << g_PortDevInfo[port].nErrorItem;
    }
    std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << settings;
}

// A stop that comes while one of the worker's commands is with the drive:
// the command still answers, so the worker goes on with data in hand and
// every write after it (the inherited serial number, the EUI64, an item's
// detail, a count, a note, the end's marks and files) must meet the
// stopped check. Each run meets a new drive: a stopped run leaves the
// drive in another state, and the next would send other commands. What
// the stop found differs from what a late write would put there: the
// EUI64 and the detail hold other values, the serial number is inherited
// from the drive, the sorting-fail flag is clear, the drive has bad blocks
// that the counts do not hold yet.
void StopPointTest::StopAtEachWrite(const Config& config) {
    SCOPED_TRACE(config.name);
    AllResultFiles();
    SetKey("IDEMACapacity", "2000");
    for (const auto& [key, value] : config.keys)
        SetKey(key, value);
    atCommand_.clear();
    RunStoppedAt(config, -1);
    const int commands = static_cast<int>(atCommand_.size());
    ASSERT_GT(commands, 0);
    // A late write can only follow a command after which the worker writes
    // something the stop must leave: those are the stop points (every
    // command would take a run each, hundreds of them). A count's run stops
    // after the commands after which the count changes; its other writes
    // are the item frame's, which the other runs stop after.
    std::vector<int> points;
    for (int k = 0; k < commands; ++k) {
        const Late& at = atCommand_[static_cast<size_t>(k)];
        const Late& next = k + 1 < commands ? atCommand_[static_cast<size_t>(k) + 1] : atEnd_;
        const bool written = config.reach == Reach::LbbCount       ? at.lbb != next.lbb
                             : config.reach == Reach::BadInfoCount ? !at.SameBadInfo(next)
                                                                   : k + 1 == commands || !(at == next);
        if (written) points.push_back(k);
    }
    if (config.reach == Reach::LbbCount || config.reach == Reach::BadInfoCount) {
        EXPECT_GE(points.size(), 1u) << "the count was never written";
    } else {
        EXPECT_GE(points.size(), 4u);
    }
    int stops = 0;
    for (int k : points)
        stops += RunStoppedAt(config, k);
    EXPECT_EQ(stops, static_cast<int>(points.size()));
    if (config.reach == Reach::Pass) {
        EXPECT_TRUE(RunStoppedAt(config, -2));
    }
}

bool StopPointTest::RunStoppedAt(const Config& config, int k) {
    SCOPED_TRACE(k == -2 ? std::string("before the end's marks") : "command " + std::to_string(k));
    const bool counts = config.reach == Reach::LbbCount || config.reach == Reach::BadInfoCount;
    world_ = sim::SimWorld::Create();
    hub_ = world_->AddHub(world_->AddRootHub(), 1, 4, "h1");
    AddDrives(1);
    sim::DriveModel& model = *sim::ModelOf(*world_->FindDrive("d1"));
    sim::NvmeController& ctrl = model.Controller();
    if (counts || config.reach == Reach::ResultsUnreadable) {
        // The flash of the settings' part, and a factory-bad and a
        // grown-bad block on two dies, in planes 0 and 3: units the counts
        // hold.
        EXPECT_TRUE(GiveSettingsFlash(*ctrl.Nand()));
        ctrl.Nand()->SetBad({0, 0, 0}, 100, sim::BadKind::Factory);
        ctrl.Nand()->SetBad({1, 0, 0}, 203, sim::BadKind::Grown);
    }
    if (config.reach == Reach::ResultsUnreadable) {
        // A sorting result on every die (its info page in the last block),
        // which the check before the preformat finds.
        const sim::NandGeometry& part = ctrl.Nand()->Geometry();
        const auto last = static_cast<uint16_t>(part.blocks - 1);
        std::vector<uint8_t> page(part.pageBytes, 0);
        std::memcpy(page.data(), rdt::info::MARKER, rdt::MARKER_LENGTH);
        for (uint8_t ch = 0; ch < part.channels; ++ch)
            for (uint8_t ce = 0; ce < part.ces; ++ce) {
                EXPECT_EQ(ctrl.Nand()->Erase({ch, ce, 0}, last), sim::kNandOk);
                EXPECT_EQ(ctrl.Nand()->Program({ch, ce, 0}, last, 0, sim::PageOptions{1, 1, 1, 0}, page), sim::kNandOk);
            }
    }
    if (config.reach == Reach::LbbCount) Produce();
    for (const auto& [path, text] : ResultFiles())
        fs::remove(path);
    TMainForm form;
    OpenWithImages(form);
    if (config.reach == Reach::InheritedSerial) WriteSystemImage(form);
    const int slot = SlotOfDrive(1);
    const int port = PortOfSlot(slot);
    qd::CopyText(g_PortDevInfo[port].sEUI64, "STALE-EUI64");
    g_PortDevInfo[port].nErrorDetail = 0x5A;
    // Counts an earlier run of this process left, which no count of this drive gives.
    std::memset(AP_INIState.BadInfo[port], 0xA5, sizeof AP_INIState.BadInfo[port]);
    Late taken, joined;
    auto snapshot = [&](Late& l) {
        l.rec = g_PortDevInfo[port];
        l.lbb = g_LBBCount[slot];
        l.rdtResult = AP_Instance[port].ucRdtResult;
        std::memcpy(l.badInfo, AP_INIState.BadInfo[port], sizeof l.badInfo);
        l.display = SlotDisplays().Snapshot()[slot];
        l.files = ResultFiles();
    };
    bool struck = false;
    std::atomic<bool> stopDone{false};
    auto stopHere = [&] {
        struck = true;
        snapshot(taken);
        ui::PostTo(&form, [&form, &stopDone] {
            form.StopSpeedButtonClick();
            stopDone = true;
            stopDone.notify_all();
        });
        stopDone.wait(false);
    };
    int seen = 0;
    bool unanswered = false;
    ctrl.SetCommandObserver([&](const platform::NvmeCommand&, bool) {
        // The worker's own commands: START's come before it starts, the
        // end's hand-off sends its after the worker finished.
        if (QThread::currentThread() == form.thread() || !form.Engine()->IsRunning() ||
            g_PortDevInfo[port].nStatus != STATUS_RUNNING)
            return;
        // From the first command after the preformat passed, the drive
        // fails every command (this one included).
        if (config.reach == Reach::ResultsUnreadable && !unanswered &&
            g_PortDevInfo[port].nItemState[ITEM_ROW_PREFORMAT] == ITEM_PASS) {
            unanswered = true;
            model.Faults().Add({.site = sim::FaultSite::Admin, .kind = sim::FaultKind::NvmeStatus, .times = -1});
        }
        if (k == -1) {
            atCommand_.emplace_back();
            snapshot(atCommand_.back());
        }
        if (seen++ == k) stopHere();
    });
    if (k == -2) form.Engine()->SetBeforeFinishHook([&](int) { stopHere(); });
    form.Engine()->SetWorkersJoinedHook([&] { snapshot(joined); });
    prompt_.Clear();
    form.ExecuteButtonClick();
    ctrl.SetCommandObserver(nullptr);
    if (k == -1) {
        atEnd_ = joined;
        // The run got through what it is run for.
        int slogs = 0, notes = 0;
        for (const auto& [path, text] : joined.files) {
            slogs += path.ends_with(".slog");
            notes += path.ends_with("-RDT.log");
        }
        switch (config.reach) {
        case Reach::InheritedSerial:
            EXPECT_NE(std::string(joined.rec.sBurnedSerialNum), "");
            break;
        case Reach::NoSortingResult:
            EXPECT_EQ(joined.rec.nErrorItem, ROW_SORTING_RESULT);
            EXPECT_EQ(joined.rdtResult, 1);
            EXPECT_EQ(notes, 1);
            break;
        case Reach::ResultsUnreadable:
            EXPECT_TRUE(unanswered) << "the preformat never passed";
            EXPECT_EQ(joined.rec.nItemState[ITEM_ROW_PREFORMAT], ITEM_PASS);
            EXPECT_EQ(joined.rec.nErrorItem, ROW_SORTING_RESULT);
            EXPECT_EQ(joined.rdtResult, 1);
            break;
        case Reach::Pass:
        case Reach::LbbCount:
        case Reach::BadInfoCount:
            EXPECT_EQ(joined.rec.nStatus, STATUS_PASS) << "failed at row " << joined.rec.nErrorItem;
            EXPECT_EQ(slogs, 1);
            break;
        }
        if (config.reach == Reach::InheritedSerial || config.reach == Reach::Pass ||
            config.reach == Reach::LbbCount) {
            EXPECT_NE(std::string(joined.rec.sEUI64), "STALE-EUI64");
        }
        if (config.reach == Reach::LbbCount) {
            EXPECT_GT(joined.lbb, 0);
        }
        if (config.reach == Reach::BadInfoCount) {
            EXPECT_EQ(joined.rec.nItemState[ITEM_ROW_ERASE_BLOCKS], ITEM_PASS);
            EXPECT_EQ(joined.badInfo[0][0][0], 1) << "the factory-bad block 100 (plane 0)";
            EXPECT_EQ(joined.badInfo[1][0][3], 1) << "the grown-bad block 203 (plane 3)";
        }
        return struck;
    }
    if (!struck) return false;
    Late expected = taken;
    expected.rec.nStatus = STATUS_FAIL;
    expected.rec.nErrorItem = ERROR_ROW_STOP;
    expected.rec.nErrorCode = ERROR_ROW_STOP;
    expected.rec.nResult = -1;
    EXPECT_EQ(std::string(joined.rec.sBurnedSerialNum), std::string(expected.rec.sBurnedSerialNum));
    EXPECT_EQ(std::string(joined.rec.sEUI64), std::string(expected.rec.sEUI64));
    EXPECT_EQ(joined.rec.nErrorDetail, expected.rec.nErrorDetail);
    EXPECT_EQ(joined.rec.nStatus, expected.rec.nStatus);
    EXPECT_EQ(std::memcmp(&joined.rec, &expected.rec, sizeof joined.rec), 0) << "some other field moved";
    EXPECT_EQ(joined.lbb, expected.lbb);
    EXPECT_EQ(joined.rdtResult, expected.rdtResult);
    EXPECT_TRUE(joined.SameBadInfo(expected)) << "the erase-all's bad-block counts moved";
    EXPECT_EQ(joined.display.status, expected.display.status);
    EXPECT_EQ(joined.display.colour, expected.display.colour);
    EXPECT_EQ(joined.display.progress, expected.display.progress);
    EXPECT_EQ(joined.display.sn, expected.display.sn);
    EXPECT_EQ(joined.files, expected.files);
    for (const auto& [path, text] : joined.files)
        EXPECT_FALSE(path.ends_with(".slog")) << path;
    return true;
}

// Four runs, each config's keys on top of the one before: the inherit
// mode (the download's loader blocks then fail the drive, after the
// identity is taken); an item that reports a detail, with the DNUI read
// on, which passes (the drive never ran its system firmware: the read ends
// at its jump); the preformat's check of the sorting result, which a drive
// never sorted fails (the sorting-fail flag and the line's note written);
// the inheritance's check of the result blocks after the preformat, which
// a sorted drive that stops answering fails (the flag written), and which
// a worker stopped before it still reaches.
TEST_F(StopPointTest, AStopWhileACommandAnswersDropsEveryLaterWrite) {
    const Config configs[] = {
        {"inherit", {{"EnDownload", "1"}, {"SNInputMode", "6"}, {"EnDNUI", "0"}, {"EnFlashTest", "0"}}, Reach::InheritedSerial},
        {"detail", {{"EnDownload", "0"}, {"SNInputMode", "0"}, {"EnDNUI", "1"}, {"EnFlashTest", "1"}}, Reach::Pass},
        {"no sorting result", {{"EnFlashTest", "0"}, {"EnPreFormat", "1"}}, Reach::NoSortingResult},
        {"results unreadable after the preformat",
         {{"Mes_Log", "0"}, {"EnDNUI", "0"}, {"EnEraseSearch", "0"}, {"EnInheritRDT", "1"}, {"EnInheritSorting", "1"}},
         Reach::ResultsUnreadable},
    };
    for (const Config& config : configs)
        StopAtEachWrite(config);
}

// The bad-block counts a worker writes after the last command that reads
// them: the DNUI read of a drive a production (preformat, download) left
// in its system firmware counts the bad units into the slot's LBB count;
// SORT's erase-all with its bad-block count writes the port's counts into
// the shared settings.
TEST_F(StopPointTest, AStopWhileACommandAnswersDropsALateBadBlockCount) {
    const Config configs[] = {
        {"DNUI count", {{"SNInputMode", "0"}, {"EnDNUI", "1"}, {"EnClearSMARTInfo", "1"}}, Reach::LbbCount},
        {"erase-all count",
         {{"ToolMode", "1"}, {"EnEraseAllBlocks", "1"}, {"CheckEraseAllBBNum", "1"}, {"EnClearSMARTInfo", "0"}},
         Reach::BadInfoCount},
    };
    for (const Config& config : configs)
        StopAtEachWrite(config);
}

// The detail page's bad-unit count of a produced drive (the DNUI read in its
// system firmware): the units of classes 1..4 (types 6, 5, 4, 3), each unit
// once however many banks report it; units of the other types (1 early bad,
// 2, 7) are not in it. The drive's
// parameter page goes into the worker's own copy of the flash settings: the
// shared records the other ports' runs use keep what they held.
TEST_F(StopPointTest, TheLbbCountAddsTheUnitsOfClassesOneToFour) {
    using Entries = std::vector<std::tuple<uint16_t, uint8_t, uint32_t>>;
    auto answer = [](const Entries& entries) {
        std::vector<uint8_t> a(4, 0);
        PutLe16(a.data(), static_cast<uint16_t>(entries.size()));
        for (auto [unit, type, mask] : entries) {
            uint8_t e[8] = {};
            PutLe16(&e[0], unit);
            e[2] = type;
            PutLe32(&e[4], mask);
            a.insert(a.end(), e, e + 8);
        }
        return a;
    };
    const struct {
        const char* name;
        Entries bank0, bank1;
        uint32_t units; // distinct units of classes 1..4
    } cases[] = {
        {"no bad unit", {}, {}, 0},
        {"one unit of type 3 (class 4)", {{14, 3, 0x1}}, {}, 1},
        {"other types only", {{10, 1, 0x1}, {15, 7, 0x2}}, {{16, 2, 0x1}}, 0},
        {"every type, one unit on two banks",
         {{10, 1, 0x1}, {11, 6, 0x1}, {12, 5, 0x3}, {13, 4, 0x1}, {14, 3, 0x1}, {15, 7, 0x1}},
         {{12, 5, 0x10}, {16, 2, 0x10}},
         4},
    };
    SetKey("IDEMACapacity", "2000");
    AddDrives(1);
    Produce();
    SetKey("SNInputMode", "0");
    SetKey("EnDNUI", "1");
    SetKey("EnClearSMARTInfo", "1");
    sim::NvmeController& ctrl = sim::ModelOf(*world_->FindDrive("d1"))->Controller();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& answers = ctrl.SysFirmware().badUnitAnswers;
        answers.clear();
        for (uint8_t bank = 0; bank < 8; ++bank)
            answers[bank] = answer(bank == 0 ? c.bank0 : bank == 1 ? c.bank1 : Entries{});
        TMainForm form;
        OpenWithImages(form);
        const int slot = SlotOfDrive(1);
        std::snprintf(AP_Variable.SyS_FM_CUSTOMIZE_Ver, sizeof AP_Variable.SyS_FM_CUSTOMIZE_Ver, "shared");
        form.ExecuteButtonClick();
        const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(slot)];
        ASSERT_EQ(rec.nStatus, STATUS_PASS) << "failed at row " << rec.nErrorItem;
        EXPECT_EQ(g_LBBCount[slot], c.units);
        EXPECT_STREQ(AP_Variable.SyS_FM_CUSTOMIZE_Ver, "shared");
    }
}

// A worker stopped before its thread began: its entry writes nothing, not
// the line's state file, the sorting-fail flag nor the serial number.
TEST_F(RunEngineTest, AWorkerStoppedBeforeItBeganWritesNothing) {
    AddDrives(1);
    SetKey("EnDetailIni", "1");
    SetKey("EnPavo", "1");
    fs::create_directories(dir_ / "mes");
    SetKey("MESlog_path", (dir_ / "mes").string());
    TMainForm form;
    Open(form);
    const int port = PortOfSlot(SlotOfDrive(1));
    AP_Instance[port].ucRdtResult = 7;
    form.Engine()->SetJobStarter([&form, port](ui::Job& job) {
        qd::CopyText(g_PortDevInfo[port].sBurnedSerialNum, "KEPT");
        form.Engine()->StopAll();
        job.Start();
    });
    std::string serial;
    form.Engine()->SetWorkersJoinedHook([&] { serial = g_PortDevInfo[port].sBurnedSerialNum; });
    form.ExecuteButtonClick();
    EXPECT_EQ(serial, "KEPT");
    EXPECT_EQ(g_PortDevInfo[port].nErrorItem, ERROR_ROW_STOP);
    EXPECT_EQ(AP_Instance[port].ucRdtResult, 7);
    std::error_code ec;
    for (fs::directory_iterator it(dir_ / "tool" / "log", ec), end; !ec && it != end; it.increment(ec))
        EXPECT_FALSE(it->path().filename().string().starts_with("detail")) << it->path();
}

// -------------------------------------------- serial numbers across a kill

class SerialKillTest : public StoppedRunTest {
  protected:
    struct Issued {
        std::vector<std::string> serials;
        std::string euiLoaded; // the EUI64 counter the life loaded
        std::string euiAtKill; // and the one the file held when it was killed
        std::vector<int> errors;
        bool killedInTheRun = false; // the settings file was taken in the run's wait
    };
    // One program life: load, START, and a kill while the workers run (the
    // settings file as it stood then; the exit's save never comes), or
    // after START returned (a life whose workers end at once, before the
    // run's wait is first seen). The serial numbers are those the drives
    // received by the run's end.
    Issued RunAndKill(bool inTheRun, const std::function<void()>& beforeStart = {}) {
        Issued out;
        std::string atKill;
        {
            // The drives' arrivals of the life before (a download powers a
            // drive off and on) arm no rescan in this one: it could move a
            // drive out of its slot while START prepares the run.
            ForgetDeviceEvents();
            TMainForm form;
            form.KillTimer(TIMER_RESCAN);
            Open(form);
            WriteSystemImage(form);
            form.Engine()->SetWorkersJoinedHook([&] {
                for (int s = 0; s < MAX_SLOTS; ++s) {
                    const int port = PortOfSlot(s);
                    if (port == NO_PORT) continue;
                    const PORT_DEV_INFO& rec = g_PortDevInfo[port];
                    out.errors.push_back(rec.nErrorItem);
                    if (rec.sBurnedSerialNum[0]) out.serials.emplace_back(rec.sBurnedSerialNum);

                }
            });
            if (beforeStart) beforeStart();
            out.euiLoaded = AP_INIState.EUI64;
            prompt_.Clear();
            // Once the run waits, every drive has been prepared: the kill
            // comes while the workers run (a real run lasts minutes).
            if (inTheRun)
                RunWith(form, [&] {
                    atKill = ReadAll(Tool("ZEDERE.ini"));
                    out.killedInTheRun = true;
                }, [&] { return form.Engine()->IsRunning(); });
            else
                form.ExecuteButtonClick();
            for (const auto& call : prompt_.Calls())
                if (call.buttons != ui::BoxButtons::YesNo) ADD_FAILURE() << "START said: " << call.text.toStdString();
            if (!inTheRun) atKill = ReadAll(Tool("ZEDERE.ini"));
        }
        settings::ProfileFile f;
        f.LoadText(atKill);
        out.euiAtKill = f.ReadString("DeviceSetting", "EUI64", "");
        std::ofstream(Tool("ZEDERE.ini"), std::ios::binary) << atKill;
        return out;
    }
};

TEST_F(SerialKillTest, NoSerialNumberIsIssuedTwiceAcrossKills) {
    AddDrives(2);
    SetKey("EnDownload", "1");
    SetKey("SNInputMode", "1");
    SetKey("SerialNum", "000000001");
    SetKey("EnMaxSN", "1");
    SetKey("MaxSerialNum", "000000003");
    SetKey("IDEMACapacity", "2000");
    // START's partition check would wait on the run's stopped clock.
    SetKey("EnNoCheckPartition", "1");
    std::vector<std::string> serials;
    std::vector<int> errors;
    auto life = [&](bool inTheRun) {
        const Issued got = RunAndKill(inTheRun);
        serials.insert(serials.end(), got.serials.begin(), got.serials.end());
        errors.insert(errors.end(), got.errors.begin(), got.errors.end());
        return got.killedInTheRun;
    };
    // The lives that issue numbers are killed while their workers run; the
    // third has none to issue.
    EXPECT_TRUE(life(true));
    EXPECT_TRUE(life(true));
    life(false);
    // The operator raises the limit after it was reached.
    SetKey("MaxSerialNum", "000000005");
    EXPECT_TRUE(life(true));
    // 1 and 2, then the limit 3 once; after that the counter is exhausted
    // until the new limit, which goes on after 3.
    std::vector<std::string> counters;
    for (const std::string& sn : serials)
        counters.push_back(sn.substr(sn.size() - 9));
    EXPECT_EQ(counters, (std::vector<std::string>{"000000001", "000000002", "000000003", "000000004", "000000005"}));
    ASSERT_EQ(errors.size(), 8u);
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(errors[static_cast<size_t>(i)], kRowCheckMaxSn) << i;
    for (int i : {0, 1, 2, 6, 7})
        EXPECT_NE(errors[static_cast<size_t>(i)], kRowCheckMaxSn) << i;
}

// The EUI64 counter is saved with the serial counter, before the run's
// first drive starts: each life killed while its workers run leaves the
// counter past its drives' values in the file, so the next life starts past
// them and no EUI64 value is given twice.
TEST_F(SerialKillTest, NoEui64IsIssuedTwiceAcrossKills) {
    AddDrives(2);
    SetKey("EnDownload", "1");
    SetKey("SNInputMode", "1");
    SetKey("SerialNum", "000000001");
    SetKey("EnAutoIncrementEUI64", "1");
    SetKey("EUI64", "00000000FE");
    SetKey("IDEMACapacity", "2000");
    SetKey("EnNoCheckPartition", "1");
    std::vector<std::string> loaded, atKill, serials;
    for (int life = 0; life < 3; ++life) {
        const Issued got = RunAndKill(true);
        EXPECT_TRUE(got.killedInTheRun) << life;
        loaded.push_back(got.euiLoaded);
        atKill.push_back(got.euiAtKill);
        serials.insert(serials.end(), got.serials.begin(), got.serials.end());
    }
    // Two drives a life: FE and FF, 100 and 101, 102 and 103.
    EXPECT_EQ(loaded, (std::vector<std::string>{"00000000FE", "0000000100", "0000000102"}));
    EXPECT_EQ(atKill, (std::vector<std::string>{"0000000100", "0000000102", "0000000104"}));
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), 6u);
}

// Before the run's first drive starts, the file holds both counters past
// every drive of the run.
TEST_F(SerialKillTest, BothCountersPastTheRunAreInTheFileBeforeItsFirstDriveStarts) {
    AddDrives(2);
    SetKey("EnDownload", "1");
    SetKey("SNInputMode", "1");
    SetKey("SerialNum", "000000001");
    SetKey("EnAutoIncrementEUI64", "1");
    SetKey("EUI64", "00000000FE");
    SetKey("IDEMACapacity", "2000");
    SetKey("EnNoCheckPartition", "1");
    TMainForm form;
    Open(form);
    WriteSystemImage(form);
    std::vector<std::string> atStarts;
    form.Engine()->SetJobStarter([&](ui::Job& job) {
        settings::ProfileFile f;
        f.LoadText(ReadAll(Tool("ZEDERE.ini")));
        atStarts.push_back(f.ReadString("DeviceSetting", "SerialNum", "") + " " +
                           f.ReadString("DeviceSetting", "EUI64", ""));
        job.Start();
    });
    prompt_.Clear();
    form.ExecuteButtonClick();
    for (const auto& m : prompt_.Messages()) ADD_FAILURE() << "START said: " << m.toStdString();
    EXPECT_EQ(atStarts, std::vector<std::string>(2, "000000003 0000000100"));
    form.Engine()->SetJobStarter({});
}

// START writes the port map straight into the settings file; the serial
// counters saved while the run goes keep it there with START's values, so a
// kill mid-run loses neither the keys nor the operator's last map.
TEST_F(SerialKillTest, ThePortMapStartWroteOutlivesAKillMidRun) {
    AddDrives(2);
    SetKey("EnDownload", "1");
    SetKey("SNInputMode", "1");
    SetKey("SerialNum", "000000001");
    SetKey("IDEMACapacity", "2000");
    SetKey("DevicePortMap_16", "7"); // the map before this START
    RunAndKill(true, [] {
        g_CustomizePortMap[0] = 3;
        g_CustomizePortMap[15] = 42;
    });
    settings::ProfileFile f;
    f.LoadText(ReadAll(Tool("ZEDERE.ini")));
    // Saved during the run, after START's own save.
    EXPECT_NE(f.ReadString("DeviceSetting", "SerialNum", ""), "000000001");
    EXPECT_EQ(f.ReadString("Setting", "EnCustomizePortMap", ""), "0");
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_1", ""), "3");
    for (int i = 2; i <= 15; ++i)
        EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_" + std::to_string(i), ""), "65535") << i;
    EXPECT_EQ(f.ReadString("Setting", "DevicePortMap_16", ""), "42");
}

// ------------------------------------------------ no thread, no refresher

TEST_F(RunEngineTest, AThreadThatCannotBeCreatedFailsItsDriveAndTheRefresherStops) {
    AddDrives(2);
    TMainForm form;
    Open(form);
    form.Engine()->SetJobStarter([](ui::Job&) { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
    bool refresherStarted = false;
    form.Engine()->SetWorkersJoinedHook([&] { refresherStarted = form.RefresherRunning(); });
    prompt_.Clear();
    form.ExecuteButtonClick();
    std::vector<QString> expected;
    for (int s = 0; s < MAX_SLOTS; ++s)
        if (PortOfSlot(s) != NO_PORT) expected.push_back(QStringLiteral("Create thread fail[%1]").arg(s));
    EXPECT_EQ(prompt_.Messages(), expected);
    EXPECT_EQ(AP_INIState.TotalTestCount, 2u);
    EXPECT_EQ(AP_INIState.NumberOfPass, 0u);
    EXPECT_FALSE(form.Engine()->IsRunning());
    EXPECT_TRUE(refresherStarted);
    EXPECT_FALSE(form.RefresherRunning()) << "the panel refresher still runs after the run";
}

TEST_F(RunEngineTest, AVeryLongWatchdogPeriodStillArmsTheTimer) {
    AddDrives(1);
    TMainForm form;
    Open(form);
    form.SetTimer(1, 4000000000u); // TimeOut of 66,666 minutes
    EXPECT_TRUE(form.TimerArmed(1));
    // Armed for real: a negative interval leaves a timer that reads active
    // but never fires.
    bool longest = false;
    for (QTimer* t : form.findChildren<QTimer*>())
        if (t->isActive() && t->interval() == INT32_MAX) longest = true;
    EXPECT_TRUE(longest);
    form.KillTimer(1);
}

// The S.M.A.R.T. clear takes the out buffer as the step before left it (it
// is not cleared for it): a clear that fails at its jump, before it writes
// the buffer, keeps those bytes as its error record. With calibration off,
// the step before is the preparation, whose last drive answer fills the
// buffer's head.
TEST_F(RunEngineTest, AFailedSmartClearKeepsTheBufferTheStepBeforeLeft) {
    AddDrives(1);
    SetKey("EnCalibration", "0");
    SetKey("EnClearSMARTInfo", "1");
    TMainForm form;
    Open(form);
    const int slot = SlotOfDrive(1);
    const int port = PortOfSlot(slot);
    sim::NvmeController& ctrl = sim::ModelOf(*world_->FindDrive("d1"))->Controller();
    // From the clear's first Identify on, the drive answers no Identify: its
    // jump finds no firmware.
    std::atomic<bool> struck{false};
    ctrl.SetCommandObserver([&](const platform::NvmeCommand& c, bool admin) {
        if (!admin || c.opcode != kNvmeAdminIdentify || struck) return;
        if (SlotDisplays().Slot(slot)->Snapshot().status != "Clear SMART") return;
        struck = true;
        Faults(1).Add({.site = sim::FaultSite::Admin, .code = kNvmeAdminIdentify, .times = -1});
    });
    uint8_t* record = ErrorSlotTable[port][ITEM_ROW_CLEAR_SMART];
    std::memset(record, 0xEE, kErrorSlotBytes);
    form.ExecuteButtonClick();
    ctrl.SetCommandObserver(nullptr);
    ASSERT_TRUE(struck);
    EXPECT_EQ(g_PortDevInfo[port].nItemState[ITEM_ROW_CLEAR_SMART], ITEM_FAIL);
    EXPECT_EQ(g_PortDevInfo[port].nErrorItem, ITEM_ROW_CLEAR_SMART);
    EXPECT_EQ(ctrl.ProductionTests().smartClears, 0);
    const auto head = std::span<const uint8_t>(record, 32);
    EXPECT_TRUE(std::any_of(head.begin(), head.end(), [](uint8_t b) { return b != 0; }))
        << "the record holds a cleared buffer";
    EXPECT_FALSE(std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0xEE; }))
        << "no record was kept";
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// ------------------------------------------------------ flash geometry

struct GeometryCase {
    const char* name;
    int channels, ces, luns, planes;
    bool ok, idTablesOk;
    int idTableLuns, badInfoPlanes;
};

TEST(FlowGeometryTest, EachTableIsCheckedAgainstItsOwnBounds) {
    test::GlobalRecordsGuard keep{test::GlobalRecordsGuard::Start::Cleared};
    const GeometryCase cases[] = {
        {"4 x 2 x 1 x 4", 4, 2, 1, 4, true, true, 1, 4},
        {"six planes", 4, 2, 1, 6, true, true, 1, 4},
        {"two CEs of four LUNs", 4, 2, 4, 2, true, true, 2, 2},
        {"four CEs of two LUNs", 8, 4, 2, 4, true, true, 2, 4},
        {"eight CEs of one LUN: no die map holds them", 8, 8, 1, 2, false, false, 1, 2},
        {"four CEs of four LUNs: 16 banks", 2, 4, 4, 2, false, false, 2, 2},
        {"nine channels", 9, 1, 1, 2, false, false, 1, 2},
        {"no channel", 0, 1, 1, 2, false, false, 1, 2},
    };
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.name);
        AP_FlashSet.ucChannel = static_cast<uint8_t>(c.channels);
        AP_FlashSet.ucBankNum = static_cast<uint8_t>(c.ces);
        AP_FlashSet.ucDiePerCE = static_cast<uint8_t>(c.luns);
        AP_FlashSet.ucPlanes = static_cast<uint8_t>(c.planes);
        const FlowGeometry g = CheckFlowGeometry();
        EXPECT_EQ(g.ok, c.ok);
        EXPECT_EQ(g.idTablesOk, c.idTablesOk);
        EXPECT_EQ(g.idTableLuns, c.idTableLuns);
        EXPECT_EQ(g.badInfoPlanes, c.badInfoPlanes);
        EXPECT_EQ(g.planes, c.planes);
        EXPECT_EQ(g.banks, c.ces * c.luns);
    }
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

TEST_F(RunEngineTest, QcStartStopsWhenTheLdpcImagesCannotBeCheckedOrRead) {
    AddDrives(1);
    SetKey("ToolMode", "2");
    // The first LDPC page of every rate goes: the check finds it missing.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "tool"))
        if (e.path().filename().string().find("_page1.bin") != std::string::npos &&
            e.path().filename().string().starts_with("ldpc_rate"))
            std::filesystem::remove(e.path());
    TMainForm form;
    Open(form);
    prompt_.Clear();
    form.ExecuteButtonClick();
    const auto messages = prompt_.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), QStringLiteral("Check LDPC bin Fail!")), messages.end());
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    EXPECT_EQ(g_PortDevInfo[PortOfSlot(SlotOfDrive(1))].nStatus, STATUS_IDLE);
}

// A drive the world makes from world.ini is a produced drive: its loader
// blocks hold what a download writes there, the LDPC pages among them, from
// the tool folder's LDPC image. QC's "Check Code Block" passes on it with
// the image START loads from that folder, wherever its loader blocks are.
TEST_F(RunEngineTest, QcCheckCodeBlockPassesOnANewWorldDrive) {
    SetKey("ToolMode", "2");
    SetKey("QCCheckCodeBlockInfo", "1");
    const struct {
        const char* name;
        const char* keys;
    } cases[] = {{"loader blocks 0 and 1", ""}, {"loader blocks 2 and 3", "LoaderBlockCopies=2,3\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path folder = dir_ / "world";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // No flash list in the world's folder: the tool folder's (QD_TOOL_DIR).
        std::ofstream(folder / "world.ini")
            << "[Hub.root]\nKind=root_hub30\nPorts=4\n[Hub.h1]\nParent=root\nPort=1\nPorts=4\n"
               "[Drive.d1]\nParent=h1\nPort=1\nBridge=JMS583\nCapacityMB=1000\nFlashPart=X396B2\n"
            << c.keys;
        std::string error;
        ASSERT_TRUE(sim::SimWorld::LoadFromFolder(folder.string(), world_, error)) << error;
        root_ = world_->FindHub("root");
        hub_ = world_->FindHub("h1");
        hubs_ = {hub_};
        platform::InstallBackend(world_->MakeBackend());
        ForgetDeviceEvents();
        // Each program life starts without port buffers; its window allocates them.
        ASSERT_TRUE(FreePortBuffers());
        TMainForm form;
        Open(form);
        form.ExecuteButtonClick();
        const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(SlotOfDrive(1))];
        EXPECT_EQ(rec.nItemState[ITEM_ROW_CHECK_CODE_BLOCK], ITEM_PASS);
        EXPECT_EQ(rec.nStatus, STATUS_PASS) << "failed item " << rec.nErrorItem;
        platform::InstallBackend(platform::MakeLinuxBackend());
    }
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// ------------------------------------------------ breaks that slipped past

TEST_F(RunEngineTest, AnEmptyCheckListGivesNoProgressStepAndTheRunStillEnds) {
    AddDrives(1);
    TMainForm form;
    Open(form);
    // An empty list passes START's check; the workers count 0 ticked items.
    form.findChild<QListWidget*>(QStringLiteral("FunCheckListBox"))->clear();
    form.ExecuteButtonClick();
    const int slot = SlotOfDrive(1);
    EXPECT_EQ(g_PortDevInfo[PortOfSlot(slot)].nStatus, STATUS_PASS);
    EXPECT_EQ(SlotDisplays().Snapshot()[slot].progress, 100);
}

TEST_F(RunEngineTest, TheUidLogLinesEndWithTheirExtraCarriageReturn) {
    AddDrives(1);
    SetKey("EnSaveUID", "1"); // the sample part is one of the UID parts
    TMainForm form;
    Open(form);
    form.ExecuteButtonClick();
    const std::string uid = ReadAll(form.LogFolder() + "UID.log");
    ASSERT_FALSE(uid.empty());
    EXPECT_NE(uid.find(" UID:\r\r\n"), std::string::npos) << uid;
    EXPECT_NE(uid.find("ch(0) ce(0) lun(0)"), std::string::npos);
    // No line ends without the CR the line tools' reader adds.
    for (size_t at = uid.find('\n'); at != std::string::npos; at = uid.find('\n', at + 1))
        EXPECT_TRUE(at >= 2 && uid[at - 1] == '\r' && uid[at - 2] == '\r') << at;
}

// Serial numbers as a drive may hand them over (an inherited serial comes
// from the drive's flash): control bytes, line ends, bytes of no character,
// a record filled to its end. A reader of UID.log that splits lines at CR or
// at LF still sees one header line per drive, then its die lines.
TEST_F(RunEngineTest, HostileSerialNumbersKeepTheUidLogOneLinePerField) {
    const std::string hostile[] = {
        std::string("Q1\rch(0) ce(0) lun(0) 0\rX"), "A\n UID:\nB", "T\tA\tB", "\x1b[2J\x1b]0;x\x07",
        "\xff\xfe\xc3(", "../../etc/x", std::string(200, 'S'), std::string("N\0UL", 4),
    };
    AddDrives(1);
    SetKey("EnSaveUID", "1");
    TMainForm form;
    Open(form);
    const int port = PortOfSlot(SlotOfDrive(1));
    for (const std::string& sn : hostile) {
        SCOPED_TRACE(testing::PrintToString(sn));
        char (&record)[sizeof g_PortDevInfo[0].sBurnedSerialNum] = g_PortDevInfo[port].sBurnedSerialNum;
        // What the record holds: the bytes up to its size, unterminated when full.
        const std::string held = sn.substr(0, std::min(sn.size(), sizeof record));
        form.Engine()->SetWorkersJoinedHook([&] {
            std::memset(record, 0, sizeof record);
            std::memcpy(record, held.data(), held.size());
        });
        form.ExecuteButtonClick();
        const std::string uid = ReadAll(form.LogFolder() + "UID.log");
        ASSERT_FALSE(uid.empty());
        for (char c : uid)
            EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\r' || c == '\n') << int{c};
        std::vector<std::string> lines;
        std::string line;
        for (char c : uid) {
            if (c == '\r' || c == '\n') {
                if (!line.empty()) lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        ASSERT_TRUE(line.empty()) << "a last line without its end: " << line;
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], platform::ShowControlBytes(std::string(held.c_str(), strnlen(held.c_str(), held.size()))) +
                                " UID:");
        for (std::size_t i = 1; i < lines.size(); ++i) {
            int ch = -1, ce = -1, lun = -1, used = 0;
            ASSERT_EQ(std::sscanf(lines[i].c_str(), "ch(%d) ce(%d) lun(%d)%n", &ch, &ce, &lun, &used), 3) << lines[i];
            std::istringstream bytes(lines[i].substr(static_cast<std::size_t>(used)));
            int fields = 0;
            for (std::string b; bytes >> b; ++fields)
                EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << lines[i];
            EXPECT_EQ(fields, 32) << lines[i];
        }
    }
}

} // namespace
} // namespace qd::lineforge
