// The main window's handlers send their drive commands as jobs of the
// window: a drive that never answers holds no handler's window, requests
// made meanwhile are turned away (a scan follows), and STOP and close end
// every job by its stop (no hung wait runs out on its own).
#include "lineforge/aux_windows/check_flash_tool_form.h"
#include "lineforge/aux_windows/device_info_form.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/port_dev_info.h"
#include "qdui/widgets.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/volume_model.h"
#include "sim/world.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/hanging_clock.h"
#include "tests/support/trace_capture.h"

#include <QCoreApplication>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;
using sim::FaultKind;
using sim::FaultRule;
using sim::FaultSite;

constexpr uint8_t kRead = 0x02; // the partition check reads sector 0

// What a handler needs before it runs: the operator's answers, settings.
enum class Prep { None, EraseYes, SpiFile, PortAnswer, DramTool, Sweep, ModuleScan, FilledEdits };

struct Handler {
    const char* name;
    std::function<void(TMainForm&)> run;
    FaultSite site; // the command that hangs
    int code;       // -1: the first command of the site
    QString description;
    bool queuesScan; // a scan asked for meanwhile follows (a redraw drops it)
    bool sorting = false; // the drives run their sorting firmware
    bool ntfs = false;    // d1 holds a partition START refuses: START ends after its checks
    Prep prep = Prep::None;
    // The hung drive never answers in the hang test either: the window's
    // timer presses STOP (START would otherwise go on into a run).
    bool stopInsteadOfAnswer = false;
};

constexpr uint8_t kRamWrite = 0x87;   // the diagnostic firmware's load
constexpr uint8_t kSortStatus = 0x3C; // the sorting firmware's status page
constexpr uint8_t kIdentify = 0x06;
constexpr int kAnyCommand = -1;

// The auxiliary windows of slot 1's drive, opened from the main window.
TDeviceInfoForm* DeviceInfo(TMainForm& f) {
    auto* w = new TDeviceInfoForm(&f);
    w->SetMainForm(&f);
    w->nPort = g_DeviceToPortMap[0];
    w->nDevice = 1;
    return w;
}
TCheckFlashToolForm* CheckFlashTool(TMainForm& f) {
    auto* w = new TCheckFlashToolForm(&f);
    w->SetMainForm(&f);
    w->port = g_DeviceToPortMap[0];
    return w;
}
// The device info window's Flash ID page, after its info page read.
void FlashIdPage(TMainForm& f) {
    TDeviceInfoForm* w = DeviceInfo(f);
    w->FormShow();
    w->findChild<QTabWidget*>(QStringLiteral("DeviceInfoPageControl"))->setCurrentIndex(1);
}

const Handler kHandlers[] = {
    // A scan asked for inside the redraw is turned away (the redraw marks
    // the window busy, as a scan does).
    {"slot redraw", [](TMainForm& f) { f.UpdateDrawPanel(); }, FaultSite::Io, kRead, QStringLiteral("slot probe"),
     false},
    {"SORT button", [](TMainForm& f) { f.SORTButtonClick(f.Slots().SORTButton[0]); }, FaultSite::Vendor, kRamWrite,
     QStringLiteral("sorting result read"), true},
    {"sorting status poll", [](TMainForm& f) { (new SortStatusPanel(f))->SORTStatusClick(); }, FaultSite::Vendor,
     kSortStatus, QStringLiteral("sorting status poll"), true, true},
    {"Polling RDT", [](TMainForm& f) { (new SortStatusPanel(f))->PollingRDTClick(); }, FaultSite::Vendor, kSortStatus,
     QStringLiteral("Polling RDT"), true, true},
    // One reader job per drive, waited for together; a scan asked for
    // meanwhile follows the pass's closing redraw.
    {"Scan SORT", [](TMainForm& f) { (new SortStatusPanel(f))->ScanSORTResultButtonClick(); }, FaultSite::Vendor,
     kRamWrite, QStringLiteral("sort result reader"), true},
};

