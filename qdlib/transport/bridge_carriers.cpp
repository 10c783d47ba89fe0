#include "qdlib/transport/bridge_carriers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/bridge_wire.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/scsi_passthrough.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

using qd::EncodeNvmeSubmission;

namespace qd::transport {

namespace bridge {

std::string Fail(uint8_t port, const char* op, int step) {
    qd::transport::RecordFailedStep(port, op, step);
    return "######### - " + std::string(op) + " fail[" + std::to_string(step) + "]!\n";
}

void Trace(const std::string& line) {
    DebugTrace("%s", line.c_str());
}

} // namespace bridge

namespace {

using bridge::Fail;
using bridge::Trace;

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kRtlCompletionSize = qd::kNvmeCqeBytes;
// Firmware download: the one failing status code.
constexpr uint8_t kScInvalidField = qd::NvmeScOf(qd::kNvmeInvalidField);

// A CDB built in two 64-bit words, then stored whole. The pass-through reads
// a block back in loads of up to 8 bytes, each inside one half: bytes stored
// one by one would make every such load wait until they all reached the
// cache (a store forwards only to a load it covers), on each of the two to
// four CDBs of every bridge phase.
class CdbWords {
  public:
    constexpr CdbWords& Set(std::size_t at, uint8_t v) {
        (at < 8 ? lo_ : hi_) |= uint64_t{v} << (8 * (at % 8));
        return *this;
    }
    // The low `bytes` bytes of `v`, big-endian, from byte `at` on.
    constexpr CdbWords& SetBe(std::size_t at, uint32_t v, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i)
            Set(at + i, static_cast<uint8_t>(v >> (8 * (bytes - 1 - i))));
        return *this;
    }
    std::array<uint8_t, 16> Bytes() const {
        std::array<uint8_t, 16> b;
        qd::PutLe64(b.data(), lo_);
        qd::PutLe64(b.data() + 8, hi_);
        return b;
    }

