// The automatic run of the power board's window: START, STOP, the test
// button and the close question; the main, check and reset workers; the
// board polling and the one-by-one link phase; the power-control tests.
//
// Threads: the workers are jobs of the window's one list. Everything they
// show goes to the window's thread queued; main-window calls (the device
// scan, the settings mirror, the image check) run there while the worker
// waits with its stop token. STOP, close and the watchdog request a stop and
// join; a worker inside a board exchange or a drive command leaves it at the
// stop (ScopedHidStop, the port job's stop: portjob/port_job.h).
#include "lineforge/run/image_checks.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/power_board/zedivo_board.h"
#include "lineforge/power_board/zedivo_form.h"
#include "portjob/port_job.h"
#include "qdlib/discovery/hid_link.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdui/job_list.h"
#include "qdui/post.h"
#include "qdui/prompt.h"
#include "qdui/wait.h"
#include "qdui/widgets.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace qd::lineforge {
namespace {

constexpr uint32_t kWatchdogMs = 20000;
constexpr uint32_t kLoopBackSlotMs = 400000;
// The drive work of one slot's loop-back check (its error trace names it).
constexpr const char* kLoopBackJob = "PCIE loop back";
constexpr int kPhaseMs = 200;
constexpr int kWatchdogCheckMs = 50;
constexpr int THREAD_EXIT_CODE = 888;
constexpr int CHECK_EXIT_CODE = 777;
// How long the link phase waits before asking again for a scan that the
// main window could not run yet.
constexpr uint32_t kScanRetryMs = 100;

// What the running worker is: its stop token, which deadline it arms, the
// run it belongs to. Empty on the window's thread.
thread_local std::stop_token t_stop;
thread_local int t_role = 0; // 0 main or check, 1 reset
thread_local unsigned t_gen = 0;
thread_local bool t_worker = false;

} // namespace

unsigned TZediVOForm::PostGeneration() const {
    return t_worker ? t_gen : runGen_.load();
}

bool TZediVOForm::StopRequested() const {
    return t_stop.stop_requested();
}

bool TZediVOForm::Wait(uint32_t ms) {
    return ui::Delay(ms, t_stop);
}

void TZediVOForm::Memo(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    QString line = QString::fromLatin1(VFormatText(511, format, ap));
    va_end(ap);
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (line.endsWith(QLatin1Char('\n'))) line.chop(1);
    AppendLine(line);
}

bool TZediVOForm::CallOnWindowThread(const std::function<void()>& f) {
    if (QThread::currentThread() == thread()) {
        f();
        return true;
    }
    struct Done {
        std::mutex mu;
        std::condition_variable_any cv;
        bool done = false;
    };
    auto d = std::make_shared<Done>();
    const unsigned gen = t_gen;
    ui::PostTo(this, [this, d, f, gen] {
        // A request of a run that was stopped meanwhile is dropped.
        if (gen == runGen_.load()) f();
        {
            std::lock_guard lock(d->mu);
            d->done = true;
        }
        d->cv.notify_all();
    });
    std::unique_lock lock(d->mu);
    return d->cv.wait(lock, t_stop, [&] { return d->done; }) && !t_stop.stop_requested();
}

bool TZediVOForm::RunSideBySide(std::vector<SideJob> works, std::stop_token stop) {
    // Shared with the window-thread call and the jobs: a call dropped by a
    // stopped run, or run after this worker stopped waiting for it, touches
    // nothing of this frame.
    struct Shared {
        std::mutex mu;
        std::condition_variable_any cv;
        std::vector<SideJob> works;
        size_t left = 0;
        bool started = false;
        std::vector<std::stop_source> stops;
    };
    auto shared = std::make_shared<Shared>();
    shared->works = std::move(works);
    CallOnWindowThread([this, shared] {
        std::lock_guard lock(shared->mu);
        for (SideJob& w : shared->works) {
            ++shared->left;
            ui::Job& job = jobs_.Start(w.description, [shared, work = std::move(w.work)](ui::Job&, std::stop_token st) {
                work(st);
                {
                    std::lock_guard done(shared->mu);
                    --shared->left;
                }
                shared->cv.notify_all();
                return st.stop_requested() ? ui::JobResult::Cancelled : ui::JobResult::Success;
            });
            shared->stops.push_back(job.StopSource());
        }
        shared->started = true;
    });
    auto stopAll = [shared] {
        std::lock_guard lock(shared->mu);
        for (std::stop_source& s : shared->stops)
            s.request_stop();
    };
    // The caller's stop reaches its jobs; STOP and close reach them through the list too.
    const std::stop_callback onStop(stop, stopAll);
    std::unique_lock lock(shared->mu);
    if (!shared->started) return false;
    // Whatever the outcome, the work of every job has returned before this
    // frame (which the works may use) goes.
    shared->cv.wait(lock, [&] { return shared->left == 0; });
    return true;
}

// ---- timers ----

void TZediVOForm::ArmWatchdog(uint32_t ms) {
    deadline_[static_cast<size_t>(t_role)].store(platform::NowMs() + ms);
}

