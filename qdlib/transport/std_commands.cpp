#include "qdlib/transport/std_commands.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/scsi_passthrough.h"

#include <array>
#include <mutex>

namespace qd::transport {

namespace {

std::mutex g_carrierMu;
NativeNvmeCarrier g_carrier = DefaultNativeNvmeCarrier();

} // namespace

NativeNvmeCarrier SetNativeNvmeCarrier(NativeNvmeCarrier carrier) {
    std::lock_guard lock(g_carrierMu);
    std::swap(g_carrier, carrier);
    return carrier;
}

} // namespace qd::transport

namespace {

using qd::transport::NativeNvmeCarrier;

constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kFullLogWords = 1024;
constexpr uint8_t kScsiInquiry = 0x12;
constexpr uint8_t kScsiReadCapacity10 = 0x25;
constexpr uint8_t kScsiReadCapacity16 = 0x9E; // SERVICE ACTION IN(16)
constexpr uint8_t kServiceActionReadCapacity16 = 0x10;
constexpr uint32_t kReadCapacity16Length = 32;
constexpr uint8_t kInquiryLength = 40;
constexpr uint8_t kFirstVendorLog = 0xC0; // pages above it are the drive's own
constexpr uint8_t kScrambledLog = 0xC1;

NativeNvmeCarrier Carrier() {
    std::lock_guard lock(qd::transport::g_carrierMu);
    return qd::transport::g_carrier;
}

bool ValidPort(uint8_t port) {
    return port < MAX_PORTS;
}
bool IsBridge(uint8_t port) {
    return ValidPort(port) && AP_Instance[port].bUsbBridge;
}
bool IsNative(uint8_t port) {
    return ValidPort(port) && AP_Instance[port].bNativeNVMe;
}

// The drive number of a native port and the node it names; -1 when unknown.
int DriveNumber(const NativeNvmeCarrier& c, uint8_t port) {
    return c.GetPhysicalDriverNumber ? c.GetPhysicalDriverNumber(AP_Instance[port].pDevicePath) : -1;
}
std::string DrivePath(const NativeNvmeCarrier& c, int number) {
    return c.PhysicalDrivePath ? c.PhysicalDrivePath(number) : std::string();
}

int ScsiOnBridge(uint8_t port, bool isRead, const std::array<uint8_t, 12>& cdb, uint8_t* buffer,
                 uint32_t length) {
    if (!IsBridge(port)) return 1;
    return ScsiCdbPassThrough(port, isRead ? 1 : 0, cdb.data(), cdb.size(), buffer, length) == 1 ? 1 : 2;
}

// Undoes the channel protection of a vendor log page.
void UnprotectLog(uint8_t port, uint8_t* buffer, uint8_t logId, bool descramble) {
    const AP_INSTANCE& ap = AP_Instance[port];
    if (logId > kFirstVendorLog && ap.bEnAES == AES_MODE_DEVICE_KEY) {
        VendorChannelCipher(buffer, kPageBytes, ap.aAESKey, CIPHER_DECRYPT);
    } else if (descramble && logId == kScrambledLog && ap.bEnAES == AES_MODE_SCRAMBLE) {
        XorDescramble(buffer, buffer, kPageBytes, gVcChannelKeys.aDescrambleTable);
    }
}

// Native Get Log of the inbox form.
bool NativeGetLog(uint8_t port, uint8_t* buffer, uint8_t logId) {
    const NativeNvmeCarrier c = Carrier();
    const std::string path = DrivePath(c, DriveNumber(c, port));
    DebugTrace("devPhyFileName %s\n", path.c_str());
    return c.Windows10NVMeGetLog && c.Windows10NVMeGetLog(path, buffer, logId);
}

int NativeDisk(uint8_t port, bool write, uint8_t* data, uint16_t count, uint32_t lbaLow, uint32_t lbaHigh) {
    const NativeNvmeCarrier c = Carrier();
    const std::string path = DrivePath(c, DriveNumber(c, port));
    DebugTrace("devPhyFileName %s\n", path.c_str());
    const uint64_t lba = (static_cast<uint64_t>(lbaHigh) << 32) | lbaLow;
    const auto& fn = write ? c.NVMeDiskWrite : c.NVMeDiskRead;
    return fn && fn(path, lba, data, count) ? 1 : 2;
}

} // namespace

int VC_STD_Win10_NVMe_Identify(uint8_t port, uint8_t* buffer, uint8_t cns) {
    if (!ValidPort(port)) return 2;
    const NativeNvmeCarrier c = Carrier();
    const int number = DriveNumber(c, port);
    const std::string path = DrivePath(c, number);
    DebugTrace("######### - GetPhysicalDriver = %s\n", path.c_str());
    if (AP_INIState.EnNvmeIntelVMDCmd) {
        DebugTrace("######### - EnNvmeIntelVMDCmd VC_STD_Win10_NVMe_Identify!\n");
        if (!c.DoIdentifyDeviceNVMeIntelRst || c.DoIdentifyDeviceNVMeIntelRst(number, cns, buffer) != 1) {
            DebugTrace("######### - NVMePassThroughIdentify_VMD fail!\n");
            return 2;
        }
        return 1;
    }
    if (!c.Windows10NVMeIdentify || !c.Windows10NVMeIdentify(path, buffer, cns)) {
        DebugTrace("######### - VC_STD_Win10_NVMe_Identify fail!\n");
        return 2;
    }
    return 1;
}