  private:
    uint64_t lo_ = 0, hi_ = 0;
};

// need: the bytes a data-in must move (the whole phase unless the NVMe
// command asks less, as a JMS583 phase rounded up to whole sectors).
bool Pass(const char* name, uint8_t port, bool isRead, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
          uint32_t length, uint32_t need = UINT32_MAX) {
    uint32_t moved = 0;
    if (ScsiCdbPassThrough(port, isRead ? 1 : 0, cdb, cdbLength, buffer, length, 0, &moved) == 1) {
        // A data-in that moved less is not the drive's answer: the rest of
        // the buffer still holds what the caller had there (a status page
        // the last command left), so it is cleared, and the port counts the
        // failure as it counts any other failed command.
        need = std::min(need, length);
        if (!isRead || moved >= need) return true;
        if (buffer && moved < length) std::memset(buffer + moved, 0, length - moved);
        RecordIoFailure(port, platform::IoStatus::TransportError, 0, {}, name);
        DebugTrace("######### - %s short data-in: %u of %u bytes\n", name, moved, need);
    }
    DebugTrace("FAILED(%s)\r\n", name);
    return false;
}

bool JmCdb(const char* name, uint8_t port, uint8_t phaseByte, bool isRead, uint8_t* buffer, uint32_t sectors,
           uint32_t need = UINT32_MAX) {
    const uint64_t length = static_cast<uint64_t>(sectors) * kSectorSize;
    if (length > jms_cdb::kMaxXferLen) {
        DebugTrace("FAILED(%s)\r\n", name);
        return false;
    }
    const auto cdb = CdbWords()
                         .Set(jms_cdb::OPCODE, jms_cdb::kOpcode)
                         .Set(jms_cdb::PHASE, phaseByte)
                         .SetBe(jms_cdb::XFER_LEN, static_cast<uint32_t>(length), 3)
                         .Bytes();
    return Pass(name, port, isRead, cdb.data(), jms_cdb::LENGTH, buffer, static_cast<uint32_t>(length), need);
}

uint8_t JmAdminBit(uint8_t admin) {
    return admin ? jms_cdb::kAdmin : 0;
}

std::array<uint8_t, rtl_cdb::LENGTH> RtlDataCdb(uint8_t opcode, uint32_t length, uint8_t mode) {
    return CdbWords()
        .Set(rtl_cdb::OPCODE, opcode)
        .Set(rtl_cdb::LEN0, static_cast<uint8_t>(length))
        .Set(rtl_cdb::LEN1, static_cast<uint8_t>(length >> 8))
        .Set(rtl_cdb::PHASE, rtl_cdb::kPhaseData)
        .Set(rtl_cdb::LEN2, static_cast<uint8_t>(length >> 16))
        .Set(rtl_cdb::LEN3, static_cast<uint8_t>(length >> 24))
        .Set(rtl_cdb::MODE, length == 0 ? rtl_cdb::kModeNone : mode)
        .Bytes();
}

// Unlock and set data mode: a key and a one-byte length.
bool RtlKeyCdb(const char* name, uint8_t port, bool isRead, std::array<uint8_t, rtl_cdb::LENGTH> cdb,
               uint8_t* buffer, uint32_t length) {
    if (length > rtl_cdb::kMaxKeyLen) return DebugTrace("FAILED(%s)\r\n", name), false;
    cdb[rtl_cdb::KEY_LEN] = static_cast<uint8_t>(length);
    return Pass(name, port, isRead, cdb.data(), cdb.size(), buffer, length);
}

bool AsmCdb(const char* name, uint8_t port, bool isRead, uint8_t* buffer, uint32_t length, uint8_t admin,
            uint8_t phase, uint8_t direction) {
    const auto cdb = CdbWords()
                         .Set(asm_cdb::OPCODE, isRead ? asm_cdb::kOpcodeIn : asm_cdb::kOpcodeOut)
                         .Set(asm_cdb::SIGNATURE, asm_cdb::kSignature)
                         .Set(asm_cdb::PHASE, phase)
                         .Set(asm_cdb::QUEUE, admin ? asm_cdb::kQueueAdmin : asm_cdb::kQueueIo)
                         .Set(asm_cdb::DIRECTION, direction)
                         .SetBe(asm_cdb::XFER_LEN, length, 4)
                         .Bytes();
    return Pass(name, port, isRead, cdb.data(), asm_cdb::LENGTH, buffer, length);
}

// Waits before a retry; false when the stop token fired (no retry then).
bool RetryPause(uint8_t port) {
    return qd::platform::SleepMs(kBridgeRetryDelayMs, TransportStopToken(port));
}

void TraceStatusCode(uint16_t status) {
    DebugTrace("######### - pCompletionEntry->completionEntry.DW3.Status.SC - 0x%X\n", qd::NvmeScOf(status));
    DebugTrace("######### - pCompletionEntry->completionEntry.DW3.Status.SCT - 0x%X\n",
               qd::NvmeSctOf(status));
}

// A completion read from the bridge refused the command: the drive's own
// status is the cause the routine's failed step keeps.
void RecordRefusal(uint8_t port, uint16_t status, const char* phase) {
    RecordIoFailure(port, platform::IoStatus::DeviceError, status, {}, phase);
}

// A commit completes when the drive activated the image, or when it took the
// image and names the reset that activates it (Firmware Activation Requires
// Conventional, NVM Subsystem or Controller Level Reset: command-specific
// status 0x0B, 0x10, 0x11). The status code type is judged too: the same
// codes of the generic type mean unrelated errors.
bool CommitNeedsReset(uint16_t status) {
    const uint16_t st = qd::StatusCodeOf(status);
    return st == qd::kNvmeFwNeedsReset || st == qd::kNvmeFwNeedsSubsystemReset ||
           st == qd::kNvmeFwNeedsControllerReset;
}

bool CommitAccepted(uint16_t status) {
    return status == 0 || CommitNeedsReset(status);
}

// The commit's verdict from its completion. A failed execute phase counts
// only when the completion names a reset: a completion left from an earlier
// command never does.
int JudgeCommit(uint8_t port, uint16_t st, bool ran, uint16_t* status) {
    if (status) *status = st;
    if (ran ? CommitAccepted(st) : CommitNeedsReset(st)) return 1;
    if (!ran) DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[1]!\n");
    TraceStatusCode(st);
    if (st != 0) {
        RecordRefusal(port, st, "VC_Bridge_FirmwareCommitCmd");
        RecordFailedStep(port, "VC_Bridge_FirmwareCommitCmd", 2);
    }
    return 2;
}

using Sqe = std::array<uint8_t, kBridgeSqeSize>;

// The execute phase of the vendor enable, retried once after the pause.
template <class Step> int EnableExecute(uint8_t port, Step step) {
    if (step()) return 1;
    DebugTrace("######### - VC_Bridge_EnableVendorCmd fail[1-1]!\n");
    if (RetryPause(port) && step()) return 1;
    DebugTrace("######### - VC_Bridge_EnableVendorCmd fail[1-2]!\n");
    return 2;
}

// --- JMS583 ---------------------------------------------------------------

// The payload page: the signature, the submission entry, zeros. The thread
// keeps one, built once; each payload writes only its entry (a data-out
// phase never writes to the page it sends).
bool JmPayload(uint8_t port, const Sqe& sqe, bool admin) {
    thread_local std::array<uint8_t, kJmPageSize> page = [] {
        std::array<uint8_t, kJmPageSize> blank{};
        std::memcpy(blank.data() + qd::jm_page::SIGNATURE, qd::jm_page::kSignature,
                    qd::jm_page::SIGNATURE_LEN);
        return blank;
    }();
    std::memcpy(page.data() + qd::jm_page::ENTRY, sqe.data(), sqe.size());
    return VC_Bridge_JM_SetPayloadCmd(port, page.data(), 1, admin);
}

bool JmData(uint8_t port, BridgeDir dir, uint8_t* buffer, uint32_t sectors, bool admin,
            uint32_t need = UINT32_MAX) {
    if (dir == BridgeDir::In && sectors != 0)
        return JmCdb("VC_Bridge_JM_DataInCmd", port, jms_cdb::kPhaseDataIn | JmAdminBit(admin), true, buffer,
                     sectors, need);
    if (dir == BridgeDir::In) return VC_Bridge_JM_DataInCmd(port, buffer, sectors, admin);
    return VC_Bridge_JM_DataOutCmd(port, buffer, dir == BridgeDir::None ? 0 : sectors, admin);
}

// Reads the status page and the completion's status field in it.
bool JmStatus(uint8_t port, uint16_t& field) {
    std::array<uint8_t, kJmPageSize> page{};
    if (!VC_Bridge_StatusReturnCmd(port, page.data(), 1)) return false;
    field = qd::NvmeStatusOfField(qd::GetLe16(&page[qd::jm_page::STATUS]));
    return true;
}

class Jms583Carrier final : public BridgeCarrier {
  public:
    CHIP_TYPE Chip() const override { return CHIP_TYPE_JM583; }
    uint32_t MaxDataBytes() const override { return jms_cdb::kMaxXferLen / kSectorSize * kSectorSize; }

