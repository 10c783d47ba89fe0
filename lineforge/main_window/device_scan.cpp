/*
 * Runs the shared port scan with two callbacks and reports which drives are ready. During the
 * scan, one callback clears what belonged to a swapped drive, and the other sets up a port that
 * answered, marks it present and counts it. The list of ready ports is read from those marks, so
 * it reflects the latest scan.
 */
#include "lineforge/main_window/device_scan.h"

#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/drive_answers.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "utildiscovery/utility_discovery.h"

#include <algorithm>
#include <array>
#include <cstring>

int& TotalUSBPortCount = g_nScannedPortCount;

namespace qd::lineforge {
namespace {

int PortBound() {
    // The walk's count can be 100 after a failure, so it is limited to the size of the port tables
    // before it bounds a loop.
    return std::clamp(TotalUSBPortCount, 0, MAX_PORTS);
}

// Another drive stands at the port now: the slots that show the port show no
// serial of the old one, and what the operator entered for the old drive
// (serial number, EUI64, PSID) is not the new drive's. The per-slot file's
// entries are by slot and stay.
void ForgetDriveOf(int port) {
    // No early exit: every slot mapped to this port is cleared.
    for (int slot = 0; slot < MAX_SLOTS; ++slot)
        if (g_DeviceToPortMap[slot] == port) SlotDisplays().SetSn(slot, std::string());
    // Comes after the loop, so the shown serial is cleared even when the entries are loaded from
    // the file.
    if (port < 0 || port >= MAX_PORTS || AP_INIState.EnLoadSNFromFile) return;
    if (gJMGlobal.sBurnedSerialNum[port][0] || gJMGlobal.sBurnedEUI64[port][0] || gJMGlobal.sBurnedPSID[port][0])
        DebugTrace("######### - port %d: what was entered for its earlier drive is forgotten\n", port);
    gJMGlobal.sBurnedSerialNum[port][0] = '\0';
    gJMGlobal.sBurnedEUI64[port][0] = '\0';
    gJMGlobal.sBurnedPSID[port][0] = '\0';
}

} // namespace

void SetUpAnsweredDrive(int p) {
    AP_INSTANCE& inst = AP_Instance[p];
    PORT_DEV_INFO& rec = g_PortDevInfo[p];
    const auto port = static_cast<uint8_t>(p);
    // Reset before the firmware test, so a drive whose Identify is skipped or fails does not keep
    // an earlier drive's mode and key.
    inst.bEnAES = AES_MODE_OFF;
    std::memset(inst.aAESKey, 0, sizeof inst.aAESKey);
    if (!VP_IsLoaderMode(port) && !VP_IsGDPMode(port) && !VP_IsRDTMode(port)) {
        std::array<uint8_t, qd::kNvmePageBytes> identify{};
        if (VP_Identify(port, identify.data(), qd::kNvmeCnsController)) SetPortSecurity(port, identify.data());
        DebugTrace("#### - [%d] AES = %d\n", p, inst.bEnAES);
    }
    if (VP_EnableVendorCmd(port, 1, 1)) {
        rec.bDrivePresent = 1;
        // Counts calls, not ports: a second call for the same port without a reset would count its
        // drive twice.
        ++g_nReadyDriveNum;
        rec.nCapacityMB = static_cast<int>(VP_GetCapacityMB(port));
    }
}

void ReadOldSn(uint8_t port) {
    AP_INSTANCE& inst = AP_Instance[port];
    inst.bIsRomCode = VP_IsLoaderMode(port) ? 1 : 0;
    // Under loader or GDP firmware OldSN keeps its previous content.
    if (!inst.bIsRomCode && !VP_IsGDPMode(port)) {
        std::array<uint8_t, qd::kNvmePageBytes> identify{};
        const bool read = VP_Identify(port, identify.data(), qd::kNvmeCnsController);
        // A failed read passes an empty span instead of the zeroed page.
        OldSnFromIdentify(read ? std::span<const uint8_t>(identify) : std::span<const uint8_t>(), inst.OldSN);
    }
}

int ScanUsbPorts() {
    // The leading :: is needed: this function hides the global one of the same name, and the call
    // would not compile without it.
    return ::ScanUsbPorts(true);
}

int GetQDChipConnectedNum(std::stop_token stop) {
    // SetUpAnsweredDrive only increments the count, so it has to start at zero before the scan.
    g_nReadyDriveNum = 0;
    ScanAndPairPorts(PortPairing{.usbMode = true,
                                 .runTable = true,
                                 .stop = std::move(stop),
                                 .swapped = ForgetDriveOf,
                                 .answered = SetUpAnsweredDrive});
    return g_nReadyDriveNum;
}

std::vector<uint16_t> ReadyPorts() {
    std::vector<uint16_t> ports;
    for (int p = 0; p < PortBound(); ++p)
        if (g_PortDevInfo[p].bDrivePresent) ports.push_back(static_cast<uint16_t>(p));
    return ports;
}

} // namespace qd::lineforge