void TZediVOForm::KillWatchdog() {
    deadline_[static_cast<size_t>(t_role)].store(0);
}

bool TZediVOForm::WatchdogArmed() const {
    return deadline_[0].load() != 0 || deadline_[1].load() != 0;
}

void TZediVOForm::CheckWatchdog() {
    const uint64_t now = platform::NowMs();
    bool missed = false;
    for (auto& d : deadline_) {
        const uint64_t at = d.load();
        if (at != 0 && now >= at) missed = true;
    }
    if (!missed) return;
    // Timer 153: the worker missed its deadline; the cycle ends.
    DebugTrace("#########ZediVO watchdog\r\n");
    for (auto& d : deadline_)
        d.store(0);
    watchdogCheck_->stop();
    UnlockWindows();
    ++runGen_;
    // Only the main or check job is ended: the reset job finishes putting
    // the board to rest rather than leaving it mid-reset.
    StopMainJob();
    phaseTimer_->stop();
    ui::GetPrompt().ShowMessage(this, QStringLiteral("ZediVO.exe error !!!"));
}

void TZediVOForm::StartPhaseTimer() {
    if (QThread::currentThread() == thread()) {
        phaseTimer_->start(kPhaseMs);
        return;
    }
    const unsigned gen = t_gen;
    ui::PostTo(this, [this, gen] {
        if (gen == runGen_.load()) phaseTimer_->start(kPhaseMs);
    });
}

void TZediVOForm::OnPhaseTimer() {
    AUTO_MP_INFO& info = g_ZediVOInfo;
    // A run of the main window (started where its lock does not reach)
    // would turn this cycle's START away: no production of the cycle then.
    bool underRun = info.ucMPRequest == AUTO_MP_REQUEST_MP && main_ && main_->RunActive();
    if (info.ucMPRequest == AUTO_MP_REQUEST_MP && !underRun && main_ && main_->ScanRunning()) {
        // The timer fired while the main window waits for its own device
        // work (a redraw's probes): START would be turned away there and the
        // cycle would end without its production run. Asked again later.
        DebugTrace("#########ZediVO production request waits for the main window\r\n");
        phaseTimer_->start(kPhaseMs);
        return;
    }
    phaseTimer_->stop();
    // The worker that asked has only its last lines left.
    if (mainJob_) mainJob_->Join();
    const unsigned gen = runGen_.load();
    inPhase_ = true;
    bool ranInWait = false;
    if (info.ucMPRequest == AUTO_MP_REQUEST_MP) {
        if (underRun) {
            // Nothing sent to the board: its ports stay as that run has them.
        } else if (Clean_Loader_Status(info)) {
            // A run of the main window may begin in the wait (an event the
            // wait serves). Its handler returns before the wait does, so that
            // run has ended by then: it is known by the runs counted, not by
            // a run still active.
            const int runsBefore = MainWindowRuns();
            ui::Delay(500);
            ranInWait = MainWindowRuns() != runsBefore;
            // The production run on the mapped drives; its verdicts come back
            // through Refresh_Dev_MP_Sts.
            underRun = ranInWait || (main_ && main_->RunActive());
            if (!underRun) {
                if (main_ && gen == runGen_.load()) main_->ExecuteButtonClick();
                info.ucMPRequest = AUTO_MP_REQUEST_NONE;
                AppendLine(QStringLiteral("MP END!!!"));
            }
        } else {
            ui::GetPrompt().ShowMessage(this, QStringLiteral("Check hid Link!!!"));
            StoreShared(info.bRunning, 0);
            info.ucMPRequest = AUTO_MP_REQUEST_NONE;
        }
        if (info.ucCheckFW == 1 && !underRun) info.bCheckFWPhase = 1;
    }
    inPhase_ = false;
    if (restAfterPhase_) {
        // STOP or close came during the run: the drives are free of it now
        // (or, under a run this cycle did not start, once it has ended).
        restAfterPhase_ = false;
        RestWhenNoRun();
    }
    ++phaseEnds_;
    // STOP or close during the production run ended this run.
    if (gen != runGen_.load()) return;
    if (underRun) {
        EndCycleUnderRun(info, ranInWait);
        return;
    }
    if (info.bCheckFWPhase == 1)
        StartMainWorker(1);
    else if (info.ucMode == 1)
        StartMainWorker(0);
    else
        StartResetWorker();
}

// ---- workers ----

bool TZediVOForm::Alive(const std::unique_ptr<ui::Job>& job) {
    return job && job->State() != ui::JobState::Finished;
}