    int Run(uint8_t port, BridgeOp& op) const override {
        Sqe sqe = EncodeNvmeSubmission(op.cmd);
        CommandSequence session(port);
        if (!JmPayload(port, sqe, op.admin)) return Trace(Fail(port, op.name, 0)), 2;
        if (!JmData(port, op.dir, op.data, op.jmSectors, op.admin, op.bytes))
            return Trace(Fail(port, op.name, 1)), 2;
        return 1;
    }

    // Each step is retried once.
    int EnableVendor(uint8_t port, const BridgeNvmeCommand& cmd) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!JmPayload(port, sqe, true)) {
            DebugTrace("######### - VC_Bridge_JM_SetPayloadCmd fail[0-0]!\n");
            if (!RetryPause(port) || !JmPayload(port, sqe, true)) {
                DebugTrace("######### - VC_Bridge_JM_SetPayloadCmd fail[0-1]!\n");
                return 2;
            }
        }
        return EnableExecute(port, [port] { return JmData(port, BridgeDir::None, nullptr, 0, true); });
    }

    int DisableVendor(uint8_t port, const BridgeNvmeCommand& cmd) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!JmPayload(port, sqe, true)) return Trace(Fail(port, "VC_Bridge_DisableVendorCmd", 0)), 2;
        if (!JmData(port, BridgeDir::None, nullptr, 0, true)) {
            DebugTrace("######### - VC_Bridge_DisableVendorCmd fail![1]\n");
            return 2;
        }
        return 1;
    }

    int VendorWrite(uint8_t port, const BridgeNvmeCommand& cmd, uint8_t* buffer, uint32_t sectors,
                    bool isBlock) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!JmPayload(port, sqe, true)) {
            DebugTrace("######### - VC_Bridge_VendorCmdWrite fail!\n");
            return 0;
        }
        if (!JmData(port, BridgeDir::Out, buffer, sectors, true)) {
            DebugTrace("######### - %s VC_Bridge_VendorCmdWrite fail!\n",
                       isBlock ? "[First Write]" : "[Second Write]");
            return 0;
        }
        return 1;
    }

    int VendorRead(uint8_t port, const BridgeNvmeCommand& cmd, uint8_t* buffer, uint32_t sectors,
                   bool) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!JmPayload(port, sqe, true)) {
            DebugTrace("######### - VC_Bridge_VendorCmdRead fail!\n");
            return 0;
        }
        if (!JmData(port, BridgeDir::In, buffer, sectors, true)) {
            DebugTrace("######### - [Second Read] VC_Bridge_VendorCmdRead fail!\n");
            return 0;
        }
        return 1;
    }

    // The chip reports the completion in a status phase of its own.
    int FirmwareDownload(uint8_t port, BridgeOp& op) const override {
        CommandSequence session(port);
        if (const int r = Run(port, op); r != 1) return r;
        uint16_t field = 0;
        if (!JmStatus(port, field)) {
            DebugTrace("######### - VC_Bridge_StatusReturnCmd fail!\n");
            return 2;
        }
        if (op.status) *op.status = field;
        if (qd::NvmeScOf(field) == kScInvalidField) {
            TraceStatusCode(field);
            RecordRefusal(port, field, "VC_Bridge_StatusReturnCmd");
            RecordFailedStep(port, op.name, 2);
            return 2;
        }
        return 1;
    }

    int FirmwareCommit(uint8_t port, const BridgeNvmeCommand& cmd, uint16_t* status) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!JmPayload(port, sqe, true)) {
            DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[0]]!\n");
            return 2;
        }
        const bool ran = JmData(port, BridgeDir::None, nullptr, 0, true);
        uint16_t field = 0;
        if (!JmStatus(port, field)) {
            DebugTrace(ran ? "######### - VC_Bridge_StatusReturnCmd fail!\n"
                           : "######### - VC_Bridge_FirmwareCommitCmd fail[1]!\n");
            return 2;
        }
        return JudgeCommit(port, field, ran, status);
    }
};

