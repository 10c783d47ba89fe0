// The vendor SCSI commands of the three USB-to-NVMe bridge chips: opcodes,
// phase bytes and where each field sits in the CDB. The host's bridge
// carriers build their CDBs from these names and the simulated bridges decode
// them with the same names, so the two sides read one layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd {

// --- JMS583: 12-byte CDBs of one opcode; byte 1 names the phase ------------
namespace jms_cdb {
constexpr size_t LENGTH = 12;
constexpr size_t OPCODE = 0, PHASE = 1, XFER_LEN = 3; // XFER_LEN: 24-bit big-endian, bytes 3..5
constexpr uint8_t kOpcode = 0xA1;
constexpr uint8_t kPhaseMask = 0x0F;    // the phase in bits 0..3
constexpr uint8_t kAdmin = 0x80;        // bit 7: an admin command (clear: I/O)
constexpr uint8_t kPhasePayload = 0x00; // the payload page with the submission entry
constexpr uint8_t kPhaseNoData = 0x01;  // execute without data
constexpr uint8_t kPhaseDataIn = 0x02;
constexpr uint8_t kPhaseDataOut = 0x03;
constexpr uint8_t kPhaseStatus = 0x0F; // the status page with the completion
constexpr uint32_t kMaxXferLen = 0xFFFFFF;
static_assert(XFER_LEN + 3 <= LENGTH);
} // namespace jms_cdb

// --- ASM2362: 16-byte CDBs, 0xEA out / 0xEB in, byte 2 names the phase -----
namespace asm_cdb {
constexpr size_t LENGTH = 16;
constexpr size_t OPCODE = 0, SIGNATURE = 1, PHASE = 2, QUEUE = 3, DIRECTION = 4,
                 XFER_LEN = 10; // XFER_LEN: 32-bit big-endian, bytes 10..13
constexpr uint8_t kOpcodeOut = 0xEA;
constexpr uint8_t kOpcodeIn = 0xEB;
constexpr uint8_t kSignature = 0x5A;
constexpr uint8_t kPhaseCommand = 0x80; // the 64-byte submission entry
constexpr uint8_t kPhaseData = 0x81;
constexpr uint8_t kQueueAdmin = 0, kQueueIo = 1;
// Direction code of a phase: none, data in, data out.
constexpr uint8_t kDirNone = 0, kDirIn = 1, kDirOut = 2;
static_assert(XFER_LEN + 4 <= LENGTH);
} // namespace asm_cdb

// --- RTL9210: 16-byte CDBs; pass-through 0xE4 in / 0xE5 out with byte 3 the
// phase, and the unlock (0xE2) and set-data-mode (0xE3) commands -------------
namespace rtl_cdb {
constexpr size_t LENGTH = 16;
constexpr uint8_t kOpcodeUnlock = 0xE2;
constexpr uint8_t kOpcodeDataMode = 0xE3;
constexpr uint8_t kOpcodeIn = 0xE4;
constexpr uint8_t kOpcodeOut = 0xE5;

// Pass-through: byte 1 the length of a send or completion, bytes 1, 2, 4, 5
// the 32-bit little-endian length of a data phase.
constexpr size_t OPCODE = 0, LEN0 = 1, LEN1 = 2, PHASE = 3, LEN2 = 4, LEN3 = 5, MODE = 6;
constexpr size_t QUEUE = 4; // send phase: 0 admin, 1 I/O
constexpr uint8_t kPhaseSend = 0xF7;
constexpr uint8_t kPhaseData = 0xF8;
constexpr uint8_t kPhaseComplete = 0xF9;
constexpr uint8_t kQueueAdmin = 0, kQueueIo = 1;
// Data mode of a data phase: none (no data), in, out.
constexpr uint8_t kModeNone = 0, kModeIn = 1, kModeOut = 2;

// Unlock and set data mode: key bytes, the length at byte 12 (up to 255).
constexpr size_t KEY0 = 4, KEY1 = 9, KEY2 = 11, KEY_LEN = 12;
constexpr uint8_t kUnlockKey0 = 0x92, kUnlockKey1 = 0x40, kUnlockKey2 = 0xAC;
constexpr uint8_t kDataModeKey0 = 0x4B;
constexpr uint32_t kMaxKeyLen = 0xFF;
static_assert(MODE < LENGTH && KEY_LEN < LENGTH);
// The four opcodes are consecutive: anything in E2h..E5h is the chip's.
static_assert(kOpcodeDataMode == kOpcodeUnlock + 1 && kOpcodeIn == kOpcodeUnlock + 2 &&
              kOpcodeOut == kOpcodeUnlock + 3);
} // namespace rtl_cdb

// How much of the 4,096-byte vendor command block each chip sends: one
// sector, except the RTL9210, which carries its first 128 bytes.
constexpr uint32_t kBridgeVendorBlockBytes = 512;
constexpr uint32_t kRtlVendorBlockBytes = 128;

} // namespace qd
