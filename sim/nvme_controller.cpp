#include "sim/nvme_controller.h"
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
#include <optional>

namespace qd::sim {

using platform::DataDirection;
using platform::IoStatus;
using platform::NvmeCommand;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kMaxImageBytes = 32ull << 20;
// Where the image generator's layout keeps what the drive reports after an
// activation: the bin-info record and the revision inside the type-3 section.
constexpr size_t kImageBinInfo = 4288;
constexpr size_t kBinInfoBytes = 512;
constexpr size_t kRevisionInSection = 2124;

void PutText(uint8_t* dst, size_t n, const std::string& text) {
    std::memset(dst, ' ', n);
    std::memcpy(dst, text.data(), std::min(n, text.size()));
}

void PutLe128(uint8_t* p, uint64_t v) {
    PutLe64(p, v);
    PutLe64(p + 8, 0);
}

bool AllZero(std::span<const uint8_t> d) {
    return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

// The revision an image carries: the 8 bytes at the type-3 section + 2,124,
// where the updater's revision patch writes. Identify's FR field and the slot
// log hold printable ASCII, so the text must be printable; NULs may pad it
// (the patch zero-fills a short revision). Empty when the image has no such
// section or the bytes there are not such a text.
std::string ImageRevision(const std::vector<uint8_t>& img) {
    namespace L = image_layout;
    if (img.size() < L::CODE_COUNT + 2u) return {};
    const uint16_t codes = GetLe16(&img[L::CODE_COUNT]);
    std::optional<uint64_t> section;
    for (uint32_t i = 0; i < codes && i < MAX_BIN_PARTS; ++i) {
        const size_t entry = L::SECTION_ENTRIES + L::SECTION_ENTRY_SIZE * static_cast<size_t>(i);
        const size_t offsetAt = L::SECTION_OFFSETS + 4 * static_cast<size_t>(i);
        if (entry + L::SECTION_TYPE + 2 > img.size() || offsetAt + 4 > img.size()) break;
        if (GetLe16(&img[entry + L::SECTION_TYPE]) == L::SECTION_TYPE_PARAM) {
            section = GetLe32(&img[offsetAt]);
            break;
        }
    }
    if (!section) return {};
    const uint64_t at = *section + kRevisionInSection;
    if (at + L::REVISION_PATCH_SIZE > img.size()) return {};
    std::string rev;
    bool padding = false;
    for (int i = 0; i < L::REVISION_PATCH_SIZE; ++i) {
        const uint8_t c = img[at + i];
        if (c == 0) {
            padding = true;
        } else if (padding || c < 0x20 || c > 0x7E) {
            return {};
        } else {
            rev.push_back(static_cast<char>(c));
        }
    }
    return rev;
}

// Statuses the standard marks Do Not Retry: the same command would fail again.
bool IsFinal(uint16_t st) {
    switch (st) {
    case kNvmeInvalidOpcode:
    case kNvmeInvalidField:
    case kNvmeInvalidNamespace:
    case kNvmeLbaOutOfRange:
    case kNvmeInvalidLogPage:
    case kNvmeInvalidFwSlot:
    case kNvmeInvalidFwImage:
    case kNvmeFeatureNotSaveable:
        return true;
    default:
        return false;
    }
}

constexpr uint8_t kPowerStates = 3;
// IEEE OUI of the simulated drives' EUI-64s (the PCI vendor id's bytes).
constexpr std::array<uint8_t, 3> kOui = {0x00, 0x1E, 0x3A};

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// What the drive's firmware accepts at a commit: an image built like the
// image generator's (one of the two header tags, the system firmware's
// bin-info signature) that carries a printable revision. The digest is not
// checked here: the updater's revision patch changes the bytes it covers.
bool AcceptableImage(const std::vector<uint8_t>& img, std::string& revision) {
    namespace L = image_layout;
    if (img.size() < static_cast<size_t>(L::BIN_INFO + L::BI_RECORD_WITH_ID)) return false;
    const bool tagged = std::memcmp(img.data(), L::TAG_SYSTEM, L::TAG_LENGTH) == 0 ||
                        std::memcmp(img.data(), L::TAG_LDBK, L::TAG_LENGTH) == 0;
    if (!tagged || std::memcmp(&img[L::BIN_INFO], L::SIG_SYSTEM, 5) != 0) return false;
    revision = ImageRevision(img);
    return !revision.empty();
}

std::vector<uint8_t> ImageBinInfo(const std::vector<uint8_t>& img) {
    if (img.size() < kImageBinInfo + 5 || std::memcmp(&img[kImageBinInfo], "ROZOV", 5) != 0) return {};
    const size_t n = std::min(kBinInfoBytes, img.size() - kImageBinInfo);
    return {img.begin() + kImageBinInfo, img.begin() + static_cast<std::ptrdiff_t>(kImageBinInfo + n)};
}

} // namespace

NvmeController::NvmeController(ControllerIdentity identity, std::unique_ptr<SparseStore> ns,
                               std::unique_ptr<SparseStore> ram, FaultPlan& faults)
    : id_(std::move(identity)), ns_(std::move(ns)), ram_(std::move(ram)), faults_(faults) {
    errors_.SetCount(id_.errorCount);
    for (FW_MODE m :
         {FW_MODE_UNKNOWN, FW_MODE_LOADER, FW_MODE_GDP, FW_MODE_RDT, FW_MODE_SYSTEM, SIM_FW_MODE_SLT})
        dispatchers_[m];
    if (id_.slots.empty()) id_.slots.resize(1);
    if (id_.activeSlot < 1 || id_.activeSlot > id_.slots.size()) id_.activeSlot = 1;
    auto& active = id_.slots[id_.activeSlot - 1];
    if (active.revision.empty()) active.revision = id_.firmware;
}

void NvmeController::SetSecurity(ChannelSecurity s, const std::array<uint8_t, 16>& key) {
    id_.security = s;
    id_.key = key;
    IdentityChanged();
}

void NvmeController::SetVendorLogPage(uint8_t lid, std::vector<uint8_t> page) {
    page.resize(4096, 0);
    vendorPages_[lid] = std::move(page);
}

uint32_t NvmeController::Register(uint32_t address) const {
    auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

void NvmeController::IdentityChanged() {
    if (identityChanged_) identityChanged_();
}

FW_MODE NvmeController::LoaderBlockFirmware() {
    if (loaderBlockFw_) return *loaderBlockFw_;
    return nand_ ? BootFirmwareOf(*nand_) : FW_MODE_SYSTEM;
}

uint64_t NvmeController::PoweredSpanMs() const {
    // A clock installed after power-on may stand behind it: nothing has run then.
    const uint64_t now = platform::NowMs();
    return powered_ && now > poweredAt_ ? now - poweredAt_ : 0;
}

void NvmeController::ClearSmartCounters() {
    unitsRead_ = unitsWritten_ = 0;
    id_.powerCycles = 0;
    id_.powerOnMs = 0;
    poweredAt_ = platform::NowMs();
    id_.errorCount = 0;
    errors_.SetCount(0);
    IdentityChanged();
}

uint64_t NvmeController::PowerOnMs() const {
    return id_.powerOnMs + PoweredSpanMs();
}

void NvmeController::SavePowerOnTime() {
    if (!powered_) return;
    id_.powerOnMs += PoweredSpanMs();
    poweredAt_ = platform::NowMs();
    IdentityChanged();
}

std::array<uint8_t, 8> NvmeController::Eui64() const {
    if (std::any_of(id_.eui64.begin(), id_.eui64.end(), [](uint8_t b) { return b != 0; })) return id_.eui64;
    std::array<uint8_t, 8> e{};
    std::copy(kOui.begin(), kOui.end(), e.begin());
    const uint64_t h = Fnv1a(id_.serial);
    for (int i = 0; i < 5; ++i)
        e[3 + i] = static_cast<uint8_t>(h >> (8 * i));
    return e;
}

std::array<uint8_t, 16> NvmeController::Nguid() const {
    // An EUI-64-based 16-byte identifier: the 8-byte extension identifier
    // (made from the serial number) first, then the EUI-64 with the IEEE
    // company ID in bytes 8 to 10 (NVMe NGUID, SPC-4 designator type 2).
    std::array<uint8_t, 16> g{};
    const uint64_t h = Fnv1a("NGUID" + id_.serial);
    for (int i = 0; i < 8; ++i)
        g[i] = static_cast<uint8_t>(h >> (8 * i));
    const auto e = Eui64();
    std::copy(e.begin(), e.end(), g.begin() + 8);
    return g;
}

void NvmeController::PowerOff() {
    if (fwMode_ == FW_MODE_RDT) StopSortingRun(*this);
    if (powered_) {
        id_.powerOnMs += PoweredSpanMs();
        powered_ = false;
        IdentityChanged();
    }
    gdpFlash_ = {};
    calibration_.run = {};
    channelOpen_ = false;
    Pending().valid = false;
    image_.clear();
}

void NvmeController::ShowSystemSignature() {
    // The system firmware's code carries its bin-info record at RAM 192,
    // where the host's mode probe looks for the brand signature.
    const auto page = VendorPage(0xC1);
    ram_->Write(192, std::span<const uint8_t>(page.data(), 64));
    // and its parameter page, from the block it booted from.
    LoadSystemParamPage(*this);
}

void NvmeController::RunFirmware(FW_MODE m) {
    if (fwMode_ == FW_MODE_RDT) StopSortingRun(*this);
    fwMode_ = m;
    gdpFlash_ = {};
    calibration_.run = {};
    if (m == FW_MODE_SYSTEM) ShowSystemSignature();
    channelOpen_ = false;
    Pending().valid = false;
    const uint64_t delay = bootDelayMs_.count(m) ? bootDelayMs_[m] : 0;
    const uint64_t now = platform::NowMs();
    bootReadyAt_ = delay > UINT64_MAX - now ? UINT64_MAX : now + delay;
    if (m == FW_MODE_RDT) StartSortingRun(*this);
}

bool NvmeController::Booting() const {
    return bootReadyAt_ != 0 && platform::NowMs() < bootReadyAt_;
}

ChannelSecurity NvmeController::ActiveSecurity() const {
    return fwMode_ == FW_MODE_SYSTEM ? id_.security : ChannelSecurity::Plain;
}

void NvmeController::PowerOn() {
    // The loader starts what the loader blocks hold.
    fwMode_ = powerOnMode_ ? *powerOnMode_ : nand_ ? BootFirmwareOf(*nand_) : FW_MODE_SYSTEM;
    bootReadyAt_ = 0;
    ++id_.powerCycles;
    id_.powerOnMs += PoweredSpanMs();
    powered_ = true;
    poweredAt_ = platform::NowMs();
    features_.Reset();
    if (id_.pendingSlot >= 1 && id_.pendingSlot <= id_.slots.size()) {
        const auto& slot = id_.slots[id_.pendingSlot - 1];
        id_.activeSlot = id_.pendingSlot;
        id_.firmware = slot.revision;
        if (!slot.binInfo.empty()) id_.binInfo = slot.binInfo;
    }
    id_.pendingSlot = 0;
    if (fwMode_ == FW_MODE_SYSTEM) ShowSystemSignature();
    if (fwMode_ == FW_MODE_RDT) StartSortingRun(*this);
    IdentityChanged();
}

NvmeOutcome NvmeController::Execute(const NvmeCommand& cmd, bool admin, const ExecContext& ctx) {
    NvmeOutcome out;
    if (observer_) observer_(cmd, admin);
    auto fault = faults_.Take(admin ? FaultSite::Admin : FaultSite::Io, cmd.opcode);
    ++nextCommandId_[admin ? 0 : 1];
    if (fault) {
        out.io = ApplyFaultTiming(fault, 0, ctx.timeoutMs, ctx.stop);
        if (out.io != IoStatus::Ok) return out;
        if (fault->kind == FaultKind::NvmeStatus) {
            out.status = fault->status;
            if (out.status != kNvmeOk) RecordError(cmd, admin, out.status);
            return out;
        }
    }
    if (Booting()) {
        out.status = kNvmeNotReady;
        RecordError(cmd, admin, out.status);
        return out;
    }
    const bool cut = fault && fault->kind == FaultKind::ShortTransfer && cmd.direction == DataDirection::In;
    std::vector<uint8_t> before;
    if (cut) before.assign(cmd.data.begin(), cmd.data.end());
    out.status = Dispatch(admin ? AdminCommands() : IoCommands(), cmd, ctx, out);
    if (out.status != kNvmeOk) {
        out.transferred = 0;
        out.dw0 = 0;
        if (IsFinal(out.status)) out.status |= kNvmeDnr;
        RecordError(cmd, admin, out.status);
    }
    if (cut && out.status == kNvmeOk) {
        CutDataIn(*fault, cmd.data, before, out.transferred);
        out.cut = true;
    }
    if (fault && fault->kind == FaultKind::BadData && cmd.direction == DataDirection::In)
        DamageData(cmd.data.first(std::min<size_t>(out.transferred, cmd.data.size())));
    return out;
}

void NvmeController::RecordError(const NvmeCommand& cmd, bool admin, uint16_t status) {
    ErrorEntry e;
    e.queueId = admin ? 0 : 1;
    e.commandId = nextCommandId_[admin ? 0 : 1];
    e.status = status;
    e.nsid = cmd.nsid;
    if (!admin && (cmd.opcode == kNvmeIoWrite || cmd.opcode == kNvmeIoRead))
        e.lba = (static_cast<uint64_t>(cmd.cdw11) << 32) | cmd.cdw10;
    errors_.Record(e);
    id_.errorCount = errors_.Count();
    IdentityChanged();
}

std::span<const NvmeController::CommandEntry> NvmeController::AdminCommands() {
    using C = NvmeController;
    static const CommandEntry table[] = {
        {kNvmeAdminGetLogPage, kEffectSupported,
         [](C& c, const NvmeCommand& cmd, const ExecContext& ctx, NvmeOutcome& o) {
             return c.GetLogPage(cmd, ctx, o.transferred);
         }},
        {kNvmeAdminIdentify, kEffectSupported,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome& o) {
             return c.Identify(cmd, o.transferred);
         }},
        {kNvmeAdminSetFeatures, kEffectSupported | kEffectCapabilities,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome& o) {
             return c.features_.Set(cmd.cdw10, cmd.cdw11, o.dw0);
         }},
        {kNvmeAdminGetFeatures, kEffectSupported,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome& o) {
             return c.features_.Get(cmd.cdw10, cmd.cdw11, o.dw0);
         }},
        {kNvmeAdminFirmwareCommit,
         kEffectSupported | kEffectNamespace | kEffectNamespaceInventory | kEffectCapabilities,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome&) {
             return c.FirmwareCommit(cmd);
         }},
        {kNvmeAdminFirmwareDownload, kEffectSupported,
         [](C& c, const NvmeCommand& cmd, const ExecContext& ctx, NvmeOutcome& o) {
             return c.FirmwareDownload(cmd, ctx, o.transferred);
         }},
        {kNvmeAdminSanitize, kEffectSupported | kEffectLbaContent | kEffectNamespace | kEffectExclusiveAll,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome&) { return c.Sanitize(cmd); }},
        {kNvmeAdminSecurityReceive, kEffectSupported,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome& o) {
             return SimSecurityReceive(c, cmd, o.transferred);
         }},
        // The vendor write can jump between firmwares and rewrite the flash.
        {VC_OPC_WRITE,
         kEffectSupported | kEffectLbaContent | kEffectNamespace | kEffectNamespaceInventory |
             kEffectCapabilities,
         [](C& c, const NvmeCommand& cmd, const ExecContext& ctx, NvmeOutcome& o) {
             return c.VendorWrite(cmd, ctx, o.transferred);
         }},
        {VC_OPC_READ, kEffectSupported,
         [](C& c, const NvmeCommand& cmd, const ExecContext& ctx, NvmeOutcome& o) {
             return c.VendorRead(cmd, ctx, o.transferred);
         }},
    };
    return table;
}