// --- ASM2362 --------------------------------------------------------------

bool AsmCommand(uint8_t port, Sqe& sqe, bool admin, uint8_t code) {
    return VC_Bridge_ASM_DataOutCmd(port, sqe.data(), kBridgeSqeSize, admin, asm_cdb::kPhaseCommand, code);
}

// A command without data takes a data-in phase of 0 bytes.
bool AsmData(uint8_t port, BridgeDir dir, uint8_t* buffer, uint32_t bytes, bool admin, uint8_t code) {
    if (dir == BridgeDir::Out)
        return VC_Bridge_ASM_DataOutCmd(port, buffer, bytes, admin, asm_cdb::kPhaseData, code);
    return VC_Bridge_ASM_DataInCmd(port, dir == BridgeDir::None ? nullptr : buffer,
                                   dir == BridgeDir::None ? 0 : bytes, admin, asm_cdb::kPhaseData, code);
}

// The line of a failed step: the operation's own ASM2362 wording where it
// has one, else the usual failure (which also records the step).
std::string AsmFailLine(uint8_t port, const BridgeOp& op, int step) {
    const char* format = op.asmFail[static_cast<size_t>(step)];
    if (!format) return Fail(port, op.name, step);
    char line[160];
    std::snprintf(line, sizeof line, format, static_cast<int>(port));
    return line;
}

class Asm2362Carrier final : public BridgeCarrier {
  public:
    CHIP_TYPE Chip() const override { return CHIP_TYPE_ASM2362; }
    uint32_t MaxDataBytes() const override { return UINT32_MAX; }

    int Run(uint8_t port, BridgeOp& op) const override {
        Sqe sqe = EncodeNvmeSubmission(op.cmd);
        CommandSequence session(port);
        if (!AsmCommand(port, sqe, op.admin, op.asmCommandCode)) return Trace(AsmFailLine(port, op, 0)), 2;
        if (!AsmData(port, op.dir, op.data, op.bytes, op.admin, op.asmDataCode))
            return Trace(AsmFailLine(port, op, 1)), 2;
        return 1;
    }

