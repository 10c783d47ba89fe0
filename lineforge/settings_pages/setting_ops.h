// The two mirror operations between the settings pages and the setting
// records (UpdateUI2Struct, UpdateStruct2UI), the test-item check list, the
// tool lock and the option handlers of the settings pages. The window that
// owns the pages gives the operations of other units as hooks.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QWidget;

// 1 when the last check of the SN settings found them wrong.
extern uint8_t g_bSNSettingError;

namespace qd::lineforge {

struct MirrorHooks {
    // LoadParaIni: the part's die parameter file (RAID, budgets, largest capacity).
    std::function<void()> loadParaIni;
    // ChangeGlobalParameter(0): derive the flash geometry.
    std::function<void()> changeGlobalParameter;
    // Fills FlashTypeComboBox for the vendor shown.
    std::function<void()> flashVendorChange;
    // Number of vendors and parts of the flash list.
    std::function<int()> vendorCount;
    std::function<int()> partCount;
    // Timing: note, best-type combo fill and change (the timing unit).
    std::function<void()> timingToUI;
    // The panel layout (DevicePanelStyle 0, 1, 2) and its menu items.
    std::function<void(int)> applyLayout;
    // SerialNumberSourceRadioGroupClick.
    std::function<void()> serialNumberSourceClick;
    // CheckFWBin(0).
    std::function<void()> checkFWBin;
    // Port workers are running: the records must not change under them.
    std::function<bool()> workersRunning;
    // ResetYieldButtonClick.
    std::function<void()> resetYield;
    // Main menu bar items (enable / disable).
    std::function<void(bool)> enableMenus;
    // Window size: height of the window, StyleScrollBox top and height (-1 keeps).
    std::function<void(int, int, int)> setWindowSize;
    // The "Windows" > "Full" / "Partial" menu items' ticks.
    std::function<void(bool)> tickFull;
    // The slot SN edits of the current layout become editable (or read-only).
    std::function<void(bool)> slotSnEditable;
    // The customer detail page is in use (m_EnDNUI).
    std::function<bool()> detailMode;
    // Posts WM_MASK_INPUTBOX (wParam, lParam) to the main window.
    std::function<void(uint32_t, uint32_t)> postMaskInputBox;
};

class SettingsMirror {
  public:
    SettingsMirror(QWidget* root, MirrorHooks hooks);

    void UpdateUI2Struct();
    void UpdateStruct2UI();

    // The test-item check list.
    void RebuildCheckList();
    void FunCheckListBoxClickCheck();
    void FunCheckListBoxClick();

    // Tool lock. fromButton: the lock button itself (else "Load INI").
    void LockSpeedButtonClick(bool fromButton, bool running);
    void LockUI(int lock);

    // Tool type.
    void ToolTypeRadioGroupClick();
    void MPTClick();
    void SORTClick();

    void FullClick();
    void PartialClick();

    // Option handlers (ticked: the state after the click).
    void PureSLCCheckBoxClick();
    void PureTLCCheckBoxClick();
    void DRAMlessCheckBoxClick();
    void EnableTCGChkClick();
    void ASPMSupportComboBoxChange();
    void FWBBBCheckBoxClick();
    void EraseAllRadioGroupClick();
    void AllZeroDetectCheckBoxClick();
    void CheckCalibrationModeComboBoxChange();
    void EnSortMaxTimeSetCheckBoxClick();
    void EnDelayReadCheckBoxClick();
    void AdjustBadBlockThreshodCheckBoxClick();
    void ModifyVIDDIDCheckBoxClick();
    void KeepEraseCountCheckBoxClick();
    void EnableRaidCheckBoxClick();

