#include "flashpush/device_list.h"

#include "flashpush/update_settings.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/bridge_detect.h"
#include "qdlib/transport/carrier_kind.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/std_commands.h"
#include "utildiscovery/utility_discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qd::flashpush {

namespace {

std::string Field(const uint8_t* p, size_t n, bool trim) {
    std::string s(reinterpret_cast<const char*>(p), n);
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    if (!trim) return s;
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

void FillIdentity(DeviceRow& row, const uint8_t* id) {
    row.cells[kColModel] = Field(id + qd::nvme_id_ctrl::MN, qd::nvme_id_ctrl::MN_LEN, true);
    row.cells[kColSerial] = Field(id + qd::nvme_id_ctrl::SN, qd::nvme_id_ctrl::SN_LEN, true);
    row.cells[kColFwRevision] = Field(id + qd::nvme_id_ctrl::FR, qd::nvme_id_ctrl::FR_LEN, false);
}

} // namespace

std::optional<std::string> ReadFwRevision(uint8_t port) {
    std::vector<uint8_t> id(qd::kNvmePageBytes, 0);
    if (!VP_Identify(port, id.data(), qd::kNvmeCnsController)) return std::nullopt;
    return Field(id.data() + qd::nvme_id_ctrl::FR, qd::nvme_id_ctrl::FR_LEN, false);
}

namespace {

void FillCapacity(DeviceRow& row, uint8_t port, const char* interfaceText) {
    std::vector<uint8_t> ns(qd::kNvmePageBytes, 0);
    if (!VP_Identify(port, ns.data(), qd::kNvmeCnsNamespace)) return;
    const uint64_t nsze = GetLe64(&ns[qd::nvme_id_ns::NSZE]);
    DebugTrace("######### - pNVMeIdentify->NSZE is %d\n", static_cast<int>(static_cast<uint32_t>(nsze)));
    row.cells[kColCapacity] = CapacityText(nsze);
    // Capacity and interface come together, from the namespace's answer.
    row.cells[kColInterface] = interfaceText;
}

} // namespace

std::string CapacityText(uint64_t nsze) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(nsze) * 512.0 / (1024.0 * 1024.0 * 1024.0));
    return text;
}

std::vector<DeviceRow> GetQDDevice(const UpdateSettings& s) {
    std::vector<DeviceRow> rows;
    const int n = GetQDChipConnectedNum(s.EnUSBInterface != 0);
    if (n == 0) {
        DebugTrace("GetQDDevice End!\n");
        return rows;
    }
    const char* interfaceText = s.EnUSBInterface ? " USB " : " PCIe ";
    for (int p = 0; p < g_nScannedPortCount && p < MAX_PORTS; ++p) {
        if (!g_PortDevInfo[p].bQDChip) continue;
        const uint8_t port = static_cast<uint8_t>(p);
        auto& inst = AP_Instance[port];
        std::memset(inst.aAESKey, 0, sizeof inst.aAESKey);
        std::vector<uint8_t> id(qd::kNvmePageBytes, 0);
        DeviceRow row;
        row.port = p;
        const qd::transport::CarrierKind kind = qd::transport::PortCarrierKind(port);
        if (qd::transport::IsBridgeKind(kind)) {
            const uint32_t r = DetectBridgeChip(port);
            inst.ucBridgeChip = BridgeChipOfProbe(r);
            if (r == 0) continue;
            row.driveNumber = GetPhysicalDriverNumber(inst.pDevicePath);
            if (!VP_Identify(port, id.data(), qd::kNvmeCnsController)) continue;
            FillIdentity(row, id.data());
            FillCapacity(row, port, interfaceText);
            SetPortSecurity(port, id.data());
            if (!VP_EnableVendorCmd(port, 1, 1)) DebugTrace("######### - VP_EnableVendorCmd  fail!\n");
            std::vector<uint8_t> page(4096, 0);
            if (VC_STD_GetLogPage(port, page.data(), qd::kNvmeLogBinInfo, 1024) != 1) {
                DebugTrace("VC_STD_GetLogPage Get FW Bin Name Fail\n");
            } else if (std::memcmp(page.data(), image_layout::SIG_SYSTEM, 5) == 0) {
                row.cells[kColBinName] =
                    Field(&page[image_layout::BI_BIN_NAME], image_layout::BI_BIN_NAME_SIZE, false) + ".bin";
            }
            rows.push_back(row);
        } else if (qd::transport::IsNativeKind(kind)) {
            row.driveNumber = GetPhysicalDriverNumber(inst.pDevicePath);
            if (!SelectNativeCommandMode(port, id.data()) && !VP_Identify(port, id.data(), qd::kNvmeCnsController))
                continue;
            const uint16_t vid = GetLe16(&id[qd::nvme_id_ctrl::VID]),
                           ssvid = GetLe16(&id[qd::nvme_id_ctrl::SSVID]);
            if (s.EnCheckVID) DebugTrace("VID : %x, SSVID : %x\n", vid, ssvid);
            if (s.EnCheckVID && vid != static_cast<uint16_t>(s.VID)) {
                // Another maker's drive: no row, no channel state; the
                // drives on later ports are still listed.
                inst.bEnAES = AES_MODE_OFF;
                continue;
            }
            SetPortSecurity(port, id.data());
            FillIdentity(row, id.data());
            FillCapacity(row, port, interfaceText);
            rows.push_back(row);
        }
    }
    DebugTrace("GetQDDevice End!\n");
    return rows;
}

} // namespace qd::flashpush
