/*
 * Turns device events into a delayed rescan, and timer expiries into that scan or the end of one
 * slot's worker. During a run, device changes start nothing and an expired rescan is dropped.
 * Hooks are tested before each call, so an unset one is skipped.
 */
#include "lineforge/main_window/main_events.h"

#include "lineforge/run/error_table.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_dev_info.h"

namespace qd::lineforge {

MainEvents::MainEvents(TimerHost& timers, RunInterface& run, Hooks hooks)
    : timers_(timers), run_(run), hooks_(std::move(hooks)) {}

void MainEvents::OnDeviceChange(DeviceChange change) {
    DebugTrace("\nDevice Change begin \r\n");
    if ((change == DeviceChange::Arrival || change == DeviceChange::Removal) && !run_.IsRunning()) {
        if (hooks_.disableStart) hooks_.disableStart();
        // Each new event restarts the wait, so a burst of them leads to one scan after the last.
        timers_.KillTimer(TIMER_RESCAN);
        const bool arrival = change == DeviceChange::Arrival;
        DebugTrace(arrival ? "1. Normal Plug-in event captured - in\r\n"
                           : "2. Normal Unplug event captured - out\r\n");
        timers_.SetTimer(TIMER_RESCAN, arrival ? kRescanAfterArrivalMs : kRescanAfterRemovalMs);
    } else if (change == DeviceChange::NodesChanged && !run_.IsRunning()) {
        if (hooks_.refreshOnNodesChanged && hooks_.refreshOnNodesChanged() && hooks_.refresh)
            hooks_.refresh();
    }
    DebugTrace("Device Change end \r\n");
}

void MainEvents::OnTimer(int id) {
    DebugTrace("######### - OnTimer - nTimerID is %d\n", id);
    if (id == TIMER_RESCAN) {
        timers_.KillTimer(TIMER_RESCAN);
        if (run_.IsRunning()) return;
        if (hooks_.busy && hooks_.busy()) {
            // A scan or a locked action is under way: scanning now would
            // rebuild the port records beneath it. Try again later.
            DebugTrace("######### - rescan deferred: scan or window lock active\n");
            timers_.SetTimer(TIMER_RESCAN, kRescanAfterArrivalMs);
            return;
        }
        if (hooks_.enumUSBDevice) hooks_.enumUSBDevice();
        return;
    }
    // Watchdog ids are slot numbers plus one: id 1 is slot 0.
    if (id < 1 || id > MAX_SLOTS) return;
    const int slot = id - 1;
    timers_.KillTimer(id);
    // The worker is stopped before the record is marked, so it cannot overwrite the timeout.
    // Without a live worker, nothing is marked or redrawn.
    if (!run_.StopWorker(slot, THREAD_EXIT_KILLED)) return;
    const uint16_t port = g_DeviceToPortMap[slot];
    if (port != NO_PORT && port < MAX_PORTS) {
        PORT_DEV_INFO& rec = g_PortDevInfo[port];
        rec.nErrorItem = ERROR_ROW_TIMEOUT;
        rec.nErrorCode = ERROR_ROW_TIMEOUT;
        rec.nStatus = STATUS_FAIL;
        rec.nResult = -1;
    }
    if (hooks_.updateDrawPanel) hooks_.updateDrawPanel();
}

} // namespace qd::lineforge
