#include "qdlib/transport/bridge_nvme.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/scsi_passthrough.h"

#include <cstdio>
#include <cstring>
#include <string>

using qd::EncodeNvmeSubmission;
using qd::transport::BridgeNvmeCommand;
using qd::transport::ExclusiveDeviceSession;

namespace {

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kPageBytes = qd::kNvmePageBytes; // Identify, range list, firmware chunk
constexpr uint32_t kMaxLogWords = 1024;
constexpr uint32_t kRtlCompletionSize = qd::kNvmeCqeBytes;
constexpr uint32_t kRtlBlockBytes = 128;    // the RTL9210 carries this much of a command block
constexpr uint32_t kJmMaxLength = 0xFFFFFF; // 24-bit length field
// Firmware download: the one failing status code.
constexpr uint8_t kScInvalidField = qd::NvmeScOf(qd::kNvmeInvalidField);

// JMS583 phases (CDB byte 1, bits 0..3).
constexpr uint8_t kJmPhasePayload = 0x00;
constexpr uint8_t kJmPhaseNoData = 0x01;
constexpr uint8_t kJmPhaseDataIn = 0x02;
constexpr uint8_t kJmPhaseDataOut = 0x03;
constexpr uint8_t kJmPhaseStatus = 0x0F;
constexpr uint8_t kJmAdmin = 0x80;

// ASM2362 phase bytes.
constexpr uint8_t kAsmCommandPhase = 0x80;
constexpr uint8_t kAsmDataPhase = 0x81;

enum class Dir : uint8_t { None, Out, In };

// How a RTL9210 completion is judged.
enum class RtlCheck : uint8_t {
    AnyError,     // any non-zero status code or type fails
    InvalidField, // only status code 2 fails (firmware download)
};

uint8_t ChipOf(uint8_t port) {
    return port < MAX_PORTS ? AP_Instance[port].ucBridgeChip : uint8_t{CHIP_TYPE_NONE};
}

// need: the bytes a data-in must move (the whole phase unless the NVMe
// command asks less, as a JMS583 phase rounded up to whole sectors).
bool Pass(const char* name, uint8_t port, bool isRead, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
          uint32_t length, uint32_t need = UINT32_MAX) {
    uint32_t moved = 0;
    if (ScsiCdbPassThrough(port, isRead ? 1 : 0, cdb, cdbLength, buffer, length, 0, &moved) == 1) {
        // A data-in that moved less is not the drive's answer: the rest of
        // the buffer still holds what the caller had there.
        need = std::min(need, length);
        if (!isRead || moved >= need) return true;
        DebugTrace("######### - %s short data-in: %u of %u bytes\n", name, moved, need);
    }
    DebugTrace("FAILED(%s)\r\n", name);
    return false;
}

bool JmCdb(const char* name, uint8_t port, uint8_t phaseByte, bool isRead, uint8_t* buffer, uint32_t sectors,
           uint32_t need = UINT32_MAX) {
    const uint64_t length = static_cast<uint64_t>(sectors) * kSectorSize;
    if (length > kJmMaxLength) {
        DebugTrace("FAILED(%s)\r\n", name);
        return false;
    }
    std::array<uint8_t, 12> cdb{};
    cdb[0] = 0xA1;
    cdb[1] = phaseByte;
    cdb[3] = static_cast<uint8_t>(length >> 16);
    cdb[4] = static_cast<uint8_t>(length >> 8);
    cdb[5] = static_cast<uint8_t>(length);
    return Pass(name, port, isRead, cdb.data(), cdb.size(), buffer, static_cast<uint32_t>(length), need);
}

uint8_t JmAdminBit(uint8_t admin) {
    return admin ? kJmAdmin : 0;
}

std::array<uint8_t, 16> RtlDataCdb(uint8_t opcode, uint32_t length, uint8_t mode) {
    std::array<uint8_t, 16> cdb{};
    cdb[0] = opcode;
    cdb[1] = static_cast<uint8_t>(length);
    cdb[2] = static_cast<uint8_t>(length >> 8);
    cdb[3] = 0xF8;
    cdb[4] = static_cast<uint8_t>(length >> 16);
    cdb[5] = static_cast<uint8_t>(length >> 24);
    cdb[6] = length == 0 ? 0 : mode;
    return cdb;
}

bool AsmCdb(const char* name, uint8_t port, bool isRead, uint8_t* buffer, uint32_t length, uint8_t admin,
            uint8_t phase, uint8_t direction) {
    std::array<uint8_t, 16> cdb{};
    cdb[0] = isRead ? 0xEB : 0xEA;
    cdb[1] = 0x5A;
    cdb[2] = phase;
    cdb[3] = admin ? 0 : 1;
    cdb[4] = direction;
    qd::PutBe32(&cdb[10], length);
    return Pass(name, port, isRead, cdb.data(), cdb.size(), buffer, length);
}

std::string Fail(uint8_t port, const char* op, int step) {
    qd::transport::RecordFailedStep(port, op, step);
    return "######### - " + std::string(op) + " fail[" + std::to_string(step) + "]!\n";
}
void Trace(const std::string& line) {
    DebugTrace("%s", line.c_str());
}

// Waits before a retry; false when the stop token fired (no retry then).
bool RetryPause(uint8_t port) {
    return qd::platform::SleepMs(kBridgeRetryDelayMs, qd::transport::TransportStopToken(port));
}

// --- the steps of each chip ---

bool JmPayload(uint8_t port, const std::array<uint8_t, kBridgeSqeSize>& sqe, bool admin) {
    std::array<uint8_t, kJmPageSize> page{};
    std::memcpy(page.data() + qd::jm_page::SIGNATURE, qd::jm_page::kSignature, qd::jm_page::SIGNATURE_LEN);
    std::memcpy(page.data() + qd::jm_page::ENTRY, sqe.data(), sqe.size());
    return VC_Bridge_JM_SetPayloadCmd(port, page.data(), 1, admin);
}

bool JmData(uint8_t port, Dir dir, uint8_t* buffer, uint32_t sectors, bool admin,
            uint32_t need = UINT32_MAX) {
    if (dir == Dir::In && sectors != 0)
        return JmCdb("VC_Bridge_JM_DataInCmd", port, kJmPhaseDataIn | JmAdminBit(admin), true, buffer,
                     sectors, need);
    if (dir == Dir::In) return VC_Bridge_JM_DataInCmd(port, buffer, sectors, admin);
    return VC_Bridge_JM_DataOutCmd(port, buffer, dir == Dir::None ? 0 : sectors, admin);
}

bool AsmCommand(uint8_t port, std::array<uint8_t, kBridgeSqeSize>& sqe, bool admin, uint8_t code) {
    return VC_Bridge_ASM_DataOutCmd(port, sqe.data(), kBridgeSqeSize, admin, kAsmCommandPhase, code);
}

// A command without data takes a data-in phase of 0 bytes.
bool AsmData(uint8_t port, Dir dir, uint8_t* buffer, uint32_t bytes, bool admin, uint8_t code) {
    if (dir == Dir::Out) return VC_Bridge_ASM_DataOutCmd(port, buffer, bytes, admin, kAsmDataPhase, code);
    return VC_Bridge_ASM_DataInCmd(port, dir == Dir::None ? nullptr : buffer, dir == Dir::None ? 0 : bytes,
                                   admin, kAsmDataPhase, code);
}

bool RtlData(uint8_t port, Dir dir, uint8_t* buffer, uint32_t bytes) {
    if (dir == Dir::Out) return VC_Bridge_RTL_DataOutCmd(port, buffer, bytes);
    return VC_Bridge_RTL_DataInCmd(port, dir == Dir::None ? nullptr : buffer, dir == Dir::None ? 0 : bytes);
}

void TraceStatusCode(uint16_t status) {
    DebugTrace("######### - pCompletionEntry->completionEntry.DW3.Status.SC - 0x%X\n", qd::NvmeScOf(status));
    DebugTrace("######### - pCompletionEntry->completionEntry.DW3.Status.SCT - 0x%X\n",
               qd::NvmeSctOf(status));
}

// Reads the RTL9210 completion into the command buffer and judges it.
bool RtlComplete(uint8_t port, std::array<uint8_t, kBridgeSqeSize>& sqe, RtlCheck check,
                 uint16_t* statusOut = nullptr) {
    if (!VC_Bridge_RTL_CompleteCmd(port, sqe.data(), kRtlCompletionSize)) return false;
    const uint16_t status = qd::NvmeCompletionStatus(sqe.data());
    if (statusOut) *statusOut = status;
    if (check == RtlCheck::InvalidField) {
        if (qd::NvmeScOf(status) != kScInvalidField) return true;
        TraceStatusCode(status);
        return false;
    }
    return status == 0;
}

// One NVMe command on the port's chip with no retries, tracing the failing
// step. `jmSectors` is the JMS583 data phase, `bytes` that of the others.
struct Op {
    const char* name = "";
    BridgeNvmeCommand cmd{};
    bool admin = true;
    Dir dir = Dir::None;
    uint8_t* data = nullptr;
    uint32_t bytes = 0;
    uint32_t jmSectors = 0;
    uint8_t asmCommandCode = 0;
    uint8_t asmDataCode = 0;
    std::array<std::string, 2> asmFail{}; // ASM2362 lines when they differ from the usual ones
    RtlCheck rtlCheck = RtlCheck::AnyError;
    uint16_t* status = nullptr; // the completion's status where the chip reports one
};

int Run(uint8_t port, Op& op, uint8_t chip) {
    auto sqe = EncodeNvmeSubmission(op.cmd);
    ExclusiveDeviceSession session(port);
    switch (chip) {
    case CHIP_TYPE_JM583:
        if (!JmPayload(port, sqe, op.admin)) return Trace(Fail(port, op.name, 0)), 2;
        if (!JmData(port, op.dir, op.data, op.jmSectors, op.admin, op.bytes))
            return Trace(Fail(port, op.name, 1)), 2;
        return 1;
    case CHIP_TYPE_ASM2362:
        if (!AsmCommand(port, sqe, op.admin, op.asmCommandCode))
            return Trace(op.asmFail[0].empty() ? Fail(port, op.name, 0) : op.asmFail[0]), 2;
        if (!AsmData(port, op.dir, op.data, op.bytes, op.admin, op.asmDataCode))
            return Trace(op.asmFail[1].empty() ? Fail(port, op.name, 1) : op.asmFail[1]), 2;
        return 1;
    default: // CHIP_TYPE_RTL9210
        if (!VC_Bridge_RTL_SendCmd(port, sqe.data(), kBridgeSqeSize, op.admin))
            return Trace(Fail(port, op.name, 0)), 2;
        if (!RtlData(port, op.dir, op.data, op.bytes)) {
            // A command the drive refuses moves no data, but the bridge still
            // holds its completion: where that names an error, it is the
            // drive's answer and the caller gets its status.
            uint16_t status = 0;
            const bool refused = !RtlComplete(port, sqe, RtlCheck::AnyError, &status) && status != 0;
            if (refused && op.status) *op.status = status;
            return Trace(Fail(port, op.name, refused ? 2 : 1)), 2;
        }
        if (!RtlComplete(port, sqe, op.rtlCheck, op.status)) return Trace(Fail(port, op.name, 2)), 2;
        return 1;
    }
}

bool KnownChip(uint8_t chip) {
    return chip >= CHIP_TYPE_JM583 && chip <= CHIP_TYPE_RTL9210;
}

BridgeNvmeCommand VendorCommand(uint8_t opcode, uint32_t sectors, uint8_t subCode) {
    BridgeNvmeCommand c;
    c.opcode = opcode;
    c.cdw10 = sectors * 128;
    c.cdw14 = VcTagWord(subCode);
    c.cdw15 = sectors;
    return c;
}

} // namespace

