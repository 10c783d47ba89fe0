/*
 * Answers the log page command by building the requested page in memory and copying the requested
 * window of it to the host. GetLogPage first decodes length and offset, then lets a pending tunnel
 * command claim the page id, and only then builds a standard page or asks VendorPage for one.
 * VendorPage prefers a page stored in vendorPages_, and fills the vendor health page through
 * VendorHealthLog from counters the controller holds. Vendor pages may be enciphered or scrambled
 * while still whole, before the window is cut.
 */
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

// Writes a 16-byte little-endian field from a 64-bit counter; the high half is always written as
// 0.
void PutLe128(uint8_t* p, uint64_t v) {
    PutLe64(p, v);
    PutLe64(p + 8, 0);
}

} // namespace

// ---------------------------------------------------------------- Log pages

std::vector<uint8_t> VendorHealthLog(uint32_t customerId, const HealthCounters& h) {
    // Zero-filled, so fields and attribute slots not written below read as 0.
    std::vector<uint8_t> p(kNvmePageBytes, 0);
    namespace vh = vendor_health_log;
    // This customer gets fields at fixed offsets and returns early; the other ids share the
    // attribute table built below. The casts keep the low 32 bits of each counter.
    if (customerId == 0x0003) { // the fixed record
        PutLe16(&p[vh::CONTROLLER_MODEL], 0x8204);
        PutLe16(&p[vh::SMART_VERSION], 0x0001);
        PutLe32(&p[vh::PE_CYCLES], 3000);    // rated P/E cycles
        PutLe16(&p[vh::FLASH_TYPE], 0x0003); // TLC
        PutLe32(&p[vh::EARLY_BAD], static_cast<uint32_t>(h.earlyBad));
        PutLe32(&p[vh::LATER_BAD], static_cast<uint32_t>(h.laterBad));
        PutLe32(&p[vh::MAX_ERASE], static_cast<uint32_t>(h.maxErase));
        PutLe32(&p[vh::AVERAGE_ERASE], static_cast<uint32_t>(h.averageErase));
        PutLe32(&p[vh::PROGRAM_FAILS], static_cast<uint32_t>(h.laterBad));
        PutLe64(&p[vh::SECTORS_WRITTEN], h.sectorsWritten);
        PutLe32(&p[vh::TOTAL_SPARE], 64);
        PutLe32(&p[vh::CURRENT_SPARE], 64);
        return p;
    }
    struct A {
        uint8_t id;
        uint64_t raw;
    };
    std::vector<A> attrs;
    // One customer has its own attribute set; any other id, including 0 when no parameter page
    // gave one, takes the second list.
    if (customerId == 0x0031)
        attrs = {
            {0x09, h.maxErase},     {0x01, h.laterBad}, {0x0A, 0}, {0x0B, h.averageErase},   {0x0C, h.temperatureC},
            {0x0F, h.temperatureC}, {0x15, 0}, {0x42, 0}, {0xF1, h.sectorsWritten}, {0xF2, h.sectorsRead}};
    else
        attrs = {{0x09, h.powerOnHours},
                 {0x0C, h.powerCycles},
                 {0xA9, h.earlyBad + h.laterBad},
                 {0xAB, h.laterBad},
                 {0xAC, 0},
                 {0xC0, 0},
                 {0xC2, h.temperatureC},
                 {0xCF, h.maxErase},
                 {0xD0, h.averageErase},
                 {0xE7, 100},
                 {0xF1, h.sectorsWritten},
                 {0xF2, h.sectorsRead}};
    // Entries are packed in list order from ATTRS. Current and worst are constant, so only the raw
    // value carries information, low byte first: a raw value of 0x1234 is stored as 34 12, then
    // zeros.
    for (size_t i = 0; i < attrs.size(); ++i) {
        uint8_t* e = &p[vh::ATTRS + vh::ATTR_LEN * i];
        e[vh::ATTR_ID] = attrs[i].id;
        e[vh::ATTR_CURRENT] = 100;
        e[vh::ATTR_WORST] = 100;
        for (size_t k = 0; k < vh::ATTR_RAW_LEN; ++k)
            e[vh::ATTR_RAW + k] = static_cast<uint8_t>(attrs[i].raw >> (8 * k));
    }
    return p;
}

