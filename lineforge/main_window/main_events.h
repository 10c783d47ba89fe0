// The main window's reaction to device events and to its timers: the
// one-shot rescan timer 151 and the slot watchdogs 1..16. Kept apart from
// the widgets so tests drive it with a virtual clock and fake timers.
#pragma once

#include <cstdint>
#include <functional>

namespace qd::lineforge {

// Window timers by id (QTimers in the window, a fake in tests).
class TimerHost {
  public:
    virtual ~TimerHost() = default;
    virtual void SetTimer(int id, uint32_t ms) = 0;
    virtual void KillTimer(int id) = 0;
};

// What the run engine offers the watchdogs and the timer handler. Filled by
// the run engine; until then no worker exists and nothing is stopped.
class RunInterface {
  public:
    virtual ~RunInterface() = default;
    // A run is active (m_bRunning).
    virtual bool IsRunning() const = 0;
    // Ends the slot's worker as STOP does: its outcome becomes exitCode
    // (THREAD_EXIT_KILLED) and its stop is requested, so its later writes are
    // dropped and the caller's marks stay. False when the slot has no live
    // worker (nothing to mark).
    virtual bool StopWorker(int slot, int exitCode) = 0;
    // Stops every worker of a running run and waits for them (before the
    // window frees what they use).
    virtual void StopAllAndJoin() = 0;
    // Runs look while the slot's worker writes no mark into its port's
    // record (status, result, error item and code, item states); at once
    // when the slot has no worker.
    virtual void ReadSlotMarks(int slot, const std::function<void()>& look) {
        (void)slot;
        look();
    }
};

class NoRun final : public RunInterface {
  public:
    bool IsRunning() const override { return running; }
    bool StopWorker(int, int) override { return false; }
    void StopAllAndJoin() override {}
    bool running = false;
};

enum class DeviceChange { Arrival, Removal, NodesChanged, Other };

class MainEvents {
  public:
    struct Hooks {
        std::function<bool()> busy;                  // a scan runs or the window is locked
        std::function<void()> enumUSBDevice;         // the scan
        std::function<void()> refresh;               // RefreshButtonClick
        std::function<bool()> refreshOnNodesChanged; // false when SNInputMode 5 with BarCodeInputMode 0
        std::function<void()> disableStart;          // ExecuteButton and ScanSORTResultButton
        std::function<void()> updateDrawPanel;
    };

    MainEvents(TimerHost& timers, RunInterface& run, Hooks hooks);

    void OnDeviceChange(DeviceChange change);
    void OnTimer(int id);

  private:
    TimerHost& timers_;
    RunInterface& run_;
    Hooks hooks_;
};

} // namespace qd::lineforge
