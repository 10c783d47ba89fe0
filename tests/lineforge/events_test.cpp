/*
 * Checks how MainEvents answers device changes and window timers, on a virtual clock and with a
 * fake run engine. An arrival disables START and arms the rescan timer, whose expiry scans, is put
 * off while the program is busy, or is dropped during a run. Timer IDs 1 to 16 are the watchdogs
 * of slots 0 to 15, which stop the worker and fail the port mapped to the slot. The fakes and
 * hooks record what was asked, and the tests compare those records after advancing the clock.
 */
#include "lineforge/run/error_table.h"
#include "lineforge/main_window/main_events.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/records/port_dev_info.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace qd::lineforge {
namespace {

// Window timers on a virtual time line: Advance fires what falls due, in order.
class FakeTimers final : public TimerHost {
  public:
    // Arming an ID again replaces its deadline, which is how a later device change moves a scan
    // that is already waiting.
    void SetTimer(int id, uint32_t ms) override { due_[id] = now + ms; }
    void KillTimer(int id) override { due_.erase(id); }
    bool Armed(int id) const { return due_.count(id) != 0; }
    // Fires the earliest timer due up to end, then searches again, so a timer armed by a handler
    // can still fire in the same call. Equal deadlines go by lower ID. A handler must kill or
    // re-arm its timer, or the loop never ends.
    void Advance(uint64_t ms, MainEvents& events) {
        const uint64_t end = now + ms;
        for (;;) {
            int next = -1;
            uint64_t at = end + 1;
            for (auto [id, t] : due_)
                if (t <= end && t < at) {
                    at = t;
                    next = id;
                }
            if (next < 0) break;
            // The clock moves before the handler runs, so a deadline set inside it counts from the
            // moment of firing.
            now = at;
            events.OnTimer(next); // the window's handler kills one-shots itself
        }
        now = end;
    }
    uint64_t now = 0;

  private:
    std::map<int, uint64_t> due_;
};

class FakeRun final : public RunInterface {
  public:
    bool IsRunning() const override { return running; }
    bool StopWorker(int slot, int code) override {
        stopped.push_back({slot, code});
        return true;
    }
    void StopAllAndJoin() override {}
    bool running = false;
    std::vector<std::pair<int, int>> stopped;
};

class MainEventsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        records_.Keep(g_DeviceToPortMap);
        g_DeviceToPortMap = EmptySlotTable();
    }

    // The hooks capture this, so a test can change busy after Make() and the next call sees it.
    // The fixture must outlive the handler.
    MainEvents Make() {
        MainEvents::Hooks h;
        h.busy = [this] { return busy; };
        h.enumUSBDevice = [this] { scans.push_back(timers.now); };
        h.refresh = [this] { ++refreshes; };
        h.refreshOnNodesChanged = [] { return true; };
        h.disableStart = [this] { ++startDisabled; };
        h.updateDrawPanel = [this] { ++redraws; };
        return MainEvents(timers, run, h);
    }

    // First member: the records start cleared and are put back last.
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    FakeTimers timers;
    FakeRun run;
    bool busy = false;
    std::vector<uint64_t> scans;
    int refreshes = 0, startDisabled = 0, redraws = 0;
};

TEST_F(MainEventsTest, ABurstOfArrivalsEndsInOneScanAfterTheLast) {
    MainEvents e = Make();
    for (int i = 0; i < 3; ++i) {
        e.OnDeviceChange(DeviceChange::Arrival);
        timers.Advance(1000, e);
    }
    timers.Advance(10000, e);
    EXPECT_EQ(scans, std::vector<uint64_t>({5000})); // 3,000 ms after the third (at 2,000)
    EXPECT_EQ(startDisabled, 3);
    EXPECT_FALSE(timers.Armed(TIMER_RESCAN)); // one-shot
}

TEST_F(MainEventsTest, ARemovalAfterAnArrivalScansSoon) {
    MainEvents e = Make();
    e.OnDeviceChange(DeviceChange::Arrival);
    timers.Advance(1000, e);
    // The removal replaces the deadline of 3000 with one 200 ms after itself: 1000 + 200 = 1200.
    e.OnDeviceChange(DeviceChange::Removal);
    timers.Advance(5000, e);
    EXPECT_EQ(scans, std::vector<uint64_t>({1200}));
}

