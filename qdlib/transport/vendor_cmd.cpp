#include "qdlib/transport/vendor_cmd.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_nvme.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/scsi_passthrough.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

bool g_bEncipherDownloadData = false;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kTunnelWords = VC_TUNNEL_PHASE_BYTES / 4;

// One transaction's view of what to send and where the answer goes.
struct Phases {
    uint8_t port;
    uint8_t* block;
    uint32_t blockLength;
    uint8_t code;
    uint8_t* data;      // read: the caller's buffer
    const uint8_t* out; // write: what to send (enciphered copy or the caller's data)
    uint32_t sectors;
    bool isRead;
    uint32_t capacity;     // bytes the caller's data buffer holds
    uint32_t received = 0; // bytes of read data placed in the caller's buffer
};

// The tunnel's native carrier: the drive's node from its number.
bool NativeTunnel(const AP_INSTANCE& inst, Phases& p) {
    const int number = GetPhysicalDriverNumber(inst.pDevicePath);
    const std::string path = PhysicalDrivePath(number);
    DebugTrace("devPhyFileName %s\n", path.c_str());
    if (number < 0) {
        DebugTrace("GetPhysicalDriver Number Fail!\n");
        return false;
    }
    if (!FirmwareUpgrade(path, p.block, VC_TUNNEL_PHASE_BYTES, VcTunnelOffset(VcTagWord(VC_SUBCODE_BLOCK)))) {
        DebugTrace("######### - NVMeVendorCmdWrite - first vendor write fail!\n");
        return false;
    }
    if (p.sectors == 0) return true;
    std::array<uint8_t, VC_TUNNEL_PHASE_BYTES> phase{};
    if (p.isRead) {
        if (!Windows10NVMeGetLog(path, phase.data(), p.code)) {
            DebugTrace("######### - NVMeVendorCmdRead - second vendor read fail!\n");
            return false;
        }
        p.received = std::min(p.capacity, VC_TUNNEL_PHASE_BYTES);
        std::memcpy(p.data, phase.data(), p.received);
        return true;
    }
    DebugTrace("dwPreviousCmd = %x\n", p.code);
    std::memcpy(phase.data(), p.out, std::min(p.sectors * kSector, VC_TUNNEL_PHASE_BYTES));
    if (!FirmwareUpgrade(path, phase.data(), VC_TUNNEL_PHASE_BYTES, VcTunnelOffset(VcTagWord(p.code)))) {
        DebugTrace("######### - NVMeVendorCmdWrite - second vendor write fail!\n");
        return false;
    }
    return true;
}

using NativeFn = bool (*)(const char*, uint8_t*, uint32_t, uint8_t*, uint32_t, uint8_t);

bool InboxWrite(const char* path, uint8_t* block, uint32_t blockLength, uint8_t* data, uint32_t sectors,
                uint8_t sub) {
    return NVMeVendorCmdWrite(path, block, blockLength, data, sectors, sub) == 1;
}

// The native vendor opcodes, inbox or Intel RST/VMD form.
bool Native(const AP_INSTANCE& inst, Phases& p, bool vmd) {
    const NativeFn write = vmd ? NVMeVendorCmdWrite_VMD : InboxWrite;
    const NativeFn read = vmd ? NVMeVendorCmdRead_VMD : NVMeVendorCmdRead;
    if (!write(inst.pDevicePath, p.block, p.blockLength, nullptr, 1, VC_SUBCODE_BLOCK)) {
        DebugTrace("######### - NVMeVendorCmdWrite - first vendor write fail!\n");
        return false;
    }
    if (p.sectors == 0) return true;
    if (p.isRead) {
        if (!read(inst.pDevicePath, p.block, p.blockLength, p.data, p.sectors, p.code)) {
            DebugTrace("######### - NVMeVendorCmdRead - second vendor read fail!\n");
            return false;
        }
        p.received = p.sectors * kSector;
        return true;
    }
    if (!write(inst.pDevicePath, p.block, p.blockLength, const_cast<uint8_t*>(p.out), p.sectors, p.code)) {
        DebugTrace("######### - NVMeVendorCmdWrite - second vendor write fail!\n");
        return false;
    }
    return true;
}

// The tunnel over the bridge: the download offset goes in words.
// A download piece that carries a vendor command fails on any status the
// drive reports (the plain download only fails on Invalid Field): the
// firmware answering in the tunnel refused the command.
bool TunnelPiece(uint8_t port, uint8_t* data, uint32_t offsetBytes) {
    uint16_t status = 0;
    return VC_Bridge_FirmwareImageDownloadCmd(port, data, kTunnelWords, offsetBytes / 4, &status) == 1 &&
           status == 0;
}

