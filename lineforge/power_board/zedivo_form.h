// TZediVOForm ("ZediVO Tool"): the power board's window. It shows the eight
// board ports, a log memo and the automatic run's settings, and switches
// each board port's power by hand (Dev_BTClick). The display operations may
// be called from any thread: off the window's thread they are queued to it.
// While shown, the window receives the drives' verdicts (auto_mp_report.h).
#pragma once

#include "lineforge/power_board/auto_mp_info.h"
#include "lineforge/power_board/auto_mp_report.h"
#include "qdui/job_list.h"

#include <QDialog>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace qd::ui {
class LabeledEdit;
class RadioGroup;
} // namespace qd::ui

namespace qd::lineforge {

class TMainForm;

class TZediVOForm : public QDialog, public ZediVoDisplay {
    Q_OBJECT
  public:
    // iniPath: "ZEDERE.ini" of the program folder; its eight keys are read now.
    explicit TZediVOForm(TMainForm* main, const std::string& iniPath, QWidget* parent = nullptr);
    ~TZediVOForm() override;
    // The main window whose controls the lock takes; the window centres on it.
    void SetMainForm(TMainForm* main);

    // Per-port display (board port 0..7; others are ignored).
    void TZediVOShowDevSts(int state, int boardPort);
    void TZediVOShowDevPort(int boardPort, int value, int show);
    void TZediVOShowBTSts(int boardPort, int big);
    // A memo line.
    void AppendLine(const QString& line);

    // The main window's controls and this window's groups, START and STOP
    // locked (STOP stays enabled) or unlocked.
    void LockWindows();
    void UnlockWindows();

    void Dev_BTClick(QPushButton* sender);

    // The automatic run (zedivo_sequence.cpp). START and the test button
    // start the reset worker and, a second later, the main worker, each a
    // job of the window's one list; timer 154 (single shot, UI thread) runs
    // the production request and starts the next worker; timer 153 is each
    // worker's deadline, re-armed by the worker and checked on the UI
    // thread, and ends only the main or check job. STOP and close stop and
    // join every job of the list (a board exchange or drive command in
    // flight ends at the stop): no thread is ever killed. STOP or close
    // during the production run stop that run too, and the board is put to
    // rest once it has returned.
    void STARTClick();
    void STOPClick();
    void ZediVOTestButtonClick();
    // Writes the settings, asks "Exit Auto MP ?"; true: the window may close
    // (the run is stopped and joined, the reset worker started).
    bool FormCloseQuery();
    // The close of the main window during a production run, whose operator
    // answered its one question: this window closes as FormCloseQuery's Yes
    // closes it (settings written, the run stopped and joined, the board put
    // to rest after it), without asking again.
    void CloseAnswered();
    // The program ends: waits (input held) for the reset worker to finish
    // resting the board, at most its deadline, then ends it.
    void FinishRest();

    // Board polling and the one-by-one link phase, on a worker (or the UI
    // thread in tests).
    bool Refresh_Dev_Hid_Info(AUTO_MP_INFO& info);
    bool ZediVO_Check_Dev_Status(AUTO_MP_INFO& info);
    bool ZediVO_Polling_Dev(AUTO_MP_INFO& info);
    bool ZediVO_Running_Dev(AUTO_MP_INFO& info);
    bool Refresh_OneByone_Online_Dev(AUTO_MP_INFO& info, int boardPort);
    // The power-control tests.
    bool Check_Electric_Detect(AUTO_MP_INFO& info);
    bool Check_Pcie_Loop_Back(AUTO_MP_INFO& info);

    // The firmware check the check worker runs after its link phase:
    // ZediVO_Check_FW_Test unless a test puts another in its place.
    std::function<bool(AUTO_MP_INFO&, std::stop_token)> checkFw_;
    // Called with each memo line where it is written, on the writing thread
    // (a worker's or the window's), before the line is queued to the memo:
    // a test notes there when the line came. Set before a run starts.
    std::function<void(const QString&)> memoWritten_;

    // A main or check worker, or the reset worker, is alive.
    bool WorkersRunning() const { return MainWorkerRunning() || ResetWorkerRunning(); }
    bool MainWorkerRunning() const { return Alive(mainJob_); }
    bool ResetWorkerRunning() const { return Alive(resetJob_); }
    // The window's device jobs: the workers, the format check's disks and
    // the power buttons' exchanges.
    ui::JobList& DeviceJobs() { return jobs_; }
    // The main or check worker's job, while it exists (its state and result).
    const ui::Job* MainJob() const { return mainJob_.get(); }
    // Timer 154 has ended this many phases (a production request handled).
    int PhaseEnds() const { return phaseEnds_; }
    // Exit code of the last main or check worker: 888 main (also when it was
    // stopped), 777 check; 0 before the first. The job's result says more:
    // Success, Error (a failure point) or Cancelled (STOP, close, watchdog).
    int MainWorkerExitCode() const { return mainExit_.load(); }
    // Whether the deadline of timer 153 is armed for any worker.
    bool WatchdogArmed() const;

    // Firmware check by formatting (zedivo_check_fw.cpp), run by the check
    // worker: every board port marked 0x86 whose drive has a device path has
    // its disk given a GPT and one NTFS partition, then passes when that
    // partition reads back with an NTFS boot sector. false ends the cycle.
    bool ZediVO_Check_FW_Test(AUTO_MP_INFO& info, std::stop_token stop = {});
    // Before the format: the disk numbers; after it (afterFormat): also the
    // pass check and each checked port's FW-OK / FW-FAIL.
    bool ZediVO_Get_Dev_Drive_Info(AUTO_MP_INFO& info, bool afterFormat);
    // The disks of the ports still marked, prepared side by side (one job
    // of the window's list per disk), each within kPrepareLimitMs. false on
    // a time-out or a stop.
    bool Format_Ssd_Device(AUTO_MP_INFO& info, std::stop_token stop);

