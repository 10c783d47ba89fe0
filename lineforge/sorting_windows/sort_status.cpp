/*
 * Follows drives through a sorting test and shows what they report. A timer polls the status page
 * of each mapped port, turns its state byte into a colour and text for the slot, and goes on while
 * a drive still runs. The two scan buttons instead start one reader job per chosen drive, wait for
 * them, and show the verdicts afterwards. Readers hand over their results through per-slot global
 * tables, which are cleared before the jobs start, so a scan must run in the order clear, read,
 * show.
 */
#include "lineforge/sorting_windows/sort_status.h"
#include "lineforge/sorting_windows/sort_lists.h"

#include "lineforge/power_board/auto_mp_report.h"
#include "lineforge/main_window/dn_page.h"
#include "lineforge/run/local_time.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/port_worker.h"
#include "lineforge/run/result_handoff.h"
#include "lineforge/main_window/slot_view.h"
#include "portjob/port_job.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/format.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/rdt_pages.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdui/convert.h"
#include "qdui/handler.h"
#include "qdui/post.h"
#include "qdui/prompt.h"
#include "qdui/wait.h"
#include "qdui/widgets.h"
#include "sorting/analysis_workbook.h"
#include "sorting/result_blocks.h"
#include "sorting/sort_grading.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstring>
#include <memory>

