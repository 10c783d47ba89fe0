/*
 * Applies reports about physical ports to the board-port entries that hold those drives, and
 * passes the outcome to the installed display. Get_Dev_port fills in ucPortNo during the link
 * phase; the two verdict functions later find their entry by that number, so a drive that was
 * never linked is ignored. Once every entry is done in the firmware check phase, the controls are
 * unlocked and the next phase's timer starts.
 */
#include "lineforge/power_board/auto_mp_report.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"

#include <atomic>

namespace qd::lineforge {

namespace {
// Not owned: nothing here deletes it, so whoever installed a display must set nullptr before
// destroying it.
ZediVoDisplay* g_display = nullptr;
} // namespace

void SetZediVoDisplay(ZediVoDisplay* display) {
    g_display = display;
}

ZediVoDisplay* GetZediVoDisplay() {
    return g_display;
}

void Refresh_Dev_MP_Sts(AUTO_MP_INFO& info, int port, uint8_t state) {
    // 0xFF marks an entry without a drive, so letting it through as a port would match every empty
    // entry.
    if (!g_display || port < 0 || port > 0xFE) return;
    DebugTrace("#########Refresh_Dev_MP_Sts\r\n");
    for (int b = 0; b < AUTO_MP_BOARD_PORTS; ++b) {
        AUTO_MP_DEV_INFO& d = info.aDevInfo[b];
        if (d.ucPortNo != port) continue;
        d.ucMPState = state;
        if (state == AUTO_MP_MP_PASS) {
            if (info.ucCheckFW == 0) {
                g_display->ShowDevSts(4, b);
                d.ucDone = 1;
            } else if (info.ucCheckFW == 1) {
                // ucDone is not set here: with the check on, a production pass does not yet finish
                // the drive.
                d.ucFWCheck = AP_INIState.ToolMode == 0 ? AUTO_MP_FW_CHECK : AUTO_MP_FW_NO_CHECK;
            }
        } else if (state == AUTO_MP_MP_FAIL) {
            g_display->ShowDevSts(3, b);
            d.ucDone = 1;
        }
    }
}

void Check_Dev_RDT_Rst(AUTO_MP_INFO& info, int port, uint8_t value) {
    if (!g_display || info.bCheckFWPhase != 1 || port < 0 || port > 0xFE) return;
    DebugTrace("#########Get_Dev_RDT_Rst\r\n");
    for (int b = 0; b < AUTO_MP_BOARD_PORTS; ++b) {
        AUTO_MP_DEV_INFO& d = info.aDevInfo[b];
        if (d.ucPortNo != port) continue;
        d.ucRDTResult = value;
        if (value == AUTO_MP_RDT_RUNNING) {
            g_display->ShowDevSts(10, b);
            return;
        }
        if (value == AUTO_MP_RDT_PASS) {
            g_display->ShowDevSts(12, b);
            d.ucDone = 1;
        } else if (value == AUTO_MP_RDT_FAIL) {
            g_display->ShowDevSts(11, b);
            d.ucDone = 1;
        }
    }
    // Entries without a drive count too, so they must also have ucDone 1 before the phase can end
    // here.
    for (const AUTO_MP_DEV_INFO& d : info.aDevInfo)
        if (d.ucDone != 1) return;
    g_display->Unlock();
    // Later reports now stop at the first test, so they cannot unlock the controls or start the
    // timer again.
    info.bCheckFWPhase = 0;
    g_display->StartPhaseTimer();
}

uint8_t LoadShared(const uint8_t& field) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(field)).load();
}

void StoreShared(uint8_t& field, uint8_t value) {
    std::atomic_ref<uint8_t>(field).store(value);
}

void Get_Dev_port(AUTO_MP_INFO& info, int port, int count) {
    DebugTrace("#########Get_Dev_port\r\n");
    info.ucScanCount = static_cast<uint8_t>(count);
    if (LoadShared(info.bLinking) != 1 || port < 0 || port > 0xFE) return;
    for (const AUTO_MP_DEV_INFO& d : info.aDevInfo)
        if (d.ucPortNo == port) return;
    // The relink scan only collects ports not yet assigned to a board port. If it noted 2 and 5
    // and a later scan reports 2, 5 and 7, only 7 reaches the entry at ucCurDev.
    if (info.bRelinkScan == 1) {
        if (info.ucRelinkPortCount < MAX_SLOTS)
            info.aRelinkPort[info.ucRelinkPortCount++] = static_cast<uint8_t>(port);
        return;
    }
    if (info.ucRelinkPortCount != 0)
        for (int i = 0; i < info.ucRelinkPortCount && i < MAX_SLOTS; ++i)
            if (info.aRelinkPort[i] == port) return;
    if (info.ucCurDev < AUTO_MP_BOARD_PORTS)
        info.aDevInfo[info.ucCurDev].ucPortNo = static_cast<uint8_t>(port);
}

void Note_Dev_Arrival(AUTO_MP_INFO& info) {
    if (LoadShared(info.bLinking) != 1) return;
    if (LoadShared(info.ucLinkWait) == AUTO_MP_LINK_WAIT) {
        DebugTrace("#########Dev arrival while linking\r\n");
        StoreShared(info.ucLinkWait, 0);
    }
}

} // namespace qd::lineforge
