/*
 * Turns the shared flash, state and firmware settings records into a byte block with fixed
 * offsets. Write_GDP_Init_Param clears the block and hands it to FillInitParam, which writes the
 * geometry and loader fields, then the die lists, then the timing, ODT and pad values, and stops
 * at the die lists when the geometry is refused. The helpers read the global records directly
 * instead of taking them as arguments, so those records must be filled in before a block is built.
 * ReadBinFileRegion stands apart from this: it gives a zero-padded piece of a file.
 */
#include "qdlib/proc/gdp_init_param.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/image_areas.h"
#include "qdlib/records/port_records.h"
#include "qdlib/settings/timing_record.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct NamedIndex {
    const char* code;
    int index;
};
// The index is stored with the code because it is not the position in the table: 13 is left out,
// so "B27B" is the fourteenth entry but has index 14.
constexpr NamedIndex kFlashBinTypes[] = {
    {"BIC2", 0},  {"BIC3", 1},  {"B16A", 2},  {"B17A", 3},  {"SKV4", 4},  {"B0KB", 5},  {"B27A", 6},
    {"N18A", 7},  {"A19N", 8},  {"15NM", 9},  {"19NM", 10}, {"L06B", 11}, {"SSV4", 12}, {"B27B", 14},
    {"BIC4", 15}, {"N28A", 16}, {"X195", 17}, {"B37R", 18}, {"N38A", 19}, {"SKV6", 20}, {"SKV5", 21},
    {"B47R", 22}, {"SSV5", 23}, {"SSV6", 24}, {"BIC5", 25}, {"X296", 26}, {"X396", 27}, {"N48R", 28},
    {"B47T", 29}, {"X397", 30}, {"SKV7", 31}, {"B58R", 32}, {"X367", 33}, {"BIC6", 34}, {"SKV8", 35},
    {"N38B", 36}, {"N4PA", 37}, {"X496", 38}, {"SSV8", 39}, {"B57T", 40}, {"X497", 41}, {"N58R", 42},
};

// Pairs of clock and data rate. The rate is listed and not computed because it is not exactly
// twice the clock in some rows, such as 266 with 533.
constexpr uint16_t kClockRates[][2] = {{33, 66},     {100, 200},  {200, 400},  {266, 533},   {333, 667},
                                       {400, 800},   {533, 1066}, {600, 1200}, {650, 1300},  {700, 1400},
                                       {800, 1600},  {900, 1800}, {933, 1866}, {1000, 2000}, {1100, 2200},
                                       {1200, 2400}, {1400, 2800}};

// Only the first four characters count, so a longer name with the same start matches too.
bool CodeIs(const char* code) {
    return std::strncmp(AP_INIState.FlashUniName, code, 4) == 0;
}

// 0xFF marks a die map position that has no die.
bool Present(uint8_t entry) {
    return entry != 0xFF;
}

// One loader block's bit; a missing copy (0xFFFF) or a block beyond the
// mask's bits adds none.
uint8_t BlockBit(uint16_t block) {
    return block < 8 ? static_cast<uint8_t>(1u << block) : 0;
}

// A timing record with the data rate of its clock (0 for clocks without one).
void PutTiming(std::span<uint8_t, timing_layout::SIZE> out, const TIMING_SETTING& t) {
    // The record goes in first, so the rate and high speed setting below stand whatever
    // WriteTimingRecord put in those two places.
    WriteTimingRecord(t, out);
    uint16_t rate = 0;
    // The result can be ignored: an unlisted clock leaves rate at the 0 it was given above.
    DataRateOfClock(t.wFreqVal, rate);
    qd::PutLe16(&out[timing_layout::DATA_RATE], rate);
    qd::PutLe32(&out[timing_layout::HIGH_SPEED_SETTING], qd::proc::HighSpeedSettingOf(t));
}

} // namespace

int FlashBinTypeIndex(const char* partCode) {
    if (!partCode) return -1;
    for (const auto& e : kFlashBinTypes)
        if (std::strncmp(partCode, e.code, 4) == 0) return e.index;
    return -1;
}

bool DataRateOfClock(uint16_t clockMhz, uint16_t& rate) {
    for (const auto& e : kClockRates)
        if (e[0] == clockMhz) {
            rate = e[1];
            return true;
        }
    return false;
}