namespace qd::lineforge {

// 0xFF means not read, and VerdictOf gives no verdict for it. The sixteen values are written out
// because a slot left to default would be 0, which stands for a read that found no result block.
uint8_t g_SlotSortResult[MAX_SLOTS] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

constexpr int kStatusPageBytes = 4096;
constexpr int kWorkBufferBytes = 0x40000;
constexpr int kToolTypeSort = 1;
// The settings page that holds the memo.
constexpr int kDetailSortPage = 7;

// True means the slot's map entry can be used as an index into the per-port tables. The slot
// number itself is not checked and must be below MAX_SLOTS.
bool Mapped(int slot) {
    return g_DeviceToPortMap[slot] != NO_PORT && g_DeviceToPortMap[slot] < MAX_PORTS;
}

void TraceSixteen(const uint8_t* b) {
    DebugTrace("%08X - %02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X,%02X \n", 0, b[0],
               b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// The state byte means something only on a page that carries this tag, so callers test it before
// they look at the state.
bool HasSortTag(const uint8_t* page) {
    return std::memcmp(page, rdt::status::TAG, rdt::status::TAG_LENGTH) == 0;
}

// Searches by exact object name and type through all descendants, and gives null when nothing
// matches. Callers test the result, since a layout may lack the control.
template <class T = QWidget> T* Find(QObject* root, const QString& name) {
    return root->findChild<T*>(name);
}

// A name that is not found is passed over, which lets the callers list controls that a given
// layout may not have.
void Enable(QObject* root, const QString& name, bool value) {
    if (QWidget* w = Find(root, name)) w->setEnabled(value);
}

// Before a scan's read: the panes off without a caption, the memos empty and
// silver. A code without a caption (0: no result block) then never shows an
// earlier scan's "Pass!".
void ClearEasyResultPanes(QObject* root) {
    for (int s = 0; s < MAX_SLOTS; ++s) {
        // Two digits counted from 0 here, while the slot panels and buttons count from 1 without
        // padding: slot 3 has EasyResult_GB_03 but ResultPanel4.
        const QString n2 = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
        if (auto* pane = Find<QGroupBox>(root, QStringLiteral("EasyResult_GB_") + n2)) {
            pane->setEnabled(false);
            pane->setTitle({});
        }
        if (auto* memo = Find<QTextEdit>(root, QStringLiteral("EasyResult_Memo_") + n2)) {
            memo->clear();
            ui::SetBackgroundBgr(memo, kSilver);
        }
    }
}

// A text of the settings block: at most n characters, ending at the first NUL
// (a NUL would end the memo line there), never past the block.
std::string Chars(std::span<const uint8_t> b, std::size_t at, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n && at + i < b.size() && b[at + i]; ++i)
        out += static_cast<char>(b[at + i]);
    return out;
}

} // namespace

// Maps the status page's state byte to what the poll does and shows. A finished drive gets
// STATUS_PASS even when it failed, because that field only tells the poll that the drive no longer
// runs; the failure is in the run state 2, the colour and the text.
SortStateView ViewOfSortState(uint8_t state) {
    switch (state) {
    case rdt::status::RUNNING:
        return {nullptr, STATUS_RDT_RUNNING, 1, false, kYellow, "(RDT-Running)", AUTO_MP_RDT_RUNNING};
    case rdt::status::PASSED:
        return {"SORT_RESULT_PASS \n", STATUS_PASS, 4, true, kLime, "(RDT-Done)", AUTO_MP_RDT_PASS};
    case rdt::status::FAILED:
        return {"SORT_RESULT_FAIL \n", STATUS_PASS, 2, true, kRed, "(RDT-Fail)", AUTO_MP_RDT_FAIL};
    case rdt::status::PREPARING:
        return {"PROC_SORT_STATUS SORT FW In Preparation \n", STATUS_RDT_RUNNING, 1, false, kYellow,
                "(RDT-In Preparation)", AUTO_MP_RDT_RUNNING};
    // A state without a case of its own ends the drive's run as failed, so an unexpected value
    // cannot keep the timer going.
    default:
        return {"PROC_SORT_STATUS  not SORT ongoing string \n", STATUS_PASS, 2, true, kRed, "(RDT-Fail)",
                AUTO_MP_RDT_FAIL};
    }
}

// Builds the memo's text from a slot's run-setting block without touching the window. The offsets
// are the ones the "Common Info" table in sort_main_form_tabs.cpp uses and must stay in step with
// it.
std::vector<std::string> RdtSettingLines(std::span<const uint8_t> block, int16_t temperatureOffset, bool mlc) {
    // Both readers give 0 beyond the end of the block, so a short block prints zeros. A 16-bit
    // value needs both of its bytes: in a block of 91 bytes, offset 90 gives 0.
    auto u8 = [&](std::size_t at) -> int { return at < block.size() ? block[at] : 0; };
    auto u16 = [&](std::size_t at) -> int { return at + 1 < block.size() ? GetLe16(&block[at]) : 0; };
    // Neither the open-card thermal limit nor the tProgram threshold enable
    // has a field in the block the drive reports: both print 0.
    const int openCard = 0, tProgramEnable = 0;
    std::vector<std::string> l;
    l.push_back("=== MPT: " + Chars(block, 1312, 5) + " ===");
    l.push_back("= GDP: " + Chars(block, 1328, 5) + "  =");
    l.push_back("= RDT: " + Chars(block, 1360, 5) + "  =");
    l.push_back("=" + Chars(block, 1344, 16) + "=");
    l.push_back(u8(149) ? "En Srt NAND Test Loop : O" : "En Srt NAND Test Loop : X");
    l.push_back(FormatText(255, "SLC Test Loop : = %d", u8(153)));
    // The same subtraction as in the result window: bytes 6 and 2 print 4, and a larger SLC count
    // prints a negative number.
    l.push_back(FormatText(255, "Non-SLC Test Loop : = %d", u8(152) - u8(153)));
    l.push_back(FormatText(255, "SLC R-Loop/W : = %d", u8(155)));
    l.push_back(FormatText(255, "Non-SLC R-Loop/W : = %d", u8(154)));
    // One of the two thresholds is printed, from byte 65 for MLC and from byte 66 otherwise, so
    // the memo has the same number of lines for both.
    l.push_back(mlc ? FormatText(255, "MLC LDPC Threshold = %d", u8(65)) : FormatText(255, "TLC/QLC LDPC Threshold = %d", u8(66)));
    l.push_back(FormatText(255, "SLC LDPC Threshold = %d", u8(64)));
    l.push_back("# Bad Block(BB) Per Die:");
    l.push_back(FormatText(255, "Max BB Th = %d", u16(90)));
    l.push_back("# Bad Block Per Plane:");
    l.push_back(FormatText(255, "Max Bad Blocks Th = %d", u16(88)));
    l.push_back(FormatText(255, "Read Fail Blocks Th = %d", u16(86)));
    l.push_back(FormatText(255, "Program Fail Blocks Th = %d", u16(82)));
    l.push_back(FormatText(255, "Erase Fail Th = %d", u16(84)));
    // The offset is added to both figures. With an offset of -5 and a TSAD byte of 70 the line
    // shows -5 and 65, the first being the offset alone.
    l.push_back(FormatText(255, "OpenCard thermal = %d'C,TSAD = %d", openCard + temperatureOffset, u8(157) + temperatureOffset));
    l.push_back(FormatText(255, "Fast Sort = %d", u8(208)));
    l.push_back(FormatText(255, "Erase All = %d", u8(145)));
    l.push_back(FormatText(255, "Scan FactoryBad = %d", u8(144)));
    l.push_back(FormatText(255, "Skip ProgStatus = %d", u8(147)));
    l.push_back(FormatText(255, "Scan EraseStatus = %d", u8(146)));
    l.push_back(FormatText(255, "Block W/R = %d", u8(150)));
    l.push_back(FormatText(255, "Retrytype = %d(0:non,1:easy,2:full)", u8(224)));
    l.push_back(FormatText(255, "En tProgram Th = %d", tProgramEnable));
    l.push_back(FormatText(255, "tProgram SLC Upper = %d", u16(114)));
    l.push_back(FormatText(255, "tProgram Non-SLC Upper = %d", u16(118)));
    l.push_back(FormatText(255, "tRead SLC Upper = %d", u16(122)));
    l.push_back(FormatText(255, "tRead Non-SLC Upper = %d", u16(126)));
    l.push_back(FormatText(255, "tProgram SLC Lower = %d", u16(116)));
    l.push_back(FormatText(255, "tProgram Non-SLC Lower = %d", u16(120)));
    l.push_back(FormatText(255, "tRead SLC Lower = %d", u16(124)));
    l.push_back(FormatText(255, "tRead Non-SLC Lower = %d", u16(128)));
    return l;
}

// Finds its controls in the window by name and connects them. The detail page has to be built
// before the memo and the scan button are looked up, as they are laid out with it.
SortStatusPanel::SortStatusPanel(TMainForm& form) : QObject(&form), form_(form) {
    // The quit is posted to the application, so the poll that asks for it can return first and is
    // not ended from within.
    quit_ = [] { ui::PostTo(qApp, [] { QCoreApplication::quit(); }); };
    timer_ = form.findChild<QTimer*>(QStringLiteral("SortStatusTimer"));
    if (timer_)
        connect(timer_, &QTimer::timeout, this, ui::Guarded(&form, [this] { SortStatusTimerTimer(); }));
    // The page's memo and "Scan Device", laid out with its panes.
    if (auto* pages = form.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
        pages && pages->count() > kDetailSortPage)
        BuildDetailSortPage(pages->widget(kDetailSortPage));
    memo_ = form.findChild<QTextEdit*>(QStringLiteral("Main_RDTSettingMemo"));
    // Without a memo in the layout a hidden one is made, so the settings text has a place to go
    // and can be found under its usual name.
    if (!memo_) {
        memo_ = new QTextEdit(&form);
        memo_->setObjectName(QStringLiteral("Main_RDTSettingMemo"));
        memo_->setReadOnly(true);
        memo_->hide();
    }
    if (QMenu* tools = form.menuBar()->findChild<QMenu*>(QStringLiteral("Tool"))) {
        QAction* probe = tools->addAction(QStringLiteral("Polling RDT"));
        probe->setObjectName(QStringLiteral("PollingRDT"));
        connect(probe, &QAction::triggered, this, ui::Guarded(&form, [this] { PollingRDTClick(); }));
        QAction* analysis = tools->addAction(QStringLiteral("Create RDT Analysis File"));
        analysis->setObjectName(QStringLiteral("CreateRDTAnalysisFile"));
        connect(analysis, &QAction::triggered, this, ui::Guarded(&form, [this] { CreateRDTAnalysisFileClick(); }));
    }
    auto* scanDevice = form.findChild<QPushButton*>(QStringLiteral("ScanSortResult_btn"));
    if (scanDevice)
        connect(scanDevice, &QPushButton::clicked, this, ui::Guarded(&form, [this] { ScanSortResult_btnClick(); }));
    if (auto* scanSort = form.findChild<QPushButton*>(QStringLiteral("ScanSORTResultButton")))
        connect(scanSort, &QPushButton::clicked, this, ui::Guarded(&form, [this] { ScanSORTResultButtonClick(); }));
    form.SetSortStatusPoll(this);
}

// A child of the window: it goes when the window goes, after the window's
// own members, so it leaves the window's pointer alone.
SortStatusPanel::~SortStatusPanel() = default;

// The timer can tick in other tool modes too; only sorting mode polls the drives.
void SortStatusPanel::SortStatusTimerTimer() {
    if (AP_INIState.ToolMode != kToolTypeSort) return;
    DebugTrace("[____________________________________________]   SortStatusTimer Timer  work \n");
    SORTStatusClick();
}

// Paints one slot wherever the layout shows it. Slots count from 0 and widget names from 1, so
// slot 0 is DevicePanel1; the DN edit is coloured only when that page is in use.
void SortStatusPanel::PaintSlot(int s, uint32_t colour, const char* text) {
    const int n = s + 1;
    for (const char* panel : {"DevicePanel%1", "BlockDevicePanel%1"})
        if (QWidget* w = Find(&form_, QString::fromLatin1(panel).arg(n))) ui::SetBackgroundBgr(w, colour);
    for (const char* label : {"DeviceLabel%1", "BlockDeviceLabel%1"})
        if (auto* w = Find<QLabel>(&form_, QString::fromLatin1(label).arg(n))) w->setText(QString::fromLatin1(text));
    if (form_.EnDNUI() == 1)
        if (QWidget* w = Find(&form_, QStringLiteral("DN_DeviceRichEdit%1").arg(n))) ui::SetBackgroundBgr(w, colour);
    // The panel refresher paints what the slot table holds: keep it the same.
    SlotDisplays().Publish(s, text, colour);
}

// Polls the drives one after another in slot order. The controls are locked at the start and
// released when a drive is found finished. A drive that cannot be read, or whose page has no tag,
// keeps its last status and colour.
void SortStatusPanel::SORTStatusClick() {
    if (form_.RefuseWhileDeviceWork("sorting status poll")) return;
    SORTLinkRunExecuteAllowed(false);
    std::vector<uint8_t> page(kStatusPageBytes);
    // The count is taken before the first drive and compared before each later one. A difference
    // means that a stop came in meanwhile, even if it came between two jobs.
    const uint64_t stops = form_.DeviceJobs().StopCount();
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (g_DeviceToPortMap[s] == NO_PORT) continue;
        const uint16_t p = g_DeviceToPortMap[s];
        DebugTrace("######### - g_DeviceToPortMap[%d] is %d\n", s, p);
        if (p >= MAX_PORTS) continue;
        // STOP or close: the drives left are not polled.
        if (form_.DeviceJobs().StopCount() != stops) break;
        // One buffer serves all the slots; it is cleared so that the tag and state of one drive
        // cannot pass for those of the next.
        std::fill(page.begin(), page.end(), 0);
        // A minute between polls: the vendor channel is opened again first
        // (a failure shows in the read). Bounded by the transport's
        // time-out: a drive that does not answer keeps its slot as it was.
        const auto port = static_cast<uint8_t>(p);
        const ui::JobResult read = form_.RunDriveJob("sorting status poll", {port}, [port, &page](std::stop_token) {
            VP_EnableVendorCmd(port, 1, 0);
            return VP_PROC_GetRDTStatus(port, page.data());
        });
        // nStatus is left alone as well, so a drive last seen running still counts as running in
        // the second loop and is asked again at the next tick.
        if (read != ui::JobResult::Success) continue;
        TraceSixteen(page.data());
        // Stored before the tag is tested, so the port's record and the detail file also get a
        // page that turns out to have no tag.
        std::memcpy(AP_Instance[p].aRdtStatus, page.data(), sizeof AP_Instance[p].aRdtStatus);
        if (AP_INIState.EnDetailIni) UpdateDetailIni(static_cast<uint8_t>(p), 1);
        if (!HasSortTag(page.data())) {
            DebugTrace("VP PROC_SORT_STATUS return no log \n");
            continue;
        }
        const SortStateView v = ViewOfSortState(page[rdt::status::STATE]);
        if (v.trace) DebugTrace("%s", v.trace);
        g_PortDevInfo[p].nStatus = v.nStatus;
        // There is one run state for the whole program, and each drive read here overwrites it.
        // The loop after this one puts it back to 1 when a slot still runs.
        AP_RDT_Param.bSortingLine = v.runState;
        // One finished drive stops the timer even though others may be running; the second loop
        // starts it again for those.
        if (v.finished) {
            if (timer_) timer_->stop();
            SORTLinkRunExecuteAllowed(true);
        }
        PaintSlot(s, v.colour, v.text);
        // The automatic production window follows the drive by its physical port
        // (nothing happens unless that window runs its firmware check).
        Check_Dev_RDT_Rst(g_ZediVOInfo, p, v.autoMp);
        // The full read happens on a pass and only with the DN page in use. Afterwards the first
        // tab is brought to the front.
        if (page[rdt::status::STATE] == rdt::status::PASSED && form_.EnDNUI() == 1) {
            GetRDTResult(static_cast<uint8_t>(p), static_cast<uint8_t>(s));
            if (auto* pages = form_.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"))) pages->setCurrentIndex(0);
        }
        // Lets the new colours appear between two drives and lets a click on STOP arrive, which
        // the stop count then shows.
        QCoreApplication::processEvents();
    }
    // Decides whether polling goes on, once all slots have been looked at. If slot 0 has just
    // passed and slot 1 still runs, the first loop stopped the timer and this one starts it again
    // with a full interval.
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (!Mapped(s) || g_PortDevInfo[g_DeviceToPortMap[s]].nStatus != STATUS_RDT_RUNNING) continue;
        AP_RDT_Param.bSortingLine = 1;
        if (timer_) timer_->start();
    }
    // Tested after the second loop, because until then the run state may be that of the last drive
    // read while an earlier one is still sorting.
    if (AP_RDT_Param.bSortingLine != 1 && gJMGlobal.bSortLinkQuit) {
        DebugTrace("######### - no drive sorts any more: SortLinkQuit ends the program\n");
        if (quit_) quit_();
    }
}