bool BridgeTunnel(Phases& p) {
    if (!TunnelPiece(p.port, p.block, VcTunnelOffset(VcTagWord(VC_SUBCODE_BLOCK)))) {
        DebugTrace("######### - VC_Bridge_VendorCmdWrite - first vendor write fail!\n");
        return false;
    }
    if (p.sectors == 0) return true;
    std::array<uint8_t, VC_TUNNEL_PHASE_BYTES> phase{};
    if (p.isRead) {
        if (VC_Bridge_GetLogPageCmd(p.port, phase.data(), p.code, kTunnelWords) != 1) {
            DebugTrace("######### - VC_Bridge_VendorCmdRead - second vendor read fail!\n");
            return false;
        }
        p.received = std::min(p.capacity, VC_TUNNEL_PHASE_BYTES);
        std::memcpy(p.data, phase.data(), p.received);
        return true;
    }
    std::memcpy(phase.data(), p.out, std::min(p.sectors * kSector, VC_TUNNEL_PHASE_BYTES));
    if (!TunnelPiece(p.port, phase.data(), VcTunnelOffset(VcTagWord(p.code)))) {
        DebugTrace("######### - VC_Bridge_VendorCmdWrite - second vendor write fail!\n");
        return false;
    }
    return true;
}

// The bridge's NVMe pass-through of the vendor opcodes.
bool Bridge(Phases& p) {
    if (VC_Bridge_VendorCmdWrite(p.port, nullptr, p.block, 1, VC_SUBCODE_BLOCK) != 1) {
        DebugTrace("######### - VC_Bridge_VendorCmdWrite - first vendor write fail!\n");
        return false;
    }
    if (p.sectors == 0) return true;
    if (p.isRead) {
        if (VC_Bridge_VendorCmdRead(p.port, p.data, p.block, p.sectors, p.code) != 1) {
            DebugTrace("######### - VC_Bridge_VendorCmdRead - second vendor read fail!\n");
            return false;
        }
        p.received = p.sectors * kSector;
        return true;
    }
    // The bridge sends the data as it is; it never writes to it.
    if (VC_Bridge_VendorCmdWrite(p.port, const_cast<uint8_t*>(p.out), p.block, p.sectors, p.code) != 1) {
        DebugTrace("######### - VC_Bridge_VendorCmdWrite - second vendor write fail!\n");
        return false;
    }
    return true;
}

bool Dispatch(const AP_INSTANCE& inst, Phases& p) {
    if (AP_INIState.EnNvmeCmdMode) {
        DebugTrace("###### EnNvmeCmdMode \n");
        if (inst.bNativeNVMe) return NativeTunnel(inst, p);
        if (inst.bUsbBridge) {
            // One exclusive open across both phases: nobody slips in between.
            qd::transport::ExclusiveDeviceSession session(p.port);
            return BridgeTunnel(p);
        }
        return true;
    }
    if (inst.bNativeNVMe) return Native(inst, p, AP_INIState.EnNvmeIntelVMDCmd != 0);
    if (inst.bUsbBridge) {
        qd::transport::ExclusiveDeviceSession session(p.port);
        return Bridge(p);
    }
    return true;
}

} // namespace