// --- CDB routines ---

bool VC_Bridge_JM_SetPayloadCmd(uint8_t port, uint8_t* page, uint32_t sectors, uint8_t admin) {
    return JmCdb("VC_Bridge_JM_SetPayloadCmd", port, kJmPhasePayload | JmAdminBit(admin), false, page,
                 sectors);
}

bool VC_Bridge_JM_DataOutCmd(uint8_t port, uint8_t* buffer, uint32_t sectors, uint8_t admin) {
    const uint8_t phase = sectors == 0 ? kJmPhaseNoData : kJmPhaseDataOut;
    return JmCdb("VC_Bridge_JM_DataOutCmd", port, phase | JmAdminBit(admin), false, buffer, sectors);
}

bool VC_Bridge_JM_DataInCmd(uint8_t port, uint8_t* buffer, uint32_t sectors, uint8_t admin) {
    if (sectors == 0)
        return JmCdb("VC_Bridge_JM_DataInCmd", port, kJmPhaseNoData | JmAdminBit(admin), false, nullptr, 0);
    return JmCdb("VC_Bridge_JM_DataInCmd", port, kJmPhaseDataIn | JmAdminBit(admin), true, buffer, sectors);
}

bool VC_Bridge_StatusReturnCmd(uint8_t port, uint8_t* page, uint32_t sectors) {
    return JmCdb("VC_Bridge_StatusReturnCmd", port, kJmPhaseStatus | kJmAdmin, true, page, sectors);
}

