// The standard NVMe and SCSI commands the procedures and the bridge probe
// need, each sent over the port's carrier (std_carriers.h): the USB bridge
// (bUsbBridge, checked first) or the native NVMe interface (bNativeNVMe). Vendor log pages are
// deciphered (device-key mode) or de-scrambled (scramble mode) on the way
// back. All return 1 on success and 2 on failure unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qd::transport {

// The native NVMe routines the standard commands use on a native port.
struct NativeNvmeCarrier {
    // Number of the port's device node, -1 when it cannot be found.
    std::function<int(const char* devicePath)> GetPhysicalDriverNumber;
    // The node a drive number names.
    std::function<std::string(int number)> PhysicalDrivePath;
    std::function<bool(const std::string& path, uint8_t* buffer, uint8_t cns)> Windows10NVMeIdentify;
    // 4,096 bytes of log page logId; false when the page could not be read.
    std::function<bool(const std::string& path, uint8_t* buffer, uint8_t logId)> Windows10NVMeGetLog;
    // Intel RST/VMD forms: 1 or 0.
    std::function<int(int drive, uint8_t cns, uint8_t* buffer)> DoIdentifyDeviceNVMeIntelRst;
    std::function<int(int drive, uint8_t logId, uint32_t words, uint8_t* buffer)> DoGetLogPageNVMeIntelRst;
    std::function<bool(const std::string& path, uint64_t lba, uint8_t* buffer, uint32_t sectors)>
        NVMeDiskWrite;
    std::function<bool(const std::string& path, uint64_t lba, uint8_t* buffer, uint32_t sectors)>
        NVMeDiskRead;
};

// The native transport's routines (native_nvme.h), installed from the start.
NativeNvmeCarrier DefaultNativeNvmeCarrier();
// Installs other native routines (tests); returns those installed before.
// The ports' native carriers are made again with them.
NativeNvmeCarrier SetNativeNvmeCarrier(NativeNvmeCarrier carrier);

} // namespace qd::transport

// Native only: Intel RST/VMD when EnNvmeIntelVMDCmd is set, else the inbox form.
int VC_STD_Win10_NVMe_Identify(uint8_t port, uint8_t* buffer, uint8_t cns);
// Bridge: up to two tries; native: VC_STD_Win10_NVMe_Identify.
int VC_STD_Identify(uint8_t port, uint8_t* buffer, uint8_t cns);
// Log page into a 4,096-byte buffer; pages above 0xC0 are deciphered in
// device-key mode, page 0xC1 de-scrambled in scramble mode.
int VC_STD_GetLogPage(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t words);
// Native inbox form, else the bridge with 1,024 words; deciphers pages above
// 0xC0 in device-key mode, never de-scrambles.
int VC_STD_GetLog(uint8_t port, uint8_t* buffer, uint8_t logId);
// SCSI commands of a bridge port (other ports: nothing sent, 1).
int VC_STD_Inquiry(uint8_t port, uint8_t* buffer, uint32_t unused = 0);
int VC_STD_ReadCapacity(uint8_t port, uint8_t* buffer, uint32_t sectors);
int VC_STD_TestUnitReady(uint8_t port, uint8_t* buffer);
// The disk behind a bridge port: number of logical blocks and their length,
// from READ CAPACITY(10), or READ CAPACITY(16) when (10) saturates (disks of
// 2^32 blocks and more). 2 on any failure and on other ports.
int VC_STD_DiskCapacity(uint8_t port, uint64_t* blocks, uint32_t* blockLength);
// Bridge only (other ports: 2).
int VC_STD_Flush(uint8_t port);
// Bridge: up to two tries; native: NVMeDiskWrite at lbaHigh:lbaLow.
int VC_STD_WriteSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow, uint32_t lbaHigh);
// Bridge: one try; native: NVMeDiskRead.
int VC_STD_ReadSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow, uint32_t lbaHigh);
// Bridge only (other ports: 2).
int VC_STD_Sanitize(uint8_t port, uint8_t action);
int VC_STD_DataSetManagement(uint8_t port, uint8_t* rangeList, uint32_t attributes, uint32_t rangeCount);
