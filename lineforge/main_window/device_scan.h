// The probing half of the device scan: the scan the three programs share
// (utildiscovery: walk the USB tree, pair hub ports with disk interfaces,
// probe the bridge), then Lineforge's own set-up of the vendor channel and the
// count of ready drives. No widgets: the window maps slots and redraws
// afterwards.
#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

// Number of USB hub ports of the last walk (100 after a failed walk): the
// shared scan's g_nScannedPortCount.
extern int& TotalUSBPortCount;

namespace qd::lineforge {

// Clears g_UsbPortInfo, walks the USB tree and enumerates the disk
// interfaces into gJMGlobal.DevInfo; their number, 0 on failure (a failed
// walk is traced, "Please Check PC Device I/O Control", and counts 100 ports).
int ScanUsbPorts();
// Builds g_PortDevInfo and the ports' AP_Instance entries (ScanAndPairPorts
// in its run-table form; a swapped drive's serial leaves its slots), then
// sets up the channel of each port whose bridge answered; the number of
// drives that accepted the vendor-command enable (g_nReadyDriveNum). A
// stoppable token becomes each probed port's transport stop: its commands
// end at the stop instead of at their time-outs. Only for ports no worker
// runs on (a worker's own stop would be replaced meanwhile).
int GetQDChipConnectedNum(std::stop_token stop = {});
// A port whose bridge answered: the vendor channel as the drive's Identify
// says (unless it runs its loader, GDP or RDT firmware), then the enable;
// a drive that took it is ready (bDrivePresent, counted in
// g_nReadyDriveNum) with its capacity (0 when that read failed).
void SetUpAnsweredDrive(int port);
// The scan's old serial number of a port (EnPavo): bIsRomCode from the
// firmware mode, then, unless the drive runs its loader or GDP firmware,
// Identify's serial number into OldSN (empty when Identify failed).
void ReadOldSn(uint8_t port);
// The ports whose drive is ready (bDrivePresent), ascending.
std::vector<uint16_t> ReadyPorts();

} // namespace qd::lineforge