bool VC_Bridge_RTL_UnlockCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    std::array<uint8_t, 16> cdb{};
    cdb[0] = 0xE2;
    cdb[4] = 0x92;
    cdb[9] = 0x40;
    cdb[11] = 0xAC;
    cdb[12] = static_cast<uint8_t>(length);
    if (length > 0xFF) return DebugTrace("FAILED(VC_Bridge_RTL_UnlockCmd)\r\n"), false;
    return Pass("VC_Bridge_RTL_UnlockCmd", port, true, cdb.data(), cdb.size(), buffer, length);
}

bool VC_Bridge_RTL_SetDataModeCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    std::array<uint8_t, 16> cdb{};
    cdb[0] = 0xE3;
    cdb[4] = 0x4B;
    cdb[12] = static_cast<uint8_t>(length);
    if (length > 0xFF) return DebugTrace("FAILED(VC_Bridge_RTL_SetDataModeCmd)\r\n"), false;
    return Pass("VC_Bridge_RTL_SetDataModeCmd", port, false, cdb.data(), cdb.size(), buffer, length);
}

bool VC_Bridge_RTL_SendCmd(uint8_t port, uint8_t* buffer, uint32_t length, uint8_t admin) {
    std::array<uint8_t, 16> cdb{};
    cdb[0] = 0xE5;
    cdb[1] = static_cast<uint8_t>(length);
    cdb[3] = 0xF7;
    cdb[4] = admin ? 0 : 1;
    return Pass("VC_Bridge_RTL_SendCmd", port, false, cdb.data(), cdb.size(), buffer, length);
}

