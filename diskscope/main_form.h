// Diskscope's main window: the device list, the six information pages, the
// USB/PCIe choice kept in "Utility.ini", ScanDisk and Save. The reading
// itself is the pipeline UpdateInfo over the device library.
#pragma once

#include "diskscope/info_text.h"
#include "qdui/job_list.h"

#include <QMainWindow>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QTableWidget;
class TMyThread;
namespace qd::ui {
class Job;
}

constexpr int DS_MAX_ROWS = 16;
constexpr int DS_MAX_THREADS = 16;
constexpr uint8_t DS_NO_INSTANCE = 100;
extern const char* const kUtilityVersion;

// Globals of the program.
extern uint8_t g_bInstance;
extern int g_nDeviceCount;
extern int g_RowToInstance[DS_MAX_ROWS];
extern int g_nPortConnectedNum;
extern int g_nSaveMode;
extern int g_nThreadCount;            // analysis threads started since the last selection or save
extern std::string g_sSystemInfoFile; // empty outside Save (the design's null g_pSystemInfoFile)
extern std::string g_sUartLogFile;
extern int g_nPowerStateCount;
extern int g_nOACS;
// The firmware name text (RAM page 0, bytes 192..255) read by GetSSDInfo.
extern char g_sFwNameText[64];

// Appends the lines to the memo as appending them one by one would (a CR LF
// inside a line breaks it, one trailing line end is dropped, an empty line
// appended to an empty memo leaves it empty), laid out once.
void AppendMemoLines(QPlainTextEdit* memo, const Lines& lines);

class TMainForm : public QMainWindow {
    Q_OBJECT
  public:
    // settingsPath empty: "Utility.ini" in the tool folder.
    explicit TMainForm(const QString& settingsPath = {}, QWidget* parent = nullptr);
    ~TMainForm() override;

    int LoadSettings(const QString& path);
    int SaveSettings(const QString& path);

    // The show handler: mode and title, then the device list. The window's
    // first show runs it once the window is up (see showEvent).
    void FormShow();
    void USBClick();
    void PCIeClick();
    void Button1Click(); // ScanDisk
    void GetQDDevice();
    void DeviceListViewSelectItem(int row, bool selected);
    void UpdateInfo(bool selected, const std::string& folder);
    void SaveUartLogButtonClick(); // Save
    // Save's walk: every drive of the list into the folder, one analysis at a
    // time; then, the last analysis ended, a message names the folder and the
    // drives' report folders. Returns how many drives' reports are incomplete
    // (each says what could not be read).
    int SaveReports(const std::string& folder);
    void ShowPsidButtonClick();

    bool GetSSDInfo(std::vector<uint8_t>& buffer);
    void ShowSSDInfo(uint8_t port, std::vector<uint8_t>& buffer);
    int ShowFWParamInfo(uint8_t port, std::vector<uint8_t>& buffer);
    void ShowSMARTInfo(uint8_t port, std::vector<uint8_t>& buffer);
    // Columns of a S.M.A.R.T. grid: each sized to its texts, the label
    // column taking the rest of the grid's width.
    void FitColumns(QTableWidget* grid);
    void ShowEraseCount(uint8_t port, std::vector<uint8_t>& buffer);

    // Stops the analysis threads and waits for them to end.
    void FreeThreads();
    // Lets the running analyses end, then frees them (a selection, rescan or
    // save); false when the window closed meanwhile.
    bool FinishAnalyses();
    // Waits (running window events) until every analysis thread has ended;
    // false when the window closed meanwhile.
    bool WaitForAnalyses();
    // The queued end of an analysis: its summary or detail text, dropped when
    // it belongs to an earlier generation (a later selection or scan).
    void ShowBadBlockText(uint64_t generation, bool summary, const QString& text);

    int EnUSBInterface = 1;
    // [Setting] ReportPsidInClear: the report keeps the PSID whole (default 0: masked).
    bool reportPsidInClear = false;
    std::vector<uint16_t> trustedVendorIds;
    std::array<std::string, 128> SerialNumberText;
    std::array<std::unique_ptr<TMyThread>, DS_MAX_THREADS> MyThreads;

  Q_SIGNALS:
    // The show handler has run: the device list is built.
    void formShown();

  protected:
    // The first show queues the show handler: the window paints before the
    // device scan, which waits on the drives; input is held while it runs.
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