void TZediVOForm::StartMainWorker(int which) {
    if (mainJob_) {
        mainJob_->RequestStop();
        mainJob_->Join();
        jobs_.Remove(mainJob_.get());
        mainJob_.reset();
    }
    if (!watchdogCheck_->isActive()) watchdogCheck_->start(kWatchdogCheckMs);
    const unsigned gen = runGen_.load();
    mainJob_ = std::make_unique<ui::Job>([this, which, gen](ui::Job&, std::stop_token stop) {
        t_stop = stop;
        t_role = 0;
        t_gen = gen;
        t_worker = true;
        const ScopedHidStop boardStop(stop);
        if (which == 1)
            CheckWorker();
        else
            MainWorker();
        // A stopped worker's outcome is the stop's.
        mainExit_ =
            stop.stop_requested() ? THREAD_EXIT_CODE : (which == 1 ? CHECK_EXIT_CODE : THREAD_EXIT_CODE);
        if (stop.stop_requested()) return ui::JobResult::Cancelled;
        return g_ZediVOInfo.bError == 1 ? ui::JobResult::Error : ui::JobResult::Success;
    });
    jobs_.Add(mainJob_.get(), which == 1 ? QStringLiteral("power board check worker")
                                         : QStringLiteral("power board main worker"));
    mainJob_->Start();
}

void TZediVOForm::StartResetWorker() {
    if (resetJob_) {
        resetJob_->RequestStop();
        resetJob_->Join();
        jobs_.Remove(resetJob_.get());
        resetJob_.reset();
    }
    if (!watchdogCheck_->isActive()) watchdogCheck_->start(kWatchdogCheckMs);
    const unsigned gen = runGen_.load();
    resetJob_ = std::make_unique<ui::Job>([this, gen](ui::Job&, std::stop_token stop) {
        t_stop = stop;
        t_role = 1;
        t_gen = gen;
        t_worker = true;
        const ScopedHidStop boardStop(stop);
        ResetWorker();
        return stop.stop_requested() ? ui::JobResult::Cancelled : ui::JobResult::Success;
    });
    jobs_.Add(resetJob_.get(), QStringLiteral("power board reset worker"));
    resetJob_->Start();
}

void TZediVOForm::RestWhenNoRun() {
    if (main_ && main_->RunActive()) {
        if (!restTimer_->isActive()) DebugTrace("#########ZediVO rest waits for the main window's run\r\n");
        restTimer_->start(kPhaseMs);
        return;
    }
    restTimer_->stop();
    StartResetWorker();
}

void TZediVOForm::EndCycleUnderRun(AUTO_MP_INFO& info, bool ranInWait) {
    DebugTrace("#########ZediVO production request under a run of the main window: the cycle ends\r\n");
    info.ucMPRequest = AUTO_MP_REQUEST_NONE;
    Memo(ranInWait ? "MP not started: a production run of the main window ran meanwhile."
                   : "MP not started: a production run is active on the main window.");
    UnlockWindows();
}

int TZediVOForm::MainWindowRuns() const {
    RunEngine* engine = main_ ? main_->Engine() : nullptr;
    return engine ? engine->Tally().runs : 0;
}

void TZediVOForm::StopMainJob() {
    if (Alive(mainJob_)) {
        mainJob_->RequestStop();
        mainJob_->Join();
        mainExit_ = THREAD_EXIT_CODE;
    }
    deadline_[0].store(0);
}

void TZediVOForm::StopRunAndRest() {
    ++runGen_;
    // The production run is part of the cycle: it is stopped before the
    // board cuts its drives' power.
    if (inPhase_) {
        if (main_) main_->StopRun();
        restAfterPhase_ = true;
    }
    const bool mainAlive = Alive(mainJob_);
    jobs_.StopAll();
    jobs_.Join();
    if (mainAlive) mainExit_ = THREAD_EXIT_CODE;
    for (auto& d : deadline_)
        d.store(0);
    // Joined before the record is reset, so no worker writes into the fresh one.
    Init_Auto_MP_Info(g_ZediVOInfo);
    phaseTimer_->stop();
    if (!inPhase_) RestWhenNoRun();
}

void TZediVOForm::ErrorLine(AUTO_MP_INFO& info) {
    if (info.bError != 1) return;
    Memo("[err info]PW:%d/Loader:%d/line:%d", info.ucFunc, info.ucBootLoader,
         static_cast<int>(info.dwErrLine));
    UnlockWindows();
}

bool TZediVOForm::Fail(AUTO_MP_INFO& info, uint32_t line) {
    // A stop is no failure of the board: the stopper shows what follows.
    if (StopRequested()) return false;
    info.bError = 1;
    info.dwErrLine = line;
    return false;
}

