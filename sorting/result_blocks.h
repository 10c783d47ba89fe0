// The sorting firmware's result blocks as the diagnostic firmware finds them
// (wRsltBlk), the sorting status, and the judgement of one die from the
// die-information pages of its result block.
#pragma once

#include <cstdint>
#include <span>

namespace rdt {
// wRsltBlk: [channel 0..7][bank index 0..7], channel-major, 128 bytes.
constexpr int RSLT_CHANNELS = 8;
constexpr int RSLT_BANKS = 8;
constexpr uint16_t RSLT_NONE = 0; // no result block found
constexpr uint16_t RSLT_DIE_FAILED = 0xFFFF;
// Verdicts of VP_PROC_CheckSortingResult (rows of the error code table).
constexpr uint8_t VERDICT_PASS = 1;
constexpr uint8_t VERDICT_NO_RESULT = 89;
constexpr uint8_t VERDICT_BAD_BLOCK = 91;
constexpr uint8_t VERDICT_READ_FAIL = 92;
constexpr uint8_t VERDICT_PROGRAM_FAIL = 105;
constexpr uint8_t VERDICT_ERASE_FAIL = 106;
constexpr uint8_t VERDICT_PER_MILLE = 107;
// Severity of a die verdict, most severe highest: read fail, bad block,
// program fail, erase fail, per mille; 0 for pass and no result.
int VerdictSeverity(uint8_t verdict);
// Polls of the scans.
constexpr int SCAN_POLL_LIMIT = 20;
constexpr uint32_t SCAN_START_WAIT_MS = 100;
constexpr uint32_t SCAN_POLL_MS = 1000;
constexpr uint32_t STATUS_POLL_MS = 200;

// Whether die (channel, bank index) is fitted: bOriDieMap (one LUN per CE)
// or bOriDieMapMultiLun.
bool DieExists(unsigned channel, unsigned bank);
// Bank indexes the procedures walk: MaxPhyBank x ucDiePerCE, at most 8.
unsigned BankIndexCount();
// Reads logical page `logical` of a result block (SLC, LDPC 1, scrambled,
// no encryption) into buffer; false on a failed read or a logical page
// beyond the page map.
bool ReadResultPage(uint8_t port, uint8_t channel, uint8_t bank, uint16_t block, unsigned logical,
                    std::span<uint8_t> buffer);
} // namespace rdt

// table: 64 words (128 bytes); status: one byte.
bool VP_ScanResultBlock(uint8_t port, uint16_t* table, uint8_t* status);
// data: one sector (the buffer holds 4,096 bytes in the tunnel).
bool VP_ScanRDTStatus(uint8_t port, uint8_t* data, uint8_t* status);
bool VP_PROC_GetSortingResultBlock(uint8_t port, uint16_t* table);
bool VP_PROC_GetRDTStatus(uint8_t port, uint8_t* data);
// buffer: 256 KB.
uint8_t VP_PROC_CheckSortingResult(uint8_t port, std::span<uint8_t> buffer, uint8_t channel, uint8_t bank,
                                   uint16_t block);
