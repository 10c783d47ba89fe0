// What the in-VM tests know about the machine they run in: the topology the
// runner (run.sh) built, handed over in QD_KT_* variables, and small helpers
// that reach the kernel directly (not through the library under test), so
// the library's answers are checked against the kernel's own.
#pragma once

#include "qdlib/platform/storage_io.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qd::kt {

// A QD_KT_* value; the test fails (and this returns empty or 0) when the
// runner did not set it.
std::string Topology(const std::string& name);
uint64_t TopologyNumber(const std::string& name);

// Waits (at most timeoutMs) until a path exists / is gone.
bool WaitForPath(const std::string& path, uint32_t timeoutMs);
bool WaitForPathGone(const std::string& path, uint32_t timeoutMs);

// Runs a program (busybox applet), its standard output discarded, and
// returns its exit status, -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv);

// The kernel's number of a device node (stat), packed as the library packs
// it: major << 20 | minor.
bool KernelDevNumber(const std::string& node, bool& isBlock, uint32_t& packed);

// A USB disk of the VM: its block node ("/dev/sda") and SCSI generic node
// ("/dev/sg0"), read from sysfs below the USB device the runner put it on
// (whose serial must be the one it gave the disk). `prefix` names its
// topology values: QD_KT_USB_DISK (mass storage, bulk-only) or QD_KT_UAS_DISK.
struct UsbDiskNodes {
    std::string block;
    std::string sg;
};
UsbDiskNodes FindUsbDisk(const std::string& prefix = "QD_KT_USB_DISK");

// Sector I/O on a block node with O_DIRECT, bypassing the page cache.
bool ReadSectors(const std::string& block, uint64_t lba, std::span<uint8_t> data);
bool WriteSectors(const std::string& block, uint64_t lba, std::span<const uint8_t> data);

// Sense key of fixed or descriptor sense data; -1 when there is none.
int SenseKey(const std::vector<uint8_t>& sense);
// Additional sense code; -1 when there is none.
int SenseAsc(const std::vector<uint8_t>& sense);

// Whether /proc/self/mountinfo lists a mount point.
bool IsMounted(const std::string& mountPoint);

// The NVMe controller with a serial ("/dev/nvme2") and its namespace of an
// NSID ("/dev/nvme2n1"; with native multipath the subsystem's node), read
// from sysfs; empty when there is none. Controllers probe in parallel, so
// their numbers are not known before.
std::string NvmeControllerNode(const std::string& serial);
std::string NvmeNamespaceNode(const std::string& serial, uint32_t nsid);

// A loop device over a backing file or node ("/dev/loop0"); empty on failure.
std::string AttachLoop(const std::string& backing);
bool DetachLoop(const std::string& loop);

} // namespace qd::kt