namespace qd::proc {

bool BuildDieLists(std::span<uint8_t, init_layout::DIE_LIST_SIZE> list,
                   std::span<uint8_t, init_layout::REVERSE_DIE_MAP_SIZE> reverse) {
    // Both lists are built in local arrays and copied out at the end, so a refusal halfway leaves
    // the caller's spans as they were.
    std::array<uint8_t, init_layout::DIE_LIST_SIZE> l;
    std::array<uint8_t, init_layout::REVERSE_DIE_MAP_SIZE> r;
    l.fill(0xFF);
    r.fill(0xFF);
    size_t n = 0;
    // Numbers the dies in the order they are added. Only the first virtual copy fills the reverse
    // map, so a physical die maps back to its lowest logical number; later copies just extend the
    // list.
    auto add = [&](unsigned lun, unsigned ce, unsigned ch, unsigned reverseIndex, bool first) {
        if (first) {
            if (reverseIndex >= r.size()) {
                DebugTrace("######### - die LUN %u CE %u CH %u does not fit the reverse die map\n", lun, ce,
                           ch);
                return false;
            }
            r[reverseIndex] = static_cast<uint8_t>(n);
        }
        // LUN 1, CE 1, channel 3 packs to 64 + 8 + 3 = 0x4B. The count goes on past the end of the
        // list so that the trace below can tell how many dies there were.
        if (n < l.size()) l[n] = static_cast<uint8_t>(lun << 6 | ce << 3 | ch);
        ++n;
        return true;
    };
    // No virtual copy: the list and the reverse map stay all 0xFF.
    const unsigned virtCount = AP_INIState.bVirCntPerDie;
    if (AP_FlashSet.ucDiePerCE > 1) {
        const unsigned banks = AP_INIState.MaxPhyBank;
        // The bank count is a divisor in the loop below, so zero is refused here. Without virtual
        // copies the loop does not run and zero does no harm.
        if (banks == 0 && virtCount > 0) {
            DebugTrace("######### - MaxPhyBank is 0: no multi-LUN die list\n");
            return false;
        }
        // The first map index runs fastest, so consecutive logical numbers step through that index
        // before moving on to the next bank position.
        for (unsigned v = 0; v < virtCount; ++v)
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned i = 0; i < 8; ++i) {
                    const uint8_t e = AP_INIState.bRemapDieMapMultiLun[i][j];
                    if (!Present(e)) continue;
                    // The high digit is the channel and the low digit counts banks across the
                    // LUNs. With 4 banks, 0x35 is channel 3, CE 1, LUN 1, and its reverse index is
                    // 64 + 8 + 3 = 75.
                    const unsigned ch = e >> 4, ce = (e & 0xF) % banks, lun = (e & 0xF) / banks;
                    // LUN 2 and 3 get through this check, but their reverse index starts at 128,
                    // just past the map, so add refuses them in the first copy.
                    if (ch > 7 || ce > 7 || lun > 3) {
                        DebugTrace("######### - die map entry 0x%02X is out of range\n", e);
                        return false;
                    }
                    if (!add(lun, ce, ch, lun * 64 + ce * 8 + ch, v == 0)) return false;
                }
    } else {
        // This branch has one LUN at most: the LUN loop runs once with LUN 0, or not at all when
        // ucDiePerCE is 0, which leaves both lists at 0xFF.
        for (unsigned v = 0; v < virtCount; ++v)
            for (unsigned lun = 0; lun < AP_FlashSet.ucDiePerCE; ++lun)
                for (unsigned j = 0; j < 4; ++j)
                    for (unsigned i = 0; i < 8; ++i) {
                        const uint8_t e = AP_INIState.bRemapDieMap[i][j];
                        if (!Present(e)) continue;
                        const unsigned ch = e >> 4, ce = e & 0xF;
                        if (ch > 7 || ce > 7) {
                            DebugTrace("######### - die map entry 0x%02X is out of range\n", e);
                            return false;
                        }
                        if (!add(lun, ce, ch, lun * 32 + ce * 8 + ch, v == 0)) return false;
                    }
    }
    // Too many dies is only traced, not refused. Entries past 64 are dropped.
    if (n > l.size()) DebugTrace("######### - %zu logical dies, the die list keeps the first 64\n", n);
    std::copy(l.begin(), l.end(), list.begin());
    std::copy(r.begin(), r.end(), reverse.begin());
    return true;
}