    // The data phase is retried once.
    int EnableVendor(uint8_t port, const BridgeNvmeCommand& cmd) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!AsmCommand(port, sqe, true, asm_cdb::kDirOut)) {
            DebugTrace("######### - VC_Bridge_EnableVendorCmd fail[0]!\n");
            return 2;
        }
        return EnableExecute(
            port, [port] { return AsmData(port, BridgeDir::None, nullptr, 0, true, asm_cdb::kDirNone); });
    }

    int DisableVendor(uint8_t port, const BridgeNvmeCommand& cmd) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!AsmCommand(port, sqe, true, asm_cdb::kDirOut))
            return Trace(Fail(port, "VC_Bridge_DisableVendorCmd", 0)), 2;
        if (!AsmData(port, BridgeDir::None, nullptr, 0, true, asm_cdb::kDirNone)) {
            // One line for the first failure; the retry's result is final.
            Trace(Fail(port, "VC_Bridge_DisableVendorCmd", 1));
            if (!RetryPause(port) || !AsmData(port, BridgeDir::None, nullptr, 0, true, asm_cdb::kDirNone))
                return 2;
        }
        return 1;
    }

    int VendorWrite(uint8_t port, const BridgeNvmeCommand& cmd, uint8_t* buffer, uint32_t sectors,
                    bool isBlock) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        const char* which = isBlock ? "[First Write]" : "[Second Write]";
        CommandSequence session(port);
        if (!AsmCommand(port, sqe, true, asm_cdb::kDirOut)) {
            DebugTrace("######### - %s VC_Bridge_VendorCmdWrite fail[0]!\n", which);
            return 0;
        }
        if (!AsmData(port, BridgeDir::Out, buffer, sectors * kSectorSize, true, asm_cdb::kDirOut)) {
            DebugTrace("######### - %s VC_Bridge_VendorCmdWrite fail[1]!\n", which);
            return 0;
        }
        return 1;
    }

    int VendorRead(uint8_t port, const BridgeNvmeCommand& cmd, uint8_t* buffer, uint32_t sectors,
                   bool) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!AsmCommand(port, sqe, true, asm_cdb::kDirOut))
            return Trace(Fail(port, "VC_Bridge_VendorCmdRead", 0)), 0;
        if (!AsmData(port, BridgeDir::In, buffer, sectors * kSectorSize, true, asm_cdb::kDirIn)) {
            DebugTrace("######### - [Second Read] VC_Bridge_VendorCmdRead fail[1]!\n");
            return 0;
        }
        return 1;
    }

    // This chip reports no completion: the data phase's SCSI status is all
    // there is to judge.
    int FirmwareCommit(uint8_t port, const BridgeNvmeCommand& cmd, uint16_t*) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!AsmCommand(port, sqe, true, asm_cdb::kDirOut)) {
            DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[0]!\n");
            return 2;
        }
        if (!VC_Bridge_ASM_DataOutCmd(port, nullptr, 0, true, asm_cdb::kPhaseData, asm_cdb::kDirOut)) {
            DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[1]!\n");
            return 2;
        }
        return 1;
    }
};

// --- RTL9210 --------------------------------------------------------------

bool RtlData(uint8_t port, BridgeDir dir, uint8_t* buffer, uint32_t bytes) {
    if (dir == BridgeDir::Out) return VC_Bridge_RTL_DataOutCmd(port, buffer, bytes);
    return VC_Bridge_RTL_DataInCmd(port, dir == BridgeDir::None ? nullptr : buffer,
                                   dir == BridgeDir::None ? 0 : bytes);
}

// Reads the completion into the command buffer and judges it.
bool RtlComplete(uint8_t port, Sqe& sqe, BridgeCheck check, uint16_t* statusOut = nullptr) {
    if (!VC_Bridge_RTL_CompleteCmd(port, sqe.data(), kRtlCompletionSize)) return false;
    const uint16_t status = qd::NvmeCompletionStatus(sqe.data());
    if (statusOut) *statusOut = status;
    if (check == BridgeCheck::InvalidField) {
        if (qd::NvmeScOf(status) != kScInvalidField) return true;
        TraceStatusCode(status);
        RecordRefusal(port, status, "VC_Bridge_RTL_CompleteCmd");
        return false;
    }
    if (status == 0) return true;
    RecordRefusal(port, status, "VC_Bridge_RTL_CompleteCmd");
    return false;
}

