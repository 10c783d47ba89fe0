// The slot's SORT and "?" buttons and the bin-colour panels of the main window.
#include "lineforge/run/error_table.h"
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/sorting_windows/sort_lists.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/rdt_pages.h"
#include "qdlib/records/rdt_result_pages.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdui/prompt.h"
#include "qdui/wait.h"
#include "qdui/widgets.h"
#include "sorting/result_blocks.h"
#include "sorting/sort_grading.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

// One buffer of this size serves both the GDP bring-up and the result-page reads of a SORT click,
// so it has to be large enough for either.
constexpr int kWorkBufferBytes = 256 * 1024;
// The values of AP_INIState.ToolMode that DeviceInfoBitBtnClick tells apart; with another value
// its button opens nothing.
constexpr int kToolMpt = 0, kToolSort = 1, kToolQc = 2, kToolMdi = 3;

// The slot and port of a slot button; -1 when the slot holds no port.
int ButtonPort(const QObject* sender, int& slot) {
    // The slot is handed back before it is checked, so a caller that gets -1 can still trace which
    // button was clicked.
    slot = SlotTag(sender);
    if (slot < 0 || slot >= MAX_SLOTS) return -1;
    const uint16_t p = g_DeviceToPortMap[slot];
    // Both tests come before the value is used as an index into g_PortDevInfo: NO_PORT marks an
    // empty slot, and MAX_PORTS bounds the array.
    return p == NO_PORT || p >= MAX_PORTS ? -1 : p;
}

// The port of a button that opens the sorting result window, traced; -1
// when the slot holds no port or its drive is not usable.
int ResultButtonPort(const QObject* sender, int& slot) {
    const int port = ButtonPort(sender, slot);
    // Traced before the refusal below, so a click on an empty slot leaves a line in the trace too.
    DebugTrace("Easy Result Click DeviceNum(%d)\n", slot);
    if (port < 0 || !g_PortDevInfo[port].bDrivePresent) return -1;
    DebugTrace("PortChipConnect(Port%d)\n", port);
    return port;
}

// The serial-number text of the first die whose result block's info page
// reads; nothing when none does.
std::optional<std::string> FindSortSerial(uint8_t port, std::vector<uint8_t>& buffer) {
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, rdt::RSLT_CHANNELS);
    // The index counts dies across banks: 2 banks with 4 dies per CE give indexes 0 to 7. Both
    // limits are capped at the table's own dimensions, whatever the settings say.
    const unsigned indexes = std::min<unsigned>(AP_INIState.MaxPhyBank * AP_FlashSet.ucDiePerCE, rdt::RSLT_BANKS);
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned idx = 0; idx < indexes; ++idx) {
            // The blocks come from the global table, so the caller must have stored the port's
            // scan result there first.
            const uint16_t block = AP_RDT_Param.wRsltBlk[port][ch][idx];
            // Neither marker is a block number, so such an entry must not reach the page read.
            if (block == rdt::RSLT_NONE || block == rdt::RSLT_DIE_FAILED) continue;
            // Cleared before each read, so that text left by an earlier die or by the bring-up
            // can't pass for this die's serial number.
            std::fill(buffer.begin(), buffer.end(), 0);
            if (!rdt::ReadResultPage(port, static_cast<uint8_t>(ch), static_cast<uint8_t>(idx), block, 0, buffer))
                continue;
            const char* text = reinterpret_cast<const char*>(&buffer[rdt::info::ID_TEXT]);
            // The length is bounded because the field may fill all its bytes without a terminator.
            // The first page that reads ends the search, even when its text is empty.
            return std::string(text, strnlen(text, rdt::info::ID_TEXT_LENGTH));
        }
    return std::nullopt;
}

} // namespace