// The handlers moved last: each runs on drives fresh from the scan (the
// earlier ones change the drives' firmware).
const Handler kMovedHandlers[] = {
    {"START partition check", [](TMainForm& f) { f.ExecuteButtonClick(); }, FaultSite::Io, kRead,
     QStringLiteral("partition check"), true, false, true},
    {"START flash module scan", [](TMainForm& f) { f.ExecuteButtonClick(); }, FaultSite::Vendor, kRamWrite,
     QStringLiteral("flash module scan"), true, false, false, Prep::ModuleScan, true},
    {"Auto Detect", [](TMainForm& f) { f.AutoDetectButtonClick(nullptr); }, FaultSite::Vendor, kRamWrite,
     QStringLiteral("GDP load"), true, false, false, Prep::FilledEdits},
    {"Erase Code Block", [](TMainForm& f) { f.EraseCodeBlockClick(); }, FaultSite::Vendor, kRamWrite,
     QStringLiteral("GDP load"), true, false, false, Prep::EraseYes},
    {"Jump to Loader", [](TMainForm& f) { f.JumpToLoaderClick(); }, FaultSite::Vendor, kAnyCommand,
     QStringLiteral("jump to loader"), true},
    // A drive in its system firmware is only asked whether it is (identify).
    {"Jump To System", [](TMainForm& f) { f.JumpToSystemClick(); }, FaultSite::Admin, kAnyCommand,
     QStringLiteral("jump to system"), true},
    // Behind the bridge every command is first a SCSI command.
    {"Calibration", [](TMainForm& f) { f.CalibrationButtonClick(); }, FaultSite::Scsi, kAnyCommand,
     QStringLiteral("calibration"), true},
    {"T2", [](TMainForm& f) { f.Test2SpeedButtonClick(); }, FaultSite::Vendor, kAnyCommand,
     QStringLiteral("GPIO read"), true},
    {"Program SPI", [](TMainForm& f) { f.ProgramSPIClick(); }, FaultSite::Vendor, kAnyCommand,
     QStringLiteral("SPI program"), true, false, false, Prep::SpiFile},
    {"Read Chip ID", [](TMainForm& f) { f.ReadChipIDButtonClick(); }, FaultSite::Vendor, kRamWrite,
     QStringLiteral("GDP load"), true},
    {"Del Partition", [](TMainForm& f) { f.DelPartitionClick(); }, FaultSite::Io, kRead,
     QStringLiteral("partition deletion"), true, false, true, Prep::PortAnswer},
    {"Dram Tool", [](TMainForm& f) { f.DramTool1Click(); }, FaultSite::Scsi, kAnyCommand,
     QStringLiteral("firmware mode check"), true, false, false, Prep::DramTool},
    {"Nand Sweep Test GDP load", [](TMainForm& f) { f.NandSweepTestClick(); }, FaultSite::Vendor, kRamWrite,
     QStringLiteral("GDP load"), true, false, false, Prep::Sweep},
    {"device info", [](TMainForm& f) { DeviceInfo(f)->FormShow(); }, FaultSite::Admin, kIdentify,
     QStringLiteral("device info"), true},
    {"device info Flash ID", FlashIdPage, FaultSite::Vendor, kRamWrite, QStringLiteral("device info flash ID"), true},
    {"check flash tool", [](TMainForm& f) { CheckFlashTool(f)->FormShow(); }, FaultSite::Vendor, kRamWrite,
     QStringLiteral("check flash tool bring-up"), true},
    {"check flash tool page read", [](TMainForm& f) { CheckFlashTool(f)->ReadPageButtonClick(); },
     FaultSite::Scsi, kAnyCommand, QStringLiteral("check flash tool page read"), true},
    {"check flash tool block erase", [](TMainForm& f) { CheckFlashTool(f)->EraseBlockButtonClick(); },
     FaultSite::Scsi, kAnyCommand, QStringLiteral("check flash tool block erase"), true},
};

