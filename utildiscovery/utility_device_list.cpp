/*
 * Scans the ports and turns each marked port whose drive answers into a row of display texts.
 * ListUtilityDrives drives the whole path: the scan fills the global port records, then each
 * marked port is probed, asked for its Identify pages, given its security and handed to
 * RowTextsOf, which cuts and formats the page fields. The scan has to come first because the loop
 * relies on its marks and port count. Results go partly into the returned list and partly into the
 * global AP_Instance and AP_INIState, with the form choosing between the two programs' steps.
 */
#include "utildiscovery/utility_device_list.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/nvme_wire.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/bridge_detect.h"
#include "qdlib/transport/carrier_kind.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/std_commands.h"
#include "utildiscovery/utility_discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// A text field of the page up to its first NUL (a NUL shows nothing a row
// could hold), blanks trimmed at both ends when asked.
std::string Field(const uint8_t* at, std::size_t length, bool trim) {
    std::string s(reinterpret_cast<const char*>(at), length);
    // Cutting at the NUL comes before trimming, so blanks that stand in front of the NUL are
    // trimmed too.
    if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    if (!trim) return s;
    const std::size_t first = s.find_first_not_of(' ');
    // A blank or empty field has no first character to keep, and substr would throw on npos.
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string Fixed2(double value) {
    // Ample room: the largest capacity, 2^64 blocks of 64 KB, is 2^50 GB and prints as 19
    // characters.
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// The updater's bin name: log C1h's record, when it is the system firmware's.
std::string BinNameOf(uint8_t port) {
    std::vector<uint8_t> page(qd::kNvmePageBytes, 0);
    // The last argument is the length in four-byte units, not bytes.
    if (VC_STD_GetLogPage(port, page.data(), qd::kNvmeLogBinInfo, qd::kNvmePageBytes / 4) != 1) {
        DebugTrace("VC_STD_GetLogPage Get FW Bin Name Fail\n");
        return {};
    }
    // Returning an empty text here keeps a foreign or blank record from appearing as a name made
    // of ".bin" alone.
    if (std::memcmp(page.data(), image_layout::SIG_SYSTEM, std::strlen(image_layout::SIG_SYSTEM)) != 0) return {};
    return Field(&page[image_layout::BI_BIN_NAME], image_layout::BI_BIN_NAME_SIZE, false) + ".bin";
}

} // namespace

double NamespaceCapacityGB(std::span<const uint8_t, 4096> ns) {
    using namespace qd::nvme_id_ns;
    const uint64_t nsze = qd::GetLe64(ns.data() + NSZE);
    const unsigned format = ns[FLBAS] & kFlbasFormatMask;
    // The format index selects one entry of the format table, whose LBADS byte is the block size
    // as a power of two: 9 means 512 bytes, 12 means 4096.
    unsigned lbads = ns[LBAF0 + LBAF_LEN * format + LBAF_LBADS];
    // A block size outside 512 B .. 64 KB is not believed: 512-byte blocks.
    if (lbads < 9 || lbads > 16) lbads = 9;
    // Converts before multiplying, since the byte count can exceed 64 bits. For example, 2^28
    // blocks with an exponent of 12 are 2^40 bytes, or 1024 GB.
    return static_cast<double>(nsze) * static_cast<double>(1u << lbads) / 1024 / 1024 / 1024;
}

std::string SectorCapacityText(uint64_t nsze) {
    return Fixed2(static_cast<double>(nsze) * 512.0 / (1024.0 * 1024.0 * 1024.0));
}

std::string FirmwareRevisionText(std::span<const uint8_t, 4096> id) {
    return Field(id.data() + qd::nvme_id_ctrl::FR, qd::nvme_id_ctrl::FR_LEN, false);
}

DriveRowTexts RowTextsOf(std::span<const uint8_t, 4096> id, const std::optional<IdentifyPage>& ns,
                         const char* interfaceText, CapacityRule rule) {
    using namespace qd::nvme_id_ctrl;
    DriveRowTexts r;
    r.model = Field(id.data() + MN, MN_LEN, true);
    r.serialRaw.assign(reinterpret_cast<const char*>(id.data() + SN), SN_LEN);
    r.serial = Field(id.data() + SN, SN_LEN, true);
    r.firmware = FirmwareRevisionText(id);
    // Without the namespace page, capacity and interface stay empty while the controller's texts
    // are kept. The bin name is not set here; the caller adds it after a further command.
    if (ns) {
        if (rule == CapacityRule::FormattedBlockSize) {
            r.capacity = Fixed2(NamespaceCapacityGB(*ns));
        } else {
            const uint64_t nsze = qd::GetLe64(ns->data() + qd::nvme_id_ns::NSZE);
            DebugTrace("######### - pNVMeIdentify->NSZE is %d\n", static_cast<int>(static_cast<uint32_t>(nsze)));
            r.capacity = SectorCapacityText(nsze);
        }
        r.interface = interfaceText;
    }
    return r;
}

UtilityDriveList ListUtilityDrives(const DeviceListing& how) {
    const bool utility = how.form == DeviceListForm::Utility;
    UtilityDriveList list;
    // The scan's probes and the list's commands on every port stop with the caller.
    std::vector<std::unique_ptr<qd::transport::ScopedTransportStop>> portStops;
    // Covers every port because the scan has not yet said which ones matter. The guards live until
    // the function returns, so they span the scan and the loop.
    if (how.stop.stop_possible())
        for (int p = 0; p < MAX_PORTS; ++p)
            portStops.push_back(
                std::make_unique<qd::transport::ScopedTransportStop>(static_cast<uint8_t>(p), how.stop));
    list.marked = GetQDChipConnectedNum(how.usbMode);
    // The scanned count can be the failed-walk value instead of a real count, so the result is
    // clamped to the table before it is used as an index bound.
    const int ports = std::clamp(std::min(g_nScannedPortCount, g_nPortTableSize), 0, MAX_PORTS);
    for (int p = 0; list.marked > 0 && p < ports && !how.stop.stop_requested(); ++p) {
        if (!g_PortDevInfo[p].bQDChip) continue;
        const auto port = static_cast<uint8_t>(p);
        AP_INSTANCE& inst = AP_Instance[p];
        std::memset(inst.aAESKey, 0, sizeof inst.aAESKey);
        IdentifyPage id{};
        ListedDrive drive;
        drive.port = p;
        bool identified = false;
        const qd::transport::CarrierKind kind = qd::transport::PortCarrierKind(port);
        drive.bridge = qd::transport::IsBridgeKind(kind);
        if (drive.bridge) {
            const uint32_t probe = DetectBridgeChip(port);
            inst.ucBridgeChip = BridgeChipOfProbe(probe);
            if (utility) AP_INIState.EnNvmeIntelVMDCmd = 0;
            // A zero probe means that no bridge answered: the chip kind has already been set to
            // none, no Identify is sent and the row's drive number stays -1.
            if (probe != 0) {
                drive.driveNumber = inst.PhysicalDriveNumber = GetPhysicalDriverNumber(inst.pDevicePath);
                identified = VP_Identify(port, id.data(), qd::kNvmeCnsController);
            }
        } else if (qd::transport::IsNativeKind(kind)) {
            drive.driveNumber = inst.PhysicalDriveNumber = GetPhysicalDriverNumber(inst.pDevicePath);
            const bool probed = SelectNativeCommandMode(port, id.data());
            // Short-circuit order decides the traffic: the updater keeps the page the probe filled
            // and asks again only if the probe failed, while the utility sends a second Identify
            // in either case.
            identified = (probed && !utility) || VP_Identify(port, id.data(), qd::kNvmeCnsController);
            if (identified && !utility && how.acceptNative && !how.acceptNative(id)) {
                // Another maker's drive: no row, no channel state; the
                // drives on later ports are still listed.
                inst.bEnAES = AES_MODE_OFF;
                continue;
            }
        }
        // A failed command may have left part of a page behind, and the utility still hands this
        // buffer to SetPortSecurity.
        if (!identified) id.fill(0);
        if (identified) {
            std::optional<IdentifyPage> ns;
            if (IdentifyPage page{}; VP_Identify(port, page.data(), qd::kNvmeCnsNamespace)) ns = page;
            const bool usbText = utility ? drive.bridge : how.usbMode;
            drive.texts = RowTextsOf(id, ns, usbText ? " USB " : " PCIe ",
                                     utility ? CapacityRule::FormattedBlockSize : CapacityRule::Sectors512);
            drive.vendorId = qd::GetLe16(id.data() + qd::nvme_id_ctrl::VID);
        }
        // A port that gave no Identify keeps no channel key.
        if (identified || utility) SetPortSecurity(port, id.data());
        if (utility) DebugTrace("AP_Instance[bInstance].bEnAES  = %d\n", inst.bEnAES);
        if (!identified) continue;
        if (!utility && drive.bridge) {
            // A refusal is only traced: the drive keeps its row and its bin name is still asked
            // for.
            if (!VP_EnableVendorCmd(port, 1, 1)) DebugTrace("######### - VP_EnableVendorCmd  fail!\n");
            drive.texts.binName = BinNameOf(port);
        }
        list.drives.push_back(std::move(drive));
    }
    if (!utility) DebugTrace("GetQDDevice End!\n");
    return list;
}
