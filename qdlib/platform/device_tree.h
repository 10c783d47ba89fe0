// The device tree: the USB hubs and their ports, and the disks the system
// sees with the USB device each hangs from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qd::platform {

struct UsbPortNode {
    int portNumber = 0;          // 1..n on its hub
    bool connected = false;      // a device is attached
    std::string deviceId;        // identifier of the attached USB device ("2-1.4"); the key that pairs it with a disk
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string description;     // product text of the attached device
    bool isHub = false;
    std::vector<UsbPortNode> children; // ports of an attached hub, 1..n
};

struct UsbRootHub {
    std::string id;              // "usb2"
    std::string kind;            // "root_hub20", "root_hub30"
    std::vector<UsbPortNode> ports;
};

struct DiskNode {
    std::string sgPath;          // SCSI pass-through node ("/dev/sg2"), empty for NVMe
    std::string blockPath;       // "/dev/sdb" or "/dev/nvme0n1"
    std::string controllerPath;  // "/dev/nvme0" for NVMe, empty otherwise
    std::string usbDeviceId;     // the parent USB device ("2-1.4"), empty when not on USB
    std::string driver;          // "usb-storage", "uas", "nvme"
    uint32_t deviceNumber = 0;   // number of the node ("sg2" -> 2, "nvme0" -> 0)
};

class DeviceTree {
public:
    virtual ~DeviceTree() = default;
    // false when the tree could not be read at all.
    virtual bool WalkUsb(std::vector<UsbRootHub>& hubs) = 0;
    virtual bool ListDisks(std::vector<DiskNode>& disks) = 0;
};

} // namespace qd::platform
