// The main window's handlers send their drive commands as jobs of the
// window: a drive that never answers holds no handler's window, requests
// made meanwhile are turned away (a scan follows), and STOP and close end
// every job within a second.
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/port_dev_info.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/world.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/hanging_clock.h"
#include "tests/support/trace_capture.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;
using sim::FaultKind;
using sim::FaultRule;
using sim::FaultSite;

constexpr uint8_t kRead = 0x02; // the partition check reads sector 0

struct Handler {
    const char* name;
    std::function<void(TMainForm&)> run;
    FaultSite site; // the command that hangs
    uint8_t code;
    QString description;
    bool queuesScan; // a scan asked for meanwhile follows (a redraw drops it)
    bool sorting = false; // the drives run their sorting firmware
    bool ntfs = false;    // d1 holds a partition START refuses: START ends after its checks
};

constexpr uint8_t kRamWrite = 0x87;   // the diagnostic firmware's load
constexpr uint8_t kSortStatus = 0x3C; // the sorting firmware's status page

const Handler kHandlers[] = {
    {"slot redraw", [](TMainForm& f) { f.UpdateDrawPanel(); }, FaultSite::Io, kRead, QStringLiteral("slot probe"),
     false},
    {"SORT button", [](TMainForm& f) { f.SORTButtonClick(f.Slots().SORTButton[0]); }, FaultSite::Vendor, kRamWrite,
     QStringLiteral("sorting result read"), true},
    {"sorting status poll", [](TMainForm& f) { (new SortStatusPanel(f))->SORTStatusClick(); }, FaultSite::Vendor,
     kSortStatus, QStringLiteral("sorting status poll"), true, true},
    {"Polling RDT", [](TMainForm& f) { (new SortStatusPanel(f))->PollingRDTClick(); }, FaultSite::Vendor, kSortStatus,
     QStringLiteral("Polling RDT"), true, true},
    // One reader job per drive, waited for together. The pass's closing
    // redraw drops a scan asked for meanwhile, as the slot redraw does.
    {"Scan SORT", [](TMainForm& f) { (new SortStatusPanel(f))->ScanSORTResultButtonClick(); }, FaultSite::Vendor,
     kRamWrite, QStringLiteral("sort result reader"), false},
    {"START partition check", [](TMainForm& f) { f.ExecuteButtonClick(); }, FaultSite::Io, kRead,
     QStringLiteral("partition check"), true, false, true},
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
        auto form = std::make_unique<TMainForm>();
        form->EnumUSBDevice();
        EXPECT_EQ(g_nPortConnectedNum, 2);
        return form;
    }
    void StopOrClose(bool close, const Handler& h);
    // Sector 0 of d1: an MBR with an NTFS partition, kept by the settings.
    void PutNtfs(const Handler& h) {
        std::array<uint8_t, 512> mbr{};
        if (h.ntfs) {
            mbr[446 + 4] = 0x07;
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
        }
        AP_INIState.EnDeleteVolumeBeforeMP = 0;
        AP_INIState.EnNoCheckPartition = 0;
        ASSERT_TRUE(sim::ModelOf(*world_->FindDrive("d1"))->Write(0, mbr, {}));
    }
};

// A timer of the window thread that ticks every 100 ms and, after three
// ticks while the drive hangs, lets the drive answer.
struct Ticker {
    QTimer timer;
    int ticks = 0;
    Ticker(test::HangingWorkerClock& hanging) {
        timer.setInterval(100);
        QObject::connect(&timer, &QTimer::timeout, [this, &hanging] {
            if (++ticks == 3) hanging.Release();
        });
    }
};

TEST_F(DeviceJobsTest, AHungDriveHoldsNoHandlersWindow) {
    auto form = Scanned();
    for (const Handler& h : kHandlers) {
        SCOPED_TRACE(h.name);
        test::HangingWorkerClock hanging;
        platform::ScopedClock useHanging(hanging);
        HangAll(h, 1);
        PutNtfs(h);
        test::TraceCapture trace;
        Ticker ticker(hanging);
        bool busy = false;
        test::WhenACommandHangs(hanging, form.get(), [&] {
            busy = form->ScanRunning();
            ticker.timer.start();
            // Turned away while the handler waits.
            form->ExecuteButtonClick();
            form->UpdateDrawPanel();
            form->EnumUSBDevice();
        });
        const int scans = form->ScanCount();
        h.run(*form);
        QCoreApplication::processEvents();
        EXPECT_EQ(form->ScanCount(), scans + (h.queuesScan ? 1 : 0));
        EXPECT_GE(hanging.waiting_, 1) << "the command hung off the window thread";
        EXPECT_GE(ticker.ticks, 3) << "the window's timer ran while the handler waited";
        EXPECT_TRUE(busy);
        EXPECT_FALSE(form->ScanRunning());
        EXPECT_TRUE(trace.Contains("START ignored"));
        EXPECT_TRUE(trace.Contains("redraw skipped"));
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "%s\n", trace.All().c_str());
    }
}

// STOP or close while a handler's job waits on a drive that never answers.
void DeviceJobsTest::StopOrClose(bool close, const Handler& h) {
    SCOPED_TRACE(h.name);
    auto form = Scanned();
    form->show();
    test::HangingWorkerClock hanging;
    platform::ScopedClock useHanging(hanging);
    HangAll(h, -1);
    PutNtfs(h);
    std::chrono::steady_clock::time_point stoppedAt, endedAt;
    // The jobs' end, seen from the window thread (the handler may go on
    // with window work of its own afterwards).
    QTimer ended;
    ended.setInterval(1);
    QObject::connect(&ended, &QTimer::timeout, [&] {
        if (form->DeviceJobs().Running() != 0) return;
        endedAt = std::chrono::steady_clock::now();
        ended.stop();
        hanging.Release(); // what the handler does afterwards runs on a sound drive
    });
    test::WhenACommandHangs(hanging, form.get(), [&] {
        ended.start();
        const std::vector<QString> running = form->DeviceJobs().RunningDescriptions();
        EXPECT_FALSE(running.empty());
        for (const QString& d : running)
            EXPECT_EQ(d, h.description);
        stoppedAt = std::chrono::steady_clock::now();
        if (close)
            EXPECT_FALSE(form->close()) << "the window waits for its job";
        else
            form->StopSpeedButtonClick();
    });
    h.run(*form);
    // A handler that returned as its job ended left the timer no turn.
    if (endedAt == std::chrono::steady_clock::time_point{}) endedAt = std::chrono::steady_clock::now();
    EXPECT_LT(endedAt - stoppedAt, std::chrono::seconds(1));
    EXPECT_EQ(form->DeviceJobs().Running(), 0);
    EXPECT_GE(hanging.stopped_, 1);
    EXPECT_EQ(form->DeviceJobs().Running(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(form->isVisible(), !close);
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