std::span<const NvmeController::CommandEntry> NvmeController::IoCommands() {
    using C = NvmeController;
    static const CommandEntry table[] = {
        {kNvmeIoFlush, kEffectSupported,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome&) { return c.FlushCommand(cmd); }},
        {kNvmeIoWrite, kEffectSupported | kEffectLbaContent,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome& o) {
             return c.ReadWrite(cmd, o.transferred);
         }},
        {kNvmeIoRead, kEffectSupported,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome& o) {
             return c.ReadWrite(cmd, o.transferred);
         }},
        {kNvmeIoDatasetManagement, kEffectSupported | kEffectLbaContent,
         [](C& c, const NvmeCommand& cmd, const ExecContext&, NvmeOutcome& o) {
             return c.DatasetManagement(cmd, o.transferred);
         }},
    };
    return table;
}

uint16_t NvmeController::Dispatch(std::span<const CommandEntry> table, const NvmeCommand& cmd,
                                  const ExecContext& ctx, NvmeOutcome& out) {
    for (const auto& e : table)
        if (e.opcode == cmd.opcode) return e.run(*this, cmd, ctx, out);
    return kNvmeInvalidOpcode;
}

std::vector<uint8_t> NvmeController::CommandEffectsPage() const {
    using namespace nvme_effects;
    std::vector<uint8_t> page(SIZE, 0);
    for (const auto& e : AdminCommands())
        PutLe32(&page[ADMIN + ENTRY_LEN * e.opcode], e.effects);
    for (const auto& e : IoCommands())
        PutLe32(&page[IO + ENTRY_LEN * e.opcode], e.effects);
    return page;
}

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

