// The device tree: the USB hubs and their ports, and the disks the system
// sees with the USB device each hangs from.
#pragma once

#include "qdlib/platform/disk_identity.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::platform {

struct UsbPortNode {
    int portNumber = 0;     // 1..n on its hub
    bool connected = false; // a device is attached
    std::string
        deviceId; // identifier of the attached USB device ("2-1.4"); the key that pairs it with a disk
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string description; // product text of the attached device
    bool isHub = false;
    std::vector<UsbPortNode> children; // ports of an attached hub, 1..n
};

struct UsbRootHub {
    std::string id;   // "usb2"
    std::string kind; // "root_hub20", "root_hub30"
    std::vector<UsbPortNode> ports;
};

// A root hub as the walk starts from it: id "usb2", kind "root_hub20" or
// "root_hub30" ("root_hub" for USB 1.1, which the walk skips).
struct UsbHubRef {
    std::string id;
    std::string kind;
};

// Device type, number and partition of a node: type kDiskDeviceType for
// disks and their partitions; the number names the whole disk (its major
// and minor packed as the kernel's dev_t, major << 20 | minor), so a
// partition, the disk and its pass-through node share it; partition 0 is
// the whole disk.
constexpr uint32_t kDiskDeviceType = 7;
struct StorageDeviceNumber {
    uint32_t deviceType = 0;
    uint32_t deviceNumber = 0;
    uint32_t partitionNumber = 0;
};

struct DiskNode {
    std::string sgPath;         // SCSI pass-through node ("/dev/sg2"), empty for NVMe
    std::string blockPath;      // "/dev/sdb" or "/dev/nvme0n1"
    std::string controllerPath; // "/dev/nvme0" for NVMe, empty otherwise
    std::string usbDeviceId;    // the parent USB device ("2-1.4"), empty when not on USB
    std::string driver;         // "usb-storage", "uas", "nvme"
    uint32_t deviceNumber = 0;  // number of the node ("sg2" -> 2, "nvme0" -> 0)
    // The SCSI address (host, channel, target, LUN) of a SCSI disk; none for
    // NVMe or where the tree does not give it. The disks of one USB device
    // that shows several LUNs differ only in the LUN.
    std::optional<std::array<uint32_t, 4>> scsiAddress;
};

class DeviceTree {
  public:
    virtual ~DeviceTree() = default;
    // false when the tree could not be read at all.
    virtual bool WalkUsb(std::vector<UsbRootHub>& hubs);
    // Disks in a stable order (the kernel's names); a disk whose attributes
    // cannot be read is left out and the listing goes on.
    virtual bool ListDisks(std::vector<DiskNode>& disks) = 0;

    // The requests of the hub walk, one at a time, so the walk can retry a
    // request the system did not answer. Hub ids: "usb<bus>" for a root hub,
    // the USB device id ("2-1") for a hub below it.
    // Root hubs in bus order; false when they cannot be listed.
    virtual bool ListRootHubs(std::vector<UsbHubRef>& roots) = 0;
    // Number of downstream ports; false when the hub does not answer.
    virtual bool HubPortCount(const std::string& hubId, int& ports) = 0;
    // What sits on port 1..n of a hub (children left empty); false when the
    // hub does not answer for that port.
    virtual bool PortConnection(const std::string& hubId, int port, UsbPortNode& out) = 0;

    // Type and number of a disk, partition or pass-through node path.
    virtual bool DeviceNumberOf(const std::string& path, StorageDeviceNumber& out) = 0;

    // The attached disk a node belongs to: its block node, pass-through
    // node, NVMe controller node (the controller's first listed namespace),
    // a partition or a link to any of them. False when none does. When true,
    // every field of `out` is written (a caller may reuse one node).
    virtual bool DiskOfNode(const std::string& path, DiskNode& out);
    // The identity of the attached disk a node belongs to, by the node's
    // name (a scan maps a port with it); false when none or unknown.
    virtual bool IdentityOfNode(const std::string&, DiskIdentity&) { return false; }
};

// Drive numbers (what the design calls the PhysicalDrive number): derived
// from the kernel's name of the whole disk, so every attached disk has one,
// no two attached disks share one, and a disk keeps its number while it
// stays attached (the kernel keeps its name); a later disk may reuse it.
//   SCSI disks (USB, UAS, SATA): "sda" 0, "sdb" 1, ... "sdz" 25, "sdaa" 26 ...
//     (the sd driver's index), below kNvmeDriveNumberBase.
//   NVMe namespaces "nvme<X>n<Y>": kNvmeDriveNumberBase x (X + 1) + Y
//     ("nvme0n1" 1001, "nvme1n2" 2002); Y below kNvmeDriveNumberBase.
// -1 for any other name, or one outside these ranges.
constexpr int kNvmeDriveNumberBase = 1000;
int DriveNumberOfDiskName(std::string_view kernelName);
// The kernel name a drive number stands for ("sdb", "nvme1n2"); empty for
// a number no name maps to.
std::string DiskNameOfDriveNumber(int number);

// Id of the USB device on a port of a hub: "2-3" below root hub "usb2",
// "2-3.1" below hub "2-3". Empty when the hub id is malformed.
std::string UsbChildId(const std::string& hubId, int port);

} // namespace qd::platform
