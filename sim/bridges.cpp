/*
 * Runs the NVMe commands that three USB bridge chips carry inside vendor CDBs on the simulated
 * controller. A command takes several CDBs: one stores the submission entry through Submit, a
 * later one brings the data and calls Execute, which decodes the entry, runs it and keeps the
 * encoded completion. JMS583 and RTL9210 let the host read that completion back with a further
 * CDB. The stored entry and completion live in BridgeBase, so the chip classes only check their
 * own CDB layout and choose the phase. A phase that comes too early gets a sequence error.
 */
#include "sim/bridges.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/bridge_wire.h"
#include "qdlib/records/nvme_wire.h"
#include "sim/scsi_target.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

using platform::DataDirection;
using platform::IoStatus;
using platform::ScsiCommand;
using platform::ScsiResult;

// Buffer and direction come from the CDB that carried the data, not from the entry, so the caller
// must have cut the span to the length it wants moved.
platform::NvmeCommand DecodeSubmission(const std::array<uint8_t, kNvmeSqeBytes>& sqe, std::span<uint8_t> data,
                                       DataDirection dir) {
    const NvmeSubmission s = DecodeNvmeSubmission(sqe.data());
    platform::NvmeCommand c;
    c.opcode = s.opcode;
    c.flags = s.flags;
    c.nsid = s.nsid;
    c.cdw2 = s.cdw2;
    c.cdw3 = s.cdw3;
    c.cdw10 = s.cdw10;
    c.cdw11 = s.cdw11;
    c.cdw12 = s.cdw12;
    c.cdw13 = s.cdw13;
    c.cdw14 = s.cdw14;
    c.cdw15 = s.cdw15;
    c.data = data;
    c.direction = dir;
    return c;
}

std::array<uint8_t, kNvmeCqeBytes> EncodeCompletion(const NvmeOutcome& o) {
    return EncodeNvmeCompletion(o.dw0, o.status);
}

namespace {

ScsiResult InvalidField() {
    return CheckCondition(kSenseIllegalRequest, kAscInvalidFieldInCdb);
}
// The answer to a phase with nothing to work on: data without a stored submission, or a completion
// read before a command has completed.
ScsiResult OutOfSequence() {
    return CheckCondition(kSenseIllegalRequest, kAscSequenceError);
}

// What the three chips share: the pending entry and the last completion.
class BridgeBase : public BridgeFrontEnd {
  public:
    explicit BridgeBase(NvmeController& ctrl) : ctrl_(ctrl) {}
    // The entry and completion bytes stay in place but are unreachable once both flags are down.
    // The failure-reporting setting is kept, as it belongs to the chip model and not to a command.
    void Reset() override {
        pending_ = false;
        completed_ = false;
    }
    bool SetStatusOnlyInCompletion(bool on) override {
        statusOnlyInCompletion_ = on;
        return true;
    }

  protected:
    // Copies the entry, because the CDB that brought it ends before the data phase comes. The span
    // must hold at least 64 bytes, which the callers check. A second submission before the data
    // phase replaces the first.
    void Submit(std::span<const uint8_t> sqe, bool admin) {
        std::copy_n(sqe.begin(), kNvmeSqeBytes, sqe_.begin());
        admin_ = admin;
        pending_ = true;
    }

    // Runs the pending command with this phase's data; CHECK CONDITION when
    // the controller fails it, unless only the completion reports failures
    // (the status stays for the completion either way).
    ScsiResult Execute(std::span<uint8_t> data, DataDirection dir, const ExecContext& ctx) {
        if (!pending_) return OutOfSequence();
        // The entry is used up here, before the direction check, so a command refused below must
        // be submitted again. A data-phase CDB that Handle refuses earlier never gets this far and
        // leaves the entry pending.
        pending_ = false;
        // The opcode's low bits name its data direction; data the other way is refused.
        const uint8_t xfer = sqe_[nvme_sqe::OPCODE] & kNvmeXferMask;
        // Only a plain contradiction is refused: an NVMe Read (opcode 0x02) in a data-out phase,
        // for example. An empty buffer passes with every opcode.
        if (!data.empty() && ((dir == DataDirection::Out && xfer == kNvmeXferFromDrive) ||
                              (dir == DataDirection::In && xfer == kNvmeXferToDrive)))
            return InvalidField();
        NvmeOutcome o = ctrl_.Execute(DecodeSubmission(sqe_, data, data.empty() ? DataDirection::None : dir),
                                      admin_, ctx);
        // A transport error has no NVMe status, so it leaves before a completion is stored.
        if (o.io != IoStatus::Ok) return {o.io, 0, {}, 0};
        // The completion is stored before the status is judged, so a failed command can be read
        // back too.
        completion_ = EncodeCompletion(o);
        completed_ = true;
        if (o.status != kNvmeOk && !statusOnlyInCompletion_) return CheckConditionFor(o.status);
        return Good(o.transferred);
    }

