// Production items of the controller DRAM (diagnostic firmware), the
// read/write test with its trim and sanitize checks and the S.M.A.R.T. clear
// (system firmware), and the sector-pattern routines of the engineering
// commands.
//
// Sector pattern: for n sectors from LBA L, 16-bit word i holds the low 16
// bits of L x 256 + i. LBAs are 64-bit throughout; the routines that take a
// low and a high LBA word put them together.
#pragma once

#include <cstdint>
#include <span>

namespace qd::proc {
// Read/write failure record codes (u32 at out byte 0).
constexpr uint32_t RW_WRITE_FAILED = 1, RW_READ_FAILED = 2, RW_DATA_DIFFERS = 3, RW_FLUSH_FAILED = 5;
constexpr uint8_t DETAIL_RW_JUMP = 4;
constexpr uint32_t kRwSectors = 128;
constexpr uint64_t kLbasPerGb = 1ull << 21;
constexpr uint32_t kRwSettleMs = 100, kRwStartMs = 300;
constexpr uint32_t kTrimAttribute = 4; // deallocate
constexpr uint8_t kSanitizeBlockErase = 2;
constexpr int kSanitizePolls = 61;
constexpr uint32_t kSanitizePollMs = 1000;
constexpr uint32_t kDramStartMs = 30, kDramPollMs = 3000, kDramToolPollMs = 1000;
constexpr uint32_t kDramToolRam = 0x81F000;
// The polls the DRAM tests allow: DramSize / 30, the whole value.
uint32_t DramTimeOutPolls(uint32_t dramSize);
// Word i of the pattern of the transfer that starts at lba.
inline uint16_t PatternWord(uint64_t lba, uint32_t i) {
    return static_cast<uint16_t>(lba * 256 + i);
}
} // namespace qd::proc

// errorBuffer bytes 0..1 = the status of a failed test; status: 4,096 bytes.
bool VP_PROC_DramTest(uint8_t port, std::span<uint8_t> errorBuffer, std::span<uint8_t> status);
// data: 8 sectors of controller RAM at 0x81F000 after a passed test.
bool VP_PROC_DramToolTest(uint8_t port, std::span<uint8_t> data, std::span<uint8_t> status);
// out: 256 KB; the failure record lands at its start.
bool VP_PROC_RWTest(uint8_t port, std::span<uint8_t> out, int* errorDetail);
// buffer: 4,096 bytes.
bool VP_PROC_ClearSMARTInfo(uint8_t port, std::span<uint8_t> buffer);

bool VP_WRTest(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint32_t lba, uint32_t lbaHigh);
bool VP_WriteZeroSectors(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint32_t lba,
                         uint32_t lbaHigh);
bool VA_W_Zero(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint32_t lba);
// The host read/write test's halves, at 64-bit LBAs. A failure leaves the
// record {code, LBA low, LBA high[, expected, read, word index]} at the
// buffer's start: 1 write failed (VP_WTest), 2 read failed, 3 data differ
// (VP_RTest).
bool VP_WTest(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint64_t lba);
bool VP_RTest(uint8_t port, std::span<uint8_t> buffer, uint32_t sectors, uint64_t lba);
bool VP_PROC_SetSE(uint8_t port, std::span<uint8_t> buffer);
bool VP_Sanitize(uint8_t port, uint8_t action);
// payload: the range list of 16-byte NVMe ranges (4,096 bytes).
bool VP_DataSet_Management(uint8_t port, std::span<uint8_t> payload, uint32_t attribute, uint32_t ranges);