bool VC_Bridge_RTL_DataOutCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    const auto cdb = RtlDataCdb(0xE5, length, 2);
    return Pass("VC_Bridge_RTL_DataOutCmd", port, false, cdb.data(), cdb.size(), buffer, length);
}

bool VC_Bridge_RTL_DataInCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    const auto cdb = RtlDataCdb(0xE4, length, 1);
    return Pass("VC_Bridge_RTL_DataInCmd", port, true, cdb.data(), cdb.size(), buffer, length);
}

bool VC_Bridge_RTL_CompleteCmd(uint8_t port, uint8_t* buffer, uint32_t length) {
    std::array<uint8_t, 16> cdb{};
    cdb[0] = 0xE4;
    cdb[1] = 0x10;
    cdb[3] = 0xF9;
    return Pass("VC_Bridge_RTL_CompleteCmd", port, true, cdb.data(), cdb.size(), buffer, length);
}

bool VC_Bridge_ASM_DataOutCmd(uint8_t port, uint8_t* buffer, uint32_t length, uint8_t admin, uint8_t phase,
                              uint8_t direction) {
    return AsmCdb("VC_Bridge_ASM_DataOutCmd", port, false, buffer, length, admin, phase, direction);
}

bool VC_Bridge_ASM_DataInCmd(uint8_t port, uint8_t* buffer, uint32_t length, uint8_t admin, uint8_t phase,
                             uint8_t direction) {
    return AsmCdb("VC_Bridge_ASM_DataInCmd", port, true, buffer, length, admin, phase, direction);
}

// --- NVMe operations ---

