// TMainForm: the production window of Lineforge. Its logic lives in plain
// units (slot_map, slot_view, main_events, device_scan, lifecycle); this
// class builds the controls and moves values between them and that logic.
#pragma once

#include "lineforge/lifecycle.h"
#include "lineforge/main_events.h"
#include "lineforge/slot_panels.h"
#include "qdui/wait.h"

#include <QMainWindow>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QAction;
class QMenu;
class QScrollArea;
class QTabWidget;
class QTimer;

namespace qd::lineforge {

class RemoteControl;
class SettingsMirror;

constexpr const char* kProductTitle = "Telun QRT820x MP/SORTING Tool";
constexpr const char* kToolVersion = "F0.1.46a";

class TMainForm : public QMainWindow, public TimerHost {
    Q_OBJECT
  public:
    // run: the run engine's interface (null: no run engine, nothing runs).
    explicit TMainForm(RunInterface* run = nullptr, QWidget* parent = nullptr);
    ~TMainForm() override;

    void FormCreate(const std::vector<std::string>& arguments);
    void FormShow();
    void FormDestroy();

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
    SettingsMirror& Mirror() { return *mirror_; }
    void ShowYieldCount();
    // Copies the published slot state into the slot controls (the run's
    // refresher does it every 10 ms between StartRefresher and StopRefresher,
    // which refreshes once more).
    void RefreshDeviceSlots();
    void StartRefresher();
    void StopRefresher();
    // Elapsed time of the run in ElapsedTimeLabeledEdit.
    void UpdateElapsedTime(const RunTimer& run);
    void OnDeviceChange(DeviceChange change);
    void OnTimer(int id);
    // WM_REMOTE_CONTROL: wParam 2 switches on result reporting, lParam 1
    // presses START when it is enabled.
    void OnRemoteControl(uint32_t wParam, uint32_t lParam);

    void SetTimer(int id, uint32_t ms) override;
    void KillTimer(int id) override;
    bool TimerArmed(int id) const;

    SlotControls& Slots() { return slots_; }
    ui::WindowLock& WindowLock() { return lock_; }
    bool SettingsLoaded() const { return m_bSettingsLoaded != 0; }
    const std::string& LogFolder() const { return m_LogFolder; }
    const RunLogChoice& RunLog() const { return runLog_; }
    int ScanCount() const { return scanCount_; }

  Q_SIGNALS:
    void scanFinished();

  private:
    void BuildForm();
    void BuildMirror();
    void ApplyLayout(int style);
    void LockStep();
    void RestoreStep();
    void SetLockedControls(bool enabled);
    void DrawSlot(int slot);
    void DrawEmptySlot(int slot);
    void DrawSequenceEdits();
    void StartDeviceEvents();
    void StopDeviceEvents();

    RunInterface* run_;
    NoRun noRun_;
    std::unique_ptr<MainEvents> events_;
    SlotControls slots_;
    ui::WindowLock lock_;
    std::map<int, QTimer*> timers_;
    std::jthread eventThread_;
    bool busy_ = false; // a scan or a redraw is under way
    int scanCount_ = 0;

    // Members of the design.
    std::string m_IniPath;
    std::string m_LogFolder;
    std::string m_FlashIniFileName;
    int m_FlashVendorCount = 0;
    int m_FlashPartCount = 0;
    int m_EnDNUI = 0;
    uint8_t m_bSettingsLoaded = 1;
    RunLogChoice runLog_;

    // Controls the logic touches.
    QTabWidget* SettingPageControl = nullptr;
    QScrollArea* StyleScrollBox = nullptr;
    QWidget* styleBox_ = nullptr;
    QTimer* AutoTestTimer = nullptr;
    QTimer* SortStatusTimer = nullptr;
    QTimer* refresher_ = nullptr;
    RemoteControl* remote_ = nullptr;
    std::unique_ptr<SettingsMirror> mirror_;
    std::vector<QMenu*> menus_;
    QAction* ListLayout = nullptr;
    QAction* BlockLayout = nullptr;
    QAction* BlockDeviceLayout4 = nullptr;
};

} // namespace qd::lineforge
