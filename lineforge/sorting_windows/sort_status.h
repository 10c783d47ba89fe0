// The main window's side of a sorting run: after START has jumped every drive
// into its sorting firmware, SortStatusTimer polls each mapped drive's status
// page once a minute, colours its slot, keeps the window locked while any
// drive still sorts, reads back a drive that passed (with the DN detail page
// on), and ends the program in sorting-link mode once no drive sorts any
// more. Also the Tools menu's "Polling RDT" probe and the RDT settings
// summary memo (Main_RDTSettingMemo).
#pragma once

#include "lineforge/main_window/main_form.h"

#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

class QTextEdit;
class QTimer;

namespace qd::lineforge {

// Per slot the code of the last sort-result read pass (SortResultCode,
// 0xFF = not read).
extern uint8_t g_SlotSortResult[MAX_SLOTS];

// The nine lines of an easy-result pane from a slot's sort figures.
std::vector<std::string> EasyResultLines(const uint16_t* stat, int16_t temperatureOffset);

// One poll's reading of a slot: what the status record's state makes of it.
struct SortStateView {
    const char* trace;  // nullptr: no trace
    int nStatus;        // PORT_DEV_INFO.nStatus
    uint8_t runState;   // AP_RDT_Param.bSortingLine
    bool finished;      // timer off and the window unlocked
    uint32_t colour;    // BGR
    const char* text;
    uint8_t autoMp;     // the automatic production window's sorting result (14, 15, 16)
};
SortStateView ViewOfSortState(uint8_t state);

// The 35 lines of the RDT settings summary of a drive's RDT_RUN_SETTING
// block (2,048 bytes; shorter reads as zero). temperatureOffset is added to
// both temperatures; mlc picks the MLC LDPC label.
std::vector<std::string> RdtSettingLines(std::span<const uint8_t> block, int16_t temperatureOffset, bool mlc);

class SortStatusPanel;

// The sort-result reader of one slot, the work of its port job: the drive
// read in place in its sorting firmware (unless [RDT] GDPGetResult), else
// through the diagnostic firmware, graded; the slot's colour and text
// published and the RDT settings summary queued to the panel (none without
// one). The slot's code; 0xFF when it was stopped.
uint8_t ReadSortResult(uint8_t port, int slot, std::stop_token stop, QPointer<SortStatusPanel> panel);

class SortStatusPanel final : public QObject, public SortStatusPoll {
  public:
    // Registers itself with the window (its sorting status poll and the
    // Tools menu's "Polling RDT") and serves SortStatusTimer.
    explicit SortStatusPanel(TMainForm& form);
    ~SortStatusPanel() override;

    void SortStatusTimerTimer();
    void SORTStatusClick() override;
    void SORTLinkRunExecuteAllowed(bool value);
    void PollingRDTClick();
    // Tools menu "Create RDT Analysis File": the window locked as for
    // "Polling RDT" (released on every way out), a raw file picked, its
    // folder's raw files listed and written as one workbook beside them.
    void CreateRDTAnalysisFileClick();
    // Lists the folder's raw files (Analysis_ListView, RDTAnalysis_Memo) and
    // writes the workbook; a save failure shows the writer's text.
    void LoadAnalysisFile(const std::string& folder);
    void GetRDTResult(uint8_t port, uint8_t slot);
    void UpdaterRDTSetting(uint8_t slot);

    // The sort-result read pass: one reader thread per selected, mapped and
    // usable slot, each under its slot's watchdog (the run's TimeOut); the
    // window keeps working while it waits. Returns 1.
    int MultiGetSORTResult();
    // "Scan Device" (ScanSortResult_btn) and "Scan SORT" (ScanSORTResultButton).
    void ScanSortResult_btnClick();
    void ScanSORTResultButtonClick();
    // The verdict of every read slot (g_SlotSortResult) on the panes and
    // ResultPanels; scanSort: also the slot panels and their result labels.
    void ShowVerdicts(bool scanSort);
    // After a scan moved drives between slots: the pane and result panel of
    // each slot given show the verdict of the port the slot holds now (its
    // code followed the port), or no verdict when that port was not read.
    void ShowPanesOf(const std::array<bool, MAX_SLOTS>& slots) override;

    // How the program ends in sorting-link mode (default: the application's
    // event loop quits, so the window's destructor saves the settings).
    void SetQuit(std::function<void()> quit) { quit_ = std::move(quit); }
    QTextEdit* SettingMemo() const { return memo_; }

  private:
    void PaintSlot(int slot, uint32_t colour, const char* text);
    void LockForProbe(bool value);
    // Reads the advanced thresholds of the easy-result page (a non-number
    // raises the conversion error before anything changed).
    void ReadAdvanceThresholds();

    TMainForm& form_;
    QTimer* timer_ = nullptr;
    QTextEdit* memo_ = nullptr;
    std::function<void()> quit_;
};

} // namespace qd::lineforge