int VC_Bridge_EnableVendorCmd(uint8_t port) {
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    BridgeNvmeCommand c;
    c.opcode = VC_OPC_WRITE;
    c.cdw14 = AP_Instance[port].bEnAES == AES_MODE_SCRAMBLE ? VC_GUARD_ENABLE_SCRAMBLE : VC_GUARD_ENABLE;
    c.cdw15 = 1;
    auto sqe = EncodeNvmeSubmission(c);
    ExclusiveDeviceSession session(port);
    if (chip == CHIP_TYPE_JM583) {
        if (!JmPayload(port, sqe, true)) {
            DebugTrace("######### - VC_Bridge_JM_SetPayloadCmd fail[0-0]!\n");
            if (!RetryPause(port) || !JmPayload(port, sqe, true)) {
                DebugTrace("######### - VC_Bridge_JM_SetPayloadCmd fail[0-1]!\n");
                return 2;
            }
        }
        if (!JmData(port, Dir::None, nullptr, 0, true)) {
            DebugTrace("######### - VC_Bridge_EnableVendorCmd fail[1-1]!\n");
            if (!RetryPause(port) || !JmData(port, Dir::None, nullptr, 0, true)) {
                DebugTrace("######### - VC_Bridge_EnableVendorCmd fail[1-2]!\n");
                return 2;
            }
        }
        return 1;
    }
    if (chip == CHIP_TYPE_ASM2362) {
        if (!AsmCommand(port, sqe, true, 2)) {
            DebugTrace("######### - VC_Bridge_EnableVendorCmd fail[0]!\n");
            return 2;
        }
        if (!AsmData(port, Dir::None, nullptr, 0, true, 0)) {
            DebugTrace("######### - VC_Bridge_EnableVendorCmd fail[1-1]!\n");
            if (!RetryPause(port) || !AsmData(port, Dir::None, nullptr, 0, true, 0)) {
                DebugTrace("######### - VC_Bridge_EnableVendorCmd fail[1-2]!\n");
                return 2;
            }
        }
        return 1;
    }
    Op op{.name = "VC_Bridge_EnableVendorCmd", .cmd = c};
    return Run(port, op, chip);
}

int VC_Bridge_DisableVendorCmd(uint8_t port) {
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    BridgeNvmeCommand c;
    c.opcode = VC_OPC_WRITE;
    c.cdw14 = VC_GUARD_DISABLE;
    c.cdw15 = 1;
    auto sqe = EncodeNvmeSubmission(c);
    ExclusiveDeviceSession session(port);
    if (chip == CHIP_TYPE_JM583) {
        if (!JmPayload(port, sqe, true)) return Trace(Fail(port, "VC_Bridge_DisableVendorCmd", 0)), 2;
        if (!JmData(port, Dir::None, nullptr, 0, true)) {
            DebugTrace("######### - VC_Bridge_DisableVendorCmd fail![1]\n");
            return 2;
        }
        return 1;
    }
    if (chip == CHIP_TYPE_ASM2362) {
        if (!AsmCommand(port, sqe, true, 2)) return Trace(Fail(port, "VC_Bridge_DisableVendorCmd", 0)), 2;
        if (!AsmData(port, Dir::None, nullptr, 0, true, 0)) {
            // One line for the first failure; the retry's result is final.
            Trace(Fail(port, "VC_Bridge_DisableVendorCmd", 1));
            if (!RetryPause(port) || !AsmData(port, Dir::None, nullptr, 0, true, 0)) return 2;
        }
        return 1;
    }
    Op op{.name = "VC_Bridge_DisableVendorCmd", .cmd = c};
    return Run(port, op, chip);
}

int VC_Bridge_VendorCmdWrite(uint8_t port, uint8_t* data, uint8_t* block, uint32_t sectors, uint8_t subCode) {
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    const bool isBlock = subCode == VC_SUBCODE_BLOCK;
    uint8_t* buffer = isBlock ? block : data;
    auto sqe = EncodeNvmeSubmission(VendorCommand(VC_OPC_WRITE, sectors, subCode));
    const char* which = isBlock ? "[First Write]" : "[Second Write]";
    ExclusiveDeviceSession session(port);
    if (chip == CHIP_TYPE_JM583) {
        if (!JmPayload(port, sqe, true)) {
            DebugTrace("######### - VC_Bridge_VendorCmdWrite fail!\n");
            return 0;
        }
        if (!JmData(port, Dir::Out, buffer, sectors, true)) {
            DebugTrace("######### - %s VC_Bridge_VendorCmdWrite fail!\n", which);
            return 0;
        }
        return 1;
    }
    if (chip == CHIP_TYPE_ASM2362) {
        if (!AsmCommand(port, sqe, true, 2)) {
            DebugTrace("######### - %s VC_Bridge_VendorCmdWrite fail[0]!\n", which);
            return 0;
        }
        if (!AsmData(port, Dir::Out, buffer, sectors * kSectorSize, true, 2)) {
            DebugTrace("######### - %s VC_Bridge_VendorCmdWrite fail[1]!\n", which);
            return 0;
        }
        return 1;
    }
    Op op{.name = "VC_Bridge_VendorCmdWrite",
          .cmd = VendorCommand(VC_OPC_WRITE, sectors, subCode),
          .dir = Dir::Out,
          .data = buffer,
          .bytes = isBlock ? kRtlBlockBytes : sectors * kSectorSize};
    return Run(port, op, chip) == 1 ? 1 : 0;
}

