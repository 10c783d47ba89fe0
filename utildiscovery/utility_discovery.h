// Drive discovery: which disks belong to the controller and which port record
// each one gets. The device scan of all three programs pairs ports with disks
// here (ScanAndPairPorts); the utility and the updater also list their drives
// here (utility_device_list.h).
//
// USB mode pairs the hub walk's ports with the USB disk interfaces of the
// device library and keeps the ports whose bridge answers the bridge probe.
// PCIe mode lists the native NVMe disks, places each in the port table by its
// controller number (the first free entry from there on) and keeps every
// NVMe disk. The result is g_PortDevInfo[p].bQDChip with the path and the
// transport flags in AP_Instance[p].
//
// Linux stand-ins: the "disk interface class" is the device tree's disk list,
// an NVMe disk's "physical device object name" is its namespace node's kernel
// name ("nvme0n1") and its "bus number" the controller number N of "nvmeN".
#pragma once

#include "qdlib/records/host_records.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

constexpr int MAX_SCSI_DISK_INSTANCES = 256;
// Port count the scan reports when the hub walk failed.
constexpr int HUB_WALK_FAILED_PORT_COUNT = 100;
// dwChipInfo of a native drive.
constexpr int NATIVE_CHIP_INFO = 0xFFFF;
constexpr const char* HUB_WALK_FAILED_MESSAGE = "Please Check PC Device I/O Control";

// One disk instance of the native scan.
struct SCSI_DISK_INSTANCE {
    char parentInstanceId[256];  // lower-cased controller name ("nvme0")
    char usbstorInstanceId[256]; // the namespace node's kernel name ("nvme0n1")
    uint32_t devInst;
    uint32_t parentDevInst;
    char pdoName[80];
};

// Number of ports the last scan covered: the bound of every port loop over
// the scan's result.
extern int g_nScannedPortCount;

// Operator messages of the scan ("Please Check PC Device I/O Control"); the
// window sets it to its prompt, the default only traces.
using DiscoveryMessageSink = std::function<void(const std::string&)>;
void SetDiscoveryMessageSink(DiscoveryMessageSink sink);

// Clears the USB port table, walks the hubs and lists the disk interfaces of
// the mode into gJMGlobal.DevInfo. Number of records found, 0 when the walk
// failed (message shown, g_nScannedPortCount 100) or the enumerator failed.
int ScanUsbPorts(bool usbMode);

// Native NVMe disks into records (cleared first), each paired with its disk
// instance; under the named lock "JMUSBAcess". *count: in the capacity (at
// most MAX_DEV_INFO), out the number filled. 1 done; 0 for a null count or
// list, when the lock cannot be had or the disks cannot be listed.
int EnumNvmeInterfaces(DEV_INFO* records, int* count);

// Native NVMe disk instances: each takes the first free g_UsbPortInfo entry
// from its controller number on (marking it connected, its deviceDesc the
// pdo name). *count: in the capacity, out the number stored. Always 1.
// highestPort, when given, receives the highest port index taken (-1: none).
int EnumScsiDiskInstances(SCSI_DISK_INSTANCE* list, int* count, int* highestPort = nullptr);

// How a program's device scan pairs its ports with disks.
struct PortPairing {
    bool usbMode = true; // USB: by the USB device id, probing the bridge; PCIe: native disks by name
    // Lineforge's run table: a paired disk's drive number is read, each record
    // compared is traced, and a port the walk does not report connected keeps
    // its record. The utility programs' table: every port nothing answered on
    // is cleared.
    bool runTable = false;
    // Each port's commands (probe and answered) end at this stop instead of at
    // their time-outs; only for ports no worker runs on.
    std::stop_token stop;
    // Another disk stands behind a port mapped before (a swap, or the drive
    // plugged again): the record's drive texts (serial, EUI64, PSID, aux text,
    // NGUID) are cleared, then this forgets what the program shows of it.
    std::function<void(int port)> swapped;
    // A port whose bridge or native drive answered, after it is marked: the
    // program's own set-up of the drive.
    std::function<void(int port)> answered;
};

// Pairs each port below g_nScannedPortCount with the first of `records` disk
// records (gJMGlobal.DevInfo) not yet taken whose key equals the port's
// description, lower-cased in place (USB: deviceInstanceId; PCIe: the lower-
// cased deviceDesc), maps the port to that disk (MapPort) and probes it: USB
// sets bUsbBridge and the chip (nBridgeChip, ucBridgeChip, BridgeChipOfProbe)
// from DetectBridgeChip into nBridgeProbe; PCIe sets bNativeNVMe and 0xFFFF
// when VP_IsQDChip. A port that answered gets bQDChip; a port nothing answered
// on is cleared (see runTable). Returns the number of ports that answered.
int PairPortsWithDisks(int records, const PortPairing& how);

// The device scan: ScanUsbPorts in the mode, trace "deviceCount", the bare
// paths' bindings whose disk is no longer at their name dropped
// (ForgetMovedPathBindings), then PairPortsWithDisks. The ports that answered.
int ScanAndPairPorts(const PortPairing& how);

// Scans (USB or PCIe mode) and marks the controller's drives in
// g_PortDevInfo with bQDChip, setting pDevicePath, bUsbBridge, bNativeNVMe and
// the bridge chip of AP_Instance. Returns the number of drives marked.
int GetQDChipConnectedNum(bool usbMode);

// Whether the port's path names a controller drive (native: an NVMe node;
// otherwise a JMicron bridge interface path).
bool VP_IsQDChip(uint8_t port);

// The command path of a native drive, chosen by asking Identify Controller
// (into id4k): the vendor (Intel VMD) path first, else the native command
// mode (EnNvmeIntelVMDCmd, EnNvmeCmdMode). True when the first path
// answered; a caller that needs the Identify then asks again.
bool SelectNativeCommandMode(uint8_t port, uint8_t* id4k);

// The port's vendor-channel security from Identify Controller's key bytes
// (3072..3087): the scramble marker (kept in aAESKey), a device key
// (reversed 16-then-4 into aAESKey), or off (aAESKey cleared).
void SetPortSecurity(uint8_t port, const uint8_t* identify4k);

// Asks the system to look for new devices. Linux keeps its device tree
// current by itself, so there is nothing to ask: traces and returns 1.
int RescanDevNodes();
