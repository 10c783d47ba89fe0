// The port worker: one thread per started slot carries its drive through the
// flow of the tool type (MPT, SORT, QC or MDI). It owns the drive until it
// returns; STOP, the slot watchdog and the run limit end it from outside by
// its stop token, after writing their own marks.
#pragma once

#include "lineforge/run/drive_identity.h"
#include "lineforge/run/serial_guard.h"
#include "lineforge/run/worker_ui.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::lineforge {

constexpr int THREAD_EXIT_DONE = 729;
constexpr int THREAD_EXIT_LIMIT = 0;     // ended by the whole-run limit
constexpr int THREAD_STILL_ACTIVE = 259; // the worker is still running
constexpr size_t kWorkerOutBytes = 262144;
constexpr size_t kErrorSlotBytes = 2048;

constexpr uint32_t COLOUR_YELLOW = 0x00FFFF;
constexpr uint32_t COLOUR_LIME = 0x00FF00;
constexpr uint32_t COLOUR_RED = 0x0000FF;

// What the worker needs of the window, taken on the user-interface thread
// before it starts.
struct WorkerUiValues {
    int checkedCount = 0;          // checked entries of FunCheckListBox
    std::string idemaCapacityText; // IDEMACapacityCheckLabeledEdit
    int enDNUI = 0;                // m_EnDNUI
};

// The parameter of one worker.
struct THREAD_PARAM {
    uint32_t dwPort = 0;   // physical port
    uint32_t dwDevice = 0; // slot
    std::unique_ptr<AP_INI_STATE> AP_INIState_Thread; // the settings when the worker was prepared
    WorkerUiValues ui;
};

// One slot of a run: the worker's outcome, its stop source, and the lock
// under which the worker's marks and the stopping side's marks are written,
// so a stopped worker's later writes are dropped.
class RunSlot {
  public:
    // The outcome as the coordinator reads it: THREAD_STILL_ACTIVE, 729, 777 or 0.
    int Outcome() const { return outcome_.load(std::memory_order_acquire); }
    std::stop_token Token() const { return stop_.get_token(); }

    // Runs change while the worker is still the slot's owner; false (and
    // change not run) once it was stopped or has ended.
    template <class F> bool Mark(F&& change) {
        std::lock_guard lock(mu_);
        if (outcome_.load(std::memory_order_relaxed) != THREAD_STILL_ACTIVE) return false;
        change();
        return true;
    }
    // The worker's own end: runs its last marks and sets 729, unless stopped.
    template <class F> bool Finish(F&& lastMarks) {
        std::lock_guard lock(mu_);
        if (outcome_.load(std::memory_order_relaxed) != THREAD_STILL_ACTIVE) return false;
        lastMarks();
        outcome_.store(THREAD_EXIT_DONE, std::memory_order_release);
        return true;
    }
    // The stopping side: writes its marks, sets the exit code and requests the
    // stop. False when the worker had already ended (nothing written).
    template <class F> bool Stop(int exitCode, F&& marks) {
        {
            std::lock_guard lock(mu_);
            if (outcome_.load(std::memory_order_relaxed) != THREAD_STILL_ACTIVE) return false;
            marks();
            outcome_.store(exitCode, std::memory_order_release);
        }
        stop_.request_stop();
        return true;
    }
    // Reads what the marks write (the port's record) while no mark runs: the
    // window draws the slot from it while the worker runs.
    template <class F> void Read(F&& look) {
        std::lock_guard lock(mu_);
        look();
    }
    // A worker that could not be started counts as ended and failed.
    void MarkNotStarted() { outcome_.store(THREAD_EXIT_DONE, std::memory_order_release); }

  private:
    std::mutex mu_;
    std::atomic<int> outcome_{THREAD_STILL_ACTIVE};
    std::stop_source stop_;
};

// What a worker does beside the drive: the slot watchdog (the window's
// timer, armed and killed on the user-interface thread) and the result files.
class WorkerHost {
  public:
    virtual ~WorkerHost() = default;
    virtual void ArmWatchdog(int slot, uint32_t ms) = 0;
    virtual void KillWatchdog(int slot) = 0;
    // Called by the worker between its end's stopped check and its last
    // marks (tests stop the worker there).
    virtual void BeforeFinish(int /*slot*/) {}
    // Right before serial goes to the drive of port: 0 when it may (it is
    // the run's then), else the refusal (SerialRefusal). A worker outside a
    // run (no guard) writes it.
    virtual uint8_t ClaimSerialNumber(int /*port*/, std::string_view /*serial*/, SerialSource /*source*/) {
        return 0;
    }
};