uint32_t HighSpeedSettingOf(const TIMING_SETTING& t) {
    // The rule depends on the part described by the global records, not on the timing record
    // passed in. Where it applies, a setting of 0x35 becomes 0x05.
    const bool lowBitsOnly = CodeIs("BIC5") &&
                             (AP_FlashSet.ucPartVariant == 2 || AP_FlashSet.ucPartVariant == 3) &&
                             (AP_INIState.FlashID8th & 0x08) != 0;
    return lowBitsOnly ? (t.High_Speed_Setting & 0x0F) : t.High_Speed_Setting;
}

uint8_t SecondLunOdtMark() {
    const auto& after = AP_FwSet.timing_setting_after_setfeature;
    // With matrix ODT off or a single LUN per CE there is no second-LUN value to announce.
    if (after.bEnMatrixOdt != 1 || AP_FlashSet.ucDiePerCE <= 1) return 0;
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, 8);
    const unsigned banks = std::min<unsigned>(AP_INIState.MaxPhyBank, 4);
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned ce = 0; ce < banks; ++ce)
            if (ce + banks < 8 && Present(AP_INIState.bOriDieMapMultiLun[ch][ce + banks]) &&
                AP_FwSet.dwMatrixOdt[ch][ce][1] != 0)
                return 0x55;
    return 0;
}

void WriteDieOdt(std::span<uint8_t, 512> out) {
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, 8);
    const unsigned banks = std::min<unsigned>(AP_INIState.MaxPhyBank, 8);
    for (unsigned ch = 0; ch < channels; ++ch) {
        // Counts the present dies of this channel. Absent dies take no slot, so the values close
        // up: if only positions 0 and 3 are present, they land in slots 0 and 1. Slots left over
        // are not written.
        unsigned k = 0;
        auto put = [&](uint32_t v) {
            if (k < 16) PutLe32(&out[4 * (ch * 16 + k)], v);
            ++k;
        };
        if (AP_FlashSet.ucDiePerCE > 1) {
            const unsigned luns = std::min<unsigned>(AP_FlashSet.ucDiePerCE, 4);
            for (unsigned lun = 0; lun < luns; ++lun)
                for (unsigned ce = 0; ce < banks; ++ce) {
                    // Position in the LUN-major die map; LUN 1, CE 1 with 2 banks is position 3.
                    // Positions from 8 on are outside the map and are skipped.
                    const unsigned pos = lun * banks + ce;
                    if (pos < 8 && Present(AP_INIState.bOriDieMapMultiLun[ch][pos]))
                        put(AP_FwSet.dwMatrixOdt[ch][ce][lun]);
                }
        } else {
            for (unsigned ce = 0; ce < std::min(banks, 4u); ++ce)
                if (Present(AP_INIState.bOriDieMap[ch][ce])) put(AP_FwSet.dwMatrixOdt[ch][ce][0]);
        }
    }
}

void WritePads(std::span<uint8_t, 64> out) {
    const uint16_t* tables[] = {AP_FwSet.Controller_Odt_pd, AP_FwSet.Controller_Odt_pu,
                                AP_FwSet.Controller_Drv_pd, AP_FwSet.Controller_Drv_pu};
    for (int t = 0; t < 4; ++t)
        for (int ch = 0; ch < 8; ++ch)
            PutLe16(&out[16 * t + 2 * ch], tables[t][ch]);
}