class Rtl9210Carrier final : public BridgeCarrier {
  public:
    CHIP_TYPE Chip() const override { return CHIP_TYPE_RTL9210; }
    uint32_t MaxDataBytes() const override { return UINT32_MAX; }
    uint32_t VendorBlockBytes() const override { return kRtlVendorBlockBytes; }

    int Run(uint8_t port, BridgeOp& op) const override {
        Sqe sqe = EncodeNvmeSubmission(op.cmd);
        CommandSequence session(port);
        if (!VC_Bridge_RTL_SendCmd(port, sqe.data(), kBridgeSqeSize, op.admin))
            return Trace(Fail(port, op.name, 0)), 2;
        if (!RtlData(port, op.dir, op.data, op.bytes)) {
            // A command the drive refuses moves no data, but the bridge still
            // holds its completion: where that names an error, it is the
            // drive's answer and the caller gets its status.
            uint16_t status = 0;
            const bool refused = !RtlComplete(port, sqe, BridgeCheck::AnyError, &status) && status != 0;
            if (refused && op.status) *op.status = status;
            return Trace(Fail(port, op.name, refused ? 2 : 1)), 2;
        }
        if (!RtlComplete(port, sqe, op.check, op.status)) return Trace(Fail(port, op.name, 2)), 2;
        return 1;
    }

    // The block of a block-phase read is sent, not read.
    int VendorRead(uint8_t port, const BridgeNvmeCommand& cmd, uint8_t* buffer, uint32_t sectors,
                   bool isBlock) const override {
        BridgeOp op{.name = "VC_Bridge_VendorCmdRead",
                    .cmd = cmd,
                    .dir = isBlock ? BridgeDir::Out : BridgeDir::In,
                    .data = buffer,
                    .bytes = isBlock ? kSectorSize : sectors * kSectorSize};
        return Run(port, op) == 1 ? 1 : 0;
    }

    int FirmwareCommit(uint8_t port, const BridgeNvmeCommand& cmd, uint16_t* status) const override {
        Sqe sqe = EncodeNvmeSubmission(cmd);
        CommandSequence session(port);
        if (!VC_Bridge_RTL_SendCmd(port, sqe.data(), kBridgeSqeSize, 1)) {
            DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[0]!\n");
            return 2;
        }
        const bool ran = VC_Bridge_RTL_DataOutCmd(port, nullptr, 0);
        if (!VC_Bridge_RTL_CompleteCmd(port, sqe.data(), kRtlCompletionSize)) {
            DebugTrace(ran ? "######### - VC_Bridge_FirmwareCommitCmd fail[2]!\n"
                           : "######### - VC_Bridge_FirmwareCommitCmd fail[1]!\n");
            return 2;
        }
        const uint16_t st = qd::NvmeCompletionStatus(sqe.data());
        // The chip completes the execute phase and reports a refusal only
        // in the completion: the step that failed is the completion's.
        if (ran && !CommitAccepted(st)) DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[2]!\n");
        return JudgeCommit(port, st, ran, status);
    }

    // Reads 96 unlock bytes, then sets the data mode.
    int Unlock(uint8_t port) const override {
        CommandSequence session(port);
        std::array<uint8_t, 128> buffer{};
        if (!VC_Bridge_RTL_UnlockCmd(port, buffer.data(), 96)) return 2;
        qd::platform::SleepMs(kBridgeRetryDelayMs, TransportStopToken(port));
        buffer.fill(0);
        if (!VC_Bridge_RTL_SetDataModeCmd(port, buffer.data(), 16)) return 2;
        return 1;
    }
};

// --- the carrier of each port ---------------------------------------------

// One carrier per chip kind a port has had, kept for the process's life so
// that a thread still holding one stays safe when the chip changes. The one
// made for a chip is read without a lock (one atomic pointer per chip); the
// mutex guards making one.
struct PortCarriers {
    std::array<std::atomic<const BridgeCarrier*>, CHIP_TYPE_RTL9210 + 1> ready{};
    std::mutex mu;
    std::array<std::unique_ptr<BridgeCarrier>, CHIP_TYPE_RTL9210 + 1> byChip;
};

// Constant-initialised: ready before any code runs, and read without a
// guard check per command.
constinit std::array<PortCarriers, MAX_PORTS> g_carrierSlots{};