class DeviceJobsTest : public MainFormTest {
  protected:
    sim::FaultPlan& Faults(const char* drive) { return sim::ModelOf(*world_->FindDrive(drive))->Faults(); }
    // The handler's command hangs on every drive (`times` times each).
    void HangAll(const Handler& h, int times) {
        if (h.sorting && times != 0)
            for (int s = 0; s < 2; ++s) {
                sim::ModelOf(*world_->FindDrive(s == 0 ? "d1" : "d2"))->Controller().RunFirmware(FW_MODE_RDT);
                ASSERT_TRUE(VP_EnableVendorCmd(static_cast<uint8_t>(g_DeviceToPortMap[s]), 1, 0));
            }
        for (const char* d : {"d1", "d2"}) {
            Faults(d).Clear();
            Faults(d).Add(FaultRule{.site = h.site, .code = h.code, .kind = FaultKind::Hang, .times = times});
        }
    }
    // A window with two drives scanned on a sound drive.
    std::unique_ptr<TMainForm> Scanned() {
        if (!world_->FindDrive("d1")) AddDrives(2);
        // The tests ask for every scan themselves: the drives' arrivals and
        // the start-up would otherwise arm a rescan that lands in whichever
        // handler runs 3 s later.
        ForgetDeviceEvents();
        auto form = std::make_unique<TMainForm>();
        form->KillTimer(TIMER_RESCAN);
        form->EnumUSBDevice();
        EXPECT_EQ(g_nPortConnectedNum, 2);
        return form;
    }
    void StopOrClose(bool close, const Handler& h);
    void HangOne(TMainForm& form, const Handler& h);
    TMainForm* form_ = nullptr; // the window Prepare readies
    void Prepare(const Handler& h, TMainForm& form) {
        form_ = &form;
        prompt_.Clear();
        AP_INIState.EnScanCHCEBeforeExecute = h.prep == Prep::ModuleScan ? 1 : 0;
        switch (h.prep) {
        case Prep::EraseYes:
            prompt_.Queue(ui::PromptAnswer::Yes());
            break;
        case Prep::SpiFile: {
            std::ofstream(Tool("spi.bin"), std::ios::binary) << std::string(5000, 'S');
            prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("spi.bin"))));
            prompt_.Queue(ui::PromptAnswer::Text(QStringLiteral("0")));
            break;
        }
        case Prep::PortAnswer:
            prompt_.Queue(ui::PromptAnswer::Text(QStringLiteral("0")));
            break;
        case Prep::DramTool:
            std::filesystem::create_directories(dir_ / "tool/DramTool");
            std::ofstream(Tool("DramTool/TelunDebugTool")) << "tool";
            break;
        case Prep::Sweep:
            prompt_.Queue(ui::PromptAnswer::Yes());
            prompt_.Queue(ui::PromptAnswer::Text(QStringLiteral("0")));
            break;
        case Prep::FilledEdits:
            // A shown window's empty edits would end the detection first.
            for (ui::LabeledEdit* e : form_->findChildren<ui::LabeledEdit*>())
                if (e->Text().isEmpty()) e->SetText(QStringLiteral("1"));
            break;
        case Prep::None:
        case Prep::ModuleScan:
            break;
        }
    }
    // Sector 0 of d1: an MBR with an NTFS partition, kept by the settings.
    void PutNtfs(const Handler& h) {
        std::array<uint8_t, 512> mbr{};
        if (h.ntfs) {
            mbr[446 + 4] = 0x07;
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
        }
        // Del Partition wipes only with the deletion setting on.
        AP_INIState.EnDeleteVolumeBeforeMP = h.prep == Prep::PortAnswer ? 1 : 0;
        AP_INIState.EnNoCheckPartition = 0;
        ASSERT_TRUE(sim::ModelOf(*world_->FindDrive("d1"))->Write(0, mbr, {}));
    }
};

