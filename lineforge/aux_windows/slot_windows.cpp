/*
 * Chooses and opens the window behind each slot button. The windows are shared instances fetched
 * through getters, so each open first writes port, device number and mode into the instance and
 * only then shows it; a modal show would return too late for that. When the instance is missing,
 * nothing opens.
 */
#include "lineforge/aux_windows/slot_windows.h"

#include "lineforge/aux_windows/check_flash_tool_form.h"
#include "lineforge/aux_windows/device_info_form.h"
#include "lineforge/aux_windows/error_log_form.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdui/unattended.h"

#include <QDialog>
#include <QTimer>

#include <algorithm>
#include <iterator>

namespace qd::lineforge {

InfoWindow InfoWindowFor(int toolMode, int portStatus, bool sortPollActive) {
    const bool failed = portStatus == STATUS_FAIL;
    switch (toolMode) {
    case 0:
    case 3: return failed ? InfoWindow::ErrorView : InfoWindow::DeviceInfo;
    case 1:
        // An active sort poll wins over a failure: a failed port in mode 1 gives SortView while
        // polling and ErrorView otherwise.
        if (sortPollActive) return InfoWindow::SortView;
        return failed ? InfoWindow::ErrorView : InfoWindow::DeviceInfo;
    // Mode 2 has a window for failures only; other statuses open nothing.
    case 2: return failed ? InfoWindow::ErrorView : InfoWindow::None;
    default: return InfoWindow::None;
    }
}

bool AuxSlotWindows::SortPollActive() const {
    auto* timer = main_.findChild<QTimer*>(QStringLiteral("SortStatusTimer"));
    // sortRunning is tested before it is called, since calling an empty std::function throws.
    return AP_INIState.EnItem[15] != 0 && sortRunning && sortRunning() && AP_RDT_Param.RunSortingMode == 1 &&
           timer && timer->isActive();
}

void AuxSlotWindows::Show(QWidget* w) {
    if (!w) return;
    if (showModal) {
        showModal(w);
        return;
    }
    // Without the showModal hook only a QDialog can be shown; other widgets are ignored.
    if (auto* d = qobject_cast<QDialog*>(w)) ui::ExecModal(*d);
}

void AuxSlotWindows::OpenCheckFlashTool(int, int port) {
    TCheckFlashToolForm* w = GetCheckFlashToolForm();
    if (!w) return;
    w->port = port;
    w->MPChannel = AP_INIState.MPChannel;
    w->MPBank = AP_INIState.MPBank;
    // std::copy does not check the target, so m_ucChSet and m_ucBankSet must be at least as long
    // as the settings arrays.
    std::copy(std::begin(AP_INIState.MPFwChannelSet), std::end(AP_INIState.MPFwChannelSet), w->m_ucChSet.begin());
    std::copy(std::begin(AP_INIState.MPFwBankSet), std::end(AP_INIState.MPFwBankSet), w->m_ucBankSet.begin());
    w->SetMainForm(&main_);
    Show(w);
}

void AuxSlotWindows::ReadSortResult(int slot, int port) {
    if (sortResult) sortResult(slot, port);
}

void AuxSlotWindows::OpenErrorLog(int slot, int port, bool sortView) {
    if (port < 0 || port >= MAX_PORTS) return;
    TErrorLogForm* log = GetErrorLogForm();
    if (!log) return;
    log->nPort = port;
    log->nDevice = slot + 1;
    log->bSortView = sortView ? 1 : 0;
    Show(log);
}

void AuxSlotWindows::OpenDeviceInfo(int slot, int port) {
    // The range check has to come before g_PortDevInfo is indexed below.
    if (port < 0 || port >= MAX_PORTS) return;
    const InfoWindow which = InfoWindowFor(AP_INIState.ToolMode, g_PortDevInfo[port].nStatus, SortPollActive());
    if (which == InfoWindow::ErrorView || which == InfoWindow::SortView) {
        TErrorLogForm* log = GetErrorLogForm();
        if (!log) return;
        log->nPort = port;
        // Slots count from 0 and devices from 1: slot 0 is device 1.
        log->nDevice = slot + 1;
        log->bSortView = which == InfoWindow::SortView ? 1 : 0;
        Show(log);
        return;
    }
    if (which == InfoWindow::DeviceInfo) {
        TDeviceInfoForm* w = GetDeviceInfoForm();
        if (!w) return;
        w->nPort = port;
        w->nDevice = slot + 1;
        w->SetMainForm(&main_);
        Show(w);
    }
}

} // namespace qd::lineforge
