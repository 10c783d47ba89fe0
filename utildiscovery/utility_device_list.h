// The device list of the drive information utility and of the updater: after
// the port scan (GetQDChipConnectedNum), each marked port's drive is probed
// again, asked for its Identify pages, given its vendor-channel security and
// turned into a row. The two programs list alike but for the steps
// DeviceListForm names; their windows keep their own row layouts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

using IdentifyPage = std::array<uint8_t, 4096>;

// The texts of a row, from Identify Controller (and Namespace when read).
struct DriveRowTexts {
    std::string model;     // bytes 24..63 up to a NUL, blanks trimmed at both ends
    std::string serial;    // bytes 4..23 the same way
    std::string serialRaw; // bytes 4..23 as the drive gives them
    std::string firmware;  // bytes 64..71 up to a NUL, untrimmed
    std::string capacity;  // "%.2f" GB; empty without the namespace
    std::string interface; // " USB " or " PCIe "; empty without the namespace
    std::string binName;   // the updater's bridge drives: log C1h's bin name + ".bin"
};

// How a namespace's capacity is counted: by its formatted block size (the
// utility) or as 512-byte sectors (the updater).
enum class CapacityRule { FormattedBlockSize, Sectors512 };

// Capacity in GB of a namespace: NSZE x the formatted LBA's block size (a size
// outside 512 B .. 64 KB counts as 512 B).
double NamespaceCapacityGB(std::span<const uint8_t, 4096> ns);
// "%.2f" GB of nsze 512-byte sectors.
std::string SectorCapacityText(uint64_t nsze);
// The revision field (bytes 64..71) up to a NUL, untrimmed.
std::string FirmwareRevisionText(std::span<const uint8_t, 4096> idCtrl);
DriveRowTexts RowTextsOf(std::span<const uint8_t, 4096> idCtrl, const std::optional<IdentifyPage>& idNs,
                         const char* interfaceText, CapacityRule rule);

// Where the two programs list differently.
enum class DeviceListForm {
    // Diskscope: a bridge port turns the RST/VMD form off; a native drive is
    // asked for Identify again after the command-mode probe; the Interface
    // cell follows the drive's carrier; every probed port's security is set
    // (all-zero key without an Identify) and traced
    // ("AP_Instance[bInstance].bEnAES  = %d\n"); capacity by block size.
    Utility,
    // Flashpush: a native drive is asked again only when the probe failed,
    // and may be refused by `acceptNative` (its security then off, no row);
    // only a listed drive's security is set; a listed bridge drive gets the
    // vendor enable ("######### - VP_EnableVendorCmd  fail!\n" when refused)
    // and its bin name from log C1h ("VC_STD_GetLogPage Get FW Bin Name
    // Fail\n"); the Interface cell follows the mode; capacity in 512-byte
    // sectors, traced ("######### - pNVMeIdentify->NSZE is %d\n"); the list
    // ends with "GetQDDevice End!\n".
    Updater,
};

struct DeviceListing {
    DeviceListForm form = DeviceListForm::Utility;
    bool usbMode = true;
    // The scan's and the list's commands on every port end at it; no port is
    // listed after it.
    std::stop_token stop;
    // Updater: whether a native drive with this Identify Controller is listed.
    std::function<bool(const IdentifyPage& idCtrl)> acceptNative;
};

struct ListedDrive {
    int port = -1;
    int driveNumber = -1; // GetPhysicalDriverNumber of the port's path
    bool bridge = false;
    uint16_t vendorId = 0; // Identify Controller's PCI vendor id
    DriveRowTexts texts;
};

struct UtilityDriveList {
    int marked = 0; // the scan's controller drives (GetQDChipConnectedNum)
    std::vector<ListedDrive> drives;
};

// Scans (GetQDChipConnectedNum in the listing's mode), then lists every marked
// port whose drive answers Identify Controller, in port order; a drive whose
// Identify Namespace fails keeps its row without capacity and interface.
// Each marked port's AES key is cleared first; AP_Instance's bridge chip,
// PhysicalDriveNumber, bEnAES/aAESKey and the global command-mode flags are
// left as the form says.
UtilityDriveList ListUtilityDrives(const DeviceListing& how);
