#include "lineforge/run/run_coordinator.h"

#include "lineforge/power_board/auto_mp_report.h"

#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/result_handoff.h"
#include "lineforge/run/tool_folder_share.h"
#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/job.h"
#include "qdui/post.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

namespace qd::lineforge {

namespace {

constexpr int kSecondDownloadFirst = 213;
const char* const kSecondDownloadText[] = {"second download pass\t", "second download link fail\t",
                                           "second download clear code block fail\t", "second download fail\t"};

// The exhausted state as the settings text holds it (START saved that text).
std::string SavedSnMaxIssued() {
    char issued[sizeof(AP_INI_STATE::MaxSerialNum)] = {};
    Get_private_profile_string(settings::IniBuffer::Main, "DeviceSetting", kSnMaxIssuedKey, "", issued,
                               sizeof issued);
    return issued;
}

bool Selected(int slot) {
    return g_SelectedDevice == 0 || (g_SelectedDevice >> slot & 1);
}

// The slot's port when it is mapped and its drive is connected; -1 otherwise.
int ReadyPort(int slot) {
    const uint16_t port = g_DeviceToPortMap[slot];
    if (port == NO_PORT || port >= MAX_PORTS) return -1;
    return g_PortDevInfo[port].bConnected ? port : -1;
}

std::string Text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

const char* kUidParts[] = {"X397", "X396", "X195", "X296", "X367", "X497", "X496"};

bool UidLogPart() {
    for (const char* p : kUidParts)
        if (std::strncmp(AP_INIState.FlashUniName, p, 4) == 0) return true;
    return false;
}

} // namespace

const char* ItemStateText(int state) {
    switch (state) {
    case ITEM_FAIL:
        return "Fail";
    case ITEM_PASS:
        return "Pass";
    case 3:
        return "Sort";
    default:
        return "----";
    }
}

std::string RunLogHeader(const std::vector<int>& itemRows, bool defaultSnColumn) {
    std::string h = "   No.\t  Port\t\t  StartTime\t\t    EndTime\t";
    if (defaultSnColumn) h += "\t    Default SN\t";
    h += "    SerialNumber\t";
    for (int row : itemRows) {
        const ERROR_CODE_ITEM& r = ErrorRow(row);
        const std::string shortName = Text(r.sShortName, sizeof r.sShortName);
        // A row without a short name still gets a column header, so every
        // later column stays under its own header.
        h += shortName.empty() ? Text(r.sItemName, sizeof r.sItemName) + "\t" : shortName;
    }
    h += "Result\t\r\n";
    return h;
}

std::string RunLogRow(const RunLogRowInput& in, bool defaultSnColumn) {
    char buf[128];
    std::string row;
    std::snprintf(buf, sizeof buf, "%06d\t%06d\t", in.number, in.port);
    row += buf;
    row += in.startTime + "\t" + in.endTime + "\t";
    // The drive's texts stay one column of one row.
    if (defaultSnColumn) row += platform::ShowControlBytes(in.oldSn) + "\t";
    row += in.downloadEnabled ? platform::ShowControlBytes(in.serial) + "\t" : std::string("N/A\t");
    for (int state : in.itemStates)
        row += std::string(ItemStateText(state)) + "\t";
    if (in.nStatus == STATUS_FAIL) {
        const ERROR_CODE_ITEM& r = ErrorRow(in.nErrorCode);
        row += Text(r.sCode, sizeof r.sCode) + "\t";
    } else {
        row += std::string(in.nStatus == STATUS_PASS ? "Pass" : "----") + "\t";
    }
    if (in.secondDownload >= kSecondDownloadFirst && in.secondDownload < kSecondDownloadFirst + 4)
        row += kSecondDownloadText[in.secondDownload - kSecondDownloadFirst];
    row += "\r\n";
    return row;
}

struct RunEngine::Worker {
    int slot = 0;
    int port = 0;
    RunSlot run;
    THREAD_PARAM param;
    std::unique_ptr<ui::Job> job;
    bool ended = false;
};

RunEngine::RunEngine(TimerHost& timers, WorkerUi& ui, RunHooks hooks, QObject* parent)
    : QObject(parent), timers_(timers), ui_(ui), hooks_(std::move(hooks)) {}

RunEngine::~RunEngine() {
    StopAllAndJoin();
}

bool RunEngine::WorkerActive(int slot) const {
    if (slot < 0 || slot >= MAX_SLOTS || !workers_[slot]) return false;
    return workers_[slot]->run.Outcome() == THREAD_STILL_ACTIVE;
}

void RunEngine::ReadSlotMarks(int slot, const std::function<void()>& look) {
    if (slot < 0 || slot >= MAX_SLOTS || !workers_[slot]) {
        look();
        return;
    }
    workers_[slot]->run.Read(look);
}

bool RunEngine::StopWorker(int slot, int exitCode) {
    if (slot < 0 || slot >= MAX_SLOTS || !workers_[slot]) return false;
    Worker& w = *workers_[slot];
    if (!w.run.Stop(exitCode, [] {})) return false;
    DebugTrace("######### - slot %d stopped (%d)\n", slot, exitCode);
    return true;
}

int RunEngine::StopAll() {
    int stopped = 0;
    for (auto& w : workers_) {
        if (!w) continue;
        const int port = w->port;
        const bool done = w->run.Stop(THREAD_EXIT_KILLED, [&] {
            PORT_DEV_INFO& rec = g_PortDevInfo[port];
            rec.nStatus = STATUS_FAIL;
            rec.nErrorItem = ERROR_ROW_STOP;
            rec.nErrorCode = ERROR_ROW_STOP;
            rec.nResult = -1;
        });
        if (done) {
            timers_.KillTimer(w->slot + 1);
            ++stopped;
        }
    }
    return stopped;
}

void RunEngine::StopAllAndJoin() {
    StopAll();
    for (auto& w : workers_)
        if (w && w->job) w->job->Join();
}

uint8_t RunEngine::ClaimSerialNumber(int port, std::string_view serial, SerialSource source) {
    if (!guardOn_) return 0;
    if (port < 0 || port >= MAX_PORTS) return kSerialNotChecked;
    return guard_.Claim(serial, source, qd::TextOf(AP_Instance[port].OldSN));
}

void RunEngine::ArmWatchdog(int slot, uint32_t ms) {
    ui::PostTo(this, [this, slot, ms] {
        if (WorkerActive(slot)) timers_.SetTimer(slot + 1, ms);
    });
}

void RunEngine::KillWatchdog(int slot) {
    ui::PostTo(this, [this, slot] { timers_.KillTimer(slot + 1); });
}

std::unique_ptr<RunEngine::Worker> RunEngine::PrepareWorker(int slot, int port) {
    auto w = std::make_unique<Worker>();
    w->slot = slot;
    w->port = port;
    w->param.dwPort = static_cast<uint32_t>(port);
    w->param.dwDevice = static_cast<uint32_t>(slot);
    w->param.AP_INIState_Thread = std::make_unique<AP_INI_STATE>(AP_INIState);
    if (hooks_.uiValues) w->param.ui = hooks_.uiValues();
    return w;
}

void RunEngine::StartWorker(std::unique_ptr<Worker> w, int index) {
    const int slot = w->slot;
    const int port = w->port;
    Worker* raw = w.get();
    w->job = std::make_unique<ui::Job>([this, raw](ui::Job&, std::stop_token) {
        PortWorker worker(raw->param, raw->run, ui_, *this);
        const int code = worker.Run();
        return code == THREAD_EXIT_DONE ? ui::JobResult::Success : ui::JobResult::Cancelled;
    });
    connect(w->job.get(), &ui::Job::finished, this, [this, raw](ui::JobResult) {
        if (raw->ended) return;
        raw->ended = true;
        ++ended_;
        if (ended_ >= started_ && loop_) loop_->quit();
    });
    workers_[slot] = std::move(w);
    ++started_;
    try {
        if (jobStarter_)
            jobStarter_(*raw->job);
        else
            raw->job->Start();
    } catch (const std::exception& e) {
        // No thread: the slot still has an outcome, ended and failed. Its
        // row is the stop's (the drive was not judged, nothing reached it):
        // the slot, the run log's result, the class byte and the power
        // board's MP-FAIL say so, not a row an earlier drive left.
        DebugTrace("######### - threadParam[%d] not started: %s\n", index, e.what());
        raw->run.MarkNotStarted();
        PORT_DEV_INFO& rec = g_PortDevInfo[port];
        rec.nStatus = STATUS_FAIL;
        rec.nResult = -1;
        rec.nErrorItem = ERROR_ROW_STOP;
        rec.nErrorCode = ERROR_ROW_STOP;
        SlotDisplays().Update(slot, [](SlotDisplay& d) {
            d.status = StopCaption();
            d.colour = COLOUR_RED;
            d.progress = 100;
        });
        raw->ended = true;
        ++ended_;
        char text[64];
        std::snprintf(text, sizeof text, "Create thread fail[%d]", slot);
        if (hooks_.message) hooks_.message(text);
        // The worker's own report at its end, which this drive never reaches.
        if (AP_INIState.g_bBinClassReport) NotifyBinClassTool(slot);
    }
}

bool RunEngine::RunTakesCounterNumbers() const {
    bool drive = false;
    for (int slot = 0; slot < MAX_SLOTS && !drive && g_nReadyDriveNum > 0; ++slot)
        drive = Selected(slot) && ReadyPort(slot) >= 0;
    if (!drive) return false;
    SerialCounterState st = serial_;
    LoadSerialExhausted(st);
    return lineforge::RunTakesCounterNumbers(AP_INIState, st);
}

int64_t RunEngine::ElapsedSeconds() const {
    return elapsed_ ? elapsed_(timer_) : timer_.ElapsedSeconds();
}

void RunEngine::CheckRunLimit() {
    if (!running_ || limitHit_ || !AP_INIState.EnCheckMPTRunTimes || AP_INIState.MaxRunTimes == 0) return;
    const int64_t elapsed = ElapsedSeconds();
    if (static_cast<uint64_t>(elapsed) <= AP_INIState.MaxRunTimes) return;
    limitHit_ = true;
    for (auto& w : workers_) {
        if (!w) continue;
        const int port = w->port;
        const int slot = w->slot;
        if (w->run.Stop(THREAD_EXIT_LIMIT, [&] {
                g_PortDevInfo[port].nStatus = STATUS_FAIL;
                g_PortDevInfo[port].nResult = -1;
                SlotDisplays().Update(slot, [](SlotDisplay& d) {
                    d.colour = COLOUR_RED;
                    d.progress = 100;
                });
            }))
            timers_.KillTimer(slot + 1);
    }
    DebugTrace("MPT Overtime(%lld)!\n", static_cast<long long>(elapsed));
}

int RunEngine::MultiExecuteDevice(const RunSetup& setup) {
    const std::string startText = LocalTimeText();
    timer_.Start();
    elapsed_ = setup.elapsedSeconds;
    running_ = true;
    limitHit_ = false;
    started_ = ended_ = 0;
    savedSn_ = Text(AP_INIState.SerialNum, sizeof AP_INIState.SerialNum);
    savedEui_ = Text(AP_INIState.EUI64, sizeof AP_INIState.EUI64);
    for (auto& w : workers_)
        w.reset();
    const int n = g_nReadyDriveNum;

    // The settings every worker reads are settled before the first starts:
    // the two items that never run read 0, the OUI is padded once.
    AP_INIState.EnItem[ITEM_ROW_BUS_INTERFACE] = 0;
    AP_INIState.EnItem[ITEM_ROW_DRAM_TEST] = 0;
    PadOuiForVelko(AP_INIState, AP_INIState.ToolMode);
    if (runBegin_) runBegin_();
    // No number of this run is given yet; the run logs of the log folder
    // hold those of the runs before (this copy's and the others').
    guard_.BeginRun(setup.logFolder);
    // Other copies of the program on this tool folder give numbers from the
    // same settings file: from here until the counters past this run's
    // drives are saved, none of them reads or writes them.
    std::optional<ToolFolderLock> shared;
    if (!setup.settingsPath.empty()) {
        shared.emplace();
        if (!shared->Held()) {
            DebugTrace("######### - no run: the tool folder's lock not taken\n");
            running_ = false;
            if (hooks_.errorBox) hooks_.errorBox(kToolFolderBusyNoRun + shared->Error());
            return 1;
        }
        // Another copy's numbers since this program's last save are taken.
        TakeNewerCounters(setup.settingsPath);
        savedSn_ = Text(AP_INIState.SerialNum, sizeof AP_INIState.SerialNum);
        savedEui_ = Text(AP_INIState.EUI64, sizeof AP_INIState.EUI64);
        LoadSerialExhausted(serial_);
    }
    savedIssued_ = SavedSnMaxIssued();
    StartSerialRun(AP_INIState, serial_);

    std::vector<int> listedRows;
    for (const CheckListEntry& e : setup.checkList) {
        const int row = FindItemRow(e.text);
        if (row > 0) listedRows.push_back(row);
    }
    const int mode = AP_INIState.ToolMode;
    // Every drive is prepared first: its settings copy, then the counters'
    // advance for the next drive.
    std::vector<std::unique_ptr<Worker>> prepared;
    std::set<std::string> drawn; // the run's random serial numbers: none twice
    for (int slot = 0; slot < MAX_SLOTS && static_cast<int>(prepared.size()) < n; ++slot) {
        if (!Selected(slot)) continue;
        const int port = ReadyPort(slot);
        if (port < 0) continue;
        PrepareRandomSerialNumber(AP_INIState, mode, RandomBelow, &drawn);
        prepared.push_back(PrepareWorker(slot, port));
        AdvanceSerialNumber(AP_INIState, serial_);
        AdvanceEui64(AP_INIState);
    }
    // One save for the whole run, before any drive starts: a drive gets its
    // serial number only once the counters past it are in the settings file,
    // so no kill, restart or failed save ever gives a number twice (a kill
    // after the save skips the numbers of the drives not yet started). One
    // save, not one per drive: sixteen drives do not wait on sixteen saves.
    const std::string notSaved = SaveSerialCounters(setup.settingsPath);
    // No box under the lock: another copy waits for it.
    shared.reset();
    if (hooks_.showSerialNum) hooks_.showSerialNum(Text(AP_INIState.SerialNum, sizeof AP_INIState.SerialNum));
    if (hooks_.showEui64) hooks_.showEui64(Text(AP_INIState.EUI64, sizeof AP_INIState.EUI64));
    if (!notSaved.empty()) {
        // A save that fails gives no number: the run is refused before any
        // drive is touched, as START refuses one. No rows, no yield, no
        // report; the drives stay idle, their panels as the scan drew them.
        // The counters stay advanced in memory: the numbers this run kept
        // are skipped (the failed save may still have reached the disk).
        DebugTrace("######### - no run: serial number counters not saved\n");
        running_ = false;
        if (hooks_.errorBox) hooks_.errorBox(kCountersNotSavedNoRun + notSaved);
        return 1;
    }
    tally_.drives = static_cast<int>(prepared.size());
    tally_.passed = 0;
    inRun_.fill(false);
    // Started for every run with drives (selected or not), as before the
    // save; a refused run starts none.
    refresherOn_ = n > 0 && hooks_.startRefresher;
    if (refresherOn_) hooks_.startRefresher();
    int index = 0;
    for (std::unique_ptr<Worker>& w : prepared) {
        inRun_[static_cast<size_t>(w->slot)] = true;
        for (int row : listedRows)
            g_PortDevInfo[w->port].nItemState[row] = ITEM_NOT_RUN;
        StartWorker(std::move(w), index++);
    }

    // The wait: the window's event loop runs (STOP, watchdogs, the panel
    // refresher) until every started worker has ended.
    if (ended_ < started_) {
        QEventLoop loop;
        loop_ = &loop;
        QTimer limit;
        limit.setInterval(250);
        connect(&limit, &QTimer::timeout, this, [this] {
            if (hooks_.updateElapsed) hooks_.updateElapsed(timer_);
            CheckRunLimit();
        });
        limit.start();
        loop.exec();
        loop_ = nullptr;
    }
    for (auto& w : workers_)
        if (w && w->job) w->job->Join();
    if (joinedHook_) joinedHook_();
    EndOfRun(setup, startText);
    for (auto& w : workers_)
        w.reset();
    ++tally_.runs;
    running_ = false;
    return 1;
}

std::string RunEngine::IssuedText() const {
    return serial_.maxIssued ? serial_.issuedCounter : std::string();
}

bool RunEngine::CountersChanged() const {
    return Text(AP_INIState.SerialNum, sizeof AP_INIState.SerialNum) != savedSn_ ||
           Text(AP_INIState.EUI64, sizeof AP_INIState.EUI64) != savedEui_ || IssuedText() != savedIssued_;
}

std::string RunEngine::SaveSerialCounters(const std::string& settingsPath) {
    if (settingsPath.empty() || !CountersChanged()) return {};
    const std::string sn = Text(AP_INIState.SerialNum, sizeof AP_INIState.SerialNum);
    const std::string eui = Text(AP_INIState.EUI64, sizeof AP_INIState.EUI64);
    const std::string issued = IssuedText();
    std::string error;
    const bool inText = Write_private_profile_string("DeviceSetting", "SerialNum", sn) &&
                        Write_private_profile_string("DeviceSetting", "EUI64", eui) &&
                        Write_private_profile_string("DeviceSetting", kSnMaxIssuedKey, issued);
    if (!inText) error = "the counters do not go into the settings text (a line break, or the text is full)";
    if (!inText || !SaveIniFile(settingsPath, &error)) {
        // Not tried again: the counters stay advanced in memory, so the
        // numbers kept for this run are skipped (the failed save may still
        // have reached the disk), and the next START saves them first
        // (unless another copy gave numbers from the file since: its
        // numbers are past these).
        CountersNotSaved(CountersInMemory());
        const std::string cause = FileError(settingsPath, error);
        DebugTrace("######### - serial counters not saved: %s\n", cause.c_str());
        return cause;
    }
    // What the save took of another copy's settings goes into the records
    // (the window shows them after the run). It writes the counters alone,
    // which their own rule settled: no other key of this program's can have
    // changed since START's save.
    AdoptSavedSettings(settingsPath);
    savedSn_ = sn;
    savedEui_ = eui;
    savedIssued_ = issued;
    CountersKnownInFile(settingsPath, CountersInMemory());
    return {};
}

void RunEngine::EndOfRun(const RunSetup& setup, const std::string& startText) {
    // Stopped whenever it was started, even when no worker thread started.
    if (refresherOn_ && hooks_.stopRefresher) hooks_.stopRefresher();
    refresherOn_ = false;
    if (hooks_.updateElapsed) hooks_.updateElapsed(timer_);
    if (hooks_.updateDrawPanel) hooks_.updateDrawPanel();
    const std::string endText = LocalTimeText();
    if (hooks_.showSerialNum) hooks_.showSerialNum(Text(AP_INIState.SerialNum, sizeof AP_INIState.SerialNum));

    // Yield: this run's counts.
    YieldCounts run;
    for (int slot = 0; slot < MAX_SLOTS; ++slot) {
        const int port = ReadyPort(slot);
        if (port < 0) continue;
        int& result = g_PortDevInfo[port].nResult;
        // The automatic production window hears each drive's verdict (only while it is shown).
        if (result == 1 || result == -1)
            Refresh_Dev_MP_Sts(g_ZediVOInfo, port, result == 1 ? AUTO_MP_MP_PASS : AUTO_MP_MP_FAIL);
        if (result == 1 && inRun_[static_cast<size_t>(slot)]) ++tally_.passed;
        if (result == 1) {
            ++run.total;
            ++run.pass;
        } else if (result == -1) {
            ++run.total;
        }
        result = 0;
    }
    // The yield file and the day's run log are shared with the other copies
    // of the program on this tool folder: under the lock, the rows are
    // numbered on from the yield the file holds now (with what this program
    // counted that it does not hold yet), appended, and the yield saved with
    // this run's counts added, so two copies' rows never share a number and
    // no copy's counts are written over. No box until it is released.
    const std::string yieldPath = setup.logFolder.empty() ? std::string() : setup.logFolder + "ROZOV.log";
    std::optional<ToolFolderLock> shared;
    std::string lockError;
    if (!yieldPath.empty()) {
        shared.emplace();
        if (!shared->Held()) lockError = shared->Error();
    }
    YieldCounts before{AP_INIState.TotalTestCount, AP_INIState.NumberOfPass};
    if (!yieldPath.empty() && lockError.empty()) before = SharedYieldBefore(yieldPath);
    AP_INIState.TotalTestCount = before.total + run.total;
    AP_INIState.NumberOfPass = before.pass + run.pass;
    tally_.yieldTotal = run.total;
    tally_.yieldPass = run.pass;
    if (hooks_.showYield) hooks_.showYield();
    // Saved at every run's end, not only at a clean exit: a killed program
    // would lose the run's counts, and they would no longer match the run
    // log. Saved after the run log's rows (the record of what happened): a
    // kill between the two leaves the counts behind the rows, so the next
    // run repeats row numbers; counts ahead of the rows would skip them for
    // good.
    // What could not be saved is said, one box for the files after the run
    // log's own.
    std::string notSaved;
    auto tellNotSaved = [&] {
        if (!notSaved.empty() && hooks_.errorBox) hooks_.errorBox(notSaved);
    };
    auto saveYield = [&] {
        if (yieldPath.empty()) return;
        std::string error = lockError;
        if (!lockError.empty()) {
            // Kept for the next save (the next run's end, the exit).
            KeepYieldNotSaved(run);
        } else if (!SaveSharedYield(yieldPath, before, run, &error)) {
            DebugTrace("######### - ROZOV.log not written: %s\n", error.c_str());
        } else {
            return;
        }
        notSaved += kYieldNotSaved + FileError(yieldPath, error);
    };
    if (AP_INIState.g_bBinClassReport) NotifyBinClassTool(-1);

    // Run log.
    std::vector<int> itemRows;
    for (const CheckListEntry& e : setup.checkList) {
        const int row = FindItemRow(e.text);
        if (row > 0) itemRows.push_back(row);
    }
    const int mode = AP_INIState.ToolMode;
    const bool download = AP_INIState.EnItem[ITEM_ROW_DOWNLOAD] != 0;
    const bool defaultSn = AP_INIState.EnOutputDefaultSN && ((mode == 0 && download) || mode == 3);
    const std::string header = RunLogHeader(itemRows, defaultSn);
    if (!setup.runLog) {
        saveYield();
        shared.reset();
        tellNotSaved();
        return;
    }
    RunLogChoice& log = *setup.runLog;
    std::string rows;
    // Running numbers count on from the drives before this run.
    const int base = static_cast<int>(std::min<uint32_t>(before.total, INT32_MAX));
    const bool uidLog = AP_INIState.EnSaveUID && UidLogPart();
    std::string uidText;
    int number = 0;
    for (int slot = 0; slot < MAX_SLOTS; ++slot) {
        if (!Selected(slot)) continue;
        const int port = ReadyPort(slot);
        if (port < 0) continue;
        PORT_DEV_INFO& rec = g_PortDevInfo[port];
        RunLogRowInput in;
        in.number = base + ++number;
        in.port = port;
        in.startTime = startText;
        in.endTime = endText;
        in.oldSn = Text(AP_Instance[port].OldSN, sizeof AP_Instance[port].OldSN);
        in.serial = Text(rec.sBurnedSerialNum, sizeof rec.sBurnedSerialNum);
        in.downloadEnabled = download;
        for (int row : itemRows) {
            if (rec.nItemState[row] == ITEM_RUNNING) {
                rec.nItemState[row] = ITEM_NOT_RUN;
                rec.nErrorCode = row;
            }
            in.itemStates.push_back(rec.nItemState[row]);
        }
        in.nStatus = rec.nStatus;
        in.nErrorCode = rec.nErrorCode;
        in.secondDownload = AP_Instance[port].ucSecondDownload;
        rows += RunLogRow(in, defaultSn);
        if (uidLog) {
            uidText += platform::ShowControlBytes(in.serial) + " UID:\r\n";
            const int luns = std::max<int>(AP_FlashSet.ucDiePerCE, 1);
            const int banks = std::min<int>(AP_INIState.MaxPhyBank, 4);
            for (int l = 0; l < luns && l < MAX_LUNS; ++l)
                for (int c = 0; c < 8; ++c)
                    for (int e = 0; e < banks; ++e) {
                        const bool present = luns < 2 ? AP_INIState.bOriDieMap[c][e] != 0xFF
                                                       : AP_INIState.bOriDieMapMultiLun[c][e] != 0xFF;
                        if (!present) continue;
                        const uint8_t* u = AP_Instance[port].aFlashUID[c][e][l];
                        char line[256];
                        int len = std::snprintf(line, sizeof line, "ch(%d) ce(%d) lun(%d)", c, e, l);
                        for (int i = 0; i < 32; ++i)
                            len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), " %x", u[i]);
                        uidText += line;
                        uidText += "\r\n";
                    }
        }
    }
    std::string notOpened;
    std::string failed = lockError.empty() ? AppendRunLog(log, header, rows, &notOpened)
                                           : kRunLogRowsNotWritten + lockError;
    // Saved also when the rows were not: a kill before the next save would
    // lose the run's counts.
    saveYield();
    // The yield counts the run's drives whatever became of their rows.
    if (failed.starts_with(kRunLogRowsNotWritten)) failed += "\nThe yield counts this run's drives all the same.";
    if (uidLog) {
        // Written as the text stream of the line tools' reader: every LF
        // becomes CR LF, so the lines end CR CR LF.
        std::string stream;
        for (char ch : uidText) {
            if (ch == '\n') stream += '\r';
            stream += ch;
        }
        // The run's only record of its drives' UIDs: a loss is said.
        const std::string path = setup.logFolder + "UID.log";
        std::string error;
        if (!platform::ReplaceFileContents(path, stream, &error)) {
            DebugTrace("######### - UID.log not written: %s\n", error.c_str());
            if (!notSaved.empty()) notSaved += "\n";
            notSaved += kUidLogNotSaved + FileError(path, error);
        }
    }
    shared.reset();
    if (!failed.empty() && hooks_.errorBox) hooks_.errorBox(failed);
    // The fixed box names no file: unattended, the error stream gets it.
    if (!notOpened.empty() && hooks_.errorDetail) hooks_.errorDetail(notOpened);
    tellNotSaved();
    for (int slot = 0; slot < MAX_SLOTS; ++slot) {
        const int port = ReadyPort(slot);
        if (port < 0) continue;
        PORT_DEV_INFO& rec = g_PortDevInfo[port];
        std::memset(rec.sBurnedSerialNum, 0, sizeof rec.sBurnedSerialNum);
        std::memset(rec.sNGUID, 0, 34);
        std::memset(rec.sPSID, 0, sizeof rec.sPSID);
    }
}

} // namespace qd::lineforge