// ---------------------------------------------------------------- Log pages

std::vector<uint8_t> VendorHealthLog(uint32_t customerId, const HealthCounters& h) {
    std::vector<uint8_t> p(kNvmePageBytes, 0);
    namespace vh = vendor_health_log;
    if (customerId == 0x0003) { // the fixed record
        PutLe16(&p[vh::CONTROLLER_MODEL], 0x8204);
        PutLe16(&p[vh::SMART_VERSION], 0x0001);
        PutLe32(&p[vh::PE_CYCLES], 3000);    // rated P/E cycles
        PutLe16(&p[vh::FLASH_TYPE], 0x0003); // TLC
        PutLe32(&p[vh::MAX_ERASE], static_cast<uint32_t>(h.maxErase));
        PutLe32(&p[vh::AVERAGE_ERASE], static_cast<uint32_t>(h.averageErase));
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
    if (customerId == 0x0031)
        attrs = {
            {0x09, h.maxErase},     {0x01, 0}, {0x0A, 0}, {0x0B, h.averageErase},   {0x0C, h.temperatureC},
            {0x0F, h.temperatureC}, {0x15, 0}, {0x42, 0}, {0xF1, h.sectorsWritten}, {0xF2, h.sectorsRead}};
    else
        attrs = {{0x09, h.powerOnHours},
                 {0x0C, h.powerCycles},
                 {0xA9, 0},
                 {0xAB, 0},
                 {0xAC, 0},
                 {0xC0, 0},
                 {0xC2, h.temperatureC},
                 {0xCF, h.maxErase},
                 {0xD0, h.averageErase},
                 {0xE7, 100},
                 {0xF1, h.sectorsWritten},
                 {0xF2, h.sectorsRead}};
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
        h.sectorsWritten = unitsWritten_;
        h.sectorsRead = unitsRead_;
        h.temperatureC = 40;
        return VendorHealthLog(GetLe32(cid.data()), h);
    }
    if (lid == kNvmeLogBinInfo) {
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
    const uint64_t words = ((static_cast<uint64_t>(cmd.cdw11 & 0xFFFF) << 16) | (cmd.cdw10 >> 16)) + 1;
    const uint64_t bytes = words * 4;
    const uint64_t offset = (static_cast<uint64_t>(cmd.cdw13) << 32) | cmd.cdw12;

    // The tunnel's read phase: a page named after the pending command.
    if (Pending().valid && Pending().tunnel && lid == Pending().code) {
        if (bytes != VC_TUNNEL_PHASE_BYTES || offset != 0 || cmd.data.size() < VC_TUNNEL_PHASE_BYTES)
            return kNvmeInvalidField;
        uint16_t st = RunDataPhase(cmd.data.first(VC_TUNNEL_PHASE_BYTES), 8, false, ctx);
        if (st == kNvmeOk) moved = VC_TUNNEL_PHASE_BYTES;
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
        page[AFI] = static_cast<uint8_t>((id_.activeSlot & 7) | ((id_.pendingSlot & 7) << 4));
        for (size_t i = 0; i < id_.slots.size() && i < SLOTS; ++i) {
            const auto& rev = id_.slots[i].revision;
            std::memcpy(&page[FRS1 + FRS_LEN * i], rev.data(), std::min<size_t>(FRS_LEN, rev.size()));
        }
        break;
    }
    case kNvmeLogSanitizeStatus: {
        using namespace nvme_sanitize_log;
        UpdateSanitize();
        page.assign(SIZE, 0);
        uint16_t progress = kNoProgress;
        SanitizeProgress(progress);
        PutLe16(&page[SPROG], progress);
        PutLe16(&page[SSTAT], sanitizeStatus_);
        PutLe32(&page[SCDW10], sanitizeCdw10_);
        PutLe32(&page[ETO], 0xFFFFFFFF);
        PutLe32(&page[ETBE], static_cast<uint32_t>(sanitizeMs_ / 1000));
        PutLe32(&page[ETCE], static_cast<uint32_t>(sanitizeMs_ / 1000));
        break;
    }
    default:
        page = VendorPage(lid);
        if (page.empty()) return lid >= kNvmeLogVendorFirst ? kNvmeInvalidField : kNvmeInvalidLogPage;
        // Vendor pages above C0h are enciphered with the device key, and C1h
        // scrambled in scramble mode, as whole 4 KB pages.
        if (lid > kNvmeLogVendorFirst && ActiveSecurity() == ChannelSecurity::DeviceKey)
            ChannelEncipher(id_.key, page);
        if (lid == kNvmeLogBinInfo && ActiveSecurity() == ChannelSecurity::Scramble) ChannelScramble(page);
        break;
    }
    if (offset % 4 != 0 || offset > page.size()) return kNvmeInvalidField;
    const uint64_t n = std::min<uint64_t>({bytes, page.size() - offset, cmd.data.size()});
    std::copy_n(page.begin() + static_cast<std::ptrdiff_t>(offset), n, cmd.data.begin());
    // Asked for more than the page holds: the rest reads as zeros.
    const uint64_t fill = std::min<uint64_t>(bytes, cmd.data.size());
    std::fill(cmd.data.begin() + static_cast<std::ptrdiff_t>(n),
              cmd.data.begin() + static_cast<std::ptrdiff_t>(fill), 0);
    moved = static_cast<uint32_t>(fill);
    return kNvmeOk;
}

