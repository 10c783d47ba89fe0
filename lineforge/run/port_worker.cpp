/*
 * Carries one drive from start to verdict on its own thread: Run calls Entry, RunFlow and End in
 * that order and returns the slot's outcome. Entry must come first, because it makes the settings
 * copy and sizes the out buffer that the later steps use. The flows run their items through
 * RunItem, which gathers failures in fail_, and End turns that flag into the pass or fail marks.
 * Writes to the shared port record and the slot display go through the RunSlot, which drops them
 * once the worker has been stopped.
 */
#include "lineforge/run/port_worker.h"

#include "lineforge/run/drive_identity.h"
#include "lineforge/run/error_table.h"
#include "lineforge/run/local_time.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/result_handoff.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/port_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qd::lineforge {

std::string LocalTimeText() {
    return SlashTimeText(LocalNow());
}

PortWorker::PortWorker(THREAD_PARAM& param, RunSlot& slot, WorkerUi& ui, WorkerHost& host)
    : param_(param), slotRun_(slot), ui_(ui), host_(host), port_(static_cast<uint8_t>(param.dwPort)),
      slot_(static_cast<int>(param.dwDevice)) {}

void PortWorker::ClearOut(size_t bytes) {
    std::fill_n(out_.begin(), std::min(bytes, out_.size()), uint8_t{0});
}

void PortWorker::Status(const std::string& text) {
    slotRun_.Mark([&] { SlotDisplays().SetStatus(slot_, text); });
}

void PortWorker::SetSn(const std::string& text) {
    slotRun_.Mark([&] { SlotDisplays().SetSn(slot_, text); });
}

void PortWorker::SetItemState(int row, int state) {
    if (row < 1 || row > ERROR_ROW_LAST_ITEM) return;
    slotRun_.Mark([&] { g_PortDevInfo[port_].nItemState[row] = state; });
}

// Row 0 is accepted here, unlike in SetItemState, and a row without an error slot keeps nothing.
// The out buffer must already be sized by Entry, since kErrorSlotBytes are copied from its head.
void PortWorker::KeepErrorRecord(int row) {
    if (row < 0 || row >= ERROR_SLOT_COUNT) return;
    uint8_t* slot = ErrorSlotTable[port_][row];
    if (!slot) return;
    slotRun_.Mark([&] { std::memcpy(slot, out_.data(), kErrorSlotBytes); });
}

void PortWorker::Fail(int row, bool keepSlot) {
    // Set outside Mark, so the worker's own flow sees the failure even after a stop. With row 0
    // the drive fails without naming an item: the record's error fields keep their values and no
    // error slot is written.
    fail_ = true;
    if (row <= 0) return;
    slotRun_.Mark([&] {
        g_PortDevInfo[port_].nErrorItem = row;
        g_PortDevInfo[port_].nErrorCode = row;
    });
    if (keepSlot) KeepErrorRecord(row);
}

void PortWorker::AddProgressStep() {
    // An empty check list gives no step rather than a division by zero.
    const int step = uiValues_.checkedCount > 0 ? 100 / uiValues_.checkedCount : 0;
    slotRun_.Mark([&] { SlotDisplays().AddProgress(slot_, step); });
}

