/*
 * Carries a command of the simulated drive from arrival to completion and keeps the identity,
 * power and start-up state around it. Execute takes an injected fault first, turns commands away
 * while a firmware boots, then finds the opcode in a static table whose handler fills the outcome.
 * Failed statuses go through RecordError into the error log and the persistent error count. The
 * same tables produce the command effects page. PowerOn and RunFirmware choose fwMode_, on which
 * the channel protection depends, and changes to the persistent identity are announced through one
 * callback.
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
#include <optional>

namespace qd::sim {

using controller_parts::kOui;
using controller_parts::kSector;

using platform::DataDirection;
using platform::IoStatus;
using platform::NvmeCommand;

namespace {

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

uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    // Taken as unsigned char so that a byte above 0x7F, say 0xE9, is mixed in as 233 and not
    // sign-extended over the upper bits.
    for (unsigned char c : s)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

} // namespace

// Repairs an identity that arrives incomplete, so later code can index slots with activeSlot - 1.
// The fault plan is held by reference and must outlive the controller.
NvmeController::NvmeController(ControllerIdentity identity, std::unique_ptr<SparseStore> ns,
                               std::unique_ptr<SparseStore> ram, FaultPlan& faults)
    : id_(std::move(identity)), ns_(std::move(ns)), ram_(std::move(ram)), faults_(faults) {
    // The log resumes from the stored lifetime count, so errors recorded from now on continue it.
    errors_.SetCount(id_.errorCount);
    // Indexing the map creates an empty dispatcher for these modes. Dispatcher() looks them up
    // with at(), which throws for a mode that has no entry.
    for (FW_MODE m :
         {FW_MODE_UNKNOWN, FW_MODE_LOADER, FW_MODE_GDP, FW_MODE_RDT, FW_MODE_SYSTEM, SIM_FW_MODE_SLT})
        dispatchers_[m];
    // Slots are numbered from 1. With three slots an activeSlot of 0 or 4 falls back to 1, and an
    // empty list must gain a slot first or that fallback would point at nothing.
    if (id_.slots.empty()) id_.slots.resize(1);
    if (id_.activeSlot < 1 || id_.activeSlot > id_.slots.size()) id_.activeSlot = 1;
    auto& active = id_.slots[id_.activeSlot - 1];
    if (active.revision.empty()) active.revision = id_.firmware;
}

// The key is stored whatever the mode, and leaving the argument out zeroes it. The setting takes
// effect on the channel only while the system firmware runs (ActiveSecurity).
void NvmeController::SetSecurity(ChannelSecurity s, const std::array<uint8_t, 16>& key) {
    id_.security = s;
    id_.key = key;
    IdentityChanged();
}

void NvmeController::SetVendorLogPage(uint8_t lid, std::vector<uint8_t> page) {
    // A shorter page is padded with zeros and a longer one is cut, so a stored page is exactly
    // 4,096 bytes.
    page.resize(4096, 0);
    vendorPages_[lid] = std::move(page);
}

// An address that was not set reads as 0 and is not added to the map. Whether the read should fail
// is a separate question, answered by RegisterReadable.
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
    // The comparison also guards the unsigned subtraction: powered on at 5000 with the clock now
    // at 3000 gives 0, not a huge wrapped value.
    return powered_ && now > poweredAt_ ? now - poweredAt_ : 0;
}

void NvmeController::ClearSmartCounters() {
    unitsRead_ = unitsWritten_ = 0;
    id_.powerCycles = 0;
    id_.powerOnMs = 0;
    // Restarting the span matters as much as zeroing the total, since PowerOnMs adds both and
    // would otherwise still show the time since power-on.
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
    // Add the span before moving its start. With 1000 ms stored and 500 ms running, the total
    // becomes 1500 and the span 0, so PowerOnMs is unchanged and a second call does not count the
    // time twice.
    id_.powerOnMs += PoweredSpanMs();
    poweredAt_ = platform::NowMs();
    IdentityChanged();
}

std::array<uint8_t, 8> NvmeController::Eui64() const {
    // One nonzero byte is enough for the stored identifier to be used as it is.
    if (std::any_of(id_.eui64.begin(), id_.eui64.end(), [](uint8_t b) { return b != 0; })) return id_.eui64;
    std::array<uint8_t, 8> e{};
    std::copy(kOui.begin(), kOui.end(), e.begin());
    // The low 40 bits of the hash fill bytes 3 to 7, lowest byte first: a hash ending in
    // 0x5566778899 gives 99 88 77 66 55. The result follows from the serial number alone, so it
    // survives a restart without being stored.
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
    // The prefix gives the extension a different hash input from the one Eui64 uses, so the two
    // halves do not simply repeat the same hash bytes.
    const uint64_t h = Fnv1a("NGUID" + id_.serial);
    for (int i = 0; i < 8; ++i)
        g[i] = static_cast<uint8_t>(h >> (8 * i));
    const auto e = Eui64();
    std::copy(e.begin(), e.end(), g.begin() + 8);
    return g;
}

void NvmeController::PowerOff() {
    // Checked while fwMode_ still names the firmware that was running; this method leaves the mode
    // for PowerOn to choose.
    if (fwMode_ == FW_MODE_RDT) StopSortingRun(*this);
    // A second power-off adds no time and announces nothing, but the volatile state below is still
    // dropped.
    if (powered_) {
        id_.powerOnMs += PoweredSpanMs();
        powered_ = false;
        IdentityChanged();
    }
    gdpFlash_ = {};
    calibration_.run = {};
    channelOpen_ = false;
    Pending().valid = false;
    // A partly downloaded image is lost with the power. RunFirmware has no such step.
    image_.clear();
}

void NvmeController::ShowSystemSignature() {
    // The system firmware's code carries its bin-info record at RAM 192,
    // where the host's mode probe looks for the brand signature.
    const auto page = VendorPage(0xC1);
    // The span is built without a length check, so VendorPage must return at least 64 bytes for
    // C1h. The copy fills RAM 192 to 255.
    ram_->Write(192, std::span<const uint8_t>(page.data(), 64));
    // and its parameter page, from the block it booted from.
    LoadSystemParamPage(*this);
}

void NvmeController::RunFirmware(FW_MODE m) {
    // The old mode must be tested before fwMode_ is overwritten, or a sorting run would not be
    // stopped when another firmware takes over. Jumping from RDT to RDT stops the run and starts a
    // new one.
    if (fwMode_ == FW_MODE_RDT) StopSortingRun(*this);
    fwMode_ = m;
    gdpFlash_ = {};
    calibration_.run = {};
    if (m == FW_MODE_SYSTEM) ShowSystemSignature();
    channelOpen_ = false;
    Pending().valid = false;
    const uint64_t delay = bootDelayMs_.count(m) ? bootDelayMs_[m] : 0;
    const uint64_t now = platform::NowMs();
    // Saturates instead of wrapping: a delay of UINT64_MAX added to the clock would otherwise land
    // in the past and the drive would come up at once. A delay of 0 gives the present time, which
    // Booting no longer counts as waiting.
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
    // A power cycle ends any boot delay left by a jump, even an endless one.
    bootReadyAt_ = 0;
    ++id_.powerCycles;
    // Does nothing after a proper PowerOff. If the drive was still powered, this keeps the earlier
    // span, which resetting poweredAt_ below would lose.
    id_.powerOnMs += PoweredSpanMs();
    powered_ = true;
    poweredAt_ = platform::NowMs();
    features_.Reset();
    // Runs before ShowSystemSignature so that the signature is made from the newly activated
    // identity. A pending slot outside the list is ignored, and the request is cleared either way.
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
    // The fault is taken before the boot check, so a command turned away as not ready can still
    // use one up.
    auto fault = faults_.Take(admin ? FaultSite::Admin : FaultSite::Io, cmd.opcode);
    ++nextCommandId_[admin ? 0 : 1];
    if (fault) {
        out.io = ApplyFaultTiming(fault, 0, ctx.timeoutMs, ctx.stop);
        // No completion reaches the host in this case, so no error entry is recorded either.
        if (out.io != IoStatus::Ok) return out;
        // The injected status replaces the command: its handler does not run, and the status is
        // passed on as given, without Do Not Retry being added. An injected success therefore
        // reports a command that did nothing.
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
    // The buffer is copied before the handler overwrites it, because CutDataIn needs the earlier
    // contents. Other commands skip the cost of the copy.
    if (cut) before.assign(cmd.data.begin(), cmd.data.end());
    out.status = Dispatch(admin ? AdminCommands() : IoCommands(), cmd, ctx, out);
    if (out.status != kNvmeOk) {
        out.transferred = 0;
        out.dw0 = 0;
        // IsFinal compares whole values, so it has to see the status before this bit is added. The
        // error log then records the status with the bit set.
        if (IsFinal(out.status)) out.status |= kNvmeDnr;
        RecordError(cmd, admin, out.status);
    }
    if (cut && out.status == kNvmeOk) {
        CutDataIn(*fault, cmd.data, before, out.transferred);
        out.cut = true;
    }
    // A failed command has transferred set to 0 above, so nothing is damaged. The minimum keeps
    // first() within the buffer should the count exceed it.
    if (fault && fault->kind == FaultKind::BadData && cmd.direction == DataDirection::In)
        DamageData(cmd.data.first(std::min<size_t>(out.transferred, cmd.data.size())));
    return out;
}

void NvmeController::RecordError(const NvmeCommand& cmd, bool admin, uint16_t status) {
    ErrorEntry e;
    e.queueId = admin ? 0 : 1;
    // Execute has already advanced the counter for this queue, so the first command is logged with
    // ID 1. The 16-bit counter wraps to 0 after 65,535.
    e.commandId = nextCommandId_[admin ? 0 : 1];
    e.status = status;
    e.nsid = cmd.nsid;
    // Reads and writes carry the start LBA in two halves: CDW11 = 1 and CDW10 = 2 give
    // 0x100000002. Other commands leave the entry's default.
    if (!admin && (cmd.opcode == kNvmeIoWrite || cmd.opcode == kNvmeIoRead))
        e.lba = (static_cast<uint64_t>(cmd.cdw11) << 32) | cmd.cdw10;
    errors_.Record(e);
    id_.errorCount = errors_.Count();
    IdentityChanged();
}

std::span<const NvmeController::CommandEntry> NvmeController::AdminCommands() {
    using C = NvmeController;
    // An entry added here is both dispatched and reported in the effects page, so its flags must
    // match what the handler can change. The handlers are plain function pointers, which is why
    // the lambdas capture nothing and receive the controller as an argument.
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
    // Opcodes are separate from the admin set: the same number may appear in both tables, and
    // Execute picks the table by queue.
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
    // The first match wins, so an opcode listed twice in a table would leave its second handler
    // unreached.
    for (const auto& e : table)
        if (e.opcode == cmd.opcode) return e.run(*this, cmd, ctx, out);
    return kNvmeInvalidOpcode;
}

std::vector<uint8_t> NvmeController::CommandEffectsPage() const {
    using namespace nvme_effects;
    // Opcodes absent from the tables keep a zero entry, whose clear supported bit tells the host
    // that the command is not available.
    std::vector<uint8_t> page(SIZE, 0);
    for (const auto& e : AdminCommands())
        PutLe32(&page[ADMIN + ENTRY_LEN * e.opcode], e.effects);
    for (const auto& e : IoCommands())
        PutLe32(&page[IO + ENTRY_LEN * e.opcode], e.effects);
    return page;
}

} // namespace qd::sim