// Locks the window's controls while drives sort and releases them afterwards. Controls of slots
// without a mapped port are left as they are.
void SortStatusPanel::SORTLinkRunExecuteAllowed(bool value) {
    for (QAction* a : form_.menuBar()->actions())
        a->setEnabled(value);
    if (auto* pages = form_.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"))) {
        // Tab 0 is not touched and tab 1 stays open in both cases, so the operator can still watch
        // the drives during a run.
        for (int i = 1; i < pages->count(); ++i)
            pages->setTabEnabled(i, i == 1 || value);
    }
    for (const char* name : {"RefreshButton", "ExecuteButton", "ScanSORTResultButton", "AutoDetectButton",
                             "EnSelectTMCParamCheckBox", "EnSaveDiskResult_CB", "ResetYieldButton", "LoadINIButton",
                             "ToolBar"})
        Enable(&form_, QString::fromLatin1(name), value);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (!Mapped(s)) continue;
        const int n = s + 1;
        for (const char* name :
             {"SORTButton%1", "CFTButton%1", "BlockCFTButton%1", "BlockSORTButton%1", "SNLabeledEdit%1",
              "BlockSNLabeledEdit%1"})
            Enable(&form_, QString::fromLatin1(name).arg(n), value);
        // The device information buttons are enabled even while the rest is locked.
        for (const char* name : {"DeviceInfoBitBtn%1", "BlockDeviceInfoBitBtn%1"})
            Enable(&form_, QString::fromLatin1(name).arg(n), true);
        // The controls handled below exist for the first four slots only.
        if (n > 4) continue;
        for (const char* name : {"MorVathDeviceCFTButton%1", "MorVathDeviceSORTButton%1",
                                 "MorVathDeviceScanSNLabelEdit%1", "MorVathDeviceNGUIDLabelEdit%1",
                                 "MorVathDevicePSIDLabelEdit%1"})
            Enable(&form_, QString::fromLatin1(name).arg(n), value);
        Enable(&form_, QStringLiteral("MorVathDeviceInfoBitBtn%1").arg(n), true);
    }
}