    // The buffer may be larger than the length in the CDB, never smaller. A zero length moves
    // nothing, so its direction is not compared.
    static bool Fits(const ScsiCommand& cmd, uint64_t len, DataDirection dir) {
        return cmd.data.size() >= len && (len == 0 || cmd.direction == dir);
    }

    // Held by reference: the controller must outlive the bridge.
    NvmeController& ctrl_;
    std::array<uint8_t, kNvmeSqeBytes> sqe_{};
    bool admin_ = true;
    bool pending_ = false;
    std::array<uint8_t, kNvmeCqeBytes> completion_{};
    bool completed_ = false;
    bool statusOnlyInCompletion_ = false;
};

// JMS583: 0xA1 CDBs; payload page, one data phase, status page.
class Jms583 final : public BridgeBase {
  public:
    using BridgeBase::BridgeBase;
    std::optional<ScsiResult> Handle(const ScsiCommand& cmd, const ExecContext& ctx) override {
        const auto& cdb = cmd.cdb;
        if (cdb.size() < jms_cdb::LENGTH || cdb[jms_cdb::OPCODE] != jms_cdb::kOpcode) return std::nullopt;
        const uint8_t phase = cdb[jms_cdb::PHASE] & jms_cdb::kPhaseMask;
        // Only the payload phase uses the queue flag; the data phases run the command on the queue
        // stored with the entry.
        const bool admin = (cdb[jms_cdb::PHASE] & jms_cdb::kAdmin) != 0;
        // The length is 24 bits, high byte first: 00 02 00 is 512 bytes.
        const uint32_t len = (static_cast<uint32_t>(cdb[jms_cdb::XFER_LEN]) << 16) |
                             (cdb[jms_cdb::XFER_LEN + 1] << 8) | cdb[jms_cdb::XFER_LEN + 2];
        switch (phase) {
        case jms_cdb::kPhasePayload: {
            // The payload page must reach past the entry: 8 bytes up to it plus 64 of its own, so
            // 72 at least.
            if (!Fits(cmd, len, DataDirection::Out) || len < jm_page::ENTRY + kNvmeSqeBytes)
                return InvalidField();
            if (std::memcmp(cmd.data.data() + jm_page::SIGNATURE, jm_page::kSignature,
                            jm_page::SIGNATURE_LEN) != 0)
                return InvalidField();
            Submit(cmd.data.subspan(jm_page::ENTRY, kNvmeSqeBytes), admin);
            return Good(len);
        }
        case jms_cdb::kPhaseNoData:
            return Execute({}, DataDirection::None, ctx);
        case jms_cdb::kPhaseDataIn:
            if (!Fits(cmd, len, DataDirection::In)) return InvalidField();
            return Execute(cmd.data.first(len), DataDirection::In, ctx);
        case jms_cdb::kPhaseDataOut:
            if (!Fits(cmd, len, DataDirection::Out)) return InvalidField();
            return Execute(cmd.data.first(len), DataDirection::Out, ctx);
        case jms_cdb::kPhaseStatus: { // status page: the "NVME" signature, the completion at bytes 8..23
            if (!Fits(cmd, len, DataDirection::In)) return InvalidField();
            // Reading the page does not clear the completion, so the host may read it again.
            if (!completed_) return OutOfSequence();
            std::array<uint8_t, jm_page::SIZE> page{};
            std::memcpy(page.data() + jm_page::SIGNATURE, jm_page::kSignature, jm_page::SIGNATURE_LEN);
            std::copy(completion_.begin(), completion_.end(), page.begin() + jm_page::ENTRY);
            // A short request gets the start of the page. A longer one gets the whole page, and
            // the count returned is what was copied, not what was asked for.
            const size_t n = std::min<size_t>(len, page.size());
            std::copy_n(page.begin(), n, cmd.data.begin());
            return Good(static_cast<uint32_t>(n));
        }
        default:
            return InvalidField();
        }
    }
};

// ASM2362: 0xEA (out) / 0xEB (in) 0x5A; command phase 0x80, data phase 0x81.
class Asm2362 final : public BridgeBase {
  public:
    using BridgeBase::BridgeBase;
    // Only switching the mode off succeeds, since that is the state the chip is already in.
    // Switching it on returns false and changes nothing.
    bool SetStatusOnlyInCompletion(bool on) override { return !on; }
    std::optional<ScsiResult> Handle(const ScsiCommand& cmd, const ExecContext& ctx) override {
        const auto& cdb = cmd.cdb;
        if (cdb.size() < asm_cdb::LENGTH ||
            (cdb[asm_cdb::OPCODE] != asm_cdb::kOpcodeOut && cdb[asm_cdb::OPCODE] != asm_cdb::kOpcodeIn) ||
            cdb[asm_cdb::SIGNATURE] != asm_cdb::kSignature)
            return std::nullopt;
        const bool out = cdb[asm_cdb::OPCODE] == asm_cdb::kOpcodeOut;
        const DataDirection dir = out ? DataDirection::Out : DataDirection::In;
        // Every value other than the admin one selects an I/O queue. As with the JMS583, only the
        // command phase stores it.
        const bool admin = cdb[asm_cdb::QUEUE] == asm_cdb::kQueueAdmin;
        const uint8_t code = cdb[asm_cdb::DIRECTION];
        const uint32_t len = GetBe32(&cdb[asm_cdb::XFER_LEN]);
        // Checked before the phase is looked at, so the first() calls below cannot run past the
        // buffer.
        if (!Fits(cmd, len, dir)) return InvalidField();
        switch (cdb[asm_cdb::PHASE]) {
        case asm_cdb::kPhaseCommand:
            // The entry travels from the host, so the command phase is valid under the out opcode
            // only.
            if (!out || len < kNvmeSqeBytes) return InvalidField();
            Submit(cmd.data.first(kNvmeSqeBytes), admin);
            return Good(len);
        case asm_cdb::kPhaseData:
            // Direction code of a data phase: data in or data out.
            if (len > 0 && code != (out ? asm_cdb::kDirOut : asm_cdb::kDirIn)) return InvalidField();
            return Execute(cmd.data.first(len), dir, ctx);
        default:
            return InvalidField();
        }
    }
};

// RTL9210: send 0xE5/0xF7, data 0xE5 or 0xE4/0xF8, completion 0xE4/0xF9;
// unlock 0xE2 and set-data-mode 0xE3.
class Rtl9210 final : public BridgeBase {
  public:
    // Failures are left to the completion entry from the start, and the override below keeps it
    // so: asking for the mode succeeds, asking to leave it returns false.
    explicit Rtl9210(NvmeController& ctrl) : BridgeBase(ctrl) { statusOnlyInCompletion_ = true; }
    // The host reads the completion after every command.
    bool SetStatusOnlyInCompletion(bool on) override { return on; }
    std::optional<ScsiResult> Handle(const ScsiCommand& cmd, const ExecContext& ctx) override {
        const auto& cdb = cmd.cdb;
        // The range test relies on the four opcodes being consecutive, 0xE2 to 0xE5. An opcode
        // added outside that range would be passed over as another bridge's CDB.
        if (cdb.size() < rtl_cdb::LENGTH || cdb[rtl_cdb::OPCODE] < rtl_cdb::kOpcodeUnlock ||
            cdb[rtl_cdb::OPCODE] > rtl_cdb::kOpcodeOut)
            return std::nullopt;
        switch (cdb[rtl_cdb::OPCODE]) {
        case rtl_cdb::kOpcodeUnlock: { // answers the bridge's info block; pass-through works without it
            if (cdb[rtl_cdb::KEY0] != rtl_cdb::kUnlockKey0 || cdb[rtl_cdb::KEY1] != rtl_cdb::kUnlockKey1 ||
                cdb[rtl_cdb::KEY2] != rtl_cdb::kUnlockKey2)
                return InvalidField();
            const uint32_t len = cdb[rtl_cdb::KEY_LEN];
            if (!Fits(cmd, len, DataDirection::In)) return InvalidField();
            // Cleared first, so that bytes after the text read as zero. The text goes in without
            // its terminator, 14 characters, and a shorter request cuts it: 8 bytes give "QRT SIM
            // ".
            std::fill_n(cmd.data.begin(), len, 0);
            static constexpr char kInfo[] = "QRT SIM BRIDGE";
            std::copy_n(kInfo, std::min<size_t>(len, sizeof kInfo - 1), cmd.data.begin());
            return Good(len);
        }
        // The key and the length are checked and the data is accepted, but nothing is stored and
        // later commands run the same.
        case rtl_cdb::kOpcodeDataMode: {
            if (cdb[rtl_cdb::KEY0] != rtl_cdb::kDataModeKey0) return InvalidField();
            const uint32_t len = cdb[rtl_cdb::KEY_LEN];
            if (!Fits(cmd, len, DataDirection::Out)) return InvalidField();
            return Good(len);
        }
        default:
            break;
        }
        const bool out = cdb[rtl_cdb::OPCODE] == rtl_cdb::kOpcodeOut;
        const DataDirection dir = out ? DataDirection::Out : DataDirection::In;
        const uint8_t len0 = cdb[rtl_cdb::LEN0];
        switch (cdb[rtl_cdb::PHASE]) {
        case rtl_cdb::kPhaseSend: { // the submission entry
            // The send phase has a one-byte length, so at most 255 bytes can come with the entry;
            // those after the first 64 are ignored.
            if (!out || len0 < kNvmeSqeBytes || !Fits(cmd, len0, dir)) return InvalidField();
            Submit(cmd.data.first(kNvmeSqeBytes), cdb[rtl_cdb::QUEUE] == rtl_cdb::kQueueAdmin);
            return Good(len0);
        }
        case rtl_cdb::kPhaseData: {
            // The data length is 32 bits spread over four CDB bytes, low byte first: LEN0 0x00 and
            // LEN1 0x10 with the others zero make 4096.
            const uint32_t len = len0 | (cdb[rtl_cdb::LEN1] << 8) | (cdb[rtl_cdb::LEN2] << 16) |
                                 (static_cast<uint32_t>(cdb[rtl_cdb::LEN3]) << 24);
            // The mode byte must agree with both length and opcode. A command without data needs
            // the no-data mode under either opcode.
            const uint8_t mode = len == 0 ? rtl_cdb::kModeNone : (out ? rtl_cdb::kModeOut : rtl_cdb::kModeIn);
            if (cdb[rtl_cdb::MODE] != mode || !Fits(cmd, len, dir)) return InvalidField();
            return Execute(cmd.data.first(len), dir, ctx);
        }
        case rtl_cdb::kPhaseComplete: { // the completion entry
            // The length must be exactly the 16 bytes of the entry; unlike the JMS583 status page,
            // it is never cut short.
            if (out || len0 != kNvmeCqeBytes || !Fits(cmd, kNvmeCqeBytes, dir)) return InvalidField();
            if (!completed_) return OutOfSequence();
            std::copy(completion_.begin(), completion_.end(), cmd.data.begin());
            return Good(kNvmeCqeBytes);
        }
        default:
            return InvalidField();
        }
    }
};

} // namespace

// Returns null for every other chip type, so the caller must test the result.
std::unique_ptr<BridgeFrontEnd> MakeBridge(CHIP_TYPE chip, NvmeController& ctrl) {
    switch (chip) {
    case CHIP_TYPE_JM583:
        return std::make_unique<Jms583>(ctrl);
    case CHIP_TYPE_ASM2362:
        return std::make_unique<Asm2362>(ctrl);
    case CHIP_TYPE_RTL9210:
        return std::make_unique<Rtl9210>(ctrl);
    default:
        return nullptr;
    }
}

} // namespace qd::sim