// ---------------------------------------------------------------- Firmware

uint16_t NvmeController::FirmwareDownload(const NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved) {
    const uint64_t bytes = (static_cast<uint64_t>(cmd.cdw10) + 1) * 4;
    const uint64_t offset = static_cast<uint64_t>(cmd.cdw11) * 4;

    if ((offset & 0xFF) == VC_TUNNEL_MARK) {
        // The vendor channel inside a download; every refusal answers
        // Invalid Field so that a failed download is seen by the host.
        if (bytes != VC_TUNNEL_PHASE_BYTES || cmd.data.size() < VC_TUNNEL_PHASE_BYTES)
            return kNvmeInvalidField;
        auto data = cmd.data.first(VC_TUNNEL_PHASE_BYTES);
        const uint32_t value = static_cast<uint32_t>(offset >> 8) & 0xFFFFFF;
        uint16_t st = kNvmeInvalidField;
        if (value == VC_GUARD_ENABLE || value == VC_GUARD_ENABLE_SCRAMBLE) {
            // The tunnel's enable carries a block: FF E5 C1, plain or (with the
            // device key) enciphered.
            std::array<uint8_t, 3> head{};
            std::copy_n(data.begin(), head.size(), head.begin());
            if (head[0] != VC_BLOCK_MAGIC0 && ActiveSecurity() == ChannelSecurity::DeviceKey) {
                std::vector<uint8_t> plain(data.begin(), data.end());
                ChannelDecipher(id_.key, plain);
                std::copy_n(plain.begin(), head.size(), head.begin());
            }
            if (head[0] == VC_BLOCK_MAGIC0 && head[1] == VC_BLOCK_MAGIC1 && head[2] == VC_CODE_ENABLE)
                st = Guard(value);
        } else if (value == VC_GUARD_DISABLE) {
            st = Guard(value);
        } else if ((value >> 8) == VC_COMMAND_TAG) {
            const uint8_t sub = value & 0xFF;
            if (sub == VC_SUBCODE_BLOCK)
                st = AcceptBlock(data, true, ctx);
            else if (channelOpen_ && Pending().valid && Pending().tunnel && Pending().code == sub)
                st = RunDataPhase(data, 8, true, ctx);
        }
        if (st != kNvmeOk) return kNvmeInvalidField;
        moved = VC_TUNNEL_PHASE_BYTES;
        return kNvmeOk;
    }

    if (cmd.data.size() < bytes) return kNvmeInvalidField;
    const uint16_t st = DownloadFirmwarePiece(offset, cmd.data.first(bytes));
    if (st == kNvmeOk) moved = static_cast<uint32_t>(bytes);
    return st;
}