    // ZediVoDisplay
    void ShowDevSts(int state, int boardPort) override { TZediVOShowDevSts(state, boardPort); }
    void Unlock() override { UnlockWindows(); }
    void StartPhaseTimer() override;

    // The controls' values as the settings file keeps them.
    ZediVoControls Controls() const;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // Runs f on the window's thread: at once there, queued from elsewhere.
    template <class F> void OnWindowThread(F&& f);
    // The same for the ports' looks; queued ones of an ended run are dropped.
    template <class F> void ShowOnWindowThread(F&& f);
    // The run a queued request belongs to: the worker's, else the current one.
    unsigned PostGeneration() const;
    // Runs f on the window's thread and waits for it; from a worker the wait
    // ends early (false, f maybe never run) when the worker is asked to stop.
    bool CallOnWindowThread(const std::function<void()>& f);
    void Memo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Worker waits: stop-aware off the window's thread.
    bool Wait(uint32_t ms);
    bool StopRequested() const;
    void ArmWatchdog(uint32_t ms);
    void KillWatchdog();
    void CheckWatchdog();
    void OnPhaseTimer();
    void StartMainWorker(int which); // 0 main, 1 check
    void StartResetWorker();
    // The reset worker, once no production run of the main window holds the
    // drives (the board cuts no power under a run): now, or when that run
    // has ended (looked at again every phase period).
    void RestWhenNoRun();
    // A production request met a run of the main window (START would be
    // turned away), or one ran in the wait before START (ranInWait): the
    // cycle ends there, saying why, and leaves the ports as they are.
    void EndCycleUnderRun(AUTO_MP_INFO& info, bool ranInWait);
    // The runs the main window's engine has ended so far.
    int MainWindowRuns() const;
    // The watchdog's stop: the main or check job only, joined.
    void StopMainJob();
    // STOP's and close's: every job of the list, joined; the production run
    // under way (if any) is asked to stop, and the reset worker starts now
    // or, during that run, once it has returned.
    void StopRunAndRest();
    static bool Alive(const std::unique_ptr<ui::Job>& job);
    // Side-by-side work of a worker (the format check's disks): each one a
    // job of the window's list, started on the window's thread; returns when
    // every one has returned (after asking them to stop when the caller's
    // stop comes). false when they could not be started (a stopped run).
    struct SideJob {
        QString description;
        std::function<void(std::stop_token)> work;
    };
    bool RunSideBySide(std::vector<SideJob> works, std::stop_token stop);
    // The main window's device scan for the link phase, retried while the
    // main window waits for other device work (a scan asked for then would
    // only be queued); false when stopped. Also run a second after the
    // cycle powers every port off (the check phase, a repeated cycle): the
    // cycle's lock defers the scans of the drives' removal, so a drive
    // powered up again would come back to its old record (the verdict of
    // the run before, its serial number already cleared) while the others
    // come back new; so every drive leaves and comes back by one rule.
    bool ScanForLink();
    void ResetPortDisplays(bool enableButtons);
    // No run under way and the board found ("Get HID PATH FAIL" otherwise).
    bool ReadyToStart();
    // START's and the test button's common end: lock, reset worker, main worker.
    void StartRun();
    void MainWorker();
    void CheckWorker();
    void ResetWorker();
    void ErrorLine(AUTO_MP_INFO& info);
    bool Fail(AUTO_MP_INFO& info, uint32_t line);
    void ApplyControls(const ZediVoControls& c);
    TMainForm* main_;
    std::string iniPath_;
    std::array<QLabel*, 8> DevPanel{};
    std::array<QPushButton*, 8> Dev_BT{};
    std::array<ui::LabeledEdit*, 8> DevPort{};
    QPushButton *START = nullptr, *STOP = nullptr;
    QPlainTextEdit* ReadStatusMemo = nullptr;
    QGroupBox *ZediVODevListGroupBox = nullptr, *ZediVOSettingGroupBox = nullptr;
    ui::RadioGroup *ZediVOFunctionGroup = nullptr, *ZediVOLoaderModeGroup = nullptr,
                   *ZediVoModeGroup = nullptr;
    QCheckBox *ZediVOElecDetectBox = nullptr, *ZediVOPcieLoopBackBox = nullptr, *CheckFWBox = nullptr;
    ui::LabeledEdit *ElectricValueThreshold = nullptr, *ZediVODeviceQuantity = nullptr;
    bool locked_ = false;

    QTimer* watchdogCheck_ = nullptr; // timer 153's check on the window's thread
    QTimer* phaseTimer_ = nullptr;    // timer 154
    QTimer* restTimer_ = nullptr;     // a rest that waits for the main window's run
    // Deadlines (clock ms, 0 = disarmed) of the main/check and the reset worker.
    std::array<std::atomic<uint64_t>, 2> deadline_{};
    // Bumped by STOP, close and the watchdog: requests queued by an earlier
    // run's workers are dropped.
    std::atomic<unsigned> runGen_{0};
    // The workers' jobs (the window owns them; the list reaches them). Before
    // the list: it is destroyed first, stopping and joining them.
    std::unique_ptr<ui::Job> mainJob_, resetJob_;
    ui::JobList jobs_;
    std::atomic<int> mainExit_{0};
    int phaseEnds_ = 0;
    bool inPhase_ = false;
    // STOP or close came during the production run: the board rests after it.
    bool restAfterPhase_ = false;
    bool closeAnswered_ = false; // CloseAnswered: no "Exit Auto MP ?"
};

TZediVOForm* GetZediVOForm();
void SetZediVOForm(TZediVOForm* form);

} // namespace qd::lineforge