// The port indexes the per-port records without a check, so it must be below MAX_PORTS. Some
// fields are written only under a condition and otherwise keep what the caller left in the block.
bool FillInitParam(uint8_t port, std::span<uint8_t, init_layout::SIZE> b, DefaultTimingFields form) {
    using namespace init_layout;
    const AP_FLASH_SET& f = AP_FlashSet;
    const AP_INI_STATE& s = AP_INIState;
    b[0] = f.ucFlashVendor;
    b[1] = f.ucFlashType;
    PutLe16(&b[BLOCKS], f.wBlocks);
    PutLe16(&b[4], f.wPages);
    PutLe16(&b[6], f.wPageSize);
    b[8] = f.ucDiePerCE;
    b[9] = f.ucPlanes;
    b[10] = f.ucLdpcMode;
    b[11] = f.ucFlashMode;
    b[12] = f.ucChannel;
    b[13] = f.ucBankNum;
    PutLe16(&b[14], f.wSpareByte);
    if (s.PatchPlane > 0 && (CodeIs("X397") || CodeIs("X497") || CodeIs("B58R"))) {
        // Replaces the block count written above, so it has to come after it. The division comes
        // first and drops the remainder: 1000 blocks give 166 * 8 = 1328.
        PutLe16(&b[BLOCKS], static_cast<uint16_t>(f.wBlocks / 6 * 8));
        b[PATCH_PLANE] = s.PatchPlane;
        b[PATCH_DIVISOR] = 6;
    }
    b[GDP_FUN_BITMAP] = s.GDPFunBitMap;
    b[24] = f.bRowBlockShift;
    b[25] = f.bRowPageShift;
    b[26] = f.bRowLunShift;
    b[27] = f.bRowPlaneShift;
    b[28] = AP_OtSet.bAutoDetectRunning ? 1 : 0;
    b[29] = f.bPageShift;
    b[30] = f.bBlockShift;
    b[31] = f.bStpuShift;
    b[NORMAL_META_SIZE] = s.NormalMetaSize;
    b[ENCRYPTION_MODE] = AP_Instance[port].bEncryptionMode;
    DebugTrace("######### - pInitData->bMode is %d\n", b[11]);
    DebugTrace("######### - pInitData->bMaxChans is %d\n", b[12]);
    DebugTrace("######### - pInitData->bMaxBanks is %d\n", b[13]);

    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce) {
            uint8_t sts = 0;
            // The two entries are the loader copies of this die. Copies in blocks 1 and 3 give
            // 0x02 | 0x08 = 0x0A; a die missing from the map gives 0.
            if (Present(s.bRemapDieMap[ch][ce]))
                sts = BlockBit(AP_Instance[port].aLoaderBlockNo[ch][ce][0]) |
                      BlockBit(AP_Instance[port].aLoaderBlockNo[ch][ce][1]);
            b[LDR_BLOCK_STS + 4 * ch + ce] = sts;
            DebugTrace("######### - pInitData->bLdrBlockSts[%d][%d] is %d\n", ch, ce, sts);
        }
    for (int i = 0; i < 8; ++i) {
        b[FW_CH + i] = s.MPFwChannelSet[i];
        DebugTrace("######### - pInitData->bFwCh[%d] is %d\n", i, b[FW_CH + i]);
    }
    for (int i = 0; i < 4; ++i) {
        b[FW_BANK + i] = s.MPFwBankSet[i];
        DebugTrace("######### - pInitData->bFwBank[%d] is %d\n", i, b[FW_BANK + i]);
    }
    char code[5] = {};
    std::memcpy(code, s.FlashUniName, 4);
    DebugTrace("FlashBINType = %s\n", code);
    // A part code that is not in the table gives -1, which becomes 0 here, the same value as
    // "BIC2".
    b[FLASH_BIN_TYPE] = static_cast<uint8_t>(std::max(FlashBinTypeIndex(code), 0));
    // A mode above 3 is not written, so the byte keeps the caller's value.
    if (AP_RDT_Param.RunSortingMode <= 3) b[RUN_SORTING_MODE] = AP_RDT_Param.RunSortingMode;

    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce) {
            uint8_t present = s.bDieStatus[ch][ce];
            // With several LUNs the byte is a bit mask, one bit per LUN: LUN 0 and 1 present give
            // 0x03. With one LUN it is the status value itself.
            if (f.ucDiePerCE > 1) {
                present = 0;
                for (int lun = 0; lun < DIE_MAP_LUNS; ++lun)
                    if (s.bDieStatusMultiLun[ch][ce][lun]) present |= static_cast<uint8_t>(1u << lun);
            }
            b[PRESENT_DIES + 4 * ch + ce] = present;
        }
    if (!BuildDieLists(b.subspan<DIE_LIST, DIE_LIST_SIZE>(),
                       b.subspan<REVERSE_DIE_MAP, REVERSE_DIE_MAP_SIZE>()))
        return false;

    PutLe16(&b[DRAM_PROFILE], s.bDramProfile);
    PutLe16(&b[DRAM_SIZE], static_cast<uint16_t>(s.dwDramSize));
    b[BIC4_CHANGE_ID] = s.SandiskBic4ChangeID;
    uint16_t encodeLength = 0, decodeLength = 0;
    CurrentLdpcLengths(encodeLength, decodeLength);
    PutLe16(&b[LDPC_ENCODE_LEN], encodeLength);
    PutLe16(&b[LDPC_DECODE_LEN], decodeLength);

    const auto& after = AP_FwSet.timing_setting_after_setfeature;
    auto def = b.subspan<DEFAULT_TIMING, timing_layout::SIZE>();
    PutTiming(def, AP_FwSet.timing_setting_default);
    // Must follow PutTiming, which has just written the default record's own values to these
    // places. The data rate is not replaced and still belongs to the default record's clock.
    if (form == DefaultTimingFields::FromAfterRecord) {
        def[timing_layout::TIMING_MODE] = after.Timing_Mode;
        PutLe32(&def[timing_layout::HIGH_SPEED_SETTING], HighSpeedSettingOf(after));
        PutLe32(&def[timing_layout::OUTPUT_DRIVE_STRENGTH], after.Output_Drive_Strength);
    }
    auto aft = b.subspan<AFTER_TIMING, timing_layout::SIZE>();
    PutTiming(aft, after);
    aft[timing_layout::SECOND_LUN_ODT_MARK] = SecondLunOdtMark();
    // Tests the flag as it stands in the finished record. When it is zero, the die ODT area is not
    // touched.
    if (aft[timing_layout::EN_MATRIX_ODT] != 0) WriteDieOdt(b.subspan<DIE_ODT, 512>());
    WritePads(b.subspan<PADS, 64>());
    return true;
}

} // namespace qd::proc