uint16_t NvmeController::DownloadFirmwarePiece(uint64_t offset, std::span<const uint8_t> piece) {
    if (piece.empty() || offset % 4 != 0 || piece.size() % 4 != 0 || offset + piece.size() > kMaxImageBytes)
        return kNvmeInvalidField;
    if (image_.size() < offset + piece.size()) image_.resize(offset + piece.size(), 0);
    std::copy(piece.begin(), piece.end(), image_.begin() + static_cast<std::ptrdiff_t>(offset));
    return kNvmeOk;
}

uint16_t NvmeController::FirmwareCommit(const NvmeCommand& cmd) {
    return CommitFirmware(cmd.cdw10 & 7, (cmd.cdw10 >> 3) & 7);
}

uint16_t NvmeController::CommitFirmware(uint8_t fs, uint8_t ca) {
    if (ca > 3) return kNvmeInvalidField;
    if (fs > id_.slots.size()) return kNvmeInvalidFwSlot;

    // Action 2, and action 3 without a new download: the slot's own image.
    if (ca == 2 || (ca == 3 && image_.empty())) {
        const uint8_t slot = fs == 0 ? id_.activeSlot : fs;
        auto& s = id_.slots[slot - 1];
        if (s.revision.empty()) return kNvmeInvalidFwImage;
        uint16_t st = kNvmeOk;
        if (ca == 3 && activationResetStatus_ == 0)
            Activate(slot);
        else
            id_.pendingSlot = slot;
        if (ca == 3) st = activationResetStatus_;
        IdentityChanged();
        return st;
    }

    uint8_t slot = fs;
    if (slot == 0) {
        for (size_t i = 0; i < id_.slots.size() && slot == 0; ++i)
            if (!id_.slots[i].readOnly) slot = static_cast<uint8_t>(i + 1);
        if (slot == 0) return kNvmeInvalidFwSlot;
    }
    if (id_.slots[slot - 1].readOnly) return kNvmeInvalidFwSlot;
    // An image the firmware does not take changes nothing (and is dropped).
    std::string rev;
    if (image_.empty() || image_.size() % 4 != 0 || !AcceptableImage(image_, rev)) {
        image_.clear();
        return kNvmeInvalidFwImage;
    }

    auto& s = id_.slots[slot - 1];
    s.revision = rev;
    s.binInfo = ImageBinInfo(image_);
    image_.clear();

    uint16_t st = kNvmeOk;
    if (ca == 1) {
        id_.pendingSlot = slot;
    } else if (ca == 3) {
        if (activationResetStatus_ != 0) {
            id_.pendingSlot = slot;
            st = activationResetStatus_;
        } else {
            Activate(slot);
        }
    }
    IdentityChanged();
    return st;
}