TEST_F(MainEventsTest, EventsDuringARunChangeNothing) {
    MainEvents e = Make();
    run.running = true;
    e.OnDeviceChange(DeviceChange::Removal);
    e.OnDeviceChange(DeviceChange::NodesChanged);
    timers.Advance(5000, e);
    EXPECT_TRUE(scans.empty());
    EXPECT_EQ(startDisabled, 0);
    EXPECT_EQ(refreshes, 0);
    e.OnDeviceChange(DeviceChange::Other);
    run.running = false;
    e.OnDeviceChange(DeviceChange::NodesChanged);
    EXPECT_EQ(refreshes, 1);
}

TEST_F(MainEventsTest, RescanDuringAScanOrLockIsDeferredNotNested) {
    MainEvents e = Make();
    test::TraceCapture trace;
    busy = true;
    e.OnDeviceChange(DeviceChange::Arrival);
    // The timer falls due at 3000 while busy, so it is armed again for 3000 + 3000 = 6000.
    timers.Advance(3000, e);
    EXPECT_TRUE(scans.empty());
    EXPECT_TRUE(timers.Armed(TIMER_RESCAN));
    EXPECT_TRUE(trace.Contains("rescan deferred"));
    busy = false;
    timers.Advance(3000, e);
    EXPECT_EQ(scans, std::vector<uint64_t>({6000}));
}

TEST_F(MainEventsTest, ARescanDueWhileRunningIsDropped) {
    MainEvents e = Make();
    e.OnDeviceChange(DeviceChange::Arrival);
    run.running = true;
    // Unlike the busy case, expiry at 3000 during a run leaves the timer unarmed.
    timers.Advance(4000, e);
    EXPECT_TRUE(scans.empty());
    EXPECT_FALSE(timers.Armed(TIMER_RESCAN));
}

TEST_F(MainEventsTest, WatchdogMarksTheMappedPortOfItsSlot) {
    MainEvents e = Make();
    // Slot 2 works on port 7, so the failure must land in record 7 and leave record 2 running.
    g_DeviceToPortMap[2] = 7;
    g_PortDevInfo[2].nStatus = STATUS_RUNNING;
    timers.SetTimer(3, 60000); // slot 2's watchdog, as its worker arms it
    timers.Advance(60000, e);
    EXPECT_EQ(run.stopped, (std::vector<std::pair<int, int>>{{2, THREAD_EXIT_KILLED}}));
    const PORT_DEV_INFO& rec = g_PortDevInfo[7];
    EXPECT_EQ(rec.nErrorItem, ERROR_ROW_TIMEOUT);
    EXPECT_EQ(rec.nErrorCode, ERROR_ROW_TIMEOUT);
    EXPECT_EQ(rec.nStatus, STATUS_FAIL);
    EXPECT_EQ(rec.nResult, -1);
    EXPECT_EQ(g_PortDevInfo[2].nStatus, STATUS_RUNNING); // not the slot's number as a port
    EXPECT_EQ(redraws, 1);
    EXPECT_FALSE(timers.Armed(3));
}

TEST_F(MainEventsTest, WatchdogOfAnEmptySlotOnlyStopsAndRedraws) {
    MainEvents e = Make();
    // ID 16 is slot 15, the last watchdog. Its map entry is empty, so no port record may change.
    e.OnTimer(16);
    EXPECT_EQ(run.stopped, (std::vector<std::pair<int, int>>{{15, THREAD_EXIT_KILLED}}));
    EXPECT_EQ(redraws, 1);
    for (int p = 0; p < MAX_PORTS; ++p)
        EXPECT_EQ(g_PortDevInfo[p].nStatus, 0);
}

TEST_F(MainEventsTest, OtherTimerIdsAreIgnored) {
    MainEvents e = Make();
    // IDs 0 and 17 lie just outside the watchdog range of 1 to 16.
    for (int id : {0, 17, 150, 152, -1})
        e.OnTimer(id);
    EXPECT_TRUE(run.stopped.empty());
    EXPECT_EQ(redraws, 0);
    EXPECT_TRUE(scans.empty());
}

} // namespace
} // namespace qd::lineforge