void TZediVOForm::MainWorker() {
    AUTO_MP_INFO& info = g_ZediVOInfo;
    if (LoadShared(info.bRunning) == 0) {
        UnlockWindows();
        return;
    }
    [&] {
        ArmWatchdog(kWatchdogMs);
        if (!ZediVO_Polling_Dev(info)) return Fail(info, 2288);
        if (StopRequested()) return false;
        if (info.ucBootLoader == 1) {
            if (!Boot_Into_Loader_Mode(info)) return Fail(info, 2298);
        } else if (!Clean_Loader_Status(info)) {
            return Fail(info, 2307);
        }
        if (StopRequested()) return false;
        if (!ZediVO_Running_Dev(info)) return Fail(info, 2316);
        if (!Clean_Loader_Status(info)) return Fail(info, 2325);
        if (StopRequested()) return false;
        if (info.ucElecDetect == 1) {
            ArmWatchdog(kWatchdogMs);
            if (!Check_Electric_Detect(info)) return Fail(info, 2338);
        }
        if (info.ucPcieLoopBack == 1 && !Check_Pcie_Loop_Back(info)) return Fail(info, 2347);
        if (StopRequested()) return false;
        if (info.ucFunc == 1 || info.ucElecDetect == 1 || info.ucPcieLoopBack == 1) {
            info.ucMPRequest = AUTO_MP_REQUEST_NONE;
            UnlockWindows();
            return true;
        }
        if (info.ucUnlockCount != 0) {
            info.ucMPRequest = AUTO_MP_REQUEST_MP;
            Memo("Start To MP... ");
        } else {
            Memo("No Unlock/Online Device.");
            info.ucMPRequest = AUTO_MP_REQUEST_NONE;
        }
        StartPhaseTimer();
        return true;
    }();
    ErrorLine(info);
    KillWatchdog();
}

void TZediVOForm::CheckWorker() {
    AUTO_MP_INFO& info = g_ZediVOInfo;
    if (AP_INIState.ToolMode == 0) {
        [&] {
            ArmWatchdog(kWatchdogMs);
            if (!Clean_Loader_Status(info)) return Fail(info, 2411);
            if (!Power_Off_All_HidDev(info)) return Fail(info, 2417);
            if (!Wait(1000) || !ScanForLink()) return false;
            if (!ZediVO_Polling_Dev(info)) return Fail(info, 2424);
            if (!ZediVO_Running_Dev(info)) return Fail(info, 2431);
            KillWatchdog();
            if (StopRequested()) return false;
            if (!checkFw_ || !checkFw_(info, t_stop)) return Fail(info, 2439);
            StartPhaseTimer();
            return true;
        }();
    }
    ErrorLine(info);
    KillWatchdog();
}

void TZediVOForm::ResetWorker() {
    AUTO_MP_INFO& info = g_ZediVOInfo;
    ArmWatchdog(kWatchdogMs);
    if (!FindBoardHidPath(info.sHidPath, sizeof info.sHidPath)) {
        CallOnWindowThread(
            [this] { ui::GetPrompt().ShowMessage(this, QStringLiteral("Get HID PATH FAIL")); });
    } else {
        // Results unchecked: the board is put to rest as far as it answers.
        Power_Off_All_HidDev(info);
        for (int b = 0; b < AUTO_MP_BOARD_PORTS && !StopRequested(); ++b) {
            Clean_Dev_Plug_Num(info, b);
            Single_Clear_Loop_Back_Mode(info, b);
        }
        if (!StopRequested()) Clean_Loader_Status(info);
    }
    KillWatchdog();
}

// ---- buttons and close ----

void TZediVOForm::ResetPortDisplays(bool enableButtons) {
    for (int b = 0; b < AUTO_MP_BOARD_PORTS; ++b) {
        if (enableButtons) Dev_BT[static_cast<size_t>(b)]->setEnabled(true);
        TZediVOShowBTSts(b, 0);
        TZediVOShowDevSts(0, b);
        TZediVOShowDevPort(b, 0, 0);
    }
}

void TZediVOForm::StartRun() {
    ResetPortDisplays(false);
    LockWindows();
    StoreShared(g_ZediVOInfo.bRunning, 1);
    StartResetWorker();
    ui::Delay(1000);
    // The operator may have pressed STOP or closed within the second.
    if (LoadShared(g_ZediVOInfo.bRunning) == 1) StartMainWorker(0);
}

bool TZediVOForm::ReadyToStart() {
    if (WorkersRunning() || inPhase_ || restTimer_->isActive()) {
        DebugTrace("#########ZediVO start ignored: a run is under way\r\n");
        return false;
    }
    if (main_ && main_->RunActive()) {
        // Its first step powers every port off: under the drives of that run.
        ui::GetPrompt().ShowMessage(
            this, QStringLiteral("A production run is active on the main window: START once it has ended."));
        return false;
    }
    if (!FindBoardHidPath(g_ZediVOInfo.sHidPath, sizeof g_ZediVOInfo.sHidPath)) {
        ui::GetPrompt().ShowMessage(this, QStringLiteral("Get HID PATH FAIL"));
        return false;
    }
    return true;
}

