// How drives' verdicts reach the automatic production window: the run
// coordinator reports each drive's production result (8 pass, 9 fail) and
// the sorting status poll each drive's sorting result (14 running, 15 pass,
// 16 fail), both by physical port. They act only while the window is shown,
// that is while it has installed its display (SetZediVoDisplay); otherwise
// they change nothing. The power board's link phase learns its drives here
// too (Get_Dev_port, Note_Dev_Arrival). UI thread only, except the two
// shared-field accessors.
#pragma once

#include "lineforge/power_board/auto_mp_info.h"

#include <cstdint>

namespace qd::lineforge {

// What the reports change on the window.
class ZediVoDisplay {
  public:
    virtual ~ZediVoDisplay() = default;
    // TZediVOShowDevSts: panel caption and colour of a board port.
    virtual void ShowDevSts(int state, int boardPort) = 0;
    // The main window's and the automatic window's controls unlocked.
    virtual void Unlock() = 0;
    // Timer 154: the next phase runs on the UI thread.
    virtual void StartPhaseTimer() = 0;
};

// nullptr: the window is not shown.
void SetZediVoDisplay(ZediVoDisplay* display);
ZediVoDisplay* GetZediVoDisplay();

// The production result of the drive on physical port `port`.
void Refresh_Dev_MP_Sts(AUTO_MP_INFO& info, int port, uint8_t state);
// The sorting result of the drive on physical port `port`; only while the
// firmware check phase runs.
void Check_Dev_RDT_Rst(AUTO_MP_INFO& info, int port, uint8_t value);

// The device scan's report of one mapped drive: its physical port and the
// number of drives the scan found. Only while the link phase waits for a
// drive (bLinking); it names the drive of the board port being linked.
void Get_Dev_port(AUTO_MP_INFO& info, int port, int count);
// A disk arrived: while linking, the drive just powered up has come, so the
// link phase's wait (ucLinkWait 0x84) ends.
void Note_Dev_Arrival(AUTO_MP_INFO& info);
// The link wait flag and the linking flag, shared between the UI thread and
// the board workers.
uint8_t LoadShared(const uint8_t& field);
void StoreShared(uint8_t& field, uint8_t value);

} // namespace qd::lineforge
