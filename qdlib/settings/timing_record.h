// The 256-byte timing record as the firmware reads it: the after-set-feature
// record (init parameter block bytes 432..687, the firmware parameter page's
// flash timing record, the TMC areas of the images) and the default-timing
// record (init parameter block bytes 176..431). Written and read field by
// field at the offsets below; bytes no field names stay 0.
//
// Offsets: the timing-file fields keep their order, but the positions the
// parameter builders name win where plain packing would differ (Odt_En at 13,
// not 11; High_Speed_Setting and Output_Drive_Strength at 212 and 216, not
// 180 and 184). Bytes 9, 10 and 15 name no field of TIMING_SETTING: the
// builders put the port's stored TMC byte at 9 and the second-LUN ODT mark
// at 15.
#pragma once

#include "qdlib/records/settings_records.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace timing_layout {
constexpr std::size_t SIZE = 256;
constexpr std::size_t STRAP_MODE = 0;
constexpr std::size_t BEST_TIMING = 1;
constexpr std::size_t FREQ_VAL = 2; // u16; the builders put the data rate here
constexpr std::size_t TIMING_MODE = 4;
constexpr std::size_t NIFC_WPN_ODT = 5;
constexpr std::size_t NIFC_NAND_ODT_POL = 6;
constexpr std::size_t ZQ_CALIBRATION_LONG = 7;
constexpr std::size_t NAND_DCC = 8;
constexpr std::size_t PORT_TMC_BYTE = 9; // no field: the port's stored TMC byte
constexpr std::size_t NPHY_BDL_READ_EN = 11;
constexpr std::size_t NPHY_IO_ODT_EN = 12;
constexpr std::size_t EN_MATRIX_ODT = 13; // Odt_En
constexpr std::size_t NPHY_BDL_WRITE_EN = 14;
constexpr std::size_t SECOND_LUN_ODT_MARK = 15; // no field: 0x55 or 0
constexpr std::size_t TIMING_SETTING_ID = 16;   // u32
constexpr std::size_t LCDL_AUTO_UPDATE = 20;    // u32[8]
constexpr std::size_t LTT_MODE_ENABLE = 52;
constexpr std::size_t VREF_SET_EN = 53;
constexpr std::size_t NON_ODT_FEATURE_MODE = 54;
constexpr std::size_t DQ_MIRRORING_ENABLE = 55;
constexpr std::size_t WARM_UP_DATA = 56;         // u32[8]
constexpr std::size_t NIFC_DQ_MIRRORING = 88;    // u32[8]
constexpr std::size_t CHANNEL_TIMING_WORD = 120; // u32[8]
constexpr std::size_t TIMING_COUNT1 = 152;       // u16 x 4
constexpr std::size_t DELAY_COUNT_A = 160;
constexpr std::size_t DELAY_COUNT_B = 161;
constexpr std::size_t TIMING_ENABLE_A = 162;
constexpr std::size_t TIMING_ENABLE_B = 163;
constexpr std::size_t TIMING_MASK = 164;           // u16[8]
constexpr std::size_t HIGH_SPEED_SETTING = 212;    // u32
constexpr std::size_t OUTPUT_DRIVE_STRENGTH = 216; // u32
constexpr std::size_t DATA_RATE = FREQ_VAL;
} // namespace timing_layout

// Writes every named field of record at its offset; the other bytes become 0.
void WriteTimingRecord(const TIMING_SETTING& record, std::span<uint8_t, timing_layout::SIZE> out);
// Reads the named fields back (the reverse of WriteTimingRecord).
void ReadTimingRecord(std::span<const uint8_t, timing_layout::SIZE> in, TIMING_SETTING& record);
