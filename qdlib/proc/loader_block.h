// The loader blocks (blocks 0..3 of every die; copies in
// AP_Instance.aLoaderBlockNo, 0xFFFF = none): one logical page written to
// every copy, the table pages a download keeps, and the test whether a block
// holds a firmware image (and of which kind). The page layout is
// qdlib/records/loader_block.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

struct AP_BINS;

// The code pages of code `code` of the bins, in order: each enabled part's
// pages (enable 0xA1 or 0xA3) from its start page while code bytes are left.
// visit gets the logical page (it may lie past the loader block's pages) and
// how many of its bytes are code; false from visit ends the walk, which then
// answers false.
bool WalkLoaderCodePages(const AP_BINS& bins, unsigned code, uint32_t pageBytes,
                         const std::function<bool(unsigned logical, uint32_t bytes)>& visit);

// Whether the die (channel, bank) is fitted according to the die maps.
bool VP_IsDiePresent(uint8_t ch, uint8_t bank);

// Writes one physical page into every copy of every present die, or, with
// [RDSetting] EnWritePageToAllDie, one interleaved write the firmware
// replicates. Copies numbered 0xFFFF are skipped. With no copy in use
// (ucLoaderBlockNum 0) or no channel (MaxPhyChannel 0) nothing is written and
// the result is true, in both forms.
bool VP_WriteDataToLoaderBlock(uint8_t port, uint16_t wPageNo, uint8_t ucLdpcRate, uint8_t ucScrambleMode,
                               std::span<uint8_t> data, uint32_t dwSectorCnt, uint8_t option,
                               uint8_t ucEncryptMode);

// Collects logical pages 12..70 into tables, one page-sized slot each, and
// checks their markers. scratch (256 KB) receives the failure record:
// byte 0 = 208/209/210 (defect/early/remap marker missing), byte 1 = channel,
// from byte 2 the page. tables must hold ldbk::TABLE_DUMP_SLOTS page slots.
bool VP_GetTables(uint8_t port, std::span<uint8_t> scratch, std::span<uint8_t> tables);
constexpr uint8_t GET_TABLES_NO_DEFECT_MARKER = 208;
constexpr uint8_t GET_TABLES_NO_EARLY_MARKER = 209;
constexpr uint8_t GET_TABLES_NO_REMAP_MARKER = 210;

// 1 when logical page 95 of the block carries a firmware the caller accepts
// (sorting firmware only when bIsOnlySysFW is 0); sets the port's
// ucCodeBlockFwMode to 3 (sorting) or 4 (system). buffer: one page (16 KB in
// EnNvmeCmdMode) receives page 95.
uint8_t VP_IsValidLoaderBlock(uint8_t port, std::span<uint8_t> buffer, uint8_t ch, uint8_t bank,
                              uint8_t block, uint8_t bIsOnlySysFW);
// The same, telling whether the code page read (else buffer bytes 0..1 hold
// the flash status the drive gave, when it gave one).
uint8_t VP_IsValidLoaderBlock(uint8_t port, std::span<uint8_t> buffer, uint8_t ch, uint8_t bank,
                              uint8_t block, uint8_t bIsOnlySysFW, bool& pageRead);