// Here true releases and false locks. With an MPVersion other than 0 just the execute and refresh
// buttons follow the value.
void SortStatusPanel::LockForProbe(bool value) {
    auto* pages = form_.findChild<QTabWidget*>(QStringLiteral("SettingPageControl"));
    if (AP_INIState.MPVersion == 0) {
        for (QAction* a : form_.menuBar()->actions())
            a->setEnabled(value);
        if (pages)
            for (int i = 1; i < pages->count(); ++i)
                pages->setTabEnabled(i, value);
        // The loop above has enabled the tabs without regard to the mode, so the one that does not
        // belong to the current mode is closed again: index 6 in mode 0, index 5 in sorting mode.
        if (value && pages) {
            if (AP_INIState.ToolMode == 0 && pages->count() > 6) pages->setTabEnabled(6, false);
            if (AP_INIState.ToolMode == kToolTypeSort && pages->count() > 5) pages->setTabEnabled(5, false);
        }
        for (const char* name : {"FlashVendorComboBox", "FlashTypeComboBox", "StyleScrollBox", "BottomPanel",
                                 "AutoDetectButton", "ScanSORTResultButton", "CheckBridgeButton"})
            Enable(&form_, QString::fromLatin1(name), value);
    }
    Enable(&form_, QStringLiteral("ExecuteButton"), value);
    Enable(&form_, QStringLiteral("RefreshButton"), value);
}

// Asks the drives for their status by hand and writes the answer to the trace; slot colours and
// the timer are not changed. The controls are locked after the two early returns, so those need no
// release.
void SortStatusPanel::PollingRDTClick() {
    if (g_nPortConnectedNum == 0) {
        ui::GetPrompt().ShowMessage(&form_, QStringLiteral("No connected device!!"));
        return;
    }
    if (form_.RefuseWhileDeviceWork("Polling RDT")) return;
    LockForProbe(false);
    std::vector<uint8_t> ports;
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (!Mapped(s)) continue;
        const auto p = static_cast<uint8_t>(g_DeviceToPortMap[s]);
        if (g_PortDevInfo[p].bDrivePresent) ports.push_back(p);
    }
    // One job for the drives in slot order; only traces come of it.
    form_.RunDriveJob("Polling RDT", ports, [&ports](std::stop_token stop) {
        std::vector<uint8_t> page(kStatusPageBytes);
        for (uint8_t p : ports) {
            // Looked at between two drives: the one being read is finished first, and those after
            // it are skipped.
            if (stop.stop_requested()) break;
            VP_EnableVendorCmd(p, 1, 0);
            DebugTrace("CheckRDTFW pass \n");
            std::fill(page.begin(), page.end(), 0);
            // A failed channel open is not tested above, as it shows here as a failed read; the
            // loop then goes on with the next drive.
            if (!VP_PROC_GetRDTStatus(p, page.data())) continue;
            TraceSixteen(page.data());
            // Without the tag no judgement is made. With it, one state counts as a failed load and
            // the others as a good one, a failed sorting result included: the question here is
            // whether the pattern was loaded, not how the test ended.
            if (!HasSortTag(page.data()))
                DebugTrace("VP PROC_SORT_STATUS return no log \n");
            else if (page[rdt::status::STATE] == rdt::status::PATTERN_FAILED)
                DebugTrace("Load pattern Fail!\n");
            else
                DebugTrace("Load pattern Pass!\n");
        }
        return true;
    });
    // The controls stay locked for one more second after the job.
    ui::Delay(1000);
    LockForProbe(true);
}

void SortStatusPanel::CreateRDTAnalysisFileClick() {
    LockForProbe(false);
    // The lock goes on every way out, a failed export included.
    struct Unlock {
        SortStatusPanel& panel;
        ~Unlock() { panel.LockForProbe(true); }
    } unlock{*this};
    ui::FileDialogSpec spec;
    spec.defaultExt = QStringLiteral(".bin");
    spec.filter = QStringLiteral("BIN file(*.bin)|*.bin");
    spec.initialDir = QString::fromStdString(platform::ToolDir());
    if (std::optional<QString> file = ui::GetPrompt().OpenFile(&form_, spec)) {
        DebugTrace("######### - asBinFileName is %s\n", file->toLocal8Bit().constData());
        // The chosen file only names the folder: picking "/data/run/a.bin" gives "/data/run/", and
        // the files listed from there are taken together. A cancelled dialog skips this and still
        // passes through the delay and the unlock.
        const std::string folder = QFileInfo(*file).absolutePath().toStdString() + "/";
        DebugTrace("######### - asRawFilePath is %s\n", folder.c_str());
        LoadAnalysisFile(folder);
    }
    ui::Delay(1000);
}

// Lists the folder's analysis files in the window and then writes one workbook from them. The memo
// and the list are optional: without them the workbook is still made.
void SortStatusPanel::LoadAnalysisFile(const std::string& folder) {
    if (auto* debug = Find<QTextEdit>(&form_, QStringLiteral("Main_debugMemo"))) debug->clear();
    auto* memo = Find<QTextEdit>(&form_, QStringLiteral("RDTAnalysis_Memo"));
    auto* list = Find<QTreeWidget>(&form_, QStringLiteral("Analysis_ListView"));
    if (memo) memo->clear();
    if (list) list->clear();
    const std::vector<std::string> files = rdt::ListAnalysisFiles(folder);
    int n = 0;
    for (const std::string& f : files) {
        if (list) list->addTopLevelItem(new QTreeWidgetItem({QString::number(++n), QString::fromStdString(f)}));
        if (memo) memo->append(QString::fromStdString(f));
        QCoreApplication::processEvents();
    }
    DebugTrace("AnalysisFile Num = %d \n", static_cast<int>(files.size()));
    // An empty folder gives an empty list, so the first name is taken only when there is one.
    DebugTrace("1.Analysis_ListView->Items(0) = %s \n", files.empty() ? "" : files[0].c_str());
    const std::string name = rdt::AnalysisWorkbookName(folder, LocalNow());
    DebugTrace("ucRawFileNum = %d , Excelname = %s \n", static_cast<int>(files.size()), name.c_str());
    // Every listed file gets its row (no one-byte count).
    const rdt::AnalysisResult r = rdt::ParsingAnalysisRawFile(files, name);
    if (!r.saved)
        ui::GetPrompt().MessageBox(&form_, QString::fromStdString("The RDT analysis file was not saved: " + r.error),
                                   QStringLiteral("Create RDT Analysis File"), ui::BoxIcon::Error,
                                   ui::BoxButtons::Ok);
}