uint8_t VC_VendorCmd(uint8_t port, uint8_t* block, uint32_t blockLength, uint8_t* data, uint32_t sectors,
                     uint8_t isRead, uint32_t dataCapacity, uint8_t protect) {
    if (port >= MAX_PORTS || !block || (sectors != 0 && !data)) return 0;
    const AP_INSTANCE& inst = AP_Instance[port];
    if (sectors > UINT32_MAX / kSector) return 0;
    const uint32_t dataBytes = sectors * kSector;
    const uint8_t code = block[2]; // taken before the block is enciphered

    const bool deviceKey = protect && inst.bEnAES == AES_MODE_DEVICE_KEY;
    const bool plainDownload = !isRead && code == VC_CODE_FW_DOWNLOAD && !g_bEncipherDownloadData;
    const bool cipherData = deviceKey && sectors != 0 && !plainDownload;
    // The design's 64 KB work buffer and 16-bit group reversal cannot take
    // more; refuse before anything reaches the drive.
    if (cipherData && sectors > VC_MAX_PROTECTED_SECTORS) {
        DebugTrace("######### - VC_VendorCmd - protected data of %u sectors refused!\n", sectors);
        return 0;
    }

    // A tunnel phase is one 4 KB download or log page: a longer phase would
    // lose its tail without a word, so callers send 4 KB pieces.
    if (AP_INIState.EnNvmeCmdMode && sectors > VC_TUNNEL_PHASE_BYTES / kSector &&
        (inst.bNativeNVMe || inst.bUsbBridge)) {
        DebugTrace("######### - VC_VendorCmd - %u sectors do not fit one tunnel phase!\n", sectors);
        return 0;
    }

    std::vector<uint8_t> work;
    Phases p{
        port, block, blockLength, code, data, data, sectors, isRead != 0, std::max(dataCapacity, dataBytes)};
    if (deviceKey) {
        if (!VendorChannelCipher(block, VC_BLOCK_SIZE, inst.aAESKey, CIPHER_ENCRYPT)) return 0;
        if (cipherData && !isRead) {
            // Enciphered into the work buffer: the caller's data stays plain.
            work.assign(data, data + dataBytes);
            if (!VendorChannelCipher(work.data(), dataBytes, inst.aAESKey, CIPHER_ENCRYPT)) return 0;
            p.out = work.data();
        }
    }

    if (!Dispatch(inst, p)) return 0;

    if (cipherData && isRead) {
        const uint32_t n = std::min(dataBytes, p.received) / 16 * 16;
        if (!VendorChannelCipher(data, n, inst.aAESKey, CIPHER_DECRYPT)) return 0;
    }
    return 1;
}

uint8_t VC_EnableVendorCmd(uint8_t port, uint8_t protect) {
    if (port >= MAX_PORTS) return VC_FAIL;
    const AP_INSTANCE& inst = AP_Instance[port];
    if (AP_INIState.EnNvmeCmdMode) {
        std::array<uint8_t, VC_BLOCK_SIZE> block{};
        block[0] = VC_BLOCK_MAGIC0;
        block[1] = VC_BLOCK_MAGIC1;
        block[2] = VC_CODE_ENABLE;
        DebugTrace("###### EnNvmeCmdMode \n");
        if (protect && inst.bEnAES == AES_MODE_DEVICE_KEY &&
            !VendorChannelCipher(block.data(), VC_BLOCK_SIZE, inst.aAESKey, CIPHER_ENCRYPT))
            return VC_FAIL;
        const uint32_t guard =
            protect && inst.bEnAES == AES_MODE_SCRAMBLE ? VC_GUARD_ENABLE_SCRAMBLE : VC_GUARD_ENABLE;
        if (inst.bNativeNVMe) {
            const int number = GetPhysicalDriverNumber(inst.pDevicePath);
            if (number < 0 || !FirmwareUpgrade(PhysicalDrivePath(number), block.data(), VC_BLOCK_SIZE,
                                               VcTunnelOffset(guard))) {
                DebugTrace("######### - VC_EnableVendorCmd NVMe fail!\n");
                return VC_FAIL;
            }
            return VC_OK;
        }
        if (inst.bUsbBridge) {
            if (!TunnelPiece(port, block.data(), VcTunnelOffset(guard))) {
                DebugTrace("######### - VC_EnableVendorCmd USB fail!\n");
                return VC_FAIL;
            }
            return VC_OK;
        }
        return VC_NO_TRANSPORT;
    }
    if (inst.bNativeNVMe) {
        bool ok;
        if (AP_INIState.EnNvmeIntelVMDCmd) {
            const int number = GetPhysicalDriverNumber(inst.pDevicePath);
            ok = number >= 0 && NVMeEnableVendorCmd_VMD(PhysicalDrivePath(number).c_str(), port);
        } else {
            ok = NVMeEnableVendorCmd(inst.pDevicePath, port);
        }
        if (!ok) {
            DebugTrace("######### - VC_EnableVendorCmd NVMe fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }
    if (inst.bUsbBridge) {
        if (VC_Bridge_EnableVendorCmd(port) == 2) {
            DebugTrace("######### - VC_EnableVendorCmd USB fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }
    return VC_NO_TRANSPORT;
}

uint8_t VC_DisableVendorCmd(uint8_t port) {
    if (port >= MAX_PORTS) return VC_FAIL;
    const AP_INSTANCE& inst = AP_Instance[port];
    if (inst.bNativeNVMe) {
        if (!NVMeDisableVendorCmd(inst.pDevicePath)) {
            DebugTrace("######### - VC_DisableVendorCmd fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }
    if (inst.bUsbBridge) {
        if (VC_Bridge_DisableVendorCmd(port) == 2) {
            DebugTrace("######### - VC_DisableVendorCmd fail!\n");
            return VC_FAIL;
        }
        return VC_OK;
    }
    return VC_NO_TRANSPORT;
}