// A flag a thread waits on (real time-out: a broken test fails, not hangs).
class Gate {
  public:
    void Open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A timer of the window thread that ticks every 100 ms and, after three
// ticks while the drive hangs, lets the drive answer (or presses STOP).
struct Ticker {
    QTimer timer;
    int ticks = 0;
    Ticker(test::HangingWorkerClock& hanging, TMainForm& form, bool stop) {
        timer.setInterval(100);
        QObject::connect(&timer, &QTimer::timeout, [this, &hanging, &form, stop] {
            if (++ticks != 3) return;
            // After STOP the drive answers again: what follows runs on a
            // sound drive.
            if (stop) form.StopSpeedButtonClick();
            hanging.Release();
        });
    }
};

// The installed clock follows real time on the window thread, so a
// handler's own pause there (Delay) ends.
struct ClockPump {
    QTimer timer;
    explicit ClockPump(test::HangingWorkerClock& hanging) {
        QObject::connect(&timer, &QTimer::timeout, [&hanging] { hanging.SleepMs(10, {}); });
        timer.start(10);
    }
};

// The handler's command hangs until the window's timer has ticked three
// times (then the drive answers, or STOP is pressed).
void DeviceJobsTest::HangOne(TMainForm& form, const Handler& h) {
    SCOPED_TRACE(h.name);
    test::HangingWorkerClock hanging;
    platform::ScopedClock useHanging(hanging);
    HangAll(h, 1);
    PutNtfs(h);
    Prepare(h, form);
    test::TraceCapture trace;
    Ticker ticker(hanging, form, h.stopInsteadOfAnswer);
    bool busy = false;
    test::WhenACommandHangs(hanging, &form, [&] {
        busy = form.ScanRunning();
        ticker.timer.start();
        // Turned away while the handler waits.
        form.ExecuteButtonClick();
        form.UpdateDrawPanel();
        form.EnumUSBDevice();
    });
    ClockPump pump(hanging);
    const int scans = form.ScanCount();
    // No command of the handler (the turned-away requests above included)
    // reaches a drive from the window's thread, whatever command it is.
    std::atomic<int> onWindowThread{0};
    const std::thread::id window = std::this_thread::get_id();
    for (const char* d : {"d1", "d2"})
        sim::ModelOf(*world_->FindDrive(d))
            ->Controller()
            .SetCommandObserver([&onWindowThread, window](const platform::NvmeCommand&, bool) {
                if (std::this_thread::get_id() == window) ++onWindowThread;
            });
    h.run(form);
    QCoreApplication::processEvents();
    EXPECT_EQ(form.DeviceJobs().Running(), 0);
    for (const char* d : {"d1", "d2"})
        sim::ModelOf(*world_->FindDrive(d))->Controller().SetCommandObserver(nullptr);
    EXPECT_EQ(onWindowThread.load(), 0) << "a drive command ran on the window's thread";
    // Del Partition ends with a scan of its own.
    EXPECT_EQ(form.ScanCount(), scans + (h.queuesScan ? 1 : 0) + (h.prep == Prep::PortAnswer ? 1 : 0));
    EXPECT_GE(hanging.waiting_, 1) << "the command hung off the window thread";
    EXPECT_GE(ticker.ticks, 3) << "the window's timer ran while the handler waited";
    EXPECT_TRUE(busy);
    EXPECT_FALSE(form.ScanRunning());
    EXPECT_TRUE(trace.Contains("START ignored"));
    EXPECT_TRUE(trace.Contains("redraw skipped"));
    EXPECT_EQ(form.DeviceJobs().Running(), 0);
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", trace.All().c_str());
    ticker.timer.stop();
    hanging.Release();
}

TEST_F(DeviceJobsTest, AHungDriveHoldsNoHandlersWindow) {
    auto form = Scanned();
    for (const Handler& h : kHandlers)
        HangOne(*form, h);
}

// STOP or close while a handler's job waits on a drive that never answers.
void DeviceJobsTest::StopOrClose(bool close, const Handler& h) {
    SCOPED_TRACE(h.name);
    auto form = Scanned();
    form->show();
    test::HangingWorkerClock hanging;
    platform::ScopedClock useHanging(hanging);
    ClockPump pump(hanging);
    HangAll(h, -1);
    PutNtfs(h);
    Prepare(h, *form);
    test::TraceCapture trace;
    size_t messagesAtStop = 0;
    // The jobs' end, seen from the window thread (the handler may go on
    // with window work of its own afterwards).
    QTimer ended;
    ended.setInterval(1);
    QObject::connect(&ended, &QTimer::timeout, [&] {
        if (form->DeviceJobs().Running() != 0) return;
        ended.stop();
        hanging.Release(); // what the handler does afterwards runs on a sound drive
    });
    test::WhenACommandHangs(hanging, form.get(), [&] {
        ended.start();
        const std::vector<QString> running = form->DeviceJobs().RunningDescriptions();
        EXPECT_FALSE(running.empty());
        for (const QString& d : running)
            EXPECT_EQ(d, h.description);
        messagesAtStop = prompt_.Messages().size();
        if (close)
            EXPECT_FALSE(form->close()) << "the window waits for its job";
        else
            form->StopSpeedButtonClick();
    });
    h.run(*form);
    EXPECT_EQ(form->DeviceJobs().Running(), 0);
    EXPECT_GE(hanging.stopped_, 1);
    // The stop ended the hung wait: none ran out on its own.
    EXPECT_EQ(hanging.timedOut_, 0) << "a job did not honour its stop";
    EXPECT_EQ(form->DeviceJobs().Running(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->isVisible(), !close);
    // Stopped, the handler shows nothing more.
    EXPECT_EQ(prompt_.Messages().size(), messagesAtStop) << trace.All();
    HangAll(h, 0);
}

TEST_F(DeviceJobsTest, StopEndsEveryKindOfHungJob) {
    for (const Handler& h : kHandlers) {
        StopOrClose(false, h);
    }
}

TEST_F(DeviceJobsTest, CloseEndsEveryKindOfHungJob) {
    for (const Handler& h : kHandlers) {
        StopOrClose(true, h);
    }
}

class MovedHandlerJobsTest : public DeviceJobsTest, public ::testing::WithParamInterface<size_t> {
  protected:
    const Handler& H() const { return kMovedHandlers[GetParam()]; }
};

TEST_P(MovedHandlerJobsTest, AHungDriveHoldsNoWindow) {
    auto form = Scanned();
    HangOne(*form, H());
}

TEST_P(MovedHandlerJobsTest, StopEndsItsHungJob) {
    StopOrClose(false, H());
}

TEST_P(MovedHandlerJobsTest, CloseEndsItsHungJob) {
    StopOrClose(true, H());
}

INSTANTIATE_TEST_SUITE_P(Handlers, MovedHandlerJobsTest,
                         ::testing::Range<size_t>(0, std::size(kMovedHandlers)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (const char* c = kMovedHandlers[info.param].name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// START's disk rescan is a kernel call no stop can cut: while START waits in
// it the window runs its timers and turns START and scans away; STOP or close
// asked meanwhile ends START as soon as the call returns, before any worker;
// a scan asked for meanwhile runs only once START has ended (not after a
// close).
TEST_F(DeviceJobsTest, TheDiskRescanOfStartHoldsNoWindowAndStopOrCloseEndStartThere) {
    const Handler partitioned{"START disk rescan", nullptr, FaultSite::Io, kRead, QStringLiteral("disk rescan"),
                              true, false, true};
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "STOP");
        auto form = Scanned();
        form->show();
        for (const char* d : {"d1", "d2"})
            Faults(d).Clear();
        PutNtfs(partitioned);
        // d1's partition is wiped, so START rescans its disk.
        AP_INIState.EnDeleteVolumeBeforeMP = 1;
        AP_INIState.DelVolumeMode = 0;
        Gate kernel;
        std::atomic<bool> inRescan{false};
        world_->VolumeModel().SetRescanHook([&](const std::string&) {
            inRescan = true;
            kernel.Wait();
        });
        test::TraceCapture trace;
        int ticks = 0;
        bool busy = false;
        std::vector<QString> running;
        const int scans = form->ScanCount();
        QTimer ticker;
        ticker.setInterval(100);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (!inRescan) return;
            if (++ticks == 1) {
                busy = form->ScanRunning();
                running = form->DeviceJobs().RunningDescriptions();
                form->ExecuteButtonClick();
                form->EnumUSBDevice();
            }
            if (ticks != 3) return;
            if (close)
                form->close();
            else
                form->StopSpeedButtonClick();
            kernel.Open(); // the kernel call returns
        });
        ticker.start();
        form->ExecuteButtonClick();
        ticker.stop();
        EXPECT_GE(ticks, 3) << "the window's timer ran while START waited";
        EXPECT_TRUE(busy);
        EXPECT_EQ(running, std::vector<QString>{QStringLiteral("disk rescan")});
        EXPECT_TRUE(trace.Contains("START ignored"));
        EXPECT_TRUE(trace.Contains("EnumUSBDevice queued"));
        EXPECT_TRUE(trace.Contains("START stopped in the disk rescan"));
        EXPECT_EQ(form->DeviceJobs().Running(), 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(form->ScanCount(), scans + (close ? 0 : 1));
        EXPECT_EQ(form->isVisible(), !close);
        world_->VolumeModel().SetRescanHook(nullptr);
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", trace.All().c_str());
    }
}

// A scan asked for while START waits in one of its jobs runs once START's
// checks are over, never between its steps (where it would rebuild the slot
// map START walks).
TEST_F(DeviceJobsTest, AScanAskedForDuringStartWaitsUntilStartsChecksAreOver) {
    auto form = Scanned();
    const Handler partitioned{"START", nullptr, FaultSite::Io, kRead, QStringLiteral("disk rescan"), true, false,
                              true};
    for (const char* d : {"d1", "d2"})
        Faults(d).Clear();
    PutNtfs(partitioned);
    AP_INIState.EnDeleteVolumeBeforeMP = 1;
    AP_INIState.DelVolumeMode = 0;
    AP_INIState.EnScanCHCEBeforeExecute = 1;
    // The flash module scan fails its load: START ends after its rescan and
    // the pause that follows it.
    Faults("d1").Add(FaultRule{.site = FaultSite::Vendor, .code = kRamWrite, .kind = FaultKind::NvmeStatus,
                               .times = -1});
    // The scan is asked for from the rescan, as a device event would.
    world_->VolumeModel().SetRescanHook([&](const std::string&) {
        QMetaObject::invokeMethod(form.get(), [&] { form->EnumUSBDevice(); }, Qt::QueuedConnection);
    });
    test::TraceCapture trace;
    const int scans = form->ScanCount();
    form->ExecuteButtonClick();
    QCoreApplication::processEvents();
    world_->VolumeModel().SetRescanHook(nullptr);
    const std::string text = trace.All();
    const size_t queued = text.find("EnumUSBDevice queued");
    const size_t startEnded = text.find("[ERROR]flash module scan");
    ASSERT_NE(queued, std::string::npos) << text;
    ASSERT_NE(startEnded, std::string::npos) << text;
    // The queued scan's start comes after START's last step.
    const size_t scanRan = text.find("######### - EnumUSBDevice\r\n", queued);
    ASSERT_NE(scanRan, std::string::npos) << text;
    EXPECT_GT(scanRan, startEnded) << text;
    EXPECT_EQ(form->ScanCount(), scans + 1);
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// An auxiliary window's own close ends the job its handler waits for; the
// main window stays, and its list holds nothing afterwards.
TEST_F(DeviceJobsTest, AnAuxiliaryWindowsCloseEndsItsHungJob) {
    const struct {
        const char* name;
        std::function<QDialog*(TMainForm&)> open; // the window, its handler run
        std::function<void(QDialog*)> run;
        FaultSite site;
        int code;
    } cases[] = {
        {"device info", [](TMainForm& f) -> QDialog* { return DeviceInfo(f); },
         [](QDialog* w) { static_cast<TDeviceInfoForm*>(w)->FormShow(); }, FaultSite::Admin, kIdentify},
        {"check flash tool", [](TMainForm& f) -> QDialog* { return CheckFlashTool(f); },
         [](QDialog* w) { static_cast<TCheckFlashToolForm*>(w)->FormShow(); }, FaultSite::Vendor, kRamWrite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto form = Scanned();
        form->show();
        QDialog* window = c.open(*form);
        window->show();
        test::HangingWorkerClock hanging;
        platform::ScopedClock useHanging(hanging);
        for (const char* d : {"d1", "d2"}) {
            Faults(d).Clear();
            Faults(d).Add(FaultRule{.site = c.site, .code = c.code, .kind = FaultKind::Hang, .times = -1});
        }
        prompt_.Clear();
        bool closed = false;
        test::WhenACommandHangs(hanging, form.get(), [&] {
            closed = true;
            window->close();
        });
        c.run(window);
        const int timedOut = hanging.timedOut_;
        hanging.Release();
        EXPECT_TRUE(closed);
        EXPECT_EQ(timedOut, 0) << "the close did not end the hung wait";
        EXPECT_GE(hanging.stopped_, 1);
        EXPECT_EQ(form->DeviceJobs().Running(), 0);
        EXPECT_TRUE(prompt_.Messages().empty()) << "a stopped handler shows nothing";
        QCoreApplication::processEvents();
        EXPECT_TRUE(form->isVisible());
        EXPECT_FALSE(window->isVisible());
        for (const char* d : {"d1", "d2"})
            Faults(d).Clear();
    }
}

// A reader's watchdog stops that reader only: another job of the window's
// list goes on, and the reader's slot stays unread.
TEST_F(DeviceJobsTest, AReadersWatchdogStopsOnlyThatReader) {
    auto form = Scanned();
    auto* panel = new SortStatusPanel(*form);
    test::HangingWorkerClock hanging;
    platform::ScopedClock useHanging(hanging);
    Faults("d1").Add(FaultRule{.site = FaultSite::Vendor, .code = kRamWrite, .kind = FaultKind::Hang, .times = -1});
    std::atomic<bool> otherStopped{false};
    ui::Job& other = form->DeviceJobs().Start(QStringLiteral("other work"), [&](ui::Job&, std::stop_token stop) {
        while (!stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        otherStopped = true;
        return ui::JobResult::Cancelled;
    });
    AP_INIState.TimeOut = 200; // the watchdog runs on the window thread's real timers
    int d1 = -1;
    for (int s = 0; s < MAX_SLOTS; ++s)
        if (g_DeviceToPortMap[s] != NO_PORT && std::string(g_PortDevInfo[g_DeviceToPortMap[s]].deviceDesc).ends_with(".1"))
            d1 = s;
    ASSERT_GE(d1, 0);
    g_SelectedDevice = static_cast<uint16_t>(1u << d1); // d1's reader alone
    test::TraceCapture trace;
    EXPECT_EQ(panel->MultiGetSORTResult(), 1);
    g_SelectedDevice = 0;
    EXPECT_EQ(g_SlotSortResult[d1], 0xFF);
    EXPECT_GE(hanging.stopped_, 1);
    EXPECT_TRUE(trace.Contains("sort result reader stopped by its watchdog"));
    EXPECT_TRUE(trace.Contains("######### - 1 - nStopThread is 1\n"));
    EXPECT_FALSE(otherStopped.load()) << "the watchdog stopped a job it does not watch";
    EXPECT_EQ(other.State(), ui::JobState::Running);
    form->DeviceJobs().StopAndJoin();
    EXPECT_TRUE(otherStopped.load());
}

} // namespace
} // namespace qd::lineforge
