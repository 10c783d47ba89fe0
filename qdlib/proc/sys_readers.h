// What a drive running its system firmware tells about an earlier
// production: its parameter page from controller RAM (geometry, loader
// blocks, ratios, customize versions), its loader blocks' defect and early
// tables, and its bad-unit counts; beside them the register reads (GPIO
// pins, secure-boot mode) and the check for an NTFS volume.
//
// The readers take the flash settings they work with, and fill, as a set of
// records: the shared setting records (SharedSysFlashRecords, the drive
// information utility's way), or a port's own copy (SYS_FLASH_SETTING, the
// production tool's workers, so that one drive's geometry never reaches
// another port's run). Geometry read from a drive is checked before it is
// taken: 1..8 channels, 1..4 banks, 1..8 planes, 1..4 dies per CE and a page
// of 1..255 KB whose every-channel read fits 256 KB.
#pragma once

#include "qdlib/records/settings_records.h"

#include <cstdint>
#include <span>

struct SYS_FLASH_RECORDS {
    AP_FLASH_SET* pFlashSet;
    AP_FW_SET* pFwSet;      // wDefRatio, wResRatio, the read-empty thresholds
    AP_VARIABLE* pVariable; // customize versions
};
SYS_FLASH_RECORDS SharedSysFlashRecords();

// A port's own flash settings, started as a copy of the shared records.
struct SYS_FLASH_SETTING {
    AP_FLASH_SET FlashSet;
    AP_FW_SET FwSet;
    AP_VARIABLE Variable;
    SYS_FLASH_RECORDS Records() { return {&FlashSet, &FwSet, &Variable}; }
};
void CopySharedFlashSetting(SYS_FLASH_SETTING& own);

constexpr uint32_t SYS_DATA_BYTES = 256 * 1024;
constexpr int BAD_UNIT_LIMIT = 4096; // block units the statistics can hold
constexpr int BAD_STAT_CHANNELS = 8, BAD_STAT_BANKS = 4, BAD_STAT_COLUMNS = 7;
using BadUnitStatistics = uint32_t[BAD_STAT_CHANNELS][BAD_STAT_BANKS][BAD_STAT_COLUMNS];
using BadUnitTotals = uint32_t[BAD_STAT_COLUMNS];

// Channel MaxPhyChannel reads the page of every channel below ucChannel, each
// at channel x page bytes. A read that would not fit data is refused before
// anything is sent. data is cleared first (at most 256 KB).
bool VA_SysReadPage(uint8_t port, uint8_t ch, uint8_t bank, uint16_t blockUnit, uint16_t block, uint16_t page,
                    uint8_t ldpc, uint8_t scramble, std::span<uint8_t> data, uint32_t sectors,
                    const AP_FLASH_SET& flash = AP_FlashSet);
// Defect and early table pages of the first loader block with an info page
// into the port's pDefectTableBuf / pEarlyTableBuf. data: 256 KB.
bool VP_SYS_ReadDefectEarlyTables(uint8_t port, std::span<uint8_t> data,
                                  const AP_FLASH_SET& flash = AP_FlashSet);
// Bad units per bank counted by class (type 6 -> 1, 5 -> 2, 4 -> 3, 3 -> 4,
// other -> 0): statistics[channel][bank][0..4] the drive-wide class totals,
// [6] the marked units of that die with a class; totals[0..4] the class
// totals (each unit once), totals[5], [6] the sums of those columns.
bool VP_SYS_GetBadUnitStatistics(uint8_t port, std::span<uint8_t> data, BadUnitStatistics& statistics,
                                 BadUnitTotals& totals, uint32_t unused,
                                 const AP_FLASH_SET& flash = AP_FlashSet);
// The parameter page from RAM 0x87F000 into the records (loader blocks into
// the port's AP_Instance), then the page map from the first loader block
// with an info page. False when the RAM read fails or the geometry is
// refused (the records are then left as they were). data: at least 64 KB.
bool VP_SYS_ReadFlashSetting(uint8_t port, std::span<uint8_t> data, const SYS_FLASH_RECORDS& into);
bool VP_SYS_ReadFlashSetting(uint8_t port, std::span<uint8_t> data);

// 1 when sector 0 is an MBR with an NTFS (type 7) entry, or the GPT's first
// three entries hold a basic data partition whose boot sector says "NTFS".
int VP_SysCheckNTFSPartition(uint8_t port);

bool VP_GetGPIOValue(uint8_t port, uint8_t* out16);
bool VP_GetGPIOValue(uint8_t port, uint8_t pin, uint8_t* out16);
bool VP_GetSecurityBootMode_VindelL(uint8_t port, uint8_t* out16);
