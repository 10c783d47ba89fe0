// The run coordinator: one production run from START's hand-over to the
// recorded results. It prepares a worker per selected, mapped and present
// slot, waits for every worker to end while the window keeps working,
// enforces the run limit, then counts the yield and writes the run log and
// the UID log.
#pragma once

#include "lineforge/run/drive_identity.h"
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_events.h"
#include "lineforge/run/port_worker.h"
#include "lineforge/run/serial_guard.h"
#include "lineforge/run/worker_ui.h"

#include <QEventLoop>
#include <QObject>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qd::ui {
class Job;
}

namespace qd::lineforge {

// One entry of the test-item check list: its text and whether it is ticked.
struct CheckListEntry {
    std::string text;
    bool checked = false;
};

// The run log's texts. itemRows: the item rows of the check list's entries
// that name an item, in list order.
std::string RunLogHeader(const std::vector<int>& itemRows, bool defaultSnColumn);
struct RunLogRowInput {
    int number = 0;
    int port = 0;
    std::string startTime, endTime;
    std::string oldSn;
    std::string serial; // empty: the download item is off ("N/A")
    bool downloadEnabled = true;
    std::vector<int> itemStates; // by itemRows
    int nStatus = 0;
    int nErrorCode = 0;
    int secondDownload = 0;
};
std::string RunLogRow(const RunLogRowInput& in, bool defaultSnColumn);
// START's checks that need no window: the thermal settings, and the typed
// device numbers (enabled, text) of a customized port map ("" when fine).
bool CheckThermalSettings(const AP_INI_STATE& s);
std::string DeviceNumberCheck(const std::vector<std::pair<bool, std::string>>& edits);

// The item state's text: "Fail", "----", "Pass", "Sort" (the sorting
// connection still running).
const char* ItemStateText(int state);

// What the coordinator asks of the window (all on the user-interface thread).
struct RunHooks {
    std::function<void()> startRefresher;
    std::function<void()> stopRefresher;
    std::function<void()> updateDrawPanel;
    std::function<void()> showYield;
    std::function<void(const RunTimer&)> updateElapsed; // ElapsedTimeLabeledEdit
    std::function<void(const std::string&)> showSerialNum; // SerialNumberLabeledEdit
    std::function<void(const std::string&)> showEui64;     // EUI64LabeledEdit
    std::function<WorkerUiValues()> uiValues;              // read before each worker starts
    std::function<void(const std::string& text)> errorBox; // "Error" box on the window
    // What a fixed box's text leaves out (the file and the cause), for the
    // error stream of an unattended start; the window shows only the box.
    std::function<void(const std::string& text)> errorDetail;
    std::function<void(const std::string& text)> message;  // plain message window
};

// What the runs gave: how many have ended, and the drives the last one took
// and of them the drives that passed.
struct RunTally {
    int runs = 0;
    int drives = 0;
    int passed = 0;
    // What the last run added to the yield (the counters also hold the
    // counts of other copies on the tool folder).
    uint32_t yieldTotal = 0;
    uint32_t yieldPass = 0;
};

// The box of a run refused because its serial number counters were not saved.
constexpr const char* kCountersNotSavedNoRun = "Serial number counters not saved, no run: ";
// The box of a run refused because another copy of the program on the tool
// folder kept its lock (the lock file and the cause follow).
constexpr const char* kToolFolderBusyNoRun = "No run: ";

// What a run needs of the window's state.
struct RunSetup {
    std::vector<CheckListEntry> checkList;
    std::string logFolder;   // ends with '/'
    // The settings file START saved: the counters and the exhausted state are
    // saved into it once the run's drives are prepared, before any starts
    // (empty: kept in memory only).
    std::string settingsPath;
    RunLogChoice* runLog = nullptr;
    int64_t (*elapsedSeconds)(const RunTimer&) = nullptr; // tests may replace the clock read
};

class RunEngine final : public QObject, public RunInterface, public WorkerHost {
    Q_OBJECT
  public:
    RunEngine(TimerHost& timers, WorkerUi& ui, RunHooks hooks, QObject* parent = nullptr);
    ~RunEngine() override;

