#include "sim/nvme_controller.h"
#include "sim/nvme_controller_parts.h"

#include "sim/sys_info_readers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "sim/channel_cipher.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

using controller_parts::kOui;
using controller_parts::kSector;

using platform::NvmeCommand;

namespace {

void PutText(uint8_t* dst, size_t n, const std::string& text) {
    std::memset(dst, ' ', n);
    std::memcpy(dst, text.data(), std::min(n, text.size()));
}

constexpr uint8_t kPowerStates = 3;

} // namespace

// ---------------------------------------------------------------- Identify

std::array<uint8_t, kNvmePageBytes> NvmeController::IdentifyController() const {
    using namespace nvme_id_ctrl;
    std::array<uint8_t, kNvmePageBytes> d{};
    // The maker's vendor id, as the parameter page carries it, unless the
    // device-info command gave others.
    PutLe16(&d[VID], id_.deviceIds ? (*id_.deviceIds)[4] : QRT_PCI_VENDOR_ID);
    PutLe16(&d[SSVID], id_.deviceIds ? (*id_.deviceIds)[5] : QRT_PCI_VENDOR_ID);
    PutText(&d[SN], SN_LEN, id_.serial);
    // Outside the system firmware the model names the running firmware.
    switch (static_cast<int>(fwMode_)) {
    case FW_MODE_LOADER:
        PutText(&d[MN], MN_LEN, "QRT8204 Loader");
        break;
    case FW_MODE_GDP:
        PutText(&d[MN], MN_LEN, "QRT8204 GDP");
        break;
    case FW_MODE_RDT:
        PutText(&d[MN], MN_LEN, "QRT8204 RDT");
        break;
    case SIM_FW_MODE_SLT:
        PutText(&d[MN], MN_LEN, "QRT8204 SLT");
        break;
    default:
        PutText(&d[MN], MN_LEN, id_.model);
        break;
    }
    PutText(&d[FR], FR_LEN, id_.firmware);
    d[RAB] = 6; // arbitration burst
    d[IEEE] = kOui[2];
    d[IEEE + 1] = kOui[1];
    d[IEEE + 2] = kOui[0];
    d[MDTS] = 5; // largest transfer 2^5 pages
    PutLe32(&d[VER], 0x00010400);
    PutLe16(&d[OACS], 0x0004); // firmware download and commit
    d[ACL] = 3;
    d[AERL] = 3;
    // FRMW: slot 1 read-only (bit 0), slot count (bits 1..3), activation
    // without reset (bit 4) exactly when commit action 3 activates at once.
    d[FRMW] = static_cast<uint8_t>(((id_.slots.size() & 7) << 1) | (id_.slots[0].readOnly ? 1 : 0) |
                                   (activationResetStatus_ == 0 ? 0x10 : 0));
    d[LPA] = 0x02;
    d[ELPE] = static_cast<uint8_t>(ErrorLog::kEntries - 1);
    d[NPSS] = kPowerStates - 1;
    PutLe16(&d[WCTEMP], 343);
    PutLe16(&d[CCTEMP], 353);
    // Capacity in bytes (128-bit, the high half 0): the one namespace takes
    // the whole drive, so nothing is left unallocated.
    PutLe64(&d[TNVMCAP], id_.capacitySectors * 512u);
    PutLe64(&d[TNVMCAP + TNVMCAP_LEN], 0); // UNVMCAP follows TNVMCAP
    PutLe32(&d[SANICAP], 0x7); // crypto erase, block erase, overwrite
    d[SQES] = 0x66;
    d[CQES] = 0x44;
    PutLe32(&d[NN], 1);
    PutLe16(&d[ONCS], 0x0014); // Dataset Management; Save and Select fields of the features
    d[VWC] = 1;                // volatile write cache
    // Power state descriptors: maximum power in centiwatts, entry and exit latencies in microseconds.
    static constexpr struct {
        uint16_t centiwatts;
        uint32_t entry, exit;
    } kStates[kPowerStates] = {{800, 0, 0}, {600, 0, 0}, {350, 0, 0}};
    for (size_t i = 0; i < kPowerStates; ++i) {
        uint8_t* p = &d[PSD0 + PSD_LEN * i];
        PutLe16(p + PSD_MP, kStates[i].centiwatts);
        PutLe32(p + PSD_ENLAT, kStates[i].entry);
        PutLe32(p + PSD_EXLAT, kStates[i].exit);
        p[PSD_RRT] = p[PSD_RRL] = p[PSD_RWT] = p[PSD_RWL] =
            static_cast<uint8_t>(i); // relative throughput and latency
    }
    if (ActiveSecurity() == ChannelSecurity::DeviceKey)
        std::copy(id_.key.begin(), id_.key.end(), d.begin() + VC_KEY_OFFSET);
    else if (ActiveSecurity() == ChannelSecurity::Scramble)
        std::copy(VC_SCRAMBLE_MARKER.begin(), VC_SCRAMBLE_MARKER.end(), d.begin() + VC_KEY_OFFSET);
    return d;
}

