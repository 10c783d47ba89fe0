// The diagnostic firmware's init parameter block (pInitData, 1,536 bytes):
// geometry, die maps, loader blocks, both timing records, ODT and pad values.
// The same layout is the DPD area of the GDP and sorting images
// (image_areas.h), so the pieces are shared.
#pragma once

#include "qdlib/records/settings_records.h"

#include <cstdint>
#include <span>

namespace init_layout {
constexpr std::size_t SIZE = 1536;
constexpr std::size_t BLOCKS = 2;
constexpr std::size_t GDP_FUN_BITMAP = 23;
constexpr std::size_t LDR_BLOCK_STS = 32; // u8[8][4]
constexpr std::size_t FW_CH = 64;         // u8[8]
constexpr std::size_t FW_BANK = 72;       // u8[4]
constexpr std::size_t FLASH_BIN_TYPE = 76;
constexpr std::size_t RUN_SORTING_MODE = 77;
constexpr std::size_t PATCH_PLANE = 78;
constexpr std::size_t PATCH_DIVISOR = 79;
constexpr std::size_t LDPC_ENCODE_LEN = 80;  // u16
constexpr std::size_t LDPC_DECODE_LEN = 112; // u16
constexpr std::size_t DEFAULT_TIMING = 176;  // 256 bytes
constexpr std::size_t AFTER_TIMING = 432;    // 256 bytes
constexpr std::size_t PRESENT_DIES = 688;    // u8[8][4]
constexpr std::size_t DIE_LIST = 720;        // u8[64]
constexpr std::size_t DIE_LIST_SIZE = 64;
constexpr std::size_t REVERSE_DIE_MAP = 784; // u8[128]
constexpr std::size_t REVERSE_DIE_MAP_SIZE = 128;
constexpr std::size_t DRAM_PROFILE = 912; // u16
constexpr std::size_t DRAM_SIZE = 914;    // u16
constexpr std::size_t BIC4_CHANGE_ID = 916;
constexpr std::size_t NORMAL_META_SIZE = 918;
constexpr std::size_t ENCRYPTION_MODE = 919;
constexpr std::size_t DIE_ODT = 920; // u32[8][16]
constexpr std::size_t PADS = 1432;   // u16[8] x 4
} // namespace init_layout

// Index of a 4-letter part code in the firmware's part list; -1 when the
// code is not in it.
int FlashBinTypeIndex(const char* partCode);
// Data rate word of a clock in MHz; false (word untouched) for other clocks.
bool DataRateOfClock(uint16_t clockMhz, uint16_t& rate);

namespace qd::proc {

// The logical die list (64 entries) and the reverse die map (128 entries,
// index LUN x 64 + CE x 8 + channel, or LUN x 32 + CE x 8 + channel with
// one LUN per CE). Only the first 64 dies are listed; false (nothing
// written) when a die's reverse index falls outside the map or the die maps
// cannot be read (multi-LUN with MaxPhyBank 0).
bool BuildDieLists(std::span<uint8_t, init_layout::DIE_LIST_SIZE> list,
                   std::span<uint8_t, init_layout::REVERSE_DIE_MAP_SIZE> reverse);

// The part code's High_Speed_Setting rule: "BIC5" variants 2 and 3 with bit 3
// of FlashID8th keep only the low 4 bits.
uint32_t HighSpeedSettingOf(const TIMING_SETTING& t);
// Second-LUN ODT mark: 0x55 or 0.
uint8_t SecondLunOdtMark();
// Per-channel ODT values of the present dies, u32[8][16] (512 bytes).
void WriteDieOdt(std::span<uint8_t, 512> out);
// The four controller pad tables, u16[8] each (64 bytes).
void WritePads(std::span<uint8_t, 64> out);

// Whether the default timing record carries the after-set-feature record's
// Timing_Mode, High_Speed_Setting and Output_Drive_Strength (init block) or
// its own (image DPD areas).
enum class DefaultTimingFields { FromAfterRecord, Own };

// Fills the named fields of the block (the caller clears it or not). False
// when the geometry is refused (the block is then partly written).
bool FillInitParam(uint8_t port, std::span<uint8_t, init_layout::SIZE> block, DefaultTimingFields form);

} // namespace qd::proc

// Clears and fills the block. False when the die geometry cannot be
// described (see BuildDieLists); the caller must not send the block then.
bool Write_GDP_Init_Param(uint8_t port, uint8_t* buffer1536);

// Clears size bytes of buffer and reads them from offset of the file; a
// file shorter than offset + size gives what there is. False when the file
// cannot be opened.
bool ReadBinFileRegion(uint8_t* buffer, const char* path, uint32_t size, uint32_t offset);