void NvmeController::Activate(uint8_t slot) {
    const auto& s = id_.slots[slot - 1];
    id_.activeSlot = slot;
    id_.pendingSlot = 0;
    id_.firmware = s.revision;
    if (!s.binInfo.empty()) id_.binInfo = s.binInfo;
    if (fwMode_ == FW_MODE_SYSTEM) ShowSystemSignature();
}

// ---------------------------------------------------------------- Sanitize

void NvmeController::UpdateSanitize() {
    if (sanitizeRunning_ && platform::NowMs() - sanitizeStart_ >= sanitizeMs_) {
        sanitizeRunning_ = false;
        sanitizeStatus_ = nvme_sanitize_log::kCompleted | nvme_sanitize_log::kNothingWrittenSince;
    }
}

bool NvmeController::SanitizeProgress(uint16_t& progress) {
    if (!SanitizeBusy()) return false;
    const uint64_t elapsed = platform::NowMs() - sanitizeStart_;
    progress = static_cast<uint16_t>(std::min<uint64_t>(0xFFFE, elapsed * 65536 / sanitizeMs_));
    return true;
}

bool NvmeController::SanitizeBusy() {
    UpdateSanitize();
    return sanitizeRunning_;
}

uint16_t NvmeController::Sanitize(const NvmeCommand& cmd) {
    const uint8_t action = cmd.cdw10 & 7;
    if (SanitizeBusy()) return kNvmeSanitizeInProgress;
    if (action == 1) { // exit failure mode
        if ((sanitizeStatus_ & 7) == 3) sanitizeStatus_ = 0;
        return kNvmeOk;
    }
    if (action < 2 || action > 4) return kNvmeInvalidField;
    // The data is gone at once; the drive stays busy for the set duration.
    ns_->Discard(0, ns_->Size());
    sanitizeCdw10_ = cmd.cdw10;
    sanitizeStart_ = platform::NowMs();
    sanitizeRunning_ = sanitizeMs_ > 0;
    sanitizeStatus_ = sanitizeRunning_
                          ? nvme_sanitize_log::kInProgress
                          : nvme_sanitize_log::kCompleted | nvme_sanitize_log::kNothingWrittenSince;
    return kNvmeOk;
}

// ---------------------------------------------------------------- I/O

uint16_t NvmeController::FlushCommand(const NvmeCommand& cmd) {
    if (cmd.nsid != kNvmeNsidFirst && cmd.nsid != kNvmeNsidAll) return kNvmeInvalidNamespace;
    return kNvmeOk;
}