int VC_Bridge_VendorCmdRead(uint8_t port, uint8_t* data, uint8_t* block, uint32_t sectors, uint8_t subCode) {
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    const bool isBlock = subCode == VC_SUBCODE_BLOCK;
    uint8_t* buffer = isBlock ? block : data;
    auto sqe = EncodeNvmeSubmission(VendorCommand(VC_OPC_READ, sectors, subCode));
    ExclusiveDeviceSession session(port);
    if (chip == CHIP_TYPE_JM583) {
        if (!JmPayload(port, sqe, true)) {
            DebugTrace("######### - VC_Bridge_VendorCmdRead fail!\n");
            return 0;
        }
        if (!JmData(port, Dir::In, buffer, sectors, true)) {
            DebugTrace("######### - [Second Read] VC_Bridge_VendorCmdRead fail!\n");
            return 0;
        }
        return 1;
    }
    if (chip == CHIP_TYPE_ASM2362) {
        if (!AsmCommand(port, sqe, true, 2)) return Trace(Fail(port, "VC_Bridge_VendorCmdRead", 0)), 0;
        if (!AsmData(port, Dir::In, buffer, sectors * kSectorSize, true, 1)) {
            DebugTrace("######### - [Second Read] VC_Bridge_VendorCmdRead fail[1]!\n");
            return 0;
        }
        return 1;
    }
    // The RTL9210 sends the block of a block-phase read instead of reading.
    Op op{.name = "VC_Bridge_VendorCmdRead",
          .cmd = VendorCommand(VC_OPC_READ, sectors, subCode),
          .dir = isBlock ? Dir::Out : Dir::In,
          .data = buffer,
          .bytes = isBlock ? kSectorSize : sectors * kSectorSize};
    return Run(port, op, chip) == 1 ? 1 : 0;
}

int VC_Bridge_GetLogPageCmd(uint8_t port, uint8_t* buffer, uint8_t logId, uint32_t words) {
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    if (words == 0 || words > kMaxLogWords) return Trace(Fail(port, "VC_Bridge_GetLogPageCmd", 0)), 2;
    Op op{.name = "VC_Bridge_GetLogPageCmd"};
    op.cmd.opcode = qd::kNvmeAdminGetLogPage;
    op.cmd.cdw10 = qd::NvmeLogCdw10(logId, words);
    op.dir = Dir::In;
    op.data = buffer;
    op.bytes = words * 4;
    op.jmSectors = (words + 127) / 128; // whole sectors, never fewer than asked
    op.asmCommandCode = 1;
    op.asmDataCode = 1;
    op.asmFail[0] = "######### - VC_Bridge_GetLogPageCmd fail[0]]!\n";
    op.asmFail[1] = "######### - VC_Bridge_GetLogPageCmd fail[1]]!\n";
    return Run(port, op, chip);
}

int VC_Bridge_IdentifyCmd(uint8_t port, uint8_t* buffer, uint8_t cns) {
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    Op op{.name = "VC_Bridge_IdentifyCmd"};
    op.cmd.opcode = qd::kNvmeAdminIdentify;
    op.cmd.nsid = cns == qd::kNvmeCnsNamespace ? qd::kNvmeNsidFirst : 0;
    op.cmd.cdw10 = cns == qd::kNvmeCnsNamespace ? qd::kNvmeCnsNamespace : qd::kNvmeCnsController;
    op.dir = Dir::In;
    op.data = buffer;
    op.bytes = kPageBytes;
    op.jmSectors = kPageBytes / kSectorSize;
    op.asmCommandCode = 1;
    op.asmDataCode = 1;
    return Run(port, op, chip);
}

