// Production test items of the flash module, the flash interface and the
// loader blocks: auto-detect, module and flash-id check, bus- and
// flash-interface tests, finding and clearing the loader blocks, the
// download with its one retry, and the table check. Each takes the port and
// the port's 256 KB out buffer and answers true or false; on false the out
// buffer holds the item's record.
#pragma once

#include <cstdint>
#include <span>

namespace qd::proc {
constexpr size_t kOutBufferBytes = 256 * 1024;

// Flash-module check record: byte 0 = 1 + entries, byte 1 = item code,
// 32-byte entries from byte 34.
constexpr uint8_t FM_ITEM_MODULE = 0x80, FM_ITEM_FLASH_ID = 0x83;
constexpr uint8_t FM_SCAN_FAILED = 0x80, FM_SCAN_DIFFERS = 0x81, FM_ID_READ_FAILED = 0x82,
                  FM_ID_DIFFERS = 0x83;
constexpr size_t kFmEntriesAt = 34, kFmEntryBytes = 32;
// The module scan: channels, banks (CEs) and one presence byte per die.
constexpr size_t kScanChannels = 8, kScanBanks = 9, kScanPresence = 132;

// Error-detail codes (low byte of the port's nErrorDetail).
constexpr uint8_t DETAIL_SRAM = 64, DETAIL_NAND_RESET = 65, DETAIL_LDPC = 66, DETAIL_DATA_PATH = 67,
                  DETAIL_NAND_TIME = 68, DETAIL_PROGRAM_TIME = 69;
constexpr uint8_t DETAIL_TABLE = 1, DETAIL_DIGEST = 2, DETAIL_JUMP = 4;

// Flash diagnostic items.
constexpr uint8_t DIAG_SRAM = 0, DIAG_NAND_RESET = 1, DIAG_LDPC = 2, DIAG_DATA_PATH = 3;

// Download result codes (out byte 0, and the port's ucSecondDownload).
constexpr uint8_t DL_RETRY_PASSED = 213, DL_RETRY_ENABLE = 214, DL_RETRY_CLEAR = 215, DL_RETRY_DOWNLOAD = 216,
                  DL_FAILED = 217, DL_CODE_BLOCK_CHECK = 218;

// Loader-block finder records (out byte 0).
constexpr uint8_t LB_DIE_SHORT = 1, LB_UNDER_THRESHOLD = 2;

constexpr uint32_t kDataPathGapMs = 50, kNandTimeGapMs = 10, kFlashIdSettleMs = 1000,
                   kCheckTablesWaitMs = 300;

// The low byte of an error-detail field.
inline void SetErrorDetail(int* detail, uint8_t code) {
    if (detail) *detail = (*detail & ~0xFF) | code;
}
} // namespace qd::proc

bool VP_PROC_ReadFlashModule(uint8_t port, std::span<uint8_t> buffer);
bool VP_PROC_CheckFlashModule(uint8_t port, std::span<uint8_t> out);
// buffer: 16 KB (the RAM buffer test's piece).
bool VP_PROC_BusInterfaceTest(uint8_t port, std::span<uint8_t> buffer);
// out receives the NAND times (u32 program, read, erase) of the last die.
bool VP_PROC_FlashInterfaceTest(uint8_t port, std::span<uint8_t> out, int* errorDetail);
bool VP_PROC_GetLoaderBlock(uint8_t port, std::span<uint8_t> out, uint8_t mode);
// This drive's loader blocks as its last production recorded them (the die
// map of the parameter page of its first valid system-firmware block) into
// the port's aLoaderBlockNo, which is cleared first (no block: 0xFFFF).
// Diagnostic firmware. False when no such block was found.
bool VP_PROC_FindDriveLoaderBlocks(uint8_t port);
// The same from the parameter page the system firmware holds in RAM
// (0x87F000). data: at least 4 KB. False when the read fails or the page
// names no block.
bool VP_SYS_GetLoaderBlocks(uint8_t port, std::span<uint8_t> data);
// On a failed erase the first two bytes of buffer hold its status.
bool VP_PROC_ClearCodeBlock(uint8_t port, std::span<uint8_t> buffer);
bool VP_PROC_DownloadProgram(uint8_t port, std::span<uint8_t> out, const char* serial, const char* eui64,
                             const char* psid);
// Runs in the system firmware (jumps there first).
bool VP_PROC_CheckTables(uint8_t port, std::span<uint8_t> out, int* errorDetail);