PortWorker::ItemEnd PortWorker::RunItem(int row, bool enabled, const std::string& statusText, bool clearDetail,
                                        const std::function<bool()>& call, int failRow, bool keepSlot,
                                        bool clearOut) {
    // A disabled item adds no progress step and leaves the fail flag, the out buffer and the
    // sub-code as they were.
    if (!enabled) {
        SetItemState(row, ITEM_NOT_RUN);
        return ItemEnd::Skipped;
    }
    SetItemState(row, ITEM_RUNNING);
    // After an earlier failure the item is shown as failed without its procedure being called; its
    // progress step still counts.
    if (fail_) {
        SetItemState(row, ITEM_FAIL);
        AddProgressStep();
        return ItemEnd::NotRunAfterFail;
    }
    if (!statusText.empty()) Status(statusText);
    // Cleared before the call, so an error record kept on failure holds none of the previous
    // item's bytes. A caller passing clearOut false hands the buffer's contents on to the
    // procedure.
    if (clearOut) ClearOut();
    if (clearDetail) {
        detail_ = 0;
        slotRun_.Mark([&] {
            g_PortDevInfo[port_].nErrorDetail = 0;
            g_PortDevInfo[port_].ucErrorDetailEx = 0;
        });
    }
    const bool passed = call();
    // The procedure writes its sub-code to detail_ without the lock, so it is published here, on a
    // pass as well as on a failure. With clearDetail false, an earlier sub-code is published again
    // unless the procedure replaced it.
    slotRun_.Mark([&] { g_PortDevInfo[port_].nErrorDetail = detail_; });
    if (passed) {
        SetItemState(row, ITEM_PASS);
        AddProgressStep();
        return ItemEnd::Passed;
    }
    // failRow redirects the error code and the error slot, not the item state: row 5 with failRow
    // 9 records error 9 and still marks item 5 as failed.
    Fail(failRow > 0 ? failRow : row, keepSlot);
    SetItemState(row, ITEM_FAIL);
    // A continuing item's step still counts; a stopping item's flow ends
    // here and the end shows 100 % anyway.
    AddProgressStep();
    return ItemEnd::Failed;
}

void PortWorker::Entry() {
    startTime_ = LocalTimeText();
    copy_ = std::make_unique<AP_INI_STATE>(*param_.AP_INIState_Thread);
    uiValues_ = param_.ui;
    out_.assign(kWorkerOutBytes, 0);
    // Nothing the port's last drive left may reach this drive's pages.
    ForgetPortDrive(port_);
    slotRun_.Mark([&] {
        PORT_DEV_INFO& rec = g_PortDevInfo[port_];
        rec.nStatus = STATUS_RUNNING;
        rec.nResult = 0;
        rec.nErrorItem = 0;
        rec.nErrorCode = 0;
        // Starts from the sub-code already in the record, which Entry does not reset; an item run
        // with clearDetail clears both.
        detail_ = rec.nErrorDetail;
        // A worker stopped before it began leaves the line's state file and
        // the sorting-fail flag as the stop found them.
        if (AP_INIState.EnPavo) AP_Instance[port_].ucRdtResult = 0;
        if (AP_INIState.EnDetailIni) UpdateDetailIni(port_, 0);
    });
    fail_ = false;
}

void PortWorker::RunFlow() {
    // Serial number first: an exhausted or out-of-limit counter ends the run
    // before the drive is touched.
    const IdentityStep sn = ChooseSerialNumber(port_, slot_, *copy_, AP_INIState.ToolMode, IdentityMarker());
    // No error slot is kept, because the drive has not been addressed and the out buffer is still
    // all zero.
    if (!sn.ok) {
        Fail(sn.row, false);
        return;
    }
    slotRun_.Mark([&] {
        SlotDisplays().Update(slot_, [](SlotDisplay& d) {
            d.status = "Start";
            d.colour = COLOUR_YELLOW;
            d.progress = 0;
        });
    });
    if (AP_INIState.EnItem[ITEM_ROW_DOWNLOAD]) SetSn(g_PortDevInfo[port_].sBurnedSerialNum);
    // Armed after the serial number is chosen, so the time spent choosing it does not count
    // against the drive's limit.
    host_.KillWatchdog(slot_);
    host_.ArmWatchdog(slot_, AP_INIState.TimeOut);

    if (!VP_EnableVendorCmd(port_, 1, AP_Instance[port_].bEnAES)) {
        DebugTrace("######### - 1 - [%d]Enable Vendor Cmd fail!\n", port_);
        Fail(0, false);
        return;
    }
    bool ranThrough = false;
    switch (AP_INIState.ToolMode) {
    case 0:
    case 1:
        ranThrough = RunMptSortFlow(*this);
        break;
    case 2:
        ranThrough = RunQcFlow(*this);
        break;
    case 3:
        ranThrough = RunMdiFlow(*this);
        break;
    default:
        DebugTrace("######### - [%d]unknown tool mode %d\n", port_, AP_INIState.ToolMode);
        Fail(0, false);
        break;
    }
    // Set but not cleared here, so a flow that called FlowRanThrough and then returned false still
    // counts as run through.
    if (ranThrough) ranThrough_ = true;
}