void TZediVOForm::STARTClick() {
    AUTO_MP_INFO& info = g_ZediVOInfo;
    // A group with nothing chosen (a settings file without the keys reads
    // 7) would start a run that waits for nothing: refused, naming each.
    QStringList missing;
    if (ZediVOFunctionGroup->ItemIndex() < 0) missing << QStringLiteral("Function");
    if (ZediVOLoaderModeGroup->ItemIndex() < 0) missing << QStringLiteral("Boot Loader");
    if (ZediVoModeGroup->ItemIndex() < 0) missing << QStringLiteral("Mode");
    if (!missing.isEmpty()) {
        ui::GetPrompt().ShowMessage(this, QStringLiteral("Choose before START: ") + missing.join(QStringLiteral(", ")));
        return;
    }
    // Multiple links this many drives a cycle and waits for as many: none
    // ends the link phase at once, more than the board's ports never come.
    bool numeric = false;
    const int quantity = ZediVODeviceQuantity->Text().toInt(&numeric);
    if (ZediVoModeGroup->ItemIndex() == 1 && (!numeric || quantity < 1 || quantity > AUTO_MP_BOARD_PORTS)) {
        ui::GetPrompt().ShowMessage(this, QStringLiteral("Device quantity must be 1 to 8 before START"));
        return;
    }
    if (!ReadyToStart()) return;
    Init_Auto_MP_Info(info);
    info.ucFunc = static_cast<uint8_t>(ZediVOFunctionGroup->ItemIndex());
    info.ucBootLoader = static_cast<uint8_t>(ZediVOLoaderModeGroup->ItemIndex());
    info.ucMode = static_cast<uint8_t>(ZediVoModeGroup->ItemIndex());
    info.ucDeviceQuantity = static_cast<uint8_t>(quantity);
    info.ucCheckFW = CheckFWBox->isChecked() ? 1 : 0;
    Memo("/******Auto MP Setting******/");
    Memo(info.ucFunc != 0 ? "Power Control Mode." : "Auto MP Mode");
    Memo("boot loader =%d\r\nMP mode =%d\r\nDevice quantity =%d\r\nCheck FW =%d", info.ucBootLoader,
         info.ucMode, info.ucDeviceQuantity, info.ucCheckFW);
    Memo("/***************************/");
    StartRun();
}

void TZediVOForm::ZediVOTestButtonClick() {
    AUTO_MP_INFO& info = g_ZediVOInfo;
    if (!ReadyToStart()) return;
    Init_Auto_MP_Info(info);
    info.ucFunc = 1;
    info.ucBootLoader = 1;
    info.ucElecDetect = ZediVOElecDetectBox->isChecked() ? 1 : 0;
    info.ucPcieLoopBack = ZediVOPcieLoopBackBox->isChecked() ? 1 : 0;
    info.fElecThold = ElectricValueThreshold->Text().toFloat();
    if (info.ucElecDetect == 0 && info.ucPcieLoopBack == 0) {
        Memo("No test items,plesae select test items!!!.");
        return;
    }
    Memo("Test mode.");
    Memo("Elec detect=%d\r\nPci-e Loop Back=%d", info.ucElecDetect, info.ucPcieLoopBack);
    StartRun();
}

void TZediVOForm::STOPClick() {
    UnlockWindows();
    Memo("Stop Auto MP Tool.");
    ResetPortDisplays(true);
    StopRunAndRest();
}

bool TZediVOForm::FormCloseQuery() {
    // The settings of this session would be lost unseen: the box says
    // which file and why, before the question.
    std::string error;
    if (!WriteZediVoSettings(iniPath_, Controls(), &error))
        ui::GetPrompt().Error(this, QString::fromStdString(kAutoMpSettingsNotSaved + error));
    if (!closeAnswered_ && !ui::GetPrompt().AskYesNo(this, QStringLiteral("Exit Auto MP ?"), QStringLiteral("YES/NO")))
        return false;
    UnlockWindows();
    ResetPortDisplays(true);
    StopRunAndRest();
    return true;
}

void TZediVOForm::CloseAnswered() {
    closeAnswered_ = true;
    close();
    closeAnswered_ = false;
}

void TZediVOForm::FinishRest() {
    // A rest that waited for the main window's run: that run is over now.
    if (restTimer_->isActive()) {
        restTimer_->stop();
        StartResetWorker();
    }
    if (!Alive(resetJob_)) return;
    // A board that stopped answering is not waited out request by request;
    // the watchdog has nobody left to tell.
    watchdogCheck_->stop();
    {
        const ui::InputHold hold;
        resetJob_->WaitFinished(kWatchdogMs);
    }
    if (Alive(resetJob_)) DebugTrace("#########ZediVO board not rested at exit\r\n");
    resetJob_->RequestStop();
    resetJob_->Join();
    deadline_[1].store(0);
}

void TZediVOForm::closeEvent(QCloseEvent* event) {
    if (FormCloseQuery())
        event->accept();
    else
        event->ignore();
}

// ---- board polling and linking ----

