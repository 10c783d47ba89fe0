/*
 * Converts a timing setting between its in-memory struct and the fixed 256-byte record. The two
 * functions mirror each other: both take their positions from timing_layout, so a field added or
 * moved in one has to change in the other too. Neither keeps state or reports an error, and the
 * span type fixes the buffer size at 256 bytes.
 */
#include "qdlib/settings/timing_record.h"

#include "qdlib/platform/bytes.h"

#include <algorithm>

namespace tl = timing_layout;

// Bytes without a struct field, such as PORT_TMC_BYTE and SECOND_LUN_ODT_MARK, come out as 0. A
// caller that needs them must set them after this call, because a value put there earlier is
// wiped.
void WriteTimingRecord(const TIMING_SETTING& r, std::span<uint8_t, tl::SIZE> out) {
    // The clearing has to come first, since the stores below touch only named offsets and would
    // leave old bytes in the gaps.
    std::fill(out.begin(), out.end(), uint8_t{0});
    uint8_t* p = out.data();
    p[tl::STRAP_MODE] = r.bStrapMode;
    p[tl::BEST_TIMING] = r.bBestTiming;
    qd::PutLe16(p + tl::FREQ_VAL, r.wFreqVal);
    p[tl::TIMING_MODE] = r.Timing_Mode;
    p[tl::NIFC_WPN_ODT] = r.Nifc_Wpn_Odt;
    p[tl::NIFC_NAND_ODT_POL] = r.Nifc_Nand_Odt_Pol;
    p[tl::ZQ_CALIBRATION_LONG] = r.Zq_Calibration_long;
    p[tl::NAND_DCC] = r.Nand_Dcc;
    p[tl::NPHY_BDL_READ_EN] = r.Nphy_Bdl_Read_En;
    p[tl::NPHY_IO_ODT_EN] = r.Nphy_Io_Odt_En;
    p[tl::EN_MATRIX_ODT] = r.bEnMatrixOdt;
    p[tl::NPHY_BDL_WRITE_EN] = r.Nphy_Bdl_Write_En;
    qd::PutLe32(p + tl::TIMING_SETTING_ID, r.dwTimingSettingId);
    p[tl::LTT_MODE_ENABLE] = r.LTT_Mode_Enable;
    p[tl::VREF_SET_EN] = r.Vref_Set_en;
    p[tl::NON_ODT_FEATURE_MODE] = r.Non_ODT_Feature_Mode;
    p[tl::DQ_MIRRORING_ENABLE] = r.Dq_Electronic_Mirroring_Enable;
    // The strides match the element widths: 4 * i for the u32 arrays and 2 * i for the masks. LCDL
    // entry 7 starts at 20 + 28 = 48 and ends at byte 51, just before LTT_MODE_ENABLE at 52.
    for (int i = 0; i < 8; ++i) {
        qd::PutLe32(p + tl::LCDL_AUTO_UPDATE + 4 * i, r.Lcdl_Auto_Update[i]);
        qd::PutLe32(p + tl::WARM_UP_DATA + 4 * i, r.Warm_Up_Data[i]);
        qd::PutLe32(p + tl::NIFC_DQ_MIRRORING + 4 * i, r.dwNifcDqElectronicMirroring[i]);
        qd::PutLe32(p + tl::CHANNEL_TIMING_WORD + 4 * i, r.dwChannelTimingWord[i]);
        qd::PutLe16(p + tl::TIMING_MASK + 2 * i, r.wTimingMask[i]);
    }
    // Only the first of the four counts has a named offset; the others follow at 154, 156 and 158.
    qd::PutLe16(p + tl::TIMING_COUNT1, r.wTimingCount1);
    qd::PutLe16(p + tl::TIMING_COUNT1 + 2, r.wTimingCount2);
    qd::PutLe16(p + tl::TIMING_COUNT1 + 4, r.wTimingCount3);
    qd::PutLe16(p + tl::TIMING_COUNT1 + 6, r.wTimingCount4);
    p[tl::DELAY_COUNT_A] = r.bDelayCountA;
    p[tl::DELAY_COUNT_B] = r.bDelayCountB;
    p[tl::TIMING_ENABLE_A] = r.bTimingEnableA;
    p[tl::TIMING_ENABLE_B] = r.bTimingEnableB;
    qd::PutLe32(p + tl::HIGH_SPEED_SETTING, r.High_Speed_Setting);
    qd::PutLe32(p + tl::OUTPUT_DRIVE_STRENGTH, r.Output_Drive_Strength);
}