void PortWorker::End() {
    if (Stopped()) return;
    // This depends on the flow having run through, not on a pass: a drive that failed a continuing
    // item also has its entry cleared, while one that left at a stopping step without that mark
    // keeps it.
    if (ranThrough_ && AP_INIState.SNInputMode == 5 && AP_INIState.BarCodeInputMode == 1)
        slotRun_.Mark([&] { std::memset(AP_INIState.sDeviceSerialNum[slot_], 0, sizeof AP_INIState.sDeviceSerialNum[0]); });
    PORT_DEV_INFO& rec = g_PortDevInfo[port_];
    host_.BeforeFinish(slot_);
    // A stop can arrive after the check at the top, so Finish tests again under the lock. The
    // final marks and the outcome are set in one hold of it, and a reader using Read cannot see
    // half of them.
    const bool finished = slotRun_.Finish([&] {
        if (AP_INIState.EnPavo) {
            // The field holds one byte, so an item number above 255 would lose its high part: 300
            // would be stored as 44.
            AP_Instance[port_].ucErrorDesc = static_cast<uint8_t>(rec.nErrorItem & 0xFF);
            AP_Instance[port_].ucRunResult = fail_ ? 1 : 0;
        }
        std::string text;
        uint32_t colour;
        if (fail_) {
            rec.nStatus = STATUS_FAIL;
            rec.nResult = -1;
            text = FailCaption(rec.nErrorCode);
            colour = COLOUR_RED;
        } else {
            rec.nStatus = STATUS_PASS;
            rec.nResult = 1;
            if (AP_INIState.ToolMode == 0 &&
                (AP_INIState.EnItem[ITEM_ROW_CHECK_TABLES] || AP_INIState.EnItem[ITEM_ROW_RW_TEST]))
                text = "Pass(" + std::to_string(AP_Instance[port_].dwCapacityMB) + " MB)";
            else
                text = "Pass";
            colour = COLOUR_LIME;
        }
        SlotDisplays().Update(slot_, [&](SlotDisplay& d) {
            d.status = text;
            d.colour = colour;
            d.progress = 100;
        });
    });
    // The end steps are a finished worker's only: a STOP before Finish leaves
    // no ".slog" (nor any other result file) behind.
    if (finished) {
        if (AP_INIState.EnPavo) WriteSlogFile(port_);
        if (AP_INIState.Mes_Log == 1 && (AP_INIState.ToolMode == 0 || AP_INIState.ToolMode == 1))
            WritePortLogData(port_, startTime_);
        if (AP_INIState.EnDetailIni) UpdateDetailIni(port_, 2);
        if (AP_INIState.g_bBinClassReport) NotifyBinClassTool(slot_);
    }
    host_.KillWatchdog(slot_);
}

int PortWorker::Run() {
    // Both objects outlive End, so they are still in place while the result files are written, and
    // they are released in reverse order on return.
    transport::ScopedTransportStop stop(port_, slotRun_.Token());
    PortBufferLease lease;
    Entry();
    RunFlow();
    End();
    return slotRun_.Outcome();
}

// Meant to run inside an item's procedure: returning false from there makes RunItem copy the
// refusal record to the error slot, if the item keeps one.
bool GuardSerialWrite(PortWorker& w) {
    const uint8_t port = w.Port();
    const std::string sn(qd::TextOf(g_PortDevInfo[port].sBurnedSerialNum));
    const uint8_t reason = w.Host().ClaimSerialNumber(port, sn, SourceOfSerial(w.Copy()));
    if (reason == 0) return true;
    DebugTrace("######### - [%d]%s\n", port, SerialRefusalText(reason, sn).c_str());
    uint8_t* out = w.OutPtr();
    out[0] = kSerialRefusedRecord;
    out[1] = reason;
    // Zeroing the whole field and copying at most its size less one keeps the text terminated: a
    // serial of 3 characters fills bytes 2 to 4 and zeros follow.
    std::memset(out + 2, 0, sizeof g_PortDevInfo[port].sBurnedSerialNum);
    std::memcpy(out + 2, sn.data(), std::min(sn.size(), sizeof g_PortDevInfo[port].sBurnedSerialNum - 1));
    return false;
}

} // namespace qd::lineforge
