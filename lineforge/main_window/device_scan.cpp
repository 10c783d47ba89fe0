#include "lineforge/main_window/device_scan.h"

#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/drive_answers.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/discovery/storage_enum.h"
#include "qdlib/discovery/usb_walk.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_detect.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/port_context.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

int TotalUSBPortCount = 0;

namespace qd::lineforge {
namespace {

int PortBound() {
    return std::clamp(TotalUSBPortCount, 0, MAX_PORTS);
}

// Identify bytes 3072..3087 decide the channel: the scramble marker, a key,
// or nothing (plain).
void SetUpChannel(int p, std::span<const uint8_t> identify) {
    AP_INSTANCE& inst = AP_Instance[p];
    const IdentifyChannel c = ChannelOfIdentify(identify, gVcChannelKeys.aScrambleMarker);
    if (c.mode == IdentifyChannel::Mode::Scramble) {
        std::memcpy(inst.aAESKey, c.key.data(), VC_KEY_LENGTH);
        inst.bEnAES = AES_MODE_SCRAMBLE;
    } else if (c.mode == IdentifyChannel::Mode::DeviceKey) {
        inst.bEnAES = AES_MODE_DEVICE_KEY;
        VendorKeyFromIdentify(c.key.data(), inst.aAESKey);
    }
}

} // namespace

int ScanUsbPorts() {
    std::memset(g_UsbPortInfo, 0, sizeof g_UsbPortInfo);
    TotalUSBPortCount = SetupDi_DisplayUSB();
    DebugTrace("TotalUSBPortCount = %d \n", TotalUSBPortCount);
    if (g_bUsbTreeError) {
        TotalUSBPortCount = 100;
        return 0;
    }
    int count = MAX_DEV_INFO;
    if (!EnumStorageInterfaces(gJMGlobal.DevInfo, &count)) return 0;
    return count;
}

namespace {

// Another drive took the port's place since its last scan: what the slot
// shows of the old one goes, so that the new drive's panel shows nothing of
// it until the new drive's own identity is read.
void ForgetSwappedDrive(int port, const qd::platform::DiskIdentity& before) {
    const qd::platform::DiskIdentity now = qd::transport::MappingOf(static_cast<uint8_t>(port)).identity;
    if (!before.Known() || !now.Known() || qd::platform::SameDisk(before, now)) return;
    DebugTrace("######### - port %d holds another drive now (%s, was %s)\n", port,
               qd::platform::DescribeIdentity(now).c_str(), qd::platform::DescribeIdentity(before).c_str());
    PORT_DEV_INFO& rec = g_PortDevInfo[port];
    rec.sBurnedSerialNum[0] = '\0';
    rec.sEUI64[0] = '\0';
    rec.sPSID[0] = '\0';
    rec.sAuxText[0] = '\0';
    rec.sNGUID[0] = '\0';
    for (int slot = 0; slot < MAX_SLOTS; ++slot)
        if (g_DeviceToPortMap[slot] == port) SlotDisplays().SetSn(slot, std::string());
}

} // namespace

int GetQDChipConnectedNum(std::stop_token stop) {
    std::array<uint8_t, qd::kNvmePageBytes> identify{};
    const int n = ScanUsbPorts();
    DebugTrace("######### - deviceCount is %d\n", n);
    // A scan lists the disks anew: bare paths refused since a swap are bound
    // again at their next use, as the ports are mapped again below.
    qd::platform::ForgetPathBindings();
    g_nReadyDriveNum = 0;
    for (int p = 0; p < PortBound(); ++p) {
        std::optional<transport::ScopedTransportStop> portStop;
        if (stop.stop_possible()) portStop.emplace(static_cast<uint8_t>(p), stop);
        PORT_DEV_INFO& rec = g_PortDevInfo[p];
        const PORT_DEV_INFO& walk = g_UsbPortInfo[p];
        if (walk.bConnected) {
            rec.bConnected = walk.bConnected;
            std::memcpy(rec.deviceDesc, walk.deviceDesc, sizeof rec.deviceDesc);
            rec.bDrivePresent = 0;
        }
        rec.nBridgeProbe = 0;
        if (rec.bConnected == 1) {
            for (char* c = rec.deviceDesc; *c; ++c)
                *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
            for (int i = 0; i < n; ++i) {
                DEV_INFO& dev = gJMGlobal.DevInfo[i];
                DebugTrace("######### - gJMGlobal.DevInfo[ii].deviceInstanceId is %s\n",
                           dev.deviceInstanceId);
                DebugTrace("######### - pPortDevInfo->deviceDesc is %s\n", rec.deviceDesc);
                if (dev.bMatched || std::strcmp(dev.deviceInstanceId, rec.deviceDesc) != 0) continue;
                qd::CopyText(rec.devicePath, dev.DevicePath);
                rec.devInst = dev.devInst;
                rec.parentDevInst = dev.parentDevInst;
                AP_INSTANCE& inst = AP_Instance[p];
                inst.pDevicePath = rec.devicePath;
                // The disk behind the node now: the port's commands reach
                // only it.
                const qd::platform::DiskIdentity before = qd::transport::MappingOf(static_cast<uint8_t>(p)).identity;
                qd::transport::MapPort(static_cast<uint8_t>(p));
                ForgetSwappedDrive(p, before);
                inst.bUsbBridge = 1;
                inst.bNativeNVMe = 0;
                rec.nPhysicalDrive = GetPhysicalDriverNumber(rec.devicePath);
                rec.nBridgeProbe = static_cast<int>(DetectBridgeChip(static_cast<uint8_t>(p)));
                const int k = (rec.nBridgeProbe >> 12) & 0xF;
                rec.nBridgeChip = k >= 1 && k <= 3 ? k : 0;
                inst.ucBridgeChip = static_cast<uint8_t>(rec.nBridgeChip);
                dev.bMatched = 1;
                break;
            }
        }
        if (rec.nBridgeProbe != 0) {
            AP_INSTANCE& inst = AP_Instance[p];
            const uint8_t port = static_cast<uint8_t>(p);

            DebugTrace("######### - AP_Instance[%d].pDevicePath is %s\n", p, inst.pDevicePath);
            inst.bEnAES = AES_MODE_OFF;
            std::memset(inst.aAESKey, 0, sizeof inst.aAESKey);
            if (!VP_IsLoaderMode(port) && !VP_IsGDPMode(port) && !VP_IsRDTMode(port)) {
                identify.fill(0);
                if (VP_Identify(port, identify.data(), qd::kNvmeCnsController))
                    SetUpChannel(p, identify);
                DebugTrace("#### - [%d] AES = %d\n", p, inst.bEnAES);
            }
            if (VP_EnableVendorCmd(port, 1, 1)) {
                rec.bDrivePresent = 1;
                ++g_nReadyDriveNum;
                rec.nCapacityMB = static_cast<int>(VP_GetCapacityMB(port));
            }
        } else if (rec.bConnected == 1) {
            std::memset(&rec, 0, sizeof rec);
        }
    }
    return g_nReadyDriveNum;
}

std::vector<uint16_t> ReadyPorts() {
    std::vector<uint16_t> ports;
    for (int p = 0; p < PortBound(); ++p)
        if (g_PortDevInfo[p].bDrivePresent) ports.push_back(static_cast<uint16_t>(p));
    return ports;
}

} // namespace qd::lineforge