// Members of r that are not assigned here keep their values. Bytes 9 and 15 are not picked up, so
// reading a record and writing it again loses them.
void ReadTimingRecord(std::span<const uint8_t, tl::SIZE> in, TIMING_SETTING& r) {
    const uint8_t* p = in.data();
    r.bStrapMode = p[tl::STRAP_MODE];
    r.bBestTiming = p[tl::BEST_TIMING];
    r.wFreqVal = qd::GetLe16(p + tl::FREQ_VAL);
    r.Timing_Mode = p[tl::TIMING_MODE];
    r.Nifc_Wpn_Odt = p[tl::NIFC_WPN_ODT];
    r.Nifc_Nand_Odt_Pol = p[tl::NIFC_NAND_ODT_POL];
    r.Zq_Calibration_long = p[tl::ZQ_CALIBRATION_LONG];
    r.Nand_Dcc = p[tl::NAND_DCC];
    r.Nphy_Bdl_Read_En = p[tl::NPHY_BDL_READ_EN];
    r.Nphy_Io_Odt_En = p[tl::NPHY_IO_ODT_EN];
    r.bEnMatrixOdt = p[tl::EN_MATRIX_ODT];
    r.Nphy_Bdl_Write_En = p[tl::NPHY_BDL_WRITE_EN];
    r.dwTimingSettingId = qd::GetLe32(p + tl::TIMING_SETTING_ID);
    r.LTT_Mode_Enable = p[tl::LTT_MODE_ENABLE];
    r.Vref_Set_en = p[tl::VREF_SET_EN];
    r.Non_ODT_Feature_Mode = p[tl::NON_ODT_FEATURE_MODE];
    r.Dq_Electronic_Mirroring_Enable = p[tl::DQ_MIRRORING_ENABLE];
    for (int i = 0; i < 8; ++i) {
        r.Lcdl_Auto_Update[i] = qd::GetLe32(p + tl::LCDL_AUTO_UPDATE + 4 * i);
        r.Warm_Up_Data[i] = qd::GetLe32(p + tl::WARM_UP_DATA + 4 * i);
        r.dwNifcDqElectronicMirroring[i] = qd::GetLe32(p + tl::NIFC_DQ_MIRRORING + 4 * i);
        r.dwChannelTimingWord[i] = qd::GetLe32(p + tl::CHANNEL_TIMING_WORD + 4 * i);
        r.wTimingMask[i] = qd::GetLe16(p + tl::TIMING_MASK + 2 * i);
    }
    r.wTimingCount1 = qd::GetLe16(p + tl::TIMING_COUNT1);
    r.wTimingCount2 = qd::GetLe16(p + tl::TIMING_COUNT1 + 2);
    r.wTimingCount3 = qd::GetLe16(p + tl::TIMING_COUNT1 + 4);
    r.wTimingCount4 = qd::GetLe16(p + tl::TIMING_COUNT1 + 6);
    r.bDelayCountA = p[tl::DELAY_COUNT_A];
    r.bDelayCountB = p[tl::DELAY_COUNT_B];
    r.bTimingEnableA = p[tl::TIMING_ENABLE_A];
    r.bTimingEnableB = p[tl::TIMING_ENABLE_B];
    r.High_Speed_Setting = qd::GetLe32(p + tl::HIGH_SPEED_SETTING);
    r.Output_Drive_Strength = qd::GetLe32(p + tl::OUTPUT_DRIVE_STRENGTH);
}