  private:
    void ClearControls();
    void AddLines(QPlainTextEdit* memo, const Lines& lines);
    bool Trusted(uint8_t port) const;
    void SetTitle(const char* mode);
    bool WaitForThread(TMyThread* t);
    void StartAnalysis(uint8_t port);
    // Runs a page's drive reads as a job while the window keeps answering;
    // false when the window closed meanwhile (the reads stop at their next
    // command, a hung one at once). feeds: the report sections the reads give
    // data to; when the reads fail, each of them lacks some of its data.
    bool ReadPage(uint8_t port, std::initializer_list<const char*> feeds, const std::function<bool()>& reads);
    // A read found no drive on the port (pulled out, or another disk in its
    // place since the scan): the pages stop with the box that asks for a
    // rescan. True when they stopped.
    bool StopIfDriveLeft(uint8_t port);

    QString settingsPath_;
    bool shown_ = false;
    bool showQueued_ = false; // the first show's handler waits in the queue
    bool busy_ = false;
    bool saving_ = false;
    bool closing_ = false;
    uint64_t analysisGeneration_ = 0;
    // Every device job of the window (device list, page reads, analyses):
    // the window's close stops and joins them here.
    qd::ui::JobList jobs_;
    // The port whose pages the window shows or loads (-1: none); its row is
    // the one highlighted.
    int shownPort_ = -1;
    // The row the operator chose last (by click or keyboard; -1: none): it
    // is loaded whenever it differs once the window is idle again.
    int chosenRow_ = -1;
    bool loadQueued_ = false; // the chosen row's load waits in the event queue
    void ShowSelectedDrive();
    // The list's selection moved (after it moved): the drive is loaded, or,
    // while pages load, remembered and the highlight kept on theirs.
    void ListSelectionChanged();
    // Highlights the row (none for -1) without loading anything.
    void HighlightRow(int row);
    int RowOfPort(int port) const;
    // The PSID button: its label says what a press does; pressable while a
    // PSID was read.
    void ShowPsidState();
    void DropThread(std::unique_ptr<TMyThread>& t);
    SsdSettingInputs lastSsd_;
    QTreeWidget* DeviceListView = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QPlainTextEdit *SSDSettingMemo = nullptr, *FlashInfoMemo = nullptr, *FwInfoMemo = nullptr,
                   *EraseCountMemo = nullptr, *BadBlockSummaryMemo = nullptr,
                   *DetailedBadBlockInfoMemo = nullptr, *SmartInfoMemo = nullptr, *DeviceInfoMemo = nullptr,
                   *UartLogMemo = nullptr;
    QTableWidget *StandardSmartInfoStringGrid = nullptr, *SmartStringGrid = nullptr;
    QPushButton *Button2 = nullptr, *Button3 = nullptr, *ShowPsidButton = nullptr;
    QAction *USB = nullptr, *PCIe = nullptr;
    std::array<uint16_t, 128> vendorIdOfPort_{};
    // The save's report could not be written and the operator was told.
    bool saveFailureShown_ = false;
    // Report folders of the running save that could not be written;
    // SaveReports counts them by drive.
    int reportFailures_ = 0;
    // The report folder the running save has just written for a drive.
    std::string savedFolder_;
    // What stopped the current drive's pages (save mode), and the cause of
    // its first page read that failed: its report's "Report incomplete"
    // section says them.
    std::vector<std::string> pageStops_;
    std::string firstCause_;
    // A read of the current drive's pages found no drive on its port.
    bool driveLeft_ = false;
    // Tells the operator what stopped the drive's pages and, while saving,
    // keeps it for the drive's report.
    void PageFailed(const QString& what);
    // One drive of a save, until its report is judged.
    struct DriveReport {
        std::string file;   // the report file ("" when it could not be made)
        std::string folder; // the drive's report folder ("" when not written)
        std::vector<std::string> whole, cut, stops; // section titles; the stops' messages
        std::string cause;
        TMyThread* analysis = nullptr; // the drive's analysis, if one started
        bool failed = false;           // the folder or file could not be made
    };
    // Once the drive's analysis has ended: whether its report is
    // incomplete (a section missing, the pages stopped, or no report made);
    // an incomplete report ends with its "Report incomplete" section.
    bool FinishReport(const DriveReport& r);
    // The list is being refilled: its current-item changes load nothing.
    bool listFilling_ = false;
};