// The buffer comes without a length, so the caller must provide the full 1,536 bytes.
bool Write_GDP_Init_Param(uint8_t port, uint8_t* buffer1536) {
    DebugTrace("######### - Write_GDP_Init_Param\n");
    if (!buffer1536 || port >= MAX_PORTS) return false;
    std::span<uint8_t, init_layout::SIZE> block(buffer1536, init_layout::SIZE);
    // FillInitParam skips some fields, and clearing first makes those read as zero.
    std::fill(block.begin(), block.end(), 0);
    return qd::proc::FillInitParam(port, block, qd::proc::DefaultTimingFields::FromAfterRecord);
}

bool ReadBinFileRegion(uint8_t* buffer, const char* path, uint32_t size, uint32_t offset) {
    if (!buffer) return false;
    // Done before the file is opened, so a failed open also leaves the buffer zeroed.
    std::memset(buffer, 0, size);
    std::unique_ptr<FILE, int (*)(FILE*)> file(path ? std::fopen(path, "rb") : nullptr, &std::fclose);
    if (!file) {
        DebugTrace("Read File fail \n");
        return false;
    }
    std::fseek(file.get(), 0, SEEK_END);
    const long fileSize = std::ftell(file.get());
    // Asking for more than the file holds is traced but not refused. With a file of 1000 bytes,
    // offset 600 and size 512, 400 bytes are read and the last 112 stay zero.
    if (fileSize < 0 || static_cast<uint64_t>(fileSize) < uint64_t{offset} + size)
        DebugTrace("######### Over Space - address : 0x%x  - pFileName is %s , size = %d , file size = %d \n",
                   offset, path, static_cast<int>(size), static_cast<int>(fileSize));
    // An offset at or past the end reads nothing, and the function still returns true with a
    // zeroed buffer.
    if (fileSize > 0 && static_cast<uint64_t>(fileSize) > offset &&
        std::fseek(file.get(), offset, SEEK_SET) == 0)
        (void)std::fread(buffer, 1, size, file.get());
    // No port here: the short pause is not cut by a STOP.
    qd::platform::SleepMs(200, {});
    return true;
}