std::array<uint8_t, kNvmePageBytes> NvmeController::IdentifyNamespace() const {
    using namespace nvme_id_ns;
    std::array<uint8_t, kNvmePageBytes> d{};
    PutLe64(&d[NSZE], id_.capacitySectors);
    PutLe64(&d[NCAP], id_.capacitySectors);
    PutLe64(&d[NUSE], id_.capacitySectors);
    d[NLBAF] = 0;
    d[FLBAS] = 0;
    PutLe32(&d[LBAF0], LbaFormat(9)); // 512-byte sectors
    const auto nguid = Nguid();
    std::copy(nguid.begin(), nguid.end(), d.begin() + NGUID);
    const auto eui = Eui64();
    std::copy(eui.begin(), eui.end(), d.begin() + EUI64);
    return d;
}

uint16_t NvmeController::Identify(const NvmeCommand& cmd, uint32_t& moved) {
    std::array<uint8_t, kNvmePageBytes> page{};
    switch (cmd.cdw10 & 0xFF) {
    case kNvmeCnsNamespace:
        if (cmd.nsid != kNvmeNsidFirst) return kNvmeInvalidNamespace;
        page = IdentifyNamespace();
        break;
    case kNvmeCnsController:
        page = IdentifyController();
        break;
    case kNvmeCnsActiveNamespaces: // active namespaces above NSID, ascending
        if (cmd.nsid >= kNvmeNsidAll - 1) return kNvmeInvalidNamespace;
        if (cmd.nsid < kNvmeNsidFirst) PutLe32(&page[0], kNvmeNsidFirst);
        break;
    case kNvmeCnsNamespaceDescriptors: { // one descriptor each: type, length, 2 reserved, the id
        if (cmd.nsid != kNvmeNsidFirst) return kNvmeInvalidNamespace;
        const auto eui = Eui64();
        const auto nguid = Nguid();
        size_t at = 0;
        page[at] = kNvmeNidEui64;
        page[at + 1] = static_cast<uint8_t>(eui.size());
        std::copy(eui.begin(), eui.end(),
                  page.begin() + static_cast<std::ptrdiff_t>(at + kNvmeNidHeaderBytes));
        at += kNvmeNidHeaderBytes + eui.size();
        page[at] = kNvmeNidNguid;
        page[at + 1] = static_cast<uint8_t>(nguid.size());
        std::copy(nguid.begin(), nguid.end(),
                  page.begin() + static_cast<std::ptrdiff_t>(at + kNvmeNidHeaderBytes));
        break;
    }
    default:
        return kNvmeInvalidField;
    }
    moved = static_cast<uint32_t>(std::min(cmd.data.size(), page.size()));
    std::copy_n(page.begin(), moved, cmd.data.begin());
    return kNvmeOk;
}

} // namespace qd::sim