int VC_Bridge_FirmwareImageDownloadCmd(uint8_t port, uint8_t* data, uint32_t words, uint32_t offsetWords,
                                       uint16_t* status) {
    if (status) *status = 0;
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    const char* name = "VC_Bridge_FirmwareImageDownloadCmd";
    if (words == 0 || words > kPageBytes / 4) return Trace(Fail(port, name, 0)), 2;
    Op op{.name = name};
    op.cmd.opcode = qd::kNvmeAdminFirmwareDownload;
    op.cmd.cdw10 = words - 1;
    op.cmd.cdw11 = offsetWords;
    op.dir = Dir::Out;
    op.data = data;
    op.bytes = kPageBytes;
    op.jmSectors = words * 4 / kSectorSize;
    op.asmCommandCode = 2;
    op.asmDataCode = 2;
    op.rtlCheck = RtlCheck::InvalidField;
    op.status = status;
    if (chip != CHIP_TYPE_JM583) return Run(port, op, chip);

    // The JMS583 reports the completion in a status phase of its own.
    ExclusiveDeviceSession session(port);
    if (const int r = Run(port, op, chip); r != 1) return r;
    std::array<uint8_t, kJmPageSize> page{};
    if (!VC_Bridge_StatusReturnCmd(port, page.data(), 1)) {
        DebugTrace("######### - VC_Bridge_StatusReturnCmd fail!\n");
        return 2;
    }
    const uint16_t field = qd::NvmeStatusOfField(qd::GetLe16(&page[qd::jm_page::STATUS]));
    if (status) *status = field;
    if (qd::NvmeScOf(field) == kScInvalidField) {
        TraceStatusCode(field);
        return 2;
    }
    return 1;
}

namespace {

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

} // namespace

int VC_Bridge_FirmwareCommitCmd(uint8_t port, uint8_t slot, uint8_t action, uint16_t* status) {
    if (status) *status = 0;
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    BridgeNvmeCommand c;
    c.opcode = qd::kNvmeAdminFirmwareCommit;
    c.cdw10 = qd::NvmeCommitCdw10(slot, action);
    auto sqe = EncodeNvmeSubmission(c);
    ExclusiveDeviceSession session(port);
    // A failed execute phase counts only when the completion names a reset:
    // a completion left from an earlier command never does.
    auto judge = [&](uint16_t st, bool ran) {
        if (status) *status = st;
        if (ran ? CommitAccepted(st) : CommitNeedsReset(st)) return 1;
        if (!ran) DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[1]!\n");
        TraceStatusCode(st);
        return 2;
    };
    switch (chip) {
    case CHIP_TYPE_JM583: {
        if (!JmPayload(port, sqe, true)) {
            DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[0]]!\n");
            return 2;
        }
        const bool ran = JmData(port, Dir::None, nullptr, 0, true);
        std::array<uint8_t, kJmPageSize> page{};
        if (!VC_Bridge_StatusReturnCmd(port, page.data(), 1)) {
            DebugTrace(ran ? "######### - VC_Bridge_StatusReturnCmd fail!\n"
                           : "######### - VC_Bridge_FirmwareCommitCmd fail[1]!\n");
            return 2;
        }
        return judge(qd::NvmeStatusOfField(qd::GetLe16(&page[qd::jm_page::STATUS])), ran);
    }
    case CHIP_TYPE_ASM2362:
        // This chip reports no completion: the data phase's SCSI status is
        // all there is to judge.
        if (!AsmCommand(port, sqe, true, 2)) {
            DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[0]!\n");
            return 2;
        }
        if (!VC_Bridge_ASM_DataOutCmd(port, nullptr, 0, true, kAsmDataPhase, 2)) {
            DebugTrace("######### - VC_Bridge_FirmwareCommitCmd fail[1]!\n");
            return 2;
        }
        return 1;
    default: { // CHIP_TYPE_RTL9210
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
        return judge(st, ran);
    }
    }
}