// Loads the diagnostic firmware into a drive that has passed and reads its full result. The
// outcome of the steps is kept in a local that the job writes and this method reads after the job
// has ended.
void SortStatusPanel::GetRDTResult(uint8_t port, uint8_t slot) {
    // Only a closed channel or a failed load leaves the results unread; the
    // later steps' failures are traced and the read goes on.
    bool ok = true;
    const ui::JobResult read = form_.RunDriveJob("sorting result read", {port}, [port, slot, &ok](std::stop_token) {
        std::vector<uint8_t> buffer(kWorkBufferBytes, 0);
        proc::GdpBringUp(port, buffer, {}, [&](proc::GdpStep s) {
            // Enabling the channel, enabling it again and loading decide whether the result can be
            // read. The other three steps are traced and leave ok as it is, unlike in
            // ReadSortResult, where they also spoil the read.
            switch (s) {
            case proc::GdpStep::Enable:
            case proc::GdpStep::Reenable:
                DebugTrace("######### - 1 - [%d]Enable Vendor Cmd fail!\n", port);
                ok = false;
                break;
            case proc::GdpStep::Load:
                DebugTrace("Load GDP fail! \n");
                ok = false;
                break;
            case proc::GdpStep::Para:
                DebugTrace("######### - [%d]VP_WriteLDPCPara fail!\n", port);
                break;
            case proc::GdpStep::Init:
                DebugTrace("######### - [%d]Initial GDP fail!\n", port);
                break;
            case proc::GdpStep::Legacy:
                DebugTrace("######### - [%d]VC_GDP_CmdSwitchToLegacy fail!\n", port);
                break;
            }
            return true;
        });
        if (ok)
            GetDeviceSortResult(port, slot);
        else {
            // The box says its figures were not read.
            SortDevStatRead[slot] = false;
            // Tried without read marks a slot whose attempt failed, as distinct from one that was
            // not attempted.
            SortDevStatTried[slot] = true;
        }
        return true;
    });
    // Tested before ok, which still has its starting value of true if the job was stopped early.
    // The job itself returns true for a failed bring-up too, so its result tells only whether it
    // ran to its end.
    if (read == ui::JobResult::Cancelled) return;
    // The memo needs settings that were really read; the DN page is refreshed after a failure as
    // well, to show that there are no figures.
    if (ok) UpdaterRDTSetting(slot);
    if (form_.EnDNUI() == 1) form_.Updater_DNUIResultInfo(port, slot);
}

// Replaces the memo's text with the settings of one slot. The slots share this memo, so it shows
// the one updated last. It works on a widget and must run on the window's thread, which is why
// readers post it.
void SortStatusPanel::UpdaterRDTSetting(uint8_t slot) {
    if (slot >= MAX_SLOTS || !memo_) return;
    const std::vector<std::string> lines =
        RdtSettingLines(SortRunSetting[slot], static_cast<int16_t>(AP_INIState.RDTTemperatureOffset),
                        AP_FlashSet.ucFlashType == 1);
    memo_->clear();
    for (const std::string& l : lines)
        memo_->append(QString::fromLatin1(l.c_str()));
    // Appending leaves the view at the last line; moving the cursor to the start brings the
    // version lines back into sight.
    QTextCursor c = memo_->textCursor();
    c.setPosition(0);
    memo_->setTextCursor(c);
}


// ---- Sort-result read pass and the result scans ---------------------------------

namespace {

constexpr uint32_t kGreen = 0x008000;
constexpr const char* kReaderJob = "sort result reader";
// The slot text of a read that gave no verdict (the result window's reset shows the same).
constexpr const char* kNoResultText = "N.A.";

// What one result code looks like in the window. The pane and panel fields serve both scans, the
// later ones just "Scan SORT". With a null caption the pane keeps the empty title it was given
// before the read.
struct Verdict {
    const char* caption; // nullptr: unchanged
    bool panelEnabled;
    uint32_t colour;       // pane memo and result panel
    const char* label1;    // "Scan SORT": block result label 1
    const char* prefix;    // "Scan SORT": row result label prefix
    uint32_t slotColour;   // "Scan SORT": slot panels
    const char* slotText;  // "Scan SORT": the slot's status text
};

// The code is the index, so the order of the rows is part of their meaning and has to follow the
// result codes. 0xFF, the mark of an unread slot, and other codes from 6 up give null, which
// callers take as no verdict.
const Verdict* VerdictOf(uint8_t code) {
    static const Verdict kTable[6] = {
        // No result block: no verdict, as the silver says (not "[Fail]").
        {nullptr, false, kSilver, "No RDT Result!", "[N.A.]", kSilver, "N.A."},
        {"Port:%1 - Pass!", true, kGreen, "RDT Pass!", "[Pass]", kLime, "Pass"},
        {"Port:%1 - Lost!", true, kRed, "RDT Lost!", "[Fail]", kRed, "Fail"},
        {"Port:%1 - Fail!", true, kRed, "RDT Fail!", "[Fail]", kRed, "Fail"},
        {"Port:%1 - CMD Fail!", false, kRed, "RDT CMD Fail!", "[Fail]", kRed, "Fail"},
        {"Port:%1 - Warning", true, kYellow, "RDT Warning!", "[Warning]", kYellow, "Warning"},
    };
    return code < 6 ? &kTable[code] : nullptr;
}

// The verdict on a slot's easy-result pane (caption with its port, enabled),
// its result panel and the colour of its memo.
void ShowVerdictPane(QGroupBox* pane, QWidget* panel, QTextEdit* memo, const Verdict& v, uint16_t port) {
    if (pane) {
        if (v.caption) pane->setTitle(QString::fromLatin1(v.caption).arg(port));
        pane->setEnabled(v.panelEnabled);
    }
    if (panel) {
        panel->setEnabled(v.panelEnabled);
        ui::SetBackgroundBgr(panel, v.colour);
    }
    if (memo) ui::SetBackgroundBgr(memo, v.colour);
}

// The pane memo's nine lines of the slot's figures; empty for a drive whose
// results could not be read (code 4).
void ShowPaneLines(QTextEdit* memo, uint8_t code, int s) {
    if (!memo) return;
    memo->clear();
    if (code == SORT_RESULT_SCAN_FAILED) return;
    for (const std::string& l : EasyResultLines(SortDevStat[s], static_cast<int16_t>(AP_INIState.RDTTemperatureOffset)))
        memo->append(QString::fromStdString(l));
    QTextCursor c = memo->textCursor();
    c.setPosition(0);
    memo->setTextCursor(c);
}

} // namespace