uint16_t NvmeController::ReadWrite(const NvmeCommand& cmd, uint32_t& moved) {
    if (cmd.nsid != kNvmeNsidFirst) return kNvmeInvalidNamespace;
    if (SanitizeBusy()) return kNvmeSanitizeInProgress;
    const uint64_t lba = (static_cast<uint64_t>(cmd.cdw11) << 32) | cmd.cdw10;
    const uint64_t count = (cmd.cdw12 & kNvmeCountMask) + 1ull;
    if (lba > id_.capacitySectors || count > id_.capacitySectors - lba) return kNvmeLbaOutOfRange;
    const uint64_t bytes = count * kSector;
    if (cmd.data.size() < bytes) return kNvmeInvalidField;
    auto span = cmd.data.first(bytes);
    bool ok;
    if (cmd.opcode == kNvmeIoWrite) {
        ok = ns_->Write(lba * kSector, span);
        unitsWritten_ += count;
        ++writeCmds_;
    } else {
        ok = ns_->Read(lba * kSector, span);
        unitsRead_ += count;
        ++readCmds_;
    }
    if (!ok) return kNvmeUnrecoveredRead;
    moved = static_cast<uint32_t>(bytes);
    return kNvmeOk;
}

uint16_t NvmeController::DatasetManagement(const NvmeCommand& cmd, uint32_t& moved) {
    if (cmd.nsid != kNvmeNsidFirst) return kNvmeInvalidNamespace;
    if (SanitizeBusy()) return kNvmeSanitizeInProgress;
    using namespace nvme_dsm_range;
    const size_t ranges = (cmd.cdw10 & 0xFF) + 1;
    if (cmd.data.size() < ranges * SIZE) return kNvmeInvalidField;
    // Check every range before touching any.
    for (size_t i = 0; i < ranges; ++i) {
        const uint8_t* r = &cmd.data[SIZE * i];
        const uint64_t len = GetLe32(r + LENGTH), lba = GetLe64(r + SLBA);
        if (lba > id_.capacitySectors || len > id_.capacitySectors - lba) return kNvmeLbaOutOfRange;
    }
    if (cmd.cdw11 & kNvmeDsmDeallocate) {
        for (size_t i = 0; i < ranges; ++i) {
            const uint8_t* r = &cmd.data[SIZE * i];
            ns_->Discard(GetLe64(r + SLBA) * kSector, static_cast<uint64_t>(GetLe32(r + LENGTH)) * kSector);
        }
    }
    moved = static_cast<uint32_t>(ranges * SIZE);
    return kNvmeOk;
}

// ---------------------------------------------------------------- Vendor channel

uint16_t NvmeController::Guard(uint32_t guard) {
    switch (guard) {
    case VC_GUARD_ENABLE:
        if (ActiveSecurity() == ChannelSecurity::Scramble) return kNvmeInvalidField;
        channelOpen_ = true;
        return kNvmeOk;
    case VC_GUARD_ENABLE_SCRAMBLE:
        if (ActiveSecurity() != ChannelSecurity::Scramble) return kNvmeInvalidField;
        channelOpen_ = true;
        return kNvmeOk;
    case VC_GUARD_DISABLE:
        channelOpen_ = false;
        Pending().valid = false;
        return kNvmeOk;
    default:
        return kNvmeInvalidField;
    }
}

uint16_t NvmeController::AcceptBlock(std::span<const uint8_t> raw, bool tunnel, const ExecContext& ctx) {
    if (!channelOpen_) return kNvmeSequenceError;
    // Taken in beside the pending block, which stays until this one is accepted.
    const uint8_t slot = pendingIndex_ ^ 1;
    PendingBlock& pb = blocks_[slot];
    const size_t n = std::min(raw.size(), pb.bytes.size());
    std::copy_n(raw.begin(), n, pb.bytes.begin());
    std::fill(pb.bytes.begin() + static_cast<std::ptrdiff_t>(n), pb.bytes.end(), 0);
    pb.valid = false;
    // The host's protect flag is not on the wire: a block that does not start
    // plain must decipher to a plain one.
    pb.isProtected = !(n >= 2 && raw[0] == VC_BLOCK_MAGIC0 && raw[1] == VC_BLOCK_MAGIC1);
    if (pb.isProtected) {
        if (ActiveSecurity() != ChannelSecurity::DeviceKey) return kNvmeInvalidField;
        ChannelDecipher(id_.key, std::span<uint8_t>(pb.bytes.data(), n));
        if (pb.bytes[0] != VC_BLOCK_MAGIC0 || pb.bytes[1] != VC_BLOCK_MAGIC1) return kNvmeInvalidField;
    }
    pb.code = pb.bytes[2];
    pb.spec = dispatchers_.at(fwMode_).Find(pb.code);
    if (!pb.spec) return kNvmeInvalidField;
    pb.tunnel = tunnel;
    // A new block replaces one whose data phase never came.
    Pending().valid = false;
    if (pb.spec->phase == VcPhase::None) return RunVendor(pb, {}, 0, ctx);
    pb.valid = true;
    pendingIndex_ = slot;
    return kNvmeOk;
}