    // Capacity ratio. The sender decides whether the capacity comes from
    // the edit (the Set button or the edit itself) or from the record.
    enum class RatioSender { SetButton, CapacityEdit, Other };
    void CalcIDEMAtoRatioButtonClick(RatioSender sender);
    void RestoreDefaultRatioButtonClick(RatioSender sender);
    void CapacitySettingComboBoxChange();
    void CapacityCheckListBoxClick();
    // The end of every settings load: Set's copy of the controls, then the
    // firmware's and the data's block-unit needs of the capacity the records
    // hold, by Set's calculation, into AP_OtSet alone (no control, key or
    // threshold written, none of Set's messages). Where
    // the calculation refuses that capacity the needs are 0, and
    // CapacityRefusal() names the capacity and Set's reason until a Set goes
    // through.
    // A load also forgets a refusal of Set's (the loaded file decides).
    void CapacityNeedsFromRecords();
    // The same calculation on the records as they stand, without the copy of
    // the controls: START runs it after its own copy and its flash-module
    // scan, so that the needs are those of the die count the run has, where
    // ticking the die map or the scan changed that count after Set.
    void CapacityNeedsOfTheRecords();
    // Why a run that preformats cannot start: Set refused the capacity it
    // was given last (until a Set goes through or a file is loaded), or the
    // calculation refuses the capacity of the records.
    const std::string& CapacityRefusal() const { return setRefusal_.empty() ? capacityRefusal_ : setRefusal_; }
    // The Para file's CAPACITY that Set, called by another handler during a
    // flash auto detect, did not take because the flash cannot hold it (the
    // last one; 0: none). Cleared by taking it.
    uint32_t TakeDroppedParaCapacity() { return std::exchange(droppedParaCapacity_, 0); }

    // Serial numbers: the check of one full SN (false after its message),
    // the check of the SN settings (the resulting g_bSNSettingError), and a
    // slot SN typed or scanned (enter: the Enter key, else a change). A slot
    // SN returns true when stored; *clear is set when the edit is emptied.
    bool CheckSerialNumber(const QString& text);
    int SerialNum_StringEditChange();
    bool SlotSnEntry(int slot, const QString& text, bool enter, bool* clear);
    void SNInputComboBoxChange();
    void SerialNumberSourceRadioGroupClick();

    // Die maps: boxes to status and used lists, status to boxes, the
    // derivation (its message shown once), and the handlers.
    void fn_ProcessDieRemapUI2Struct();
    void fn_ProcessDieRemapStruct2UI();
    void ProcessDieMaps();
    void UnbalanceCheckBoxClick();
    void DieMapCheckBoxOnClick(int channel, int ce);
    void AllCE0_CClick(int ce);
    void AllCE0_UCClick(int ce);

    // QC S.M.A.R.T. ID lists in the settings engine's section "QCcheckSamrtID".
    void CheckSmartIDAddButtonClick();
    void CheckSmartIDDelButtonClick();
    void CheckSmartIDResetButtonClick();
    // Rebuilds both lists from the section (after every settings read).
    void CheckSmartIDInit();

    // Clear Log Files: asks, then deletes the plain *.txt files directly in
    // folder and resets the yield counters. The number of files deleted.
    int ClearLogFilesClick(const std::string& folder);

    // The names of the steps each operation took, in order (tests).
    const std::vector<std::string>& Steps() const { return steps_; }
    void ClearSteps() { steps_.clear(); }

    // Connects the option handlers to their controls (user actions only).
    void Connect();

  private:
    void Step(const char* name);
    void ArrangeForToolType();
    void SetSnInputItems();
    void CapacityToUI();
    void FlashToStruct();
    void FlashToUI();
    void ItemOptionsToStruct();
    void ItemOptionsToUI();
    void QcToStruct();
    void QcToUI();
    void SysToStruct();
    void SysToUI();
    void SortToStruct();
    void SortToUI();
    void DetailToUI();
    void DetailToStruct();
    void FillDetailEdits();
    void PanelsToUI();

    template <class T> T* W(const char* name) const;
    void Show(const char* name, bool shown);
    void Enable(const char* name, bool enabled);

    QWidget* root_;
    MirrorHooks hooks_;
    int lastPage_ = -1;
    std::vector<std::string> steps_;
    bool inPureHandler_ = false;
    std::string capacityRefusal_;
    std::string setRefusal_;
    uint32_t droppedParaCapacity_ = 0;
};

} // namespace qd::lineforge