// Reads one drive's sorting result, running in a job beside the readers of other slots. It writes
// to its own slot's entries and reaches widgets only through posted calls. The return value is the
// result code, or 0xFF when it was stopped.
uint8_t ReadSortResult(uint8_t p, int s, std::stop_token stop, QPointer<SortStatusPanel> panel) {
    SlotDisplays().SetColour(s, kYellow);
    // Set before the drive is touched, so a reader that is stopped on the way leaves no code from
    // an earlier scan.
    g_SlotSortResult[s] = 0xFF;
    std::vector<uint8_t> buffer(kWorkBufferBytes, 0);
    // The results are read through the sorting firmware when it runs, else
    // through the diagnostic one; every failure after the first channel open
    // leaves the slot unread.
    proc::GdpBringUpPlan plan;
    plan.clearBeforeInit = false;
    // Decides which firmware the result is read through. The callback returns false when the load
    // fails or the mode check afterwards does, and the bring-up reports that as its Load step.
    plan.load = [](uint8_t port, std::span<uint8_t> work) {
        auto loadGdp = [&](bool check) {
            if (!VP_WriteCodeToMemNew2(port, work.data(), 0, 1, 0)) {
                DebugTrace("######### - [%d]Load GDP fail!\n", port);
                return false;
            }
            DebugTrace("GDP mode Get Sort result , Port(%d)\n", port);
            return check ? VP_IsGDPMode(port) : true;
        };
        // With this setting the diagnostic firmware is loaded whatever the drive runs, and the
        // mode is not checked after it.
        if (AP_RDT_Param.GDPGetResult) return loadGdp(false);
        // A drive still in its sorting firmware is read as it is, with nothing loaded.
        if (VP_GetCurrentMode(port) == FW_MODE_RDT) {
            DebugTrace("RDT mode Get Sort result , Port(%d)\n", port);
            return true;
        }
        return loadGdp(true);
    };
    bool ok = true;
    proc::GdpBringUp(p, buffer, plan, [&](proc::GdpStep step) {
        switch (step) {
        // A failure of this first open is only traced. The channel is opened again later, and that
        // second attempt is the one that counts.
        case proc::GdpStep::Enable:
            DebugTrace("######### - 1 - [%d]Enable Vendor Cmd fail!\n", p);
            break;
        case proc::GdpStep::Load: // traced by the load
        case proc::GdpStep::Legacy:
            ok = false;
            break;
        case proc::GdpStep::Reenable:
            DebugTrace("######### - 1 - [%d]Enable Vendor Cmd fail!\n", p);
            ok = false;
            break;
        case proc::GdpStep::Para:
            DebugTrace("######### - [%d]VP_WriteLDPCPara fail!\n", p);
            ok = false;
            break;
        case proc::GdpStep::Init:
            DebugTrace("######### - [%d]Initial GDP fail!\n", p);
            ok = false;
            break;
        }
        return true;
    });
    // The failure code is the starting value, so a bring-up that went wrong needs no branch of its
    // own.
    uint8_t code = SORT_RESULT_SCAN_FAILED;
    if (ok) code = GetDeviceSortResult(p, static_cast<uint8_t>(s)).code;
    // A reader that was stopped (its watchdog, STOP, close) leaves its slot unread.
    if (stop.stop_requested()) return 0xFF;
    // Stored after the stop test, so a stopped read cannot leave a verdict. The slot text
    // published further down is a first one: a pass shows as "GDP" in yellow there, and of the two
    // scans only "Scan SORT" repaints it as "Pass".
    g_SlotSortResult[s] = code;
    // The panel is tested here and again inside the posted call, because it may be destroyed while
    // that call waits in the queue.
    if (ok && panel)
        ui::PostTo(panel.data(), [panel, s] {
            if (panel) panel->UpdaterRDTSetting(static_cast<uint8_t>(s));
        });
    // The slot shows what this read gave, never an earlier run's text.
    if (code == SORT_RESULT_NONE)
        SlotDisplays().Publish(s, kNoResultText, kSilver);
    else if (code == SORT_RESULT_PASS)
        SlotDisplays().Publish(s, "GDP", kYellow);
    else if (code == SORT_RESULT_ADVANCE_TH)
        SlotDisplays().Publish(s, "Warning", kYellow);
    else
        SlotDisplays().Publish(s, "Fail", kRed);
    return code;
}

// Formats a slot's nine figures. Entry 7 holds two error-bit limits in one word, SLC in the low
// byte and non-SLC in the high one: 0x3C28 prints 40 / 60. Entry 8 is the temperature, to which
// the signed offset is added.
std::vector<std::string> EasyResultLines(const uint16_t* st, int16_t offset) {
    return {FormatText(255, "TBB: %d", st[0]),
            FormatText(255, "FBB: %d", st[4]),
            FormatText(255, "PF: %d", st[2]),
            FormatText(255, "EF: %d", st[3]),
            FormatText(255, "ECC: %d", st[1]),
            FormatText(255, "MaxTemp: %d 'C", st[8] + offset),
            "==SLC / N-SLC==",
            FormatText(255, "Test Loop: %d / %d", st[5], st[6]),
            FormatText(255, "ErrBit Th.: %d / %d", st[7] & 0xFF, st[7] >> 8)};
}