bool TZediVOForm::Refresh_Dev_Hid_Info(AUTO_MP_INFO& info) {
    DebugTrace("#########Refresh_Dev_Hid_Info\r\n");
    info.ucOnlineCount = 0;
    info.ucOfflineCount = AUTO_MP_BOARD_PORTS;
    info.ucUnlockCount = 0;
    info.ucLinkCount = 0;
    info.ucScanCount = 0;
    std::memset(info.aUnlockDev, 0xFF, sizeof info.aUnlockDev);
    if (!Get_HidDev_SSD_status(info) || !Get_Plug_Num_HidDev(info)) {
        AppendLine(QString());
        return false;
    }
    const bool mpt = AP_INIState.ToolMode == 0;
    for (int i = 0; i < AUTO_MP_BOARD_PORTS; ++i) {
        AUTO_MP_DEV_INFO& d = info.aDevInfo[i];
        if (d.ucSsdPresent == 1) {
            ++info.ucOnlineCount;
            --info.ucOfflineCount;
            TZediVOShowDevSts(6, i);
            if (d.ucPlugFlag == 1) {
                Clean_Dev_Info(info, i);
                Clean_Dev_Plug_Num(info, i);
                d.ucSsdPresent = 1;
                TZediVOShowDevSts(6, i);
                TZediVOShowDevPort(i, 0, 0);
                Memo("~.~ Found New %d Device!!!", i + 1);
            }
            if (d.ucPowerState == AUTO_MP_POWER_OFF) {
                d.ucLinkState = AUTO_MP_LINK_NONE;
                d.ucPortNo = 0xFF;
                TZediVOShowDevSts(8, i);
            }
            if (d.ucLinkState == AUTO_MP_LINK_FAIL) TZediVOShowDevSts(2, i);
            if (d.ucMPState == AUTO_MP_MP_FAIL) TZediVOShowDevSts(3, i);
            if (info.ucCheckFW == 0) {
                if (d.ucMPState == AUTO_MP_MP_FAIL) TZediVOShowDevSts(3, i);
                if (d.ucMPState == AUTO_MP_MP_PASS) TZediVOShowDevSts(4, i);
            } else if (info.ucCheckFW == 1 && !mpt) {
                if (d.ucRDTResult == AUTO_MP_RDT_FAIL) TZediVOShowDevSts(11, i);
                if (d.ucRDTResult == AUTO_MP_RDT_PASS) TZediVOShowDevSts(12, i);
            } else if (info.ucCheckFW == 1) {
                if (d.ucFWResult == AUTO_MP_FW_FAIL) TZediVOShowDevSts(11, i);
                if (d.ucFWResult == AUTO_MP_FW_PASS) TZediVOShowDevSts(12, i);
            }
            if (d.ucDone == 0) info.aUnlockDev[info.ucUnlockCount++] = static_cast<uint8_t>(i);
        } else {
            Clean_Dev_Info(info, i);
            Clean_Dev_Plug_Num(info, i);
            TZediVOShowDevSts(0, i);
            TZediVOShowDevPort(i, 0, 0);
            d.ucDone = 1;
        }
    }
    return true;
}

bool TZediVOForm::ZediVO_Check_Dev_Status(AUTO_MP_INFO& info) {
    DebugTrace("######ZediVO_Check_Dev_Status######\r\n");
    if (!Refresh_Dev_Hid_Info(info)) return false;
    Memo("Online Device = %d  !!!", info.ucOnlineCount);
    Memo("Unlock Device = %d  !!!", info.ucUnlockCount);
    const auto& d = info.aDevInfo;
    Memo("Online Map = %x,%x,%x,%x,%x,%x,%x,%x  !!!", d[0].ucSsdPresent, d[1].ucSsdPresent, d[2].ucSsdPresent,
         d[3].ucSsdPresent, d[4].ucSsdPresent, d[5].ucSsdPresent, d[6].ucSsdPresent, d[7].ucSsdPresent);
    return true;
}

bool TZediVOForm::ZediVO_Polling_Dev(AUTO_MP_INFO& info) {
    if (info.ucFunc == 1 || info.bCheckFWPhase == 1) {
        info.bCheckFWPhase = 0;
        return ZediVO_Check_Dev_Status(info);
    }
    if (info.bFirstPoll == 1) {
        if (!ZediVO_Check_Dev_Status(info)) return false;
        info.bFirstPoll = 0;
        return true;
    }
    if (!Power_Off_All_HidDev(info)) return false;
    if (!Wait(1000) || !ScanForLink()) return false;
    Memo("Please replace SSD...");
    if (!Refresh_Dev_Hid_Info(info)) return false;
    if (info.ucUnlockCount == AUTO_MP_BOARD_PORTS) {
        Memo("replaceable SSD quantity is 0");
    } else {
        Memo("replaceable SSD quantity is %d\r\nCurrent replaceable SSD ID:",
             AUTO_MP_BOARD_PORTS - info.ucUnlockCount);
        for (int i = 0; i < AUTO_MP_BOARD_PORTS; ++i)
            if (info.aDevInfo[i].ucDone == 1) Memo("*****SSD %d*****", i + 1);
    }
    for (;;) {
        ArmWatchdog(kWatchdogMs);
        if (!Refresh_Dev_Hid_Info(info)) return false;
        if (!Wait(1000)) return false;
        if (LoadShared(info.bRunning) == 0) {
            KillWatchdog();
            return true;
        }
        if (info.ucUnlockCount >= info.ucDeviceQuantity) return true;
    }
}

