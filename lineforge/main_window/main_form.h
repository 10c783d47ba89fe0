// TMainForm: the production window of Lineforge. Its logic lives in plain
// units (slot_map, slot_view, main_events, device_scan, lifecycle); this
// class builds the controls and moves values between them and that logic.
#pragma once

#include "lineforge/run/image_checks.h"
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_events.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/settings_pages/read_ini.h"
#include "lineforge/run/result_handoff.h"
#include "lineforge/run/run_coordinator.h"
#include "lineforge/main_window/slot_panels.h"
#include "qdui/job_list.h"
#include "qdui/wait.h"
#include "qdui/widgets.h"

#include <QEventLoop>
#include <QColor>
#include <QMainWindow>
#include <QPointer>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QAction;
class QCloseEvent;
class QComboBox;
class QDialog;
class QLineEdit;
class QRadioButton;
class QMenu;
class QMoveEvent;
class QGroupBox;
class QTextEdit;
class QScrollArea;
class QTabWidget;
class QTimer;

namespace qd::ui {
class Job;
}

namespace qd::lineforge {

class RemoteControl;
class SerialControls;
class SettingsMirror;
struct MirrorHooks;

// The windows behind a slot's CFT, SORT and "?" buttons (the check flash
// tool, the sorting result read-back, the device info or error log), filled
// by the units of those windows.
class SlotButtonWindows {
  public:
    virtual ~SlotButtonWindows() = default;
    virtual void OpenCheckFlashTool(int slot, int port) = 0;
    virtual void ReadSortResult(int slot, int port) = 0;
    virtual void OpenDeviceInfo(int slot, int port) = 0;
    // The error log of the slot's drive: its failed item, or with sortView
    // the drive's sorting status.
    virtual void OpenErrorLog(int slot, int port, bool sortView) {
        (void)slot;
        (void)port;
        (void)sortView;
    }
};

// The sorting result window behind a slot's SORT button, shown modally for
// one physical port with the serial-number text the button found.
class SortResultWindow {
  public:
    virtual ~SortResultWindow() = default;
    virtual void ShowModal(uint8_t port, const std::string& sn) = 0;
};

// The sorting status poll of the sorting windows: START asks it once after
// a run that left drives in the sorting connection, then its timer polls.
class SortStatusPoll {
  public:
    virtual ~SortStatusPoll() = default;
    virtual void SORTStatusClick() = 0;
    // The slots whose port changed since they were last drawn: their
    // easy-result panes and result panels show the port each holds now.
    virtual void ShowPanesOf(const std::array<bool, MAX_SLOTS>& slots) { (void)slots; }
};

// The settings mirror (controls to records and back) the port-map file
// handlers call around their work; set by the settings pages.
struct SettingsMirrorCalls {
    std::function<void()> updateUI2Struct;
    std::function<void()> updateStruct2UI;
};

constexpr const char* kProductTitle = "Telun QRT820x MP/SORTING Tool";
constexpr const char* kToolVersion = "F0.1.46a";
// How often the window reads the yield file that other copies add to.
constexpr int kYieldFilePollMs = 1000;

// True (traced "<what> stopped") when a handler's job was stopped (STOP,
// close): the handler ends there, sending and showing nothing more.
bool JobStopped(ui::JobResult result, const char* what);

class TMainForm : public QMainWindow, public TimerHost {
    Q_OBJECT
  public:
    // run: the run engine's interface (null: no run engine, nothing runs).
    explicit TMainForm(RunInterface* run = nullptr, QWidget* parent = nullptr);
    ~TMainForm() override;

    void FormCreate(const std::vector<std::string>& arguments);
    void FormShow();
    void FormDestroy();
    // The saves of the program's end, once (the close, the end of the event
    // loop or the destructor, whichever comes first): the settings (when
    // they were loaded at start) and the yield counters. A file not saved is
    // an error box owned by owner, naming the file and the cause. True when
    // every file was saved.
    bool SaveAtExit(QWidget* owner);