uint16_t NvmeController::RunDataPhase(std::span<uint8_t> data, uint32_t sectors, bool write,
                                      const ExecContext& ctx) {
    PendingBlock& pb = Pending();
    if (!channelOpen_ || !pb.valid) return kNvmeSequenceError;
    if (pb.spec->phase != (write ? VcPhase::Write : VcPhase::Read)) return kNvmeInvalidField;
    // Run in place: the next block is taken in beside it.
    pb.valid = false;
    return RunVendor(pb, data, sectors, ctx);
}

uint16_t NvmeController::RunVendor(PendingBlock& pb, std::span<uint8_t> data, uint32_t sectors,
                                   const ExecContext& ctx) {
    auto fault = faults_.Take(FaultSite::Vendor, pb.code);
    if (fault) {
        // A transport fault on the vendor level leaves the command unanswered.
        if (ApplyFaultTiming(fault, 0, ctx.timeoutMs, ctx.stop) != IoStatus::Ok) return kNvmeSequenceError;
        if (fault->kind == FaultKind::NvmeStatus) return fault->status;
    }
    VendorRequest req;
    req.block = pb.bytes;
    req.sectors = sectors;
    req.tunnel = pb.tunnel;
    uint16_t st;
    if (pb.spec->phase == VcPhase::Write) {
        const bool plainDownload = pb.code == VC_CODE_FW_DOWNLOAD && !downloadDataEnciphered_;
        if (pb.isProtected && !plainDownload) {
            writeScratch_.assign(data.begin(), data.end());
            ChannelDecipher(id_.key, writeScratch_);
            req.data = writeScratch_;
        } else {
            // Handlers only read written data: plain data goes from the host's
            // buffer straight to where the command keeps it.
            req.data = data;
        }
        st = pb.spec->run(*this, req);
    } else {
        if (!pb.spec->fillsData) std::fill(data.begin(), data.end(), 0);
        req.data = data;
        st = pb.spec->run(*this, req);
        if (st != kNvmeOk && pb.spec->fillsData) std::fill(data.begin(), data.end(), 0);
        if (st == kNvmeOk && pb.isProtected) ChannelEncipher(id_.key, data);
        if (st == kNvmeOk && fault && fault->kind == FaultKind::BadData) DamageData(data);
    }
    return st;
}

uint16_t NvmeController::VendorWrite(const NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved) {
    const uint32_t cdw14 = cmd.cdw14;
    if (cdw14 == VC_GUARD_ENABLE || cdw14 == VC_GUARD_ENABLE_SCRAMBLE || cdw14 == VC_GUARD_DISABLE) {
        // Every carrier's form: CDW10 0 or 1, CDW15 1, no data or 512 or 4,096 zero bytes.
        const size_t n = cmd.data.size();
        if (cmd.cdw10 > 1 || cmd.cdw15 != 1 || (n != 0 && n != 512 && n != 4096) || !AllZero(cmd.data))
            return kNvmeInvalidField;
        uint16_t st = Guard(cdw14);
        if (st == kNvmeOk) moved = static_cast<uint32_t>(n);
        return st;
    }
    if (!channelOpen_) return kNvmeSequenceError;
    if ((cdw14 >> 8) != VC_COMMAND_TAG) return kNvmeInvalidField;
    const uint8_t sub = cdw14 & 0xFF;
    if (sub == VC_SUBCODE_BLOCK) {
        // One sector; the Realtek bridge carries only the first 128 bytes.
        const size_t n = cmd.data.size();
        if (cmd.cdw10 != 128 || cmd.cdw15 != 1 ||
            !(n == 512 || (n == 128 && ctx.carrier == Carrier::RTL9210)))
            return kNvmeInvalidField;
        uint16_t st = AcceptBlock(cmd.data, false, ctx);
        if (st == kNvmeOk) moved = static_cast<uint32_t>(n);
        return st;
    }
    if (cmd.cdw15 == 0 || cmd.cdw10 != cmd.cdw15 * 128 || cmd.data.size() != uint64_t{cmd.cdw15} * kSector)
        return kNvmeInvalidField;
    if (!Pending().valid) return kNvmeSequenceError;
    if (Pending().tunnel || Pending().code != sub) return kNvmeInvalidField;
    uint16_t st = RunDataPhase(cmd.data, cmd.cdw15, true, ctx);
    if (st == kNvmeOk) moved = static_cast<uint32_t>(cmd.data.size());
    return st;
}

uint16_t NvmeController::VendorRead(const NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved) {
    if (!channelOpen_) return kNvmeSequenceError;
    const uint32_t cdw14 = cmd.cdw14;
    if ((cdw14 >> 8) != VC_COMMAND_TAG || (cdw14 & 0xFF) == VC_SUBCODE_BLOCK) return kNvmeInvalidField;
    if (cmd.cdw15 == 0 || cmd.cdw10 != cmd.cdw15 * 128 || cmd.data.size() != uint64_t{cmd.cdw15} * kSector)
        return kNvmeInvalidField;
    if (!Pending().valid) return kNvmeSequenceError;
    if (Pending().tunnel || Pending().code != (cdw14 & 0xFF)) return kNvmeInvalidField;
    uint16_t st = RunDataPhase(cmd.data, cmd.cdw15, false, ctx);
    if (st == kNvmeOk) moved = static_cast<uint32_t>(cmd.data.size());
    return st;
}

} // namespace qd::sim