bool TZediVOForm::Refresh_OneByone_Online_Dev(AUTO_MP_INFO& info, int b) {
    DebugTrace("#########Refresh_OneByone_Online_Dev\r\n");
    if (!Power_Off_Single_Hid_Dev(info, b)) return false;
    StoreShared(info.ucLinkWait, AUTO_MP_LINK_WAIT);
    DebugTrace("Link %d SSD...", b + 1);
    ++info.ucLinkCount;
    StoreShared(info.bLinking, 1);
    if (!Power_On_Single_Hid_Dev(info, b)) return false;
    TZediVOShowDevSts(7, b);
    return true;
}

bool TZediVOForm::ScanForLink() {
    for (;;) {
        // Shared: STOP clicked during the scan's wait joins this worker
        // before the scan returns and writes its answer.
        auto scanned = std::make_shared<bool>(false);
        const bool asked = CallOnWindowThread([this, scanned] {
            if (!main_) {
                *scanned = true;
                return;
            }
            // While the main window waits for device work, a scan asked for
            // is only queued: this link would miss the drive that came up.
            if (main_->ScanRunning()) return;
            const int before = main_->ScanCount();
            main_->EnumUSBDevice();
            *scanned = main_->ScanCount() != before;
        });
        if (!asked) return false;
        if (*scanned) return true;
        DebugTrace("#########ZediVO scan not run yet, asked again\r\n");
        if (!Wait(kScanRetryMs)) return false;
    }
}

bool TZediVOForm::ZediVO_Running_Dev(AUTO_MP_INFO& info) {
    Memo("Online Device Running...");
    info.ucCurDev = 0;
    // The scan runs on the window's thread; Get_Dev_port writes while this
    // worker waits for it.
    auto scan = [this] { return ScanForLink(); };
    // One relink scan per attempt: a count it does not mend is the
    // attempt's link failure, not another scan.
    int relinkedPort = -1;
    int relinkedAttempt = -1;
    while (info.ucCurDev < AUTO_MP_BOARD_PORTS) {
        if (StopRequested()) return false;
        const int b = info.ucCurDev;
        AUTO_MP_DEV_INFO& d = info.aDevInfo[b];
        const bool relinked = relinkedPort == b && relinkedAttempt == d.ucRetryCount;
        if (info.ucMode == 1 && info.ucFunc == 0 && info.ucLinkCount == info.ucDeviceQuantity) return true;
        ArmWatchdog(kWatchdogMs);
        if (d.ucDone == 1) {
            ++info.ucCurDev;
            continue;
        }
        if (!Refresh_OneByone_Online_Dev(info, b)) {
            info.bError = 1;
            return false;
        }
        bool linked = false;
        int waits = 0;
        while (LoadShared(info.ucLinkWait) == AUTO_MP_LINK_WAIT && waits < 10) {
            if (!Wait(1000)) return false;
            ++waits;
        }
        if (LoadShared(info.ucLinkWait) == AUTO_MP_LINK_WAIT) {
            Memo(" %d SSD Link TO !", b + 1);
            StoreShared(info.bLinking, 0);
        } else {
            if (!Wait(2000)) return false;
            if (!scan()) return false;
            StoreShared(info.bLinking, 0);
            if (g_EnCustomizePortMap) {
                bool known = false;
                for (uint16_t p : g_CustomizePortMap)
                    if (p == d.ucPortNo) known = true;
                if (!known) {
                    if (!Power_Off_Single_Hid_Dev(info, b)) return false;
                    ++info.ucCurDev;
                    --info.ucLinkCount;
                    continue;
                }
            }
            if (info.ucScanCount - info.ucRelinkPortCount == info.ucLinkCount) {
                Memo("*****%d Dev Link OK*****", b + 1);
                d.ucLinkState = AUTO_MP_LINK_OK;
                TZediVOShowDevPort(b, d.ucPortNo, 1);
                ++info.ucCurDev;
                linked = true;
            } else if (!relinked && info.ucScanCount >= info.ucLinkCount &&
                       info.ucScanCount - info.ucRelinkPortCount > info.ucLinkCount) {
                // More drives came up than were linked: note them, then again.
                if (!Power_Off_Single_Hid_Dev(info, b)) {
                    info.bError = 1;
                    return false;
                }
                if (!Wait(4000)) return false;
                info.ucRelinkPortCount = 0;
                std::memset(info.aRelinkPort, 0xFF, sizeof info.aRelinkPort);
                // The scan just made wrote its last drive here: a port held
                // by a board port is not noted, and that drive, off the
                // board, would count as this port's for ever.
                d.ucPortNo = 0xFF;
                relinkedPort = b;
                relinkedAttempt = d.ucRetryCount;
                info.bRelinkScan = 1;
                StoreShared(info.bLinking, 1);
                const bool scanned = scan();
                StoreShared(info.bLinking, 0);
                info.bRelinkScan = 0;
                if (!scanned) return false;
                --info.ucLinkCount;
                continue;
            }
        }
        if (linked) continue;
        if (d.ucRetryCount == d.ucRetryLimit) {
            ++info.ucRestartFailCount;
            --info.ucLinkCount;
            --info.ucUnlockCount;
            d.ucLinkState = AUTO_MP_LINK_FAIL;
            d.ucDone = 1;
            Memo(" %d SSD restart fail, link next...", b + 1);
            TZediVOShowDevSts(2, b);
            TZediVOShowDevPort(b, 0, 0);
        } else {
            --info.ucLinkCount;
            d.ucLinkState = AUTO_MP_LINK_FAIL;
            ++d.ucRetryCount;
            d.ucPortNo = 0xFF;
            Memo(" %d SSD Link Err, Relink...", b + 1);
            TZediVOShowDevPort(b, 0, 0);
        }
        if (!Power_Off_Single_Hid_Dev(info, b)) {
            info.bError = 1;
            return false;
        }
        if (!Wait(4000)) return false;
    }
    return true;
}