int VC_STD_Identify(uint8_t port, uint8_t* buffer, uint8_t cns) {
    if (IsBridge(port)) {
        if (VC_Bridge_IdentifyCmd(port, buffer, cns) == 1) return 1;
        return VC_Bridge_IdentifyCmd(port, buffer, cns) == 1 ? 1 : 2;
    }
    if (IsNative(port)) return VC_STD_Win10_NVMe_Identify(port, buffer, cns);
    return 2;
}

int VC_STD_GetLogPage(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t words) {
    if (IsBridge(port)) {
        if (VC_Bridge_GetLogPageCmd(port, buffer, logId, words) != 1) return 2;
    } else if (IsNative(port)) {
        if (!AP_INIState.EnNvmeIntelVMDCmd) {
            if (!NativeGetLog(port, buffer, logId)) return 2;
        } else {
            const NativeNvmeCarrier c = Carrier();
            const int number = DriveNumber(c, port);
            DebugTrace("devPhyFileName %s\n", DrivePath(c, number).c_str());
            if (!c.DoGetLogPageNVMeIntelRst ||
                c.DoGetLogPageNVMeIntelRst(number, logId, kFullLogWords, buffer) == 0)
                return 2;
        }
    } else {
        return 2;
    }
    UnprotectLog(port, buffer, logId, true);
    return 1;
}

int VC_STD_GetLog(uint8_t port, uint8_t* buffer, uint8_t logId) {
    if (!ValidPort(port)) return 2;
    if (IsNative(port)) {
        if (!NativeGetLog(port, buffer, logId)) return 2;
    } else if (VC_Bridge_GetLogPageCmd(port, buffer, logId, kFullLogWords) != 1) {
        return 2;
    }
    UnprotectLog(port, buffer, logId, false);
    return 1;
}

int VC_STD_Inquiry(uint8_t port, uint8_t* buffer, uint32_t) {
    std::array<uint8_t, 12> cdb{};
    cdb[0] = kScsiInquiry;
    cdb[4] = kInquiryLength;
    return ScsiOnBridge(port, true, cdb, buffer, kInquiryLength);
}

int VC_STD_ReadCapacity(uint8_t port, uint8_t* buffer, uint32_t sectors) {
    std::array<uint8_t, 12> cdb{};
    cdb[0] = kScsiReadCapacity10;
    return ScsiOnBridge(port, true, cdb, buffer, sectors * 512);
}

int VC_STD_DiskCapacity(uint8_t port, uint64_t* blocks, uint32_t* blockLength) {
    if (blocks) *blocks = 0;
    if (blockLength) *blockLength = 0;
    if (!IsBridge(port) || !blocks || !blockLength) return 2;
    std::array<uint8_t, 512> cap10{};
    if (VC_STD_ReadCapacity(port, cap10.data(), 1) != 1) return 2;
    uint64_t last = qd::GetBe32(&cap10[0]);
    uint32_t length = qd::GetBe32(&cap10[4]);
    // (10) saturates at 2^32 blocks (2 TiB of 512 bytes): ask (16).
    if (last == 0xFFFFFFFF) {
        std::array<uint8_t, 16> cdb{};
        cdb[0] = kScsiReadCapacity16;
        cdb[1] = kServiceActionReadCapacity16;
        qd::PutBe32(&cdb[10], kReadCapacity16Length);
        std::array<uint8_t, kReadCapacity16Length> cap16{};
        if (ScsiCdbPassThrough(port, 1, cdb.data(), cdb.size(), cap16.data(), cap16.size()) != 1) {
            DebugTrace("VC_STD_ReadCapacity16 Fail\n");
            return 2;
        }
        last = qd::GetBe64(&cap16[0]);
        length = qd::GetBe32(&cap16[8]);
    }
    if (length == 0 || last == UINT64_MAX) return 2;
    *blocks = last + 1;
    *blockLength = length;
    return 1;
}

int VC_STD_TestUnitReady(uint8_t port, uint8_t* buffer) {
    const std::array<uint8_t, 12> cdb{};
    return ScsiOnBridge(port, false, cdb, buffer, 0);
}

int VC_STD_Flush(uint8_t port) {
    if (!IsBridge(port)) return 2;
    return VC_Bridge_FlushCmd(port) == 1 ? 1 : 2;
}

int VC_STD_WriteSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow, uint32_t lbaHigh) {
    if (IsBridge(port)) {
        if (VC_Bridge_WriteCmd(port, data, lbaLow, lbaHigh, count) == 1) return 1;
        return VC_Bridge_WriteCmd(port, data, lbaLow, lbaHigh, count) == 1 ? 1 : 2;
    }
    if (IsNative(port)) return NativeDisk(port, true, data, count, lbaLow, lbaHigh);
    return 2;
}

int VC_STD_ReadSectors(uint8_t port, uint8_t* data, uint16_t count, uint32_t lbaLow, uint32_t lbaHigh) {
    if (IsBridge(port)) return VC_Bridge_ReadCmd(port, data, lbaLow, lbaHigh, count) == 1 ? 1 : 2;
    if (IsNative(port)) return NativeDisk(port, false, data, count, lbaLow, lbaHigh);
    return 2;
}

int VC_STD_Sanitize(uint8_t port, uint8_t action) {
    if (!IsBridge(port)) return 2;
    return VC_Bridge_Sanitize(port, action) == 1 ? 1 : 2;
}

int VC_STD_DataSetManagement(uint8_t port, uint8_t* rangeList, uint32_t attributes, uint32_t rangeCount) {
    if (!IsBridge(port)) return 2;
    return VC_Bridge_DataSet_ManageMent(port, rangeList, attributes, rangeCount) == 1 ? 1 : 2;
}
