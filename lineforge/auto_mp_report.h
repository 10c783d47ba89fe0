// How drives' verdicts reach the automatic production window: the run
// coordinator reports each drive's production result (8 pass, 9 fail) and
// the sorting status poll each drive's sorting result (14 running, 15 pass,
// 16 fail), both by physical port. They act only while the window is shown,
// that is while it has installed its display (SetZediVoDisplay); otherwise
// they change nothing. UI thread only.
#pragma once

#include "lineforge/auto_mp_info.h"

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

} // namespace qd::lineforge