// Runs one full read pass: clears the tables, starts a reader per chosen drive, waits for them and
// redraws. It returns 1 on its one way out; the outcome of each slot is in g_SlotSortResult.
int SortStatusPanel::MultiGetSORTResult() {
    // This must be done before the first reader starts, since readers fill these tables from their
    // jobs. The slots that are not chosen are cleared as well, so a scan of one drive drops the
    // figures of the others.
    std::memset(SortDieInfoText, 0, sizeof SortDieInfoText);
    std::memset(SortDevStat, 0, sizeof SortDevStat);
    std::fill(std::begin(SortDevStatRead), std::end(SortDevStatRead), false);
    std::fill(std::begin(SortDevStatTried), std::end(SortDevStatTried), true);
    std::memset(SortRunSetting, 0, sizeof SortRunSetting);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        // Starts at the first die and covers the slot's whole block of channels, banks and LUNs in
        // one run, which relies on the array being contiguous.
        std::fill_n(&SortDieRecord[s][0][0][0], MAX_CHANNELS * MAX_BANKS * MAX_LUNS, rdt::RDT_RAW_HEADER{});
        SortBadTable[s].clear();
    }
    std::fill(std::begin(g_SlotSortResult), std::end(g_SlotSortResult), 0xFF);
    const bool any = g_nPortConnectedNum != 0;
    if (any) {
        QCoreApplication::processEvents();
        form_.StartRefresher();
    }
    form_.UpdateUI2Struct();
    form_.ChangeGlobalParameter(0);
    // A failed check is traced and the scan goes on.
    if (!form_.ImageCheck().CheckNandMemBin()) DebugTrace("######### - ScanSortResult! - CheckNandMemBin\n");

    // One job per reader through the window's job list: STOP and close stop
    // them all; a slot's watchdog (the run's TimeOut) stops its own reader
    // only. A reader still running is exit code 259 of the design, one that
    // ended 729, one that was stopped 777 (Cancelled).
    struct Reader {
        int slot = 0;
        uint8_t port = 0;
        // Points to the job the list handed out and does not own it; the timer beside it is owned
        // here and goes with the reader.
        ui::Job* job = nullptr;
        std::unique_ptr<QTimer> watchdog;
    };
    std::vector<Reader> readers;
    QPointer<SortStatusPanel> self(this);
    ui::JobList& jobs = form_.DeviceJobs();
    // Ends early once there are as many readers as connected drives.
    for (int s = 0; s < MAX_SLOTS && static_cast<int>(readers.size()) < g_nPortConnectedNum; ++s) {
        DebugTrace("######### - 1 - [%d]g_SelectedDevice is 0x%02X\n", s, g_SelectedDevice);
        // One bit per slot, and 0 means no choice was made, so every slot qualifies: 0x05 takes
        // slots 0 and 2.
        if (g_SelectedDevice != 0 && !(g_SelectedDevice & (1u << s))) continue;
        if (!Mapped(s) || !g_PortDevInfo[g_DeviceToPortMap[s]].bDrivePresent) continue;
        DebugTrace("######### - g_DeviceToPortMap[%d] is %d\n", s, g_DeviceToPortMap[s]);
        Reader r;
        r.slot = s;
        r.port = static_cast<uint8_t>(g_DeviceToPortMap[s]);
        const uint8_t port = r.port;
        // A reader that fails traces its port's cause as it ends.
        r.job = &jobs.StartForWait(QString::fromLatin1(kReaderJob),
                                   portjob::PortJobWork(kReaderJob, {port}, [port, s, self](std::stop_token stop) {
                                       return ReadSortResult(port, s, stop, self) != SORT_RESULT_SCAN_FAILED;
                                   }));
        r.watchdog = std::make_unique<QTimer>();
        r.watchdog->setSingleShot(true);
        ui::Job* job = r.job;
        // The job is the connection's context, so Qt drops the connection when the job is
        // destroyed and the raw pointer is not used after that.
        QObject::connect(r.watchdog.get(), &QTimer::timeout, job, [job, s] {
            // The time-out may be delivered when the job has already ended; a finished reader must
            // not be asked to stop.
            if (job->State() != ui::JobState::Running) return;
            DebugTrace("######### - [%d]sort result reader stopped by its watchdog\n", s);
            job->RequestStop();
        });
        // The timer takes a signed count of milliseconds. A larger setting is capped at
        // 2147483647, as it would otherwise turn negative.
        r.watchdog->start(static_cast<int>(std::min<uint32_t>(AP_INIState.TimeOut, INT32_MAX)));
        readers.push_back(std::move(r));
    }
    std::vector<ui::Job*> waited;
    for (const Reader& r : readers)
        waited.push_back(r.job);
    // The jobs are passed in the order of the readers, and the loop below pairs result i with
    // reader i, so both lists must keep that order. The watchdogs are timers of this thread and
    // can fire only while the wait handles events.
    const std::vector<ui::JobResult> results = jobs.WaitAll(waited);
    int done = 0, stopped = 0;
    for (size_t i = 0; i < readers.size(); ++i) {
        Reader& r = readers[i];
        r.watchdog->stop();
        // Only a cancelled job counts as stopped. A reader that ended with a failure counts as
        // done, and its slot already shows what it published.
        if (results[i] == ui::JobResult::Cancelled) {
            ++stopped;
            // Nothing read: the slot says so (its reader had made it yellow).
            SlotDisplays().Publish(r.slot, kNoResultText, kSilver);
        } else {
            ++done;
        }
        DebugTrace("######### - Close thread %d\n", r.slot);
    }
    DebugTrace("######### - 1 - nExitThread is %d\n", done);
    DebugTrace("######### - 1 - nStopThread is %d\n", stopped);
    // Queued summaries of the readers run before the redraw.
    QCoreApplication::processEvents();
    if (any) form_.StopRefresher();
    form_.UpdateDrawPanel();
    // A close or a scan asked for while the readers ran follows now (a
    // scan during the redraw would be dropped).
    form_.AfterDeviceWait();
    return 1;
}

// Takes the limits from the window into the shared settings. Both scans call it before the drives
// are read, so that the readers work with what is on the screen now.
void SortStatusPanel::ReadAdvanceThresholds() {
    auto value = [this](const char* name) -> uint16_t {
        QString text;
        // The same name may belong to a labelled edit or to a plain one, so both are tried. A
        // missing edit and an empty text count as 0.
        if (auto* e = Find<ui::LabeledEdit>(&form_, QString::fromLatin1(name)))
            text = e->Text();
        else if (auto* e = Find<QLineEdit>(&form_, QString::fromLatin1(name)))
            text = e->text();
        // The number is cut to 16 bits, so the usable range ends at 65535; 65537 would be kept as
        // 1.
        return text.trimmed().isEmpty() ? 0 : static_cast<uint16_t>(ui::StrToInt(text));
    };
    // All read before any is stored: a bad text changes nothing.
    const uint16_t pf = value("Advance_PG_TH"), es = value("Advance_ES_TH"), ecc = value("Advance_ECC_TH"),
                   bb = value("Advance_BBDr_TH"), th = value("Advance_Threm_TH");
    auto* enable = Find<QAbstractButton>(&form_, QStringLiteral("Advance_TH_CB"));
    // A missing check box counts as unchecked.
    AP_RDT_Param.Advance_TH = enable && enable->isChecked() ? 1 : 0;
    AP_RDT_Param.Advance_PF = pf;
    AP_RDT_Param.Advance_ES = es;
    AP_RDT_Param.Advance_ECC = ecc;
    AP_RDT_Param.Advance_BBDr = bb;
    AP_RDT_Param.Advance_Thremal = th;
}