// ---- power-control tests ----

bool TZediVOForm::Check_Electric_Detect(AUTO_MP_INFO& info) {
    Memo("*****Electric detect*****");
    if (!Electric_Detect_Status(info)) return false;
    for (int i = 0; i < AUTO_MP_BOARD_PORTS; ++i) {
        const AUTO_MP_DEV_INFO& d = info.aDevInfo[i];
        if (d.ucDone != 0) continue;
        const double current = d.wCurrent / 100.0;
        Memo("%d-M.2 is %0.2f(mA)", i, current);
        if (info.fElecThold != 0 && current > static_cast<double>(info.fElecThold))
            Memo("%d-M.2 Electric test fail", i);
    }
    info.bElecDone = 1;
    return true;
}

bool TZediVOForm::Check_Pcie_Loop_Back(AUTO_MP_INFO& info) {
    Memo("*****PCIE LOOP BACK*****");
    CallOnWindowThread([this] {
        if (!main_) return;
        main_->UpdateUI2Struct();
        main_->ChangeGlobalParameter(0);
        main_->ImageCheck().CheckNandMemBin();
    });
    std::vector<uint8_t> work(256 * 1024, 0);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (StopRequested()) return false;
        ArmWatchdog(kLoopBackSlotMs);
        const uint16_t p = g_DeviceToPortMap[static_cast<size_t>(s)];
        if (p == NO_PORT || p >= MAX_PORTS || !g_PortDevInfo[p].bDrivePresent) continue;
        int b = -1;
        for (int i = 0; i < AUTO_MP_BOARD_PORTS; ++i)
            if (info.aDevInfo[i].ucPortNo == p) b = i;
        if (b < 0) {
            // No board port holds this drive: switching one would put another
            // socket's drive into loopback.
            Memo("[%d]no board port, loop back skipped!", p);
            continue;
        }
        const auto port = static_cast<uint8_t>(p);
        // The drive's commands honour STOP, close and the watchdog, as the
        // run's workers' do: a hung drive never holds the window's join.
        const portjob::PortJobResult looped = portjob::RunOnPorts(kLoopBackJob, {port}, t_stop, [&](std::stop_token) {
            // The diagnostic firmware as every one-shot caller brings it up,
            // here ending at the first failed step with this window's memo
            // line (none once stopped); the loop-back takes the place of the
            // switch to legacy mode, and the buffer keeps its parameters for
            // the start.
            proc::GdpBringUpPlan plan;
            plan.open = proc::GdpBringUpPlan::Open::None;
            plan.clearBeforeInit = false;
            plan.legacy = false;
            const bool up = proc::GdpBringUp(port, work, plan, [this, p](proc::GdpStep step) {
                if (StopRequested()) return false;
                switch (step) {
                case proc::GdpStep::Load:
                    Memo("######### - [%d]load GDP fail!\n", p);
                    break;
                case proc::GdpStep::Reenable:
                    Memo("######### - [%d]enable vendor cmd fail!\n", p);
                    break;
                case proc::GdpStep::Para:
                    Memo("######### - [%d]VP_WriteLDPCPara GDP fail!\n", p);
                    break;
                case proc::GdpStep::Init:
                    Memo("######### - [%d]VP_InitGDP fail!\n", p);
                    break;
                case proc::GdpStep::Enable:
                case proc::GdpStep::Legacy:
                    break;
                }
                return false;
            });
            return up && VP_Pcie_LoopBack(port);
        });
        if (looped.result != ui::JobResult::Success) return false;
        Memo("[%d]start to loop back!\n", b);
        if (!Single_Boot_Loop_Back_Mode(info, b)) return false;
    }
    for (int left = 20; left > 0; left -= 5) {
        if (!Wait(5000)) return false;
        Memo("Wait %d(s)... ", left);
    }
    Memo("Loop back test done. ");
    for (int b = 0; b < AUTO_MP_BOARD_PORTS; ++b)
        if (!Single_Clear_Loop_Back_Mode(info, b)) return false;
    info.bLoopBackDone = 1;
    return true;
}

} // namespace qd::lineforge