    // Loads the settings file and its companions (read_ini.h); 0 after an error box.
    int ReadINI(const std::string& path);
    void EnumUSBDevice();
    void RefreshButtonClick();
    void UpdateDrawPanel();
    void ListLayoutClick();
    void BlockLayoutClick();
    void BlockDeviceLayout4Click();
    // The settings mirror between the pages and the setting records.
    void UpdateUI2Struct();
    void UpdateStruct2UI();
    SettingsMirror& Mirror() { return *settings_; }
    void ShowYieldCount();
    // Copies the published slot state into the slot controls (the run's
    // refresher does it between StartRefresher and StopRefresher, at most
    // every 10 ms and only after an update; StopRefresher refreshes once
    // more).
    void RefreshDeviceSlots();
    void StartRefresher();
    void StopRefresher();
    // Whether the refresher's thread exists (between the two).
    bool RefresherRunning() const { return refresher_.joinable(); }
    // Elapsed time of the run in ElapsedTimeLabeledEdit.
    void UpdateElapsedTime(const RunTimer& run);
    void OnDeviceChange(DeviceChange change);
    void OnTimer(int id);
    // WM_REMOTE_CONTROL: wParam 2 switches on result reporting, lParam 1
    // presses START when it is enabled.
    void OnRemoteControl(uint32_t wParam, uint32_t lParam);

    // The run (main_run.cpp): START, STOP, the automatic start.
    void ExecuteButtonClick();
    void StopSpeedButtonClick();
    // STOP's stop requests without its message: the device jobs, then the
    // run's workers (the power board's STOP during its production run).
    void StopRun();
    void AutoTestTimerTimer();
    bool CheckThermalBeforeExecute();
    int MultiExecuteDevice();
    RunEngine* Engine() { return engine_.get(); }
    bool Running() const { return m_bRunning; }
    // A run holds the drives (START's span or the engine's workers): a START
    // pressed now is turned away ("START ignored: a run is active").
    bool RunActive() const;
    // The sorting status poll the sorting windows fill.
    void SetSortStatusPoll(SortStatusPoll* poll) { sortStatus_ = poll; }

    void SetTimer(int id, uint32_t ms) override;
    void KillTimer(int id) override;
    bool TimerArmed(int id) const;

    // Port mapping (main_port_map.cpp).
    void SequenceSpeedButtonClick();
    void AutoClick();
    void MorvathSTM32AutoClick();
    void ManualClick();
    void AutoPortMappingCloseButtonClick();
    void AutoPortMappingStartButtonClick();
    void SavePortButtonClick();
    void SavePortMappingClick();
    void LoadPortMappingClick();
    // The customer detail page's result box of a slot.
    void Updater_DNUIResultInfo(int port, int slot);
    // Slot panel handlers; sender is the built control (its slot in "Tag").
    void DevicePanelDblClick(QObject* sender);
    void CFTButtonClick(QObject* sender);
    void SORTButtonClick(QObject* sender);
    // A "Detail " button of the easy-result panes: the sorting result window
    // of the button's slot, with the serial text of its first die.
    void EasyResult_btn_00Click(QObject* sender);
    // ResultPanel1 (the only panel with the handler): the page's per-die
    // lists of the panel's slot.
    void ResultPanel1Click(QObject* sender);
    void DeviceInfoBitBtnClick(QObject* sender);
    // The "RVQ Bin Color Set" panels: grade 0 (S), 1 (C), 2 (A).
    void RVQBinColorClick(int grade);
    void SetSlotButtonWindows(SlotButtonWindows* windows) { slotWindows_ = windows; }
    void SetSortResultWindow(SortResultWindow* window) { sortResult_ = window; }
    // Makes the auxiliary windows if they are not made yet. The program makes
    // them after the first paint; START (a remote START can come before it)
    // calls this first, so it never runs without its dialogs.
    void SetAuxiliaryFormsMaker(std::function<void()> make) { makeAuxiliaryForms_ = std::move(make); }
    // The serial-number text the SORT button last found (kept between showings).
    const std::string& SortResultSn() const { return sortResultSn_; }
    // The run-active flag, also held by the result scans for their read pass.
    void SetRunning(bool on) { m_bRunning = on; }
    void SetSettingsMirror(SettingsMirrorCalls mirror) { mirrorCalls_ = std::move(mirror); }
    int EnDNUI() const { return m_EnDNUI; }

    SlotControls& Slots() { return slots_; }
    ui::WindowLock& WindowLock() { return lock_; }
    bool SettingsLoaded() const { return m_bSettingsLoaded != 0; }
    const std::string& LogFolder() const { return m_LogFolder; }
    const RunLogChoice& RunLog() const { return runLog_; }
    int ScanCount() const { return scanCount_; }
    // A handler waits for its device job (the scan's drive reads, a redraw's
    // probes, an action's commands): START, scans and other device handlers
    // are turned away meanwhile.
    bool ScanRunning() const;

