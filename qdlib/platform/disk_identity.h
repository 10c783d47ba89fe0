// Which disk a device node stands for at one moment. The kernel hands a freed
// node name (and drive number) to the next disk attached, so a name alone
// does not tell a port's drive from a later one: the identity does.
#pragma once

#include <cstdint>
#include <string>

namespace qd::platform {

struct DiskIdentity {
    // The kernel's disk sequence number (never reused while the system runs);
    // 0 where the kernel has none.
    uint64_t diskseq = 0;
    // The whole disk's block device number, major << 20 | minor; 0: unknown.
    uint32_t dev = 0;
    std::string usbDeviceId; // the USB device it hangs from ("2-1.4"), empty when none
    std::string serial;      // that USB device's serial number, where it has one

    bool Known() const { return diskseq != 0 || dev != 0; }
};

// Whether `now` is the disk `kept` named: by the sequence number where both
// have one, else by the device number, the USB device and its serial number
// (a serial only one of them knows is not compared).
bool SameDisk(const DiskIdentity& kept, const DiskIdentity& now);

// "diskseq 14", or "dev 8:16 usb 1-1.2 serial QD0001" without a sequence
// number; "none" when nothing is known.
std::string DescribeIdentity(const DiskIdentity& id);

} // namespace qd::platform