// Reads the sorting result from the drive itself: a job brings up the GDP, scans for the result
// blocks, stores their table for the port and looks up the serial number; the result window opens
// afterwards. A failed scan does not keep the window from opening, only a cancelled job does.
void TMainForm::SORTButtonClick(QObject* sender) {
    int s = 0;
    const int port = ResultButtonPort(sender, s);
    if (port < 0) return;
    const auto p = static_cast<uint8_t>(port);
    if (RefuseWhileDeviceWork("SORT")) return;
    // Filled by the job through its reference capture and read only after RunDriveJob has
    // returned.
    std::optional<std::string> serial;
    const ui::JobResult r = RunDriveJob("sorting result read", {p}, [p, &serial](std::stop_token) {
        std::vector<uint8_t> buffer(kWorkBufferBytes, 0);
        proc::GdpBringUpPlan plan;
        plan.open = proc::GdpBringUpPlan::Open::None;
        // Every failure is traced and the read goes on; the switch's is not kept.
        proc::GdpBringUp(p, buffer, plan, [p](proc::GdpStep s) {
            switch (s) {
            case proc::GdpStep::Load:
                DebugTrace("######### - [%d]Load GDP fail!\n", p);
                break;
            case proc::GdpStep::Reenable:
                DebugTrace("######### - 2 - [%d]Enable Vendor Cmd fail!\n", p);
                break;
            case proc::GdpStep::Para:
                DebugTrace("######### - [%d]VP_WriteLDPCPara fail!\n", p);
                break;
            case proc::GdpStep::Init:
                DebugTrace("######### - [%d]Initial GDP fail!\n", p);
                break;
            default:
                break;
            }
            return true;
        });
        proc::Wait(p, 1500);

        // The scan writes into this local table first, so a failed scan can't leave half a result
        // in the global one.
        uint16_t table[64] = {};
        uint8_t status = 0;
        if (!VP_ScanResultBlock(p, table, &status)) {
            // No table: no die has a result block. A table of leftover bytes
            // would have pages at arbitrary blocks decoded as the drive's result.
            DebugTrace("Port[%d] - Get sorting result fail!\n", p);
            std::memset(AP_RDT_Param.wRsltBlk[p], 0, sizeof AP_RDT_Param.wRsltBlk[p]);
            DebugTrace("Port[%d] - result-block table cleared, no serial-number search\n", p);
        } else {
            // The flat table is copied whole, 8 entries to a channel: entry 19 becomes channel 2,
            // index 3 (2 * 8 + 3). The trace below prints both sides of that mapping, so it has to
            // change together with the layout.
            std::memcpy(AP_RDT_Param.wRsltBlk[p], table, sizeof table);
            if (!AP_RDT_Param.DisDBG_SORT)
                for (int ch = 0; ch < rdt::RSLT_CHANNELS; ++ch)
                    for (int b = 0; b < rdt::RSLT_BANKS; ++b)
                        DebugTrace("Port(%d)-Parse SortingResult RsltBlk[%d][%d] = 0x%X - (0x%X)\n", p, ch, b,
                                   table[ch * 8 + b], AP_RDT_Param.wRsltBlk[p][ch][b]);
            // Must follow the copy above, because the search takes its block numbers from
            // AP_RDT_Param and not from the local table. It reuses the bring-up's buffer, whose
            // contents are no longer needed.
            serial = FindSortSerial(p, buffer);
        }
        return true;
    });
    if (r == ui::JobResult::Cancelled) return;
    if (serial) sortResultSn_ = *serial;
    // The window set in sortResult_ goes first; slotWindows_ is the fallback and takes the slot as
    // well as the port.
    if (sortResult_)
        sortResult_->ShowModal(p, sortResultSn_);
    else if (slotWindows_)
        slotWindows_->ReadSortResult(s, p);
    else
        DebugTrace("######### - no sorting result window\n");
}

// Opens the result window with the serial number already held in SortDieInfoText. Unlike
// SORTButtonClick it starts no drive job of its own.
void TMainForm::EasyResult_btn_00Click(QObject* sender) {
    // Off while the window is open, and back on every way out.
    struct Restore {
        // A guarded pointer, as the button may be destroyed while the modal window is open; it is
        // also null when the sender is not a push button.
        QPointer<QPushButton> b;
        ~Restore() {
            if (b) b->setEnabled(true);
        }
    } restore{qobject_cast<QPushButton*>(sender)};
    if (restore.b) restore.b->setEnabled(false);
    int s = 0;
    const int port = ResultButtonPort(sender, s);
    if (port < 0) return;
    const auto p = static_cast<uint8_t>(port);
    // The slot is a valid index here, since ResultButtonPort gives a port only for slots 0 to
    // MAX_SLOTS - 1.
    const char* text = SortDieInfoText[s][0][0][0];
    const std::string sn(text, strnlen(text, SORT_DIE_TEXT));
    if (sortResult_)
        sortResult_->ShowModal(p, sn);
    else
        DebugTrace("######### - no sorting result window\n");
}