    // The window's device jobs: STOP and close stop and join them here.
    ui::JobList& DeviceJobs() { return jobs_; }
    // Runs a handler's drive commands as a port job of the window
    // (portjob::RunPortJob: the job's stop ends the commands of ports; work's
    // false is an error, traced with each port's cause) and waits for it in
    // the event loop (input held, timers and paints run).
    ui::JobResult RunDriveJob(const char* description, std::vector<uint8_t> ports,
                              const std::function<bool(std::stop_token)>& work);
    // After a handler's wait for its jobs: a close or a scan asked for
    // meanwhile follows.
    void AfterDeviceWait();
    // True (and traced) when a device handler must be turned away because
    // another waits for its job.
    bool RefuseWhileDeviceWork(const char* what);

    // Flash part, timing files, images and the settings files (main_form_settings.cpp).
    bool ChangeGlobalParameter(int checkOdt);
    // The die parameter file named by [DeviceSetting] ExtParaFile, from "PARA/".
    bool LoadParaIniFile();
    // name in both Para INI File edits, whole where they have room, with the
    // file's path as their hint.
    void ShowParaFileName(const std::string& name);
    // The DPD file's path whole as its edit's hint.
    void ShowDpdFileHint();
    // fromVendorBox: the operator picked a vendor (the type handler follows);
    // detectTypeIndex >= 0: the type the flash detect window chose.
    void FlashVendorComboBoxChange(bool fromVendorBox, int detectTypeIndex = -1);
    // keepRatio: the capacity and ratios just loaded from a settings file
    // stay; otherwise (EnSelectTMCParam 0) the new part's defaults replace them.
    void FlashTypeComboBoxChange(bool fromSelector, bool keepRatio = false);
    void LoadParaIniButtonClick();
    void OpenFlashiniClick();
    void LoadFlashiniClick();
    void LoadINIButtonClick();
    void LoadINIClick();
    void SaveINIClick();
    void OpenZEDEREiniClick();
    void SaveMesLogClick();
    void LoadPCBiniClick();
    void SelectTMCfolderClick();
    void TMCFolderRadioButtonClick(QRadioButton* button);
    void FillBestTypeComboBox();
    void BestTypeComboBoxChange();
    void ODTComboBoxChange();
    void SetTMCtoARRAYClick();
    // Engineering one-shot actions and the NAND sweep launch (main_actions.cpp).
    void JumpToLoaderClick();
    void JumpToSystemClick();
    // Bound to no control: the production calibration on every ready drive.
    void CalibrationButtonClick();
    void Test1SpeedButtonClick();
    void Test2SpeedButtonClick();
    void ProgramSPIClick();
    void EraseCodeBlockClick();
    void ReadChipIDButtonClick();
    void DelPartitionClick();
    void DramTool1Click();
    void LoadDPDFileButtonClick();
    void ZediVO1Click();
    void NandSweepTestClick();
    // The NAND sweep window, shown modally for one physical port; its unit sets it.
    class SweepWindow {
      public:
        virtual ~SweepWindow() = default;
        virtual void ShowModal(uint8_t port, uint16_t referenceTime) = 0;
    };
    void SetSweepWindow(SweepWindow* window) { sweepWindow_ = window; }
    ImageChecks ImageCheck();
    // Menus, the lock button and single handlers (main_form_menus.cpp).
    void OpenFolderClick();
    void ClearLogFilesClick();
    void ExitClick();
    void AboutClick();
    void ResetYieldButtonClick();
    // The die map's LUN button and its LUN shapes (main_lun_select.cpp).
    void BuildLunSelect();
    void LunSelectButtonClick();
    void LockSpeedButtonClick(bool fromButton);
    void DramTypeComboBoxChange();
    // Makes ui::GeneralFormShow (centring on the screen) form's show handler.
    static void CentreWhenShown(QWidget* form);
    bool CheckBinBeforeExecute(bool load);
    // Flash auto detect (main_auto_detect.cpp); sender AutoTestTimer: the
    // second pass, which starts no further one.
    void AutoDetectButtonClick(QObject* sender);
    // The window's height as the layout or the window size wants it, and
    // the slot area's (negative: it may shrink); the window keeps within
    // its screen's available area (FitToScreen).
    void SetDesignHeight(int height, int slotAreaHeight);
    void FitToScreen();
    // The screen's available area the window keeps within (a test gives a
    // stand-in screen); none: no limit.
    std::function<std::optional<QRect>()> ScreenArea;
    const std::string& IniPath() const { return m_IniPath; }
    const std::string& BestTmcIniFileName() const { return m_BestTMCIniFileName; }
    const std::string& TmcArrayFileName() const { return m_TMCArrayFileName; }