class NoWorkerHost final : public WorkerHost {
  public:
    void ArmWatchdog(int, uint32_t) override {}
    void KillWatchdog(int) override {}
};

// The worker's frame: the records it writes, the item frame, the end.
class PortWorker {
  public:
    enum class Kind { Stop, GoOn };
    enum class ItemEnd { Skipped, Passed, Failed, NotRunAfterFail };

    PortWorker(THREAD_PARAM& param, RunSlot& slot, WorkerUi& ui, WorkerHost& host);

    // The thread routine; returns THREAD_EXIT_DONE unless stopped.
    int Run();

    uint8_t Port() const { return port_; }
    int Slot() const { return slot_; }
    const AP_INI_STATE& Copy() const { return *copy_; }
    std::span<uint8_t> Out() { return out_; }
    uint8_t* OutPtr() { return out_.data(); }
    void ClearOut(size_t bytes = kWorkerOutBytes);
    bool Failed() const { return fail_; }
    bool Stopped() const { return slotRun_.Token().stop_requested(); }
    std::stop_token Token() const { return slotRun_.Token(); }
    WorkerUi& Ui() { return ui_; }
    WorkerHost& Host() { return host_; }
    const WorkerUiValues& UiValues() const { return uiValues_; }
    RunSlot& SlotRun() { return slotRun_; }
    // The inherited serial number's write, through the stopped check.
    IdentityMark IdentityMarker() {
        return [this](const std::function<void()>& write) { slotRun_.Mark(write); };
    }
    // Where an item's procedure leaves its sub-code: the worker's copy of the
    // port's nErrorDetail, published by the item frame through the stopped check.
    int* Detail() { return &detail_; }

    // Status text of the slot.
    void Status(const std::string& text);
    void SetSn(const std::string& text);
    void SetItemState(int row, int state);
    // A failed step: fail flag, the rows (0: none), the error record.
    void Fail(int row, bool keepSlot);
    // Copies the out buffer's head into the port's error slot of row.
    void KeepErrorRecord(int row);

    // The item frame. call runs the item's procedure; on failure failRow
    // (default: row) is recorded. Returns how the item ended; a failed stop
    // item's caller leaves the flow.
    ItemEnd RunItem(int row, bool enabled, const std::string& statusText, bool clearDetail,
                    const std::function<bool()>& call, int failRow = -1, bool keepSlot = true,
                    bool clearOut = true);
    void AddProgressStep();

    // Marks the flow as run through (the barcode entry is cleared at the end).
    void FlowRanThrough() { ranThrough_ = true; }

    // The worker's start: its settings copy, out buffer and the port's
    // running marks. Run begins with it; a test that runs one function of
    // the flow on its own calls it first.
    void Entry();

  private:
    void End();
    void RunFlow();

    THREAD_PARAM& param_;
    RunSlot& slotRun_;
    WorkerUi& ui_;
    WorkerHost& host_;
    uint8_t port_;
    int slot_;
    std::unique_ptr<AP_INI_STATE> copy_;
    WorkerUiValues uiValues_;
    std::vector<uint8_t> out_;
    bool fail_ = false;
    bool ranThrough_ = false;
    int detail_ = 0;
    std::string startTime_;
};

// Before the port's sBurnedSerialNum goes to the drive: true when the run's
// guard lets it; false after the refusal's error record was put at the head
// of the out buffer and traced (nothing is to be written).
bool GuardSerialWrite(PortWorker& w);

// The flows by tool type (item_flow.cpp, qc_mdi_flow.cpp). Each returns
// true when it ran through to its end (false: it left at a stopping step).
bool RunMptSortFlow(PortWorker& w);
bool RunQcFlow(PortWorker& w);
bool RunMdiFlow(PortWorker& w);

// "%04d/%02d/%02d %02d:%02d:%02d" of the local time.
std::string LocalTimeText();

} // namespace qd::lineforge