void TMainForm::ResultPanel1Click(QObject* sender) {
    const int s = SlotTag(sender);
    auto* dies = findChild<QTreeWidget*>(QStringLiteral("Main_BB_ListView"));
    if (dies) dies->clear();
    DebugTrace("ResultPanel1Click(%d)\n", s);
    FillDieList(dies, s);
    FillBadList(findChild<QTreeWidget*>(QStringLiteral("Main_RDTBad_ListView")), s);
}

// Chooses the window from the tool mode and the drive's status, then opens it in one place at the
// end. A failed drive leads to its error log in each of the four modes, except while the live
// sorting view takes precedence.
void TMainForm::DeviceInfoBitBtnClick(QObject* sender) {
    int s = 0;
    const int p = ButtonPort(sender, s);
    if (p < 0) return;
    const bool failed = g_PortDevInfo[p].nStatus == STATUS_FAIL;
    enum class Opens { Nothing, ErrorLog, SortView, DeviceInfo } opens = Opens::Nothing;
    switch (AP_INIState.ToolMode) {
    case kToolMpt:
    case kToolMdi:
        opens = failed ? Opens::ErrorLog : Opens::DeviceInfo;
        break;
    case kToolSort:
        // The sorting view needs all four conditions, the running status timer among them. It is
        // tested before the fail status, so a failed drive also shows the sorting view while
        // sorting is being followed.
        if (AP_INIState.EnItem[ITEM_ROW_SORT_LINE] && AP_RDT_Param.bSortingLine == 1 &&
            AP_RDT_Param.RunSortingMode == 1 && SortStatusTimer->isActive())
            opens = Opens::SortView;
        else
            opens = failed ? Opens::ErrorLog : Opens::DeviceInfo;
        break;
    case kToolQc:
        // In this mode a drive that has not failed has no window to show.
        opens = failed ? Opens::ErrorLog : Opens::Nothing;
        break;
    default:
        break;
    }
    if (!slotWindows_ || opens == Opens::Nothing) return;
    if (opens == Opens::DeviceInfo)
        slotWindows_->OpenDeviceInfo(s, p);
    else
        slotWindows_->OpenErrorLog(s, p, opens == Opens::SortView);
}

void TMainForm::RVQBinColorClick(int grade) {
    // The panel names, the INI keys and the record pointers below run in parallel on the grade:
    // grade 1 is panel RVQBinColor_C, key RVQbinColor1 and field RVQbinColor1. A change of order
    // has to be made in all three.
    static const char* const kPanels[3] = {"RVQBinColor_S", "RVQBinColor_C", "RVQBinColor_A"};
    static const char* const kKeys[3] = {"RVQbinColor0", "RVQbinColor1", "RVQbinColor2"};
    // Checked before the dialog opens, as the grade indexes all three arrays.
    if (grade < 0 || grade > 2) return;
    // As the design's dialog: a cancel still takes the dialog's colour,
    // which is the last one picked.
    if (std::optional<QColor> c = ui::GetPrompt().ChooseColour(this, colourDialog_)) colourDialog_ = *c;
    const uint32_t bgr = ui::ToBgr(colourDialog_);
    if (auto* panel = findChild<QLabel*>(QString::fromLatin1(kPanels[grade]))) ui::SetBackgroundBgr(panel, bgr);
    std::string error;
    const std::string ini = (std::filesystem::path(platform::ToolDir()) / "ZEDERE.ini").string();
    uint32_t* record[3] = {&AP_RDT_Param.RVQbinColor0, &AP_RDT_Param.RVQbinColor1, &AP_RDT_Param.RVQbinColor2};
    *record[grade] = bgr;
    if (!settings::WriteProfileString(ini, "RDT", kKeys[grade], std::to_string(bgr), &error)) {
        DebugTrace("######### - bin colour not written: %s\n", error.c_str());
        // The colour shows for this session only: the operator is told.
        ui::GetPrompt().Error(this, QString::fromStdString(kBinColourNotSaved + FileError(ini, error)));
    }
}

} // namespace qd::lineforge