// Puts the codes and figures of the last read pass on the window. It must follow
// MultiGetSORTResult, whose redraw may write older slot texts. Slots without a mapped port or a
// present drive keep the cleared look they had before the read.
void SortStatusPanel::ShowVerdicts(bool scanSort) {
    const auto offset = static_cast<int16_t>(AP_INIState.RDTTemperatureOffset);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (!Mapped(s)) continue;
        const uint16_t p = g_DeviceToPortMap[s];
        if (!g_PortDevInfo[p].bDrivePresent) continue;
        const QString n2 = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
        auto* pane = Find<QGroupBox>(&form_, QStringLiteral("EasyResult_GB_") + n2);
        auto* memo = Find<QTextEdit>(&form_, QStringLiteral("EasyResult_Memo_") + n2);
        QWidget* panel = Find(&form_, QStringLiteral("ResultPanel%1").arg(s + 1));
        const uint8_t code = g_SlotSortResult[s];
        // Null for a slot that was stopped or not chosen. Its pane then stays cleared, and "Scan
        // SORT" paints the slot silver.
        const Verdict* v = VerdictOf(code);
        const int n = s + 1;
        auto* rowLabel = Find<QLabel>(&form_, QStringLiteral("DeviceRDTResultLabel%1").arg(n));
        // The first 1 belongs to the name and %1 is the slot number: slot 0 uses
        // BlockDeviceRDTResultLabel11 and slot 9 BlockDeviceRDTResultLabel110.
        auto* block1 = Find<QLabel>(&form_, QStringLiteral("BlockDeviceRDTResultLabel1%1").arg(n));
        auto* block2 = Find<QLabel>(&form_, QStringLiteral("BlockDeviceRDTResultLabel2%1").arg(n));
        auto* block3 = Find<QLabel>(&form_, QStringLiteral("BlockDeviceRDTResultLabel3%1").arg(n));
        if (scanSort)
            for (QLabel* l : {rowLabel, block1, block2, block3})
                if (l) l->show();
        if (v) {
            ShowVerdictPane(pane, panel, memo, *v, p);
            if (scanSort) {
                if (block1) block1->setText(QString::fromLatin1(v->label1));
                // The slot's text too: the redraw may have put back an
                // earlier run's "Pass" beside this read's verdict.
                PaintSlot(s, v->slotColour, v->slotText);
                if (rowLabel) rowLabel->setText(QString::fromLatin1(v->prefix));
            }
        } else if (scanSort) {
            // A read that was stopped (or gave a code outside the table) judged nothing.
            PaintSlot(s, kSilver, kNoResultText);
        }
        ShowPaneLines(memo, code, s);
        // After a failed read there are no figures to show, so the row label keeps the bare
        // "[Fail]" set above. In the other cases it is written again with the prefix and the
        // figures.
        if (code != SORT_RESULT_SCAN_FAILED) {
            const uint16_t* st = SortDevStat[s];
            if (scanSort) {
                if (block2) block2->setText(QString::fromStdString(FormatText(255, "TBB: %d FBB: %d ECC: %d", st[0], st[4], st[1])));
                if (block3)
                    block3->setText(QString::fromStdString(FormatText(255, "PF: %d EF: %d HT: %d", st[2], st[3], st[8] + offset)));
                if (rowLabel)
                    rowLabel->setText(QString::fromStdString(
                        FormatText(255, "%sTBB:%d FBB:%d ECC:%d PF:%d EF:%d HT:%d", v ? v->prefix : "", st[0], st[4], st[1],
                               st[2], st[3], st[8] + offset)));
            }
        }
        if (form_.EnDNUI() == 1) form_.Updater_DNUIResultInfo(p, s);
    }
}

// Redraws the panes of the marked slots from the stored codes, without asking the drives. It is
// meant for slots whose drive may have changed; unmarked slots are left alone.
void SortStatusPanel::ShowPanesOf(const std::array<bool, MAX_SLOTS>& slots) {
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (!slots[static_cast<std::size_t>(s)]) continue;
        const QString n2 = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
        auto* pane = Find<QGroupBox>(&form_, QStringLiteral("EasyResult_GB_") + n2);
        auto* memo = Find<QTextEdit>(&form_, QStringLiteral("EasyResult_Memo_") + n2);
        QWidget* panel = Find(&form_, QStringLiteral("ResultPanel%1").arg(s + 1));
        // First as before any scan: no verdict of the drive that was here.
        if (pane) {
            pane->setEnabled(false);
            pane->setTitle({});
        }
        if (memo) {
            memo->clear();
            ui::SetBackgroundBgr(memo, kSilver);
        }
        if (panel) {
            panel->setEnabled(false);
            ui::SetBackgroundBgr(panel, kSilver);
        }
        // Then the verdict of the port the slot holds, when it was read.
        const bool held = Mapped(s) && g_PortDevInfo[g_DeviceToPortMap[s]].bDrivePresent;
        // A slot without a port or a present drive is treated as unread, so the old code still in
        // the table cannot bring back a verdict.
        const uint8_t code = held ? g_SlotSortResult[s] : 0xFF;
        // Without a verdict nothing more is written, not even the figures, and the pane keeps the
        // reset look from above. ShowVerdicts differs here: it writes the figure lines for an
        // unread slot too.
        if (const Verdict* v = VerdictOf(code)) {
            ShowVerdictPane(pane, panel, memo, *v, g_DeviceToPortMap[s]);
            ShowPaneLines(memo, code, s);
        }
    }
}

// The scan from the detail page. It fills the easy-result panes and leaves the slot panels and row
// labels to the other scan.
void SortStatusPanel::ScanSortResult_btnClick() {
    auto* button = Find<QPushButton>(&form_, QStringLiteral("ScanSortResult_btn"));
    // Comes first, while the button is still enabled, so a text that cannot be read as a number
    // leaves nothing to undo.
    ReadAdvanceThresholds();
    if (button) button->setEnabled(false);
    // The button comes back on every way out.
    struct Restore {
        // A guarded pointer, because the scan handles window events while it waits and the button
        // may be gone by the time this runs.
        QPointer<QPushButton> b;
        ~Restore() {
            if (b) b->setEnabled(true);
        }
    } restore{button};
    DebugTrace("ScanSortResult Click !\n");
    if (memo_) memo_->clear();
    if (g_nPortConnectedNum == 0) {
        ui::GetPrompt().ShowMessage(&form_, QStringLiteral("No connected device for scan sort result!!"));
        return;
    }
    // The panes are emptied before the read and filled after it, so during the wait no earlier
    // verdict is seen beside a drive that is being read.
    ClearEasyResultPanes(&form_);
    MultiGetSORTResult();
    ShowVerdicts(false);
}

// The scan that also repaints the slots and their result labels. It marks the window as running
// for its duration, where the other scan just disables its own button.
void SortStatusPanel::ScanSORTResultButtonClick() {
    ReadAdvanceThresholds();
    if (g_nPortConnectedNum == 0) {
        ui::GetPrompt().ShowMessage(&form_, QStringLiteral("No connected device for scan sort result!!"));
        return;
    }
    // The read pass handles events while it waits, so a second click can arrive in the middle of
    // it; this test turns it away.
    if (form_.Running()) return; // a pass or a run holds the drives
    form_.SetRunning(true);
    struct Restore {
        TMainForm& f;
        ~Restore() {
            // The flag is dropped before the queued events are handled, so whatever waited in the
            // queue finds the window free again. Being in a destructor, it also happens when the
            // scan ends by an exception.
            f.SetRunning(false);
            QCoreApplication::processEvents();
        }
    } restore{form_};
    ClearEasyResultPanes(&form_);
    MultiGetSORTResult();
    ShowVerdicts(true);
}

} // namespace qd::lineforge