PortCarriers& SlotOf(uint8_t port) {
    return g_carrierSlots[port];
}

} // namespace

// --- the base's forms where the chips agree ---------------------------------

uint32_t BridgeCarrier::VendorBlockBytes() const {
    return kBridgeVendorBlockBytes;
}

int BridgeCarrier::RunNamed(uint8_t port, const char* name, const BridgeNvmeCommand& cmd) const {
    BridgeOp op{.name = name, .cmd = cmd};
    return Run(port, op);
}

int BridgeCarrier::EnableVendor(uint8_t port, const BridgeNvmeCommand& cmd) const {
    return RunNamed(port, "VC_Bridge_EnableVendorCmd", cmd);
}

int BridgeCarrier::DisableVendor(uint8_t port, const BridgeNvmeCommand& cmd) const {
    return RunNamed(port, "VC_Bridge_DisableVendorCmd", cmd);
}

int BridgeCarrier::VendorWrite(uint8_t port, const BridgeNvmeCommand& cmd, uint8_t* buffer, uint32_t sectors,
                               bool isBlock) const {
    BridgeOp op{.name = "VC_Bridge_VendorCmdWrite",
                .cmd = cmd,
                .dir = BridgeDir::Out,
                .data = buffer,
                .bytes = isBlock ? VendorBlockBytes() : sectors * kSectorSize};
    return Run(port, op) == 1 ? 1 : 0;
}

int BridgeCarrier::FirmwareDownload(uint8_t port, BridgeOp& op) const {
    return Run(port, op);
}

int BridgeCarrier::Unlock(uint8_t) const {
    return 1;
}

std::unique_ptr<BridgeCarrier> MakeBridgeCarrier(uint8_t chip) {
    switch (chip) {
    case CHIP_TYPE_JM583:
        return std::make_unique<Jms583Carrier>();
    case CHIP_TYPE_ASM2362:
        return std::make_unique<Asm2362Carrier>();
    case CHIP_TYPE_RTL9210:
        return std::make_unique<Rtl9210Carrier>();
    default:
        return nullptr;
    }
}

namespace {

// The first look-up of a chip on a port makes its carrier. Out of line: the
// look-up runs for every bridge command, and this part once per chip.
[[gnu::noinline]] const BridgeCarrier* MakePortBridgeCarrier(PortCarriers& slot, uint8_t chip) {
    std::lock_guard lock(slot.mu);
    auto& made = slot.byChip[chip];
    if (!made) made = MakeBridgeCarrier(chip);
    slot.ready[chip].store(made.get(), std::memory_order_release);
    return made.get();
}

} // namespace

const BridgeCarrier* PortBridgeCarrier(uint8_t port) {
    if (port >= MAX_PORTS) return nullptr;
    const uint8_t chip = AP_Instance[port].ucBridgeChip;
    PortCarriers& slot = SlotOf(port);
    if (chip == CHIP_TYPE_NONE || chip >= slot.byChip.size()) return nullptr;
    if (const BridgeCarrier* ready = slot.ready[chip].load(std::memory_order_acquire)) return ready;
    return MakePortBridgeCarrier(slot, chip);
}

} // namespace qd::transport

// --- CDB routines -------------------------------------------------------------

using namespace qd;
using qd::transport::AsmCdb;
using qd::transport::CdbWords;
using qd::transport::JmAdminBit;
using qd::transport::JmCdb;
using qd::transport::Pass;
using qd::transport::RtlDataCdb;
using qd::transport::RtlKeyCdb;

bool VC_Bridge_JM_SetPayloadCmd(uint8_t port, uint8_t* page, uint32_t sectors, uint8_t admin) {
    return JmCdb("VC_Bridge_JM_SetPayloadCmd", port, jms_cdb::kPhasePayload | JmAdminBit(admin), false, page,
                 sectors);
}

bool VC_Bridge_JM_DataOutCmd(uint8_t port, uint8_t* buffer, uint32_t sectors, uint8_t admin) {
    const uint8_t phase = sectors == 0 ? jms_cdb::kPhaseNoData : jms_cdb::kPhaseDataOut;
    return JmCdb("VC_Bridge_JM_DataOutCmd", port, phase | JmAdminBit(admin), false, buffer, sectors);
}