// Returns the plain page; GetLogPage applies the channel cipher afterwards. An empty vector means
// there is no such page, so a stored page that is empty is refused as well.
std::vector<uint8_t> NvmeController::VendorPage(uint8_t lid) const {
    if (auto it = vendorPages_.find(lid); it != vendorPages_.end()) return it->second;
    std::vector<uint8_t> p(kNvmePageBytes, 0);
    if (lid == kNvmeLogVendorHealth) {
        // The customer id of the parameter page the firmware loaded (none: 0).
        std::array<uint8_t, 4> cid{};
        ram_->Read(RAM_FW_PARAM_PAGE + FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_CUSTOMIZE_VER, cid);
        HealthCounters h;
        h.powerCycles = id_.powerCycles;
        h.powerOnHours = platform::NowMs() / 3600000;
        // Passed on as raw counts, whereas the SMART page divides the same counters by 1000.
        h.sectorsWritten = unitsWritten_;
        h.sectorsRead = unitsRead_;
        h.temperatureC = 40;
        const BadUnitTotals bad = BadUnitTotalsOf(nand_.get(), sysFirmware_);
        h.earlyBad = bad.early;
        h.laterBad = bad.later;
        return VendorHealthLog(GetLe32(cid.data()), h);
    }
    if (lid == kNvmeLogBinInfo) {
        // Activating an image that carries a bin-info record replaces this one, so the page
        // follows the active firmware. The copy is capped at one page and a shorter record is
        // padded with zeros.
        if (!id_.binInfo.empty()) {
            std::copy_n(id_.binInfo.begin(), std::min<size_t>(id_.binInfo.size(), p.size()), p.begin());
            return p;
        }
        // Bin-info record of the running firmware.
        std::memcpy(&p[0], "ROZOV", 5);
        std::memcpy(&p[6], "SIM", 3);
        std::memcpy(&p[20], "01", 2);
        std::memcpy(&p[22], "01", 2);
        std::memcpy(&p[46], "QRT8204", 7);
        std::memcpy(&p[54], "SIMBIN01", 8);
        p[67] = 1;
        return p;
    }
    return {};
}