int VC_Bridge_FlushCmd(uint8_t port) {
    DebugTrace("######### - VC_Bridge_FlushCmd\n");
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    Op op{.name = "VC_Bridge_FlushCmd", .admin = false};
    op.cmd.opcode = qd::kNvmeIoFlush;
    op.cmd.nsid = qd::kNvmeNsidFirst;
    op.asmFail[0] = "######### - VC_Bridge_FlushCmd fail[0]]!\n";
    op.asmFail[1] = "######### - VC_Bridge_FlushCmd fail[1]]!\n";
    return Run(port, op, chip);
}

namespace {

int ReadWrite(uint8_t port, bool write, uint8_t* data, uint32_t lbaLow, uint32_t lbaHigh, uint16_t count) {
    const char* name = write ? "VC_Bridge_WriteCmd" : "VC_Bridge_ReadCmd";
    DebugTrace("######### - %s\n", name);
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    // A count of 0 would ask the drive for 65,536 sectors with no data phase.
    if (count == 0) return Trace(Fail(port, name, 0)), 2;
    Op op{.name = name, .admin = false};
    op.cmd.opcode = write ? qd::kNvmeIoWrite : qd::kNvmeIoRead;
    op.cmd.nsid = qd::kNvmeNsidFirst;
    op.cmd.cdw10 = lbaLow;
    op.cmd.cdw11 = lbaHigh;
    op.cmd.cdw12 = static_cast<uint16_t>(count - 1);
    op.dir = write ? Dir::Out : Dir::In;
    op.data = data;
    op.bytes = static_cast<uint32_t>(count) * kSectorSize;
    op.jmSectors = count;
    op.asmCommandCode = write ? 2 : 1;
    op.asmDataCode = write ? 2 : 1;
    if (write) {
        char line[96];
        std::snprintf(line, sizeof line, "#########[%d] - VC_Bridge_WriteCmd fail[0]!\n", port);
        op.asmFail[0] = line;
        std::snprintf(line, sizeof line, "#########[%d] - VC_Bridge_WriteCmd fail[1]!\n", port);
        op.asmFail[1] = line;
    }
    return Run(port, op, chip);
}

} // namespace

int VC_Bridge_WriteCmd(uint8_t port, uint8_t* data, uint32_t lbaLow, uint32_t lbaHigh, uint16_t count) {
    return ReadWrite(port, true, data, lbaLow, lbaHigh, count);
}

int VC_Bridge_ReadCmd(uint8_t port, uint8_t* data, uint32_t lbaLow, uint32_t lbaHigh, uint16_t count) {
    return ReadWrite(port, false, data, lbaLow, lbaHigh, count);
}

int VC_Bridge_DataSet_ManageMent(uint8_t port, uint8_t* rangeList, uint32_t attributes, uint32_t rangeCount) {
    DebugTrace("######### - VC_Bridge_DataSet_ManageMent\n");
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    Op op{.name = "VC_Bridge_DataSet_ManageMent", .admin = false};
    op.cmd.opcode = qd::kNvmeIoDatasetManagement;
    op.cmd.nsid = qd::kNvmeNsidFirst;
    op.cmd.cdw10 = (rangeCount - 1) & 0xFF;
    op.cmd.cdw11 = attributes;
    op.dir = Dir::Out;
    op.data = rangeList;
    op.bytes = kPageBytes;
    op.jmSectors = kPageBytes / kSectorSize;
    op.asmCommandCode = 2;
    op.asmDataCode = 2;
    return Run(port, op, chip);
}

int VC_Bridge_Sanitize(uint8_t port, uint8_t action) {
    const uint8_t chip = ChipOf(port);
    if (!KnownChip(chip)) return 1;
    Op op{.name = "VC_Bridge_Sanitize"};
    op.cmd.opcode = qd::kNvmeAdminSanitize;
    op.cmd.cdw10 = action & 0x7;
    return Run(port, op, chip);
}

int VC_Bridge_RTL_Unlock(uint8_t port) {
    if (ChipOf(port) != CHIP_TYPE_RTL9210) return 1;
    ExclusiveDeviceSession session(port);
    std::array<uint8_t, 128> buffer{};
    if (!VC_Bridge_RTL_UnlockCmd(port, buffer.data(), 96)) return 2;
    qd::platform::SleepMs(kBridgeRetryDelayMs, qd::transport::TransportStopToken(port));
    buffer.fill(0);
    if (!VC_Bridge_RTL_SetDataModeCmd(port, buffer.data(), 16)) return 2;
    return 1;
}