bool VC_Bridge_JM_DataInCmd(uint8_t port, uint8_t* buffer, uint32_t sectors, uint8_t admin) {
    if (sectors == 0)
        return JmCdb("VC_Bridge_JM_DataInCmd", port, jms_cdb::kPhaseNoData | JmAdminBit(admin), false,
                     nullptr, 0);
    return JmCdb("VC_Bridge_JM_DataInCmd", port, jms_cdb::kPhaseDataIn | JmAdminBit(admin), true, buffer,
                 sectors);
}

bool VC_Bridge_StatusReturnCmd(uint8_t port, uint8_t* page, uint32_t sectors) {
    return JmCdb("VC_Bridge_StatusReturnCmd", port, jms_cdb::kPhaseStatus | jms_cdb::kAdmin, true, page,
                 sectors);
}

bool VC_Bridge_RTL_UnlockCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    std::array<uint8_t, rtl_cdb::LENGTH> cdb{};
    cdb[rtl_cdb::OPCODE] = rtl_cdb::kOpcodeUnlock;
    cdb[rtl_cdb::KEY0] = rtl_cdb::kUnlockKey0;
    cdb[rtl_cdb::KEY1] = rtl_cdb::kUnlockKey1;
    cdb[rtl_cdb::KEY2] = rtl_cdb::kUnlockKey2;
    return RtlKeyCdb("VC_Bridge_RTL_UnlockCmd", port, true, cdb, buffer, length);
}

bool VC_Bridge_RTL_SetDataModeCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    std::array<uint8_t, rtl_cdb::LENGTH> cdb{};
    cdb[rtl_cdb::OPCODE] = rtl_cdb::kOpcodeDataMode;
    cdb[rtl_cdb::KEY0] = rtl_cdb::kDataModeKey0;
    return RtlKeyCdb("VC_Bridge_RTL_SetDataModeCmd", port, false, cdb, buffer, length);
}

bool VC_Bridge_RTL_SendCmd(uint8_t port, uint8_t* buffer, uint32_t length, uint8_t admin) {
    const auto cdb = CdbWords()
                         .Set(rtl_cdb::OPCODE, rtl_cdb::kOpcodeOut)
                         .Set(rtl_cdb::LEN0, static_cast<uint8_t>(length))
                         .Set(rtl_cdb::PHASE, rtl_cdb::kPhaseSend)
                         .Set(rtl_cdb::QUEUE, admin ? rtl_cdb::kQueueAdmin : rtl_cdb::kQueueIo)
                         .Bytes();
    return Pass("VC_Bridge_RTL_SendCmd", port, false, cdb.data(), rtl_cdb::LENGTH, buffer, length);
}

bool VC_Bridge_RTL_DataOutCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    const auto cdb = RtlDataCdb(rtl_cdb::kOpcodeOut, length, rtl_cdb::kModeOut);
    return Pass("VC_Bridge_RTL_DataOutCmd", port, false, cdb.data(), cdb.size(), buffer, length);
}

bool VC_Bridge_RTL_DataInCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    const auto cdb = RtlDataCdb(rtl_cdb::kOpcodeIn, length, rtl_cdb::kModeIn);
    return Pass("VC_Bridge_RTL_DataInCmd", port, true, cdb.data(), cdb.size(), buffer, length);
}

bool VC_Bridge_RTL_CompleteCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    const auto cdb = CdbWords()
                         .Set(rtl_cdb::OPCODE, rtl_cdb::kOpcodeIn)
                         .Set(rtl_cdb::LEN0, static_cast<uint8_t>(kNvmeCqeBytes))
                         .Set(rtl_cdb::PHASE, rtl_cdb::kPhaseComplete)
                         .Bytes();
    return Pass("VC_Bridge_RTL_CompleteCmd", port, true, cdb.data(), rtl_cdb::LENGTH, buffer, length);
}

bool VC_Bridge_ASM_DataOutCmd(uint8_t port, uint8_t* buffer, uint32_t length, uint8_t admin, uint8_t phase,
                              uint8_t direction) {
    return AsmCdb("VC_Bridge_ASM_DataOutCmd", port, false, buffer, length, admin, phase, direction);
}

bool VC_Bridge_ASM_DataInCmd(uint8_t port, uint8_t* buffer, uint32_t length, uint8_t admin, uint8_t phase,
                             uint8_t direction) {
    return AsmCdb("VC_Bridge_ASM_DataInCmd", port, true, buffer, length, admin, phase, direction);
}