uint16_t NvmeController::GetLogPage(const NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved) {
    const uint8_t lid = cmd.cdw10 & 0xFF;
    // The dword count is split over two registers and is zero-based. With cdw10 = 0x03FF00C1 and
    // cdw11 = 0, the page id is C1h and words is 0x3FF + 1 = 1024, so bytes is 4096. The sum needs
    // 64 bits because the largest count is 2^32.
    const uint64_t words = ((static_cast<uint64_t>(cmd.cdw11 & 0xFFFF) << 16) | (cmd.cdw10 >> 16)) + 1;
    const uint64_t bytes = words * 4;
    const uint64_t offset = (static_cast<uint64_t>(cmd.cdw13) << 32) | cmd.cdw12;

    // The tunnel's read phase: a page named after the pending command.
    if (Pending().valid && Pending().tunnel && lid == Pending().code) {
        // A phase moves as one fixed-size block from offset 0; partial reads are refused before
        // RunDataPhase is called.
        if (bytes != VC_TUNNEL_PHASE_BYTES || offset != 0 || cmd.data.size() < VC_TUNNEL_PHASE_BYTES)
            return kNvmeInvalidField;
        uint16_t st = RunDataPhase(cmd.data.first(VC_TUNNEL_PHASE_BYTES), 8, false, ctx);
        if (st == kNvmeOk) moved = VC_TUNNEL_PHASE_BYTES;
        // Every failure becomes Invalid Field, the same answer the tunnel gives on the download
        // side.
        return st == kNvmeOk ? st : kNvmeInvalidField;
    }

    std::vector<uint8_t> page;
    switch (lid) {
    case kNvmeLogError:
        page = errors_.Page();
        break;
    case kNvmeLogSmart: {
        using namespace nvme_smart;
        page.assign(SIZE, 0);
        if (features_.TemperatureAlarm(checks_.compositeKelvin)) page[CRITICAL_WARNING] |= kWarnTemperature;
        PutLe16(&page[TEMPERATURE], checks_.compositeKelvin);
        page[AVAILABLE_SPARE] = 100;
        page[SPARE_THRESHOLD] = 10;
        // Data units are thousands of sectors, rounded up: 0 stays 0, 1 gives 1, 1000 gives 1 and
        // 1001 gives 2.
        PutLe128(&page[DATA_UNITS_READ], (unitsRead_ + 999) / 1000);
        PutLe128(&page[DATA_UNITS_WRITTEN], (unitsWritten_ + 999) / 1000);
        PutLe128(&page[HOST_READS], readCmds_);
        PutLe128(&page[HOST_WRITES], writeCmds_);
        PutLe128(&page[POWER_CYCLES], id_.powerCycles);
        PutLe128(&page[POWER_ON_HOURS], PowerOnMs() / 3600000);
        PutLe128(&page[ERROR_ENTRIES], errors_.Count());
        break;
    }
    case kNvmeLogCommandEffects:
        page = CommandEffectsPage();
        break;
    case kNvmeLogFirmwareSlot: {
        using namespace nvme_fw_slot;
        page.assign(SIZE, 0);
        // Active slot in bits 0..2, slot for the next reset in bits 4..6, where 0 means none is
        // pending. Active 1 with pending 2 gives 0x21.
        page[AFI] = static_cast<uint8_t>((id_.activeSlot & 7) | ((id_.pendingSlot & 7) << 4));
        for (size_t i = 0; i < id_.slots.size() && i < SLOTS; ++i) {
            const auto& rev = id_.slots[i].revision;
            // A revision shorter than the field leaves NULs behind it, and an empty slot stays all
            // zeros.
            std::memcpy(&page[FRS1 + FRS_LEN * i], rev.data(), std::min<size_t>(FRS_LEN, rev.size()));
        }
        break;
    }
    case kNvmeLogSanitizeStatus: {
        using namespace nvme_sanitize_log;
        // Called before any sanitize state is read, so the fields below report what it leaves.
        UpdateSanitize();
        page.assign(SIZE, 0);
        // Reported as it is unless SanitizeProgress writes a value.
        uint16_t progress = kNoProgress;
        SanitizeProgress(progress);
        PutLe16(&page[SPROG], progress);
        PutLe16(&page[SSTAT], sanitizeStatus_);
        PutLe32(&page[SCDW10], sanitizeCdw10_);
        // All ones means that no estimate is given for overwrite; the two erase estimates below
        // are whole seconds, rounded down.
        PutLe32(&page[ETO], 0xFFFFFFFF);
        PutLe32(&page[ETBE], static_cast<uint32_t>(sanitizeMs_ / 1000));
        PutLe32(&page[ETCE], static_cast<uint32_t>(sanitizeMs_ / 1000));
        break;
    }
    default:
        page = VendorPage(lid);
        // An unknown id in the vendor range answers Invalid Field, one below it Invalid Log Page.
        if (page.empty()) return lid >= kNvmeLogVendorFirst ? kNvmeInvalidField : kNvmeInvalidLogPage;
        // Vendor pages above C0h are enciphered with the device key, and C1h
        // scrambled in scramble mode, as whole 4 KB pages.
        if (lid > kNvmeLogVendorFirst && ActiveSecurity() == ChannelSecurity::DeviceKey)
            ChannelEncipher(id_.key, page);
        if (lid == kNvmeLogBinInfo && ActiveSecurity() == ChannelSecurity::Scramble) ChannelScramble(page);
        break;
    }
    // An offset equal to the page size is accepted and yields only zeros. Refusing larger ones
    // keeps the subtraction below from wrapping.
    if (offset % 4 != 0 || offset > page.size()) return kNvmeInvalidField;
    // Bounded by the request, the rest of the page and the host buffer. For a 512-byte page read
    // at offset 256 with 4096 bytes asked and room for them, n is 256 and the remaining 3840 bytes
    // are zeroed.
    const uint64_t n = std::min<uint64_t>({bytes, page.size() - offset, cmd.data.size()});
    std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(offset), n, cmd.data.begin());
    // Asked for more than the page holds: the rest reads as zeros.
    const uint64_t fill = std::min<uint64_t>(bytes, cmd.data.size());
    std::fill(cmd.data.begin() + static_cast<std::ptrdiff_t>(n),
              cmd.data.begin() + static_cast<std::ptrdiff_t>(fill), 0);
    // Counts the zero fill too, so it can exceed the bytes taken from the page.
    moved = static_cast<uint32_t>(fill);
    return kNvmeOk;
}

} // namespace qd::sim