    // RunInterface.
    bool IsRunning() const override { return running_; }
    bool StopWorker(int slot, int exitCode) override;
    void StopAllAndJoin() override;
    void ReadSlotMarks(int slot, const std::function<void()>& look) override;
    // WorkerHost: called from the workers, carried to the window's timers.
    void ArmWatchdog(int slot, uint32_t ms) override;
    void KillWatchdog(int slot) override;
    void BeforeFinish(int slot) override {
        if (beforeFinish_) beforeFinish_(slot);
    }
    uint8_t ClaimSerialNumber(int port, std::string_view serial, SerialSource source) override;

    // MultiExecuteDevice: the whole run; returns 1. A run whose serial
    // number counters cannot be saved once its drives are prepared is
    // refused before any starts (a box kCountersNotSavedNoRun and the cause;
    // no rows, no yield, the drives idle; Tally().runs does not count it).
    int MultiExecuteDevice(const RunSetup& setup);
    // Whether a run START would begin now gives its drives serial numbers or
    // EUI64s from the counters (so that the settings file must hold them).
    bool RunTakesCounterNumbers() const;
    // The slot has a worker that has not ended.
    bool WorkerActive(int slot) const;
    // STOP's marks on every live worker (row 127); the window kills the watchdogs.
    int StopAll();
    // The run limit's check (called by the wait; public for tests).
    void CheckRunLimit();
    // The run's elapsed seconds as the run limit compares them.
    int64_t ElapsedSeconds() const;
    // Tests: how a worker's thread is started (a thrown exception is a
    // thread that could not be created).
    void SetJobStarter(std::function<void(ui::Job&)> start) { jobStarter_ = std::move(start); }
    // Tests: called once every worker has ended and joined, before the
    // results are counted.
    void SetWorkersJoinedHook(std::function<void()> hook) { joinedHook_ = std::move(hook); }
    // Tests: called on a worker's thread between its end's stopped check and
    // its last marks. Set while no worker runs.
    void SetBeforeFinishHook(std::function<void(int slot)> hook) { beforeFinish_ = std::move(hook); }
    // Tests: called on the user-interface thread as a run begins (START has
    // saved the settings), before its drives are prepared.
    void SetRunBeginHook(std::function<void()> hook) { runBegin_ = std::move(hook); }
    // Benchmarks: the run without the serial-number guard (its baseline).
    void SetSerialGuardOn(bool on) { guardOn_ = on; }
    // The run logs' serial numbers the guard has read.
    std::size_t GuardHistorySize() { return guard_.HistorySize(); }
    // The runs ended so far and the last one's drives.
    const RunTally& Tally() const { return tally_; }

  private:
    struct Worker;
    std::unique_ptr<Worker> PrepareWorker(int slot, int port);
    void StartWorker(std::unique_ptr<Worker> w, int index);
    void EndOfRun(const RunSetup& setup, const std::string& startText);
    // SNMaxIssued as the counters give it ("" when not exhausted).
    std::string IssuedText() const;
    // Whether the counters differ from what the settings file holds.
    bool CountersChanged() const;
    // "" when saved (or nothing to save), else the cause, naming the file.
    std::string SaveSerialCounters(const std::string& settingsPath);

    TimerHost& timers_;
    WorkerUi& ui_;
    RunHooks hooks_;
    bool running_ = false;
    RunTimer timer_;
    int64_t (*elapsed_)(const RunTimer&) = nullptr;
    // No braces: clang would need Worker complete here to destroy them.
    std::array<std::unique_ptr<Worker>, MAX_SLOTS> workers_;
    int started_ = 0;
    int ended_ = 0;
    bool limitHit_ = false;
    QEventLoop* loop_ = nullptr;
    SerialCounterState serial_; // the counter's memory across runs
    SerialGuard guard_;         // the run's serial numbers, and the run logs' (read once, then what is new)
    bool guardOn_ = true;
    std::string savedSn_, savedEui_, savedIssued_; // what the settings file holds
    std::array<bool, MAX_SLOTS> inRun_{}; // the slots the run took
    RunTally tally_;
    bool refresherOn_ = false;
    std::function<void(ui::Job&)> jobStarter_;
    std::function<void()> joinedHook_;
    std::function<void(int slot)> beforeFinish_;
    std::function<void()> runBegin_;
};

} // namespace qd::lineforge
