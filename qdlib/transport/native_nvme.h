// Native NVMe carriers: a drive on a PCIe slot, reached through the platform
// storage I/O (on Linux the NVMe admin/I/O ioctls and O_DIRECT reads and
// writes, qdlib/platform/linux_nvme.h). Two forms exist, as on the systems
// the design came from: the inbox form and the Intel RST/VMD form. Linux
// shows drives behind a VMD controller as ordinary NVMe nodes, so both forms
// are the same pass-through and differ only in the command fields (the VMD
// enable carries CDW10 1 and 512 zero bytes, its Get Log Page NSID
// 0xFFFFFFFF and the caller's word count, its vendor commands a 40-second
// time-out).
//
// Drive numbers: every attached disk, USB or native, has one
// (DriveNumberOfDiskName in qdlib/platform/device_tree.h: "sdb" 1, "nvme0n1"
// 1001, "nvme1n2" 2002), read from the device tree; every node of the disk
// (block, pass-through, partition, and a controller node for its first
// namespace) gives the disk's number. PhysicalDrivePath(N) is the node the
// library reaches that disk at: an NVMe namespace's own node (the NVMe
// ioctls, with that namespace's NSID, and raw sector I/O work there), a SCSI
// disk's pass-through node.
//
// Every routine opens the node, sends one command and closes the node before
// it returns. Failures of the request itself (no node, a failed open, an
// ioctl that returns an error) fail the routine; the NVMe status of a
// completed vendor command is traced, and a non-zero one fails it.
#pragma once

#include <cstdint>
#include <string>

// Time-outs of the native commands.
constexpr uint32_t kNativeAdminTimeoutMs = 10000;
constexpr uint32_t kNativeVmdVendorTimeoutMs = 40000;
constexpr uint32_t kNativeFirmwareTimeoutMs = 30000;
// Largest sector count of NVMeDiskRead/NVMeDiskWrite (24 bits).
constexpr uint32_t kNativeDiskMaxSectors = 0xFFFFFF;

// Drive number of a device path, -1 when it names no attached disk.
int GetPhysicalDriverNumber(const char* devicePath);
// The node that drive number `number` names (see above); empty when no
// attached disk has that number.
std::string PhysicalDrivePath(int number);

// Identify (CNS 0: the namespace of the node, by its NSID, namespace 1 on a
// controller node; else the controller) into 4,096 bytes. Once
// the node is open the caller's buffer receives the 4,096 answer bytes
// whether or not the command succeeded (zeros where nothing came back).
bool Windows10NVMeIdentify(const std::string& path, uint8_t* buffer, uint8_t cns);
// 4,096 bytes of log page logId; also written to the raw dump
// "Windows10NVMeGetLog.raw". False when the page could not be read (the
// caller's buffer is then untouched).
bool Windows10NVMeGetLog(const std::string& path, uint8_t* buffer, uint8_t logId);

// Vendor channel, inbox form.
bool NVMeEnableVendorCmd(const char* path, uint8_t port);
bool NVMeDisableVendorCmd(const char* path);
// Sub-code 0xFF sends one sector holding the first min(blockLength, 512)
// bytes of the block; any other sends sectors x 512 bytes of data.
int NVMeVendorCmdWrite(const char* path, uint8_t* block, uint32_t blockLength, uint8_t* data,
                       uint32_t sectors, uint8_t subCode);
bool NVMeVendorCmdRead(const char* path, uint8_t* block, uint32_t blockLength, uint8_t* data,
                       uint32_t sectors, uint8_t subCode);

// Raw 512-byte sectors at an LBA; sectors is at most kNativeDiskMaxSectors.
// On a namespace of larger blocks (4,096 bytes) the LBA and the count must
// make whole blocks, else the call is refused with a line naming the block
// size. Failures trace the system's error number.
bool NVMeDiskWrite(const std::string& path, uint64_t lba, uint8_t* buffer, uint32_t sectors);
bool NVMeDiskRead(const std::string& path, uint64_t lba, uint8_t* buffer, uint32_t sectors);

// Intel RST/VMD forms. 1 or 0.
int DoIdentifyDeviceNVMeIntelRst(int drive, uint8_t cns, uint8_t* buffer);
// words 1..1024 into a 4,096-byte buffer.
int DoGetLogPageNVMeIntelRst(int drive, uint8_t logId, uint32_t words, uint8_t* buffer);
bool NVMeEnableVendorCmd_VMD(const char* path, uint8_t port);
bool NVMeVendorCmdWrite_VMD(const char* path, uint8_t* block, uint32_t blockLength, uint8_t* data,
                            uint32_t sectors, uint8_t subCode);
bool NVMeVendorCmdRead_VMD(const char* path, uint8_t* block, uint32_t blockLength, uint8_t* data,
                           uint32_t sectors, uint8_t subCode);

// Firmware Image Download (admin 0x11) of `length` bytes (4..4,096, whole
// words) at byte `offset` (a multiple of 4; NVMe takes it in words). False
// when the request could not be made or the drive answered any error status
// (Invalid Field is how a drive refuses a tunnel phase); the status is
// traced. status, when given, receives the completion's (SCT << 8) | SC, so
// that a caller can judge the whole status.
bool FirmwareUpgrade(const std::string& path, const uint8_t* image, uint32_t length, uint64_t offset,
                     uint16_t* status = nullptr);
// Firmware Commit (admin 0x10) of slot with commit action. False when the
// request could not be made (no node, open or ioctl error, no completion);
// otherwise true with the completion's (SCT << 8) | SC in status, which the
// caller judges.
bool FirmwareCommit(const std::string& path, uint8_t slot, uint8_t action, uint16_t& status);