  Q_SIGNALS:
    void scanFinished();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // OnMoving: the watermark window follows the main window.
    void moveEvent(QMoveEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildSettingsControls();
    void LoadStartupFiles();
    void CheckStartupImages();
    void TakeIniResult(const IniResult& r);
    void BuildTmcFolderForm(int chosen);
    void FillFlashSelectors();
    void FillTypeItems(int vendorIndex);
    void FlashUIToStruct();
    void FlashStructToUI();
    void FillProfileItems();
    void SelectProfileItem(int profile);
    void LoadIni(bool fromButton);
    // A run holds the ports: says so and leaves the records alone (true);
    // restoreSelectors puts the flash and timing selectors back first.
    bool SettingsBusy(bool restoreSelectors = false);
    std::optional<std::string> ChooseIniFile(bool save);
    // Hands the path to the desktop; says so when nothing opens it.
    void OpenOrSay(const std::string& path);

    void BuildForm();
    void BuildMirror();
    void BuildWindowMenus();
    void BuildFileMenuItems();
    // "" or the box's text (kYieldNotSaved, the file and the cause). Under
    // the tool folder's lock: the exit adds to what the file holds (another
    // copy's counts stay) what this program counted that it does not hold
    // yet; reset writes 0.
    std::string WriteYieldFile(bool reset = false);
    // The serial-number and EUI64 edits show the records (after a save took
    // another copy's counters from the file).
    void ShowCounters();
    // After a save of the settings file: the controls show what it took
    // from another copy's saves; a box names the keys both changed.
    void AfterSettingsSave(const IniSave& saved, QWidget* owner);
    // The controls show the records again when a save took settings into
    // them (SettingsShownBehind).
    void ShowTakenSettings();
    // Shows the yield file's counts (and those this program counted that it
    // lacks) when they differ from the records, outside a run.
    void ShowYieldFile();
    bool exitSaved_ = false;
    bool exitSaveOk_ = true;
    void SetWindowHooks(MirrorHooks& h);
    void TimingToUI();
    // Constructor steps of the port-map, panel and page trims (main_port_map.cpp).
    void BuildPortMapping();
    void TrimPages();
    void TrimResultPanes();
    void TrimOptions();
    void BindSlotHandlers();
    // On the scan's job thread: no widgets. autoMapPrompt receives the slot
    // the auto-mapping window is to prompt for next, when one was learned.
    void ScanPortExtras(int port, std::vector<int>& askAtScan, int& autoMapPrompt);
    void AskBarcodes(const std::vector<int>& askAtScan);
    void SetSequenceEdits(int slot, const QString& text, bool enabled);
    // portChanged: the box showed another drive (or none) until now; colour:
    // the slot panel's colour of this redraw.
    void DrawDnSlot(int slot, int port, int status, const std::string& failText, bool portChanged,
                    uint32_t colour);
    void ApplyLayout(int style);
    void LockStep();
    void RestoreStep();
    void SetLockedControls(bool enabled);
    // Both return whether the slot showed another port (or none) until now.
    bool DrawSlot(int slot);
    bool DrawEmptySlot(int slot);
    void DrawSequenceEdits();
    void StartDeviceEvents();
    void StopDeviceEvents();

    RunInterface* run_;
    NoRun noRun_;
    SlotButtonWindows* slotWindows_ = nullptr;
    SortResultWindow* sortResult_ = nullptr;
    std::string sortResultSn_;
    QColor colourDialog_{Qt::black}; // the colour dialog keeps its colour between uses
    SettingsMirrorCalls mirrorCalls_;
    std::unique_ptr<MainEvents> events_;
    SlotControls slots_;
    // The port each slot's controls show (NO_PORT: the empty look).
    SlotTable shownPort_ = EmptySlotTable();
    int designHeight_ = 680, designSlotArea_ = 500;
    ui::WindowLock lock_;
    std::map<int, QTimer*> timers_;
    std::jthread eventThread_;
    // The run engine (main_run.cpp).
    class WindowWorkerUi;
    void BuildRunEngine();
    bool StartChecksAndRun(std::vector<uint8_t>& work);
    bool StartPartitionStep(bool& rescanDue);
    // START's serial-number sources, on the records it runs with: the random
    // source's mask, the barcode requests, and a serial number held for
    // every port of the run that takes a scanned one. false: no run.
    bool StartSerialSources(bool mptSort);
    bool BarcodeEntriesOfRunHold(const std::vector<std::pair<int, uint16_t>>& run);
    // START: false (a box said why) when the run's random or counting serial
    // numbers cannot give each of its drives a number of its own.
    bool SerialNumbersForEachDrive();
    bool FlashModuleScan(uint8_t port, std::vector<uint8_t>& work);
    // START's retry table from the file the settings load kept.
    bool ReadRetryTable();
    std::unique_ptr<WorkerUi> workerUi_;
    std::unique_ptr<RunEngine> engine_;
    HandoffServices previousHandoff_; // put back when the window goes
    std::set<std::string> handoffShowing_;
    SortStatusPoll* sortStatus_ = nullptr;
    bool secondDetectDue_ = false;
    bool m_bRunning = false;
    bool closeAfterRun_ = false;
    // The operator answered Yes to stopping the run to close: not asked again.
    bool runStopAnswered_ = false;
    std::vector<uint8_t> rescanPorts_;
    bool busy_ = false; // a scan or a redraw is under way
    int scanCount_ = 0;
    bool closeAfterScan_ = false;
    bool rescanAfterJob_ = false; // a scan asked for while a handler waited
    // From START's press until its workers start (or START ends): a scan
    // asked for meanwhile waits for that moment.
    bool startSteps_ = false;
    // START's checks are over: a scan queued during them is run.
    void EndStartSteps();
    // Runs a queued scan once nothing holds it back.
    void RunQueuedScan();
    uint64_t drawStops_ = 0;      // the job list's stop count when the redraw began
    // Close during a scan: its stop is requested, the window closes once the
    // scan has come back.
    void StopScanAndClose();
    void FinishScanClose();

    // Members of the design.
    std::string m_IniPath;
    std::string m_LogFolder;
    std::string m_FlashIniFileName;
    std::string m_MemIniPath; // the retry table ("SORT/mem.ini") the load found
    int m_FlashVendorCount = 0;
    int m_FlashPartCount = 0;
    int m_EnDNUI = 0;
    uint8_t m_bSettingsLoaded = 1;
    RunLogChoice runLog_;
    std::string m_BestTMCIniFileName;
    std::string m_TMCArrayFileName;
    std::vector<std::string> asTMCFolderName;
    QDialog* tmcFolderForm_ = nullptr;
    QComboBox* ODTComboBox = nullptr;
    QComboBox* BestClockComboBox = nullptr;
    QComboBox* BestTypeComboBox = nullptr;
    QLineEdit* TMCBestNote_String = nullptr;
    ui::LabeledEdit* ParaIniFileLabeledEdit = nullptr;
    QAction* SaveMesLog = nullptr;
    friend class AutoDetection; // one flash auto detect (main_auto_detect.cpp)

    // The sort result pages' slot panes.
    std::array<QLabel*, MAX_SLOTS> ResultPanel{};
    struct {
        std::array<QGroupBox*, MAX_SLOTS> box{};
        std::array<QTextEdit*, MAX_SLOTS> memo{};
        std::array<QPushButton*, MAX_SLOTS> button{};
    } EasyResultGroup;

    // Controls the logic touches.
    QTabWidget* SettingPageControl = nullptr;
    QScrollArea* StyleScrollBox = nullptr;
    QWidget* styleBox_ = nullptr;
    QTimer* AutoTestTimer = nullptr;
    QTimer* SortStatusTimer = nullptr;
    // Polls the yield file (ShowYieldFile).
    QTimer* YieldFileTimer = nullptr;
    // The yield file's counts as the poll last saw them.
    YieldCounts yieldSeen_;
    // The run's refresher: wakes every 10 ms at most, and only for updates.
    static constexpr int kRefreshPeriodMs = 10;
    std::jthread refresher_;
    std::atomic<bool> refreshQueued_{false};
    void EndRefresherThread();
    std::array<std::optional<SlotDisplay>, MAX_SLOTS> shown_{}; // what the refresher last painted
    std::array<uint64_t, MAX_SLOTS> shownVersion_{};            // the record version it copied last
    QPointer<ui::LabeledEdit> elapsedEdit_;                      // the run's elapsed-time box
    // Engineering actions (main_actions.cpp).
    void BuildActionControls();
    // "No connected device!!" when the last scan found none.
    bool DrivesConnected();
    SweepWindow* sweepWindow_ = nullptr;
    std::function<void()> makeAuxiliaryForms_;
    ui::LabeledEdit* ChipIDLabeledEdit = nullptr;
    RemoteControl* remote_ = nullptr;
    std::unique_ptr<SettingsMirror> settings_;
    SerialControls* serial_ = nullptr; // child object of the window
    std::vector<QMenu*> menus_;
    QAction* ListLayout = nullptr;
    QAction* BlockLayout = nullptr;
    QAction* BlockDeviceLayout4 = nullptr;
    QAction* Full = nullptr;
    QAction* Partial = nullptr;
    // Last: its jobs are stopped and joined before anything they use goes.
    ui::JobList jobs_{this};
};

} // namespace qd::lineforge
