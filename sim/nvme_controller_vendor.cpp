/*
 * Runs vendor commands over a guarded channel. A guard value opens it, a block then names a
 * command, and a read or write with the same code carries the data; a command without a data phase
 * runs as soon as its block is accepted. VendorWrite and VendorRead check the form of the NVMe
 * command, AcceptBlock and RunDataPhase keep the order of steps, and RunVendor applies faults,
 * handles the cipher and calls the handler. Two block buffers take turns, so a refused block
 * leaves the pending one usable.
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

using platform::IoStatus;
using platform::NvmeCommand;

namespace {

// Empty data counts as all zero, which lets a guard command come without data.
bool AllZero(std::span<const uint8_t> d) {
    return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

} // namespace

// ---------------------------------------------------------------- Vendor channel

uint16_t NvmeController::Guard(uint32_t guard) {
    switch (guard) {
    case VC_GUARD_ENABLE:
        // Each enable value fits one kind of channel security, and a mismatch leaves the channel
        // as it was, open or closed.
        if (ActiveSecurity() == ChannelSecurity::Scramble) return kNvmeInvalidField;
        channelOpen_ = true;
        return kNvmeOk;
    case VC_GUARD_ENABLE_SCRAMBLE:
        if (ActiveSecurity() != ChannelSecurity::Scramble) return kNvmeInvalidField;
        channelOpen_ = true;
        return kNvmeOk;
    case VC_GUARD_DISABLE:
        channelOpen_ = false;
        // A block accepted before the close must not be matched with a data phase after the
        // channel is opened again.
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
    // Zero beyond what was sent: only what an earlier, longer block left.
    if (pb.filled > n) std::fill_n(pb.bytes.begin() + static_cast<std::ptrdiff_t>(n), pb.filled - n, 0);
    // Stored before any check can refuse the block, so the next use of this buffer knows how many
    // bytes to clear.
    pb.filled = n;
    pb.valid = false;
    // The host's protect flag is not on the wire: a block that does not start
    // plain must decipher to a plain one.
    pb.isProtected = !(n >= 2 && raw[0] == VC_BLOCK_MAGIC0 && raw[1] == VC_BLOCK_MAGIC1);
    if (pb.isProtected) {
        if (ActiveSecurity() != ChannelSecurity::DeviceKey) return kNvmeInvalidField;
        ChannelDecipher(id_.key, std::span<uint8_t>(pb.bytes.data(), n));
        // Deciphering reports no error here; a wrong key or damaged block shows up as missing
        // magic bytes.
        if (pb.bytes[0] != VC_BLOCK_MAGIC0 || pb.bytes[1] != VC_BLOCK_MAGIC1) return kNvmeInvalidField;
    }
    pb.code = pb.bytes[2];
    // The lookup depends on the firmware mode, so one code can mean different commands in
    // different modes.
    pb.spec = dispatchers_.at(fwMode_).Find(pb.code);
    if (!pb.spec) return kNvmeInvalidField;
    pb.tunnel = tunnel;
    // A new block replaces one whose data phase never came.
    Pending().valid = false;
    // The block is never marked valid on this path, so no data phase can follow it, and
    // pendingIndex_ stays where it was.
    if (pb.spec->phase == VcPhase::None) return RunVendor(pb, {}, 0, ctx);
    pb.valid = true;
    pendingIndex_ = slot;
    return kNvmeOk;
}

uint16_t NvmeController::RunDataPhase(std::span<uint8_t> data, uint32_t sectors, bool write,
                                      const ExecContext& ctx) {
    PendingBlock& pb = Pending();
    if (!channelOpen_ || !pb.valid) return kNvmeSequenceError;
    // A data phase in the wrong direction is refused before the block is used up, so the host can
    // still send the right one.
    if (pb.spec->phase != (write ? VcPhase::Write : VcPhase::Read)) return kNvmeInvalidField;
    // Run in place: the next block is taken in beside it.
    pb.valid = false;
    // The block is spent even if the command fails; the host has to send it again before another
    // data phase.
    return RunVendor(pb, data, sectors, ctx);
}

uint16_t NvmeController::RunVendor(PendingBlock& pb, std::span<uint8_t> data, uint32_t sectors,
                                   const ExecContext& ctx) {
    auto fault = faults_.Take(FaultSite::Vendor, pb.code);
    if (fault) {
        // A transport fault on the vendor level leaves the command unanswered.
        if (ApplyFaultTiming(fault, 0, ctx.timeoutMs, ctx.stop) != IoStatus::Ok) return kNvmeSequenceError;
        // An injected status returns before the handler runs, so the command has no effect on the
        // drive. A BadData fault is held until the handler has finished.
        if (fault->kind == FaultKind::NvmeStatus) return fault->status;
    }
    VendorRequest req;
    req.block = pb.bytes;
    req.sectors = sectors;
    req.tunnel = pb.tunnel;
    uint16_t st;
    if (pb.spec->phase == VcPhase::Write) {
        const bool plainDownload = pb.code == VC_CODE_FW_DOWNLOAD && !downloadDataEnciphered_;
        // Written data is enciphered when its block was, except for a firmware download, whose
        // data is taken as plain unless downloadDataEnciphered_ is set.
        if (pb.isProtected && !plainDownload) {
            // A copy is deciphered, so the host's buffer keeps the bytes it sent.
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
        // A handler without fillsData starts from zeros and need only write the bytes that differ.
        // One with fillsData skips this pass and has to write the whole buffer itself.
        if (!pb.spec->fillsData) std::fill(data.begin(), data.end(), 0);
        req.data = data;
        st = pb.spec->run(*this, req);
        // A handler that failed midway may have left part of its answer, which must not reach the
        // host.
        if (st != kNvmeOk && pb.spec->fillsData) std::fill(data.begin(), data.end(), 0);
        if (st == kNvmeOk && pb.isProtected) ChannelEncipher(id_.key, data);
        // Damage comes after enciphering, so it hits the bytes as the host receives them.
        if (st == kNvmeOk && fault && fault->kind == FaultKind::BadData) DamageData(data);
    }
    return st;
}

uint16_t NvmeController::VendorWrite(const NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved) {
    const uint32_t cdw14 = cmd.cdw14;
    // Guards are recognised before the open check, because an enable has to work on a closed
    // channel.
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
    // The shift keeps all the upper 24 bits, so a stray bit above the tag is refused too. The low
    // byte is the subcode.
    if ((cdw14 >> 8) != VC_COMMAND_TAG) return kNvmeInvalidField;
    const uint8_t sub = cdw14 & 0xFF;
    if (sub == VC_SUBCODE_BLOCK) {
        // One sector; the Realtek bridge carries only the first 128 bytes.
        const size_t n = cmd.data.size();
        // CDW10 counts dwords, and 128 of them make 512 bytes. It stays 128 even when the bridge
        // delivers only 128 bytes.
        if (cmd.cdw10 != 128 || cmd.cdw15 != 1 ||
            !(n == 512 || (n == 128 && ctx.carrier == Carrier::RTL9210)))
            return kNvmeInvalidField;
        uint16_t st = AcceptBlock(cmd.data, false, ctx);
        if (st == kNvmeOk) moved = static_cast<uint32_t>(n);
        return st;
    }
    // Dwords, sectors and buffer must agree: 8 sectors need a CDW10 of 1024 and 4,096 bytes. The
    // size is compared in 64 bits, so a sector count whose 32-bit product with 128 wraps does not
    // slip through.
    if (cmd.cdw15 == 0 || cmd.cdw10 != cmd.cdw15 * 128 || cmd.data.size() != uint64_t{cmd.cdw15} * kSector)
        return kNvmeInvalidField;
    if (!Pending().valid) return kNvmeSequenceError;
    // A block that came through the tunnel cannot be completed here. The refusal leaves it
    // pending.
    if (Pending().tunnel || Pending().code != sub) return kNvmeInvalidField;
    uint16_t st = RunDataPhase(cmd.data, cmd.cdw15, true, ctx);
    if (st == kNvmeOk) moved = static_cast<uint32_t>(cmd.data.size());
    return st;
}

uint16_t NvmeController::VendorRead(const NvmeCommand& cmd, const ExecContext& ctx, uint32_t& moved) {
    if (!channelOpen_) return kNvmeSequenceError;
    const uint32_t cdw14 = cmd.cdw14;
    // Blocks are only ever written, so their subcode is refused on a read.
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
