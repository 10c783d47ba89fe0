/*
 * Fills the parameter areas of the GDP and sorting images from the global settings records and the
 * port's instance, and keeps the LDPC tables that both images take. LoadLdpcTables reads the table
 * files into one shared cache. Of the writers here only the GDP DPD writer triggers that load; the
 * others copy the tables or lengths already cached, so a load has to come before them. Writers
 * check the port and the size of their area before they store the first byte, and a false return
 * for either reason leaves the area as it was.
 */
#include "qdlib/proc/image_areas.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_param_page.h"
#include "qdlib/proc/gdp_init_param.h"
#include "qdlib/proc/pattern_page.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/timing_record.h"
#include "qdlib/transport/dump_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// The slots start as empty vectors and become 8 KB long on their first load. The two lengths
// belong to the last load and not to a mode, so a copy for another mode is cut or padded to them
// as well.
struct LdpcSlots {
    std::array<std::vector<uint8_t>, LDPC_MODES> encode, decode;
    uint16_t encodeLength = 0;
    uint16_t decodeLength = 0;
};

// Guards the whole of gLdpc. The mutex is not recursive, so a function that holds it must not call
// another one here that takes it.
std::mutex gLdpcLock;
LdpcSlots gLdpc;

// The smaller of 8,192 and 10,752, so 8,192: a decode table that passes the load also fits the GDP
// image.
constexpr std::size_t kDecodeRoom = std::min(LDPC_SLOT_SIZE, gdp_image::LDPC_DECODE_ROOM);
// The encode slot holds a full 8 KB table: only the GDP copy has less room
// (its block ends at 18,943), and that copy refuses what overruns it.
constexpr std::size_t kEncodeRoom = LDPC_SLOT_SIZE;

// Missing and TooLarge stay apart because LoadLdpcTables carries on after the first and gives up
// after the second.
enum class TableRead { Ok, Missing, TooLarge };

// Reads at most one flash page of the file into a 0xAA-filled page buffer.
TableRead ReadTable(const char* path, std::size_t room, std::vector<uint8_t>& page, uint16_t& length) {
    DebugTrace("######### - AP_Param.sLdpcPage3Bin is %s\n", path);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) {
        DebugTrace("Read AP_INIState.LDPCFile3 fail \n");
        return TableRead::Missing;
    }
    // The read stops at the page size, so the room test can only refuse when the flash page is
    // larger than the room. With 32 sectors per page 16,384 bytes are asked for, and a file of
    // 9,000 bytes gives n = 9,000, which is above 8,192.
    const std::size_t n = std::fread(page.data(), 1, page.size(), file.get());
    if (n > room) {
        DebugTrace("######### - LDPC table %s is %zu bytes, its room holds %zu: refused\n", path, n, room);
        return TableRead::TooLarge;
    }
    // The room is at most 8,192 here, so the cast to 16 bits loses nothing.
    length = static_cast<uint16_t>(n);
    return TableRead::Ok;
}

// Keeps the index inside the seven slots: 6 stays 6, 7 becomes 1. Only readers fold a mode this
// way; a load stores no table for a mode above 6.
uint8_t SlotMode(uint8_t mode) {
    return mode < LDPC_MODES ? mode : 1;
}

bool Fits(std::span<uint8_t> area, std::size_t need, const char* what) {
    if (area.size() >= need) return true;
    DebugTrace("######### - %s: area of %zu bytes, %zu needed\n", what, area.size(), need);
    return false;
}

// Writes at most room bytes. A text that fills the room gets no NUL, and a shorter one gets a
// single NUL with the bytes behind it left as they were: five characters in a room of 16 change
// bytes 0 to 5.
void PutText(uint8_t* at, const char* text, std::size_t room) {
    const std::size_t n = strnlen(text, room);
    std::memcpy(at, text, n);
    if (n < room) at[n] = 0;
}

} // namespace

namespace qd::proc {

// Both lengths are taken under one lock, so a load on another port cannot change one between the
// two reads.
void CurrentLdpcLengths(uint16_t& encodeLength, uint16_t& decodeLength) {
    std::lock_guard lock(gLdpcLock);
    encodeLength = gLdpc.encodeLength;
    decodeLength = gLdpc.decodeLength;
}

void CopyLdpcTables(uint8_t ldpcMode, std::vector<uint8_t>& decode, std::vector<uint8_t>& encode) {
    std::lock_guard lock(gLdpcLock);
    const uint8_t m = SlotMode(ldpcMode);
    decode = gLdpc.decode[m];
    encode = gLdpc.encode[m];
    // Cuts the 8 KB slot to the real table length, for example 3,000 bytes. A slot that was never
    // loaded is empty and grows to 3,000 zero bytes instead; with no load at all both copies are
    // empty.
    decode.resize(std::min<std::size_t>(gLdpc.decodeLength, LDPC_SLOT_SIZE), 0);
    encode.resize(std::min<std::size_t>(gLdpc.encodeLength, LDPC_SLOT_SIZE), 0);
}

// Reads both files into local buffers first and takes the lock only to store the result, so other
// ports do not wait for file access.
bool LoadLdpcTables() {
    const std::size_t pageBytes = static_cast<std::size_t>(AP_FlashSet.bPageSector) * 512;
    std::vector<uint8_t> dec(pageBytes, 0xAA), enc(pageBytes, 0xAA);
    uint16_t decLen = 0, encLen = 0;
    const TableRead d = ReadTable(AP_Param.sLdpcDecodeBin, kDecodeRoom, dec, decLen);
    const TableRead e = ReadTable(AP_Param.sLdpcEncodeBin, kEncodeRoom, enc, encLen);
    // Decided before anything is stored: one refused table leaves the slots and lengths of both
    // tables unchanged.
    if (d == TableRead::TooLarge || e == TableRead::TooLarge) return false;
    const uint8_t mode = AP_FlashSet.ucLdpcMode;
    {
        std::lock_guard lock(gLdpcLock);
        // A missing file keeps its old length together with its old slot, so the two still match.
        if (d == TableRead::Ok) gLdpc.decodeLength = decLen;
        if (e == TableRead::Ok) gLdpc.encodeLength = encLen;
        // A mode above 6 has no slot; for it only the lengths change.
        if (mode < LDPC_MODES) {
            // Brings the page buffer to slot size. A smaller page is padded with the same 0xAA it
            // was filled with; a larger one loses only fill, since the table is at most 8,192
            // bytes.
            dec.resize(LDPC_SLOT_SIZE, 0xAA);
            enc.resize(LDPC_SLOT_SIZE, 0xAA);
            if (d == TableRead::Ok) gLdpc.decode[mode] = dec;
            if (e == TableRead::Ok) gLdpc.encode[mode] = enc;
        }
    }
    char name[64];
    std::snprintf(name, sizeof name, "LDPC_Ldec_%2dmode%d.raw", 3, mode);
    // The buffer may have been resized above, so the dump takes the smaller size: 4,096 bytes for
    // a 4 KB page, 8,192 for a 16 KB page and a mode below 7. For a missing file it shows only the
    // 0xAA fill.
    WriteRawDump(name, dec.data(), static_cast<uint32_t>(std::min(dec.size(), pageBytes)));
    std::snprintf(name, sizeof name, "LDPC_LENC_%2dmode%d.raw", 3, mode);
    WriteRawDump(name, enc.data(), static_cast<uint32_t>(std::min(enc.size(), pageBytes)));
    uint16_t encodeLength = 0, decodeLength = 0;
    // Takes the lock again, which works only because the block above has released it. The traced
    // lengths may already come from a later load by another port.
    CurrentLdpcLengths(encodeLength, decodeLength);
    DebugTrace("pInitData->ldpc_encode.par_len = %d\n", encodeLength);
    DebugTrace("pInitData->ldpc_decode.dec_max = %d\n", decodeLength);
    return true;
}

// The lengths drop to zero with the slots, so copies come back empty until the next load.
void ResetLdpcTables() {
    std::lock_guard lock(gLdpcLock);
    gLdpc = LdpcSlots{};
}

} // namespace qd::proc

// Run this before Write_Vindel_GDP_FW_LDPC_Table, which copies the tables loaded here. The size
// check also covers first<>(), which requires that many bytes to be present. A refused table ends
// the call before the area is touched.
bool Write_Vindel_GDP_FW_DPD_Param(uint8_t port, std::span<uint8_t> part) {
    DebugTrace("######### - Write_Vindel_GDP_FW_DPD_Param\n");
    if (port >= MAX_PORTS || !Fits(part, gdp_image::DPD_AREA + init_layout::SIZE, "GDP DPD area"))
        return false;
    if (!qd::proc::LoadLdpcTables()) return false;
    auto area = part.subspan(gdp_image::DPD_AREA).first<init_layout::SIZE>();
    return qd::proc::FillInitParam(port, area, qd::proc::DefaultTimingFields::Own);
}

bool Write_Vindel_GDP_FW_TMC_Param(uint8_t port, std::span<uint8_t> part) {
    DebugTrace("######### - Write_Vindel_GDP_FW_TMC_Param\n");
    if (port >= MAX_PORTS || !Fits(part, gdp_image::TMC_AREA + timing_layout::SIZE, "GDP TMC area"))
        return false;
    auto rec = part.subspan(gdp_image::TMC_AREA).first<timing_layout::SIZE>();
    // A copy, so that clearing the matrix ODT for this image does not change the settings other
    // ports read.
    TIMING_SETTING t = AP_FwSet.timing_setting_after_setfeature;
    if (!AP_INIState.bEnOdt) t.bEnMatrixOdt = 0;
    WriteTimingRecord(t, rec);
    // These fields are stored after the record, so their values stand whatever WriteTimingRecord
    // put there. The rate starts at 0 for the case that DataRateOfClock sets none.
    uint16_t rate = 0;
    DataRateOfClock(t.wFreqVal, rate);
    qd::PutLe16(&rec[timing_layout::DATA_RATE], rate);
    qd::PutLe32(&rec[timing_layout::HIGH_SPEED_SETTING], qd::proc::HighSpeedSettingOf(t));
    rec[timing_layout::SECOND_LUN_ODT_MARK] = qd::proc::SecondLunOdtMark();
    return true;
}

bool Write_Vindel_GDP_FW_LDPC_Table(uint8_t port, std::span<uint8_t> part) {
    DebugTrace("######### - Write_Vindel_GDP_FW_LDPC_Table\n");
    if (port >= MAX_PORTS || !Fits(part, gdp_image::PARAM_END, "GDP LDPC tables")) return false;
    std::vector<uint8_t> dec, enc;
    qd::proc::CopyLdpcTables(AP_FlashSet.ucLdpcMode, dec, enc);
    // The encode room is tested here because the cache allows more: a table of 5,000 bytes loads
    // and can go into a sorting image, but is above the 4,096 bytes left here. Both sizes are
    // tested before either copy, so a refusal changes nothing.
    if (dec.size() > gdp_image::LDPC_DECODE_ROOM || enc.size() > gdp_image::LDPC_ENCODE_ROOM) {
        DebugTrace("######### - LDPC tables of %zu and %zu bytes overrun the GDP parameter block\n",
                   dec.size(), enc.size());
        return false;
    }
    // Only the table's own bytes are replaced; the rest of each room keeps what the image held.
    std::copy(dec.begin(), dec.end(), part.begin() + gdp_image::LDPC_DECODE);
    std::copy(enc.begin(), enc.end(), part.begin() + gdp_image::LDPC_ENCODE);
    return true;
}

std::span<uint8_t> SortingImageArea(std::span<uint8_t> part, uint32_t offset, std::size_t need) {
    // The offset is compared first so that the subtraction cannot wrap. A part of 1,000 bytes with
    // offset 900 and need 200 has 100 bytes left and gives an empty span, which Fits then refuses
    // for any need above zero.
    if (offset > part.size() || part.size() - offset < need) {
        DebugTrace("######### - sorting image area at 0x%x (%zu bytes) lies outside its part of %zu bytes\n",
                   offset, need, part.size());
        return {};
    }
    return part.subspan(offset);
}

// Writes the sorting parameters at fixed offsets; bytes it does not name keep what the image held.
// It loads no LDPC tables itself, so the lengths it stores are those of the last load.
bool Write_Vindel_RDT_FW_DPD_Param(uint8_t port, const char* text, std::span<uint8_t> a) {
    using qd::PutLe16;
    DebugTrace("######### - Write_Vindel_GDP_FW_DPD_Param\n");
    DebugTrace("######### - AP_RDT_PARA_MAP.dwDPDOffset %x\n", AP_RDT_PARA_MAP.dwDPDOffset);
    if (port >= MAX_PORTS || !Fits(a, rdt_dpd::SIZE, "sorting DPD area")) return false;
    const AP_FLASH_SET& f = AP_FlashSet;
    const AP_INI_STATE& s = AP_INIState;
    const AP_RDT_PARAM& r = AP_RDT_Param;
    const AP_INSTANCE& inst = AP_Instance[port];

    // Die lists first: a geometry they cannot describe leaves the area untouched.
    std::array<uint8_t, init_layout::DIE_LIST_SIZE> list{};
    // BuildDieLists fills both arrays, but only the reverse map goes into this area.
    std::array<uint8_t, init_layout::REVERSE_DIE_MAP_SIZE> reverse{};
    if (!qd::proc::BuildDieLists(list, reverse)) return false;

    // The marker's 16 characters fill bytes 0 to 15 exactly, without a NUL, because byte 16
    // already belongs to the next field.
    std::memcpy(&a[0], "TELUN RDT DPD V0", 16);
    a[16] = f.ucFlashVendor;
    a[17] = f.ucFlashType;
    // Five bytes for four characters: the last one stays zero and ends the name for the lookup and
    // the trace.
    char code[5] = {};
    std::memcpy(code, s.FlashUniName, 4);
    // A name without an index leaves byte 18 as the image had it.
    if (const int idx = FlashBinTypeIndex(code); idx >= 0) a[18] = static_cast<uint8_t>(idx);
    a[19] = f.ucLdpcMode;
    a[20] = f.ucPlanes;
    a[21] = f.ucDiePerCE;
    PutLe16(&a[22], f.wBlocks);
    PutLe16(&a[24], f.wPages);
    PutLe16(&a[26], f.wPageSize);
    PutLe16(&a[28], f.wSpareByte);
    uint16_t encodeLength = 0, decodeLength = 0;
    qd::proc::CurrentLdpcLengths(encodeLength, decodeLength);
    PutLe16(&a[30], decodeLength);
    PutLe16(&a[32], encodeLength);

    std::copy(reverse.begin(), reverse.end(), a.begin() + rdt_dpd::REVERSE_DIE_MAP);
    // The map has eight bytes per channel, of which the loop sets the first four; the others stay
    // zero.
    std::fill_n(a.begin() + rdt_dpd::CODE_BLK_MAP, 64, 0);
    const bool multiLun = f.ucDiePerCE > 1;
    const unsigned banks = std::min<unsigned>(s.MaxPhyBank, 4);
    for (int ch = 0; ch < 8; ++ch)
        for (int ce = 0; ce < 4; ++ce) {
            // With several dies per CE the multi-LUN map decides and the bank count limits it;
            // with one die the plain map alone decides. 0xFF means no die in both.
            const bool present =
                multiLun ? (static_cast<unsigned>(ce) < banks && s.bOriDieMapMultiLun[ch][ce] != 0xFF)
                         : s.bOriDieMap[ch][ce] != 0xFF;
            uint8_t mask = 0;
            for (int copy = 0; copy < 2 && present; ++copy) {
                const uint16_t b = inst.aLoaderBlockNo[ch][ce][copy];
                // One bit per loader block number: copies in blocks 2 and 5 give 0x04 | 0x20 =
                // 0x24. Numbers of 8 and above, 0xFFFF for no copy among them, have no bit, and an
                // absent die keeps a mask of 0.
                if (b < 8) mask |= static_cast<uint8_t>(1u << b);
            }
            a[rdt_dpd::CODE_BLK_MAP + 8 * ch + ce] = mask;
            DebugTrace("######### - pInitData->flash_map.code_blk_map[%d][%d] is %d\n", ch, ce, mask);
        }
    // Fills bytes 48 to 63. The channel map then takes 48 to 55 and the bank map 56 to 59, so 60
    // to 63 stay 0xFF.
    std::fill_n(a.begin() + 48, 16, 0xFF);
    for (int i = 0; i < 8; ++i) {
        a[48 + i] = s.MPFwChannelSet[i];
        DebugTrace("######### - pInitData->flash_map.ch_map[%d] is %d\n", i, a[48 + i]);
    }
    for (int i = 0; i < 4; ++i) {
        a[56 + i] = s.MPFwBankSet[i];
        DebugTrace("######### - pInitData->flash_map.ce_map[%d] is %d\n", i, a[56 + i]);
    }
    DebugTrace("FlashBINType = %s\n", code);

    // Timing records and ODT values.
    const auto& after = AP_FwSet.timing_setting_after_setfeature;
    auto def = a.subspan(rdt_dpd::DEFAULT_TIMING).first<timing_layout::SIZE>();
    const TIMING_SETTING& dt = AP_FwSet.timing_setting_default;
    WriteTimingRecord(dt, def);
    uint16_t rate = 0;
    DataRateOfClock(dt.wFreqVal, rate);
    PutLe16(&def[timing_layout::DATA_RATE], rate);
    qd::PutLe32(&def[timing_layout::HIGH_SPEED_SETTING], qd::proc::HighSpeedSettingOf(dt));
    // The sorting firmware runs with the timing record of the parameter page.
    qd::proc::BuildTmcRecord(port, a.subspan(rdt_dpd::SORT_TIMING).first<timing_layout::SIZE>());
    // Without matrix ODT the 512 bytes of die ODT values stay as they are in the image.
    if (after.bEnMatrixOdt != 0) qd::proc::WriteDieOdt(a.subspan(rdt_dpd::DIE_ODT).first<512>());

    // Marker and the caller's text, cut to its room.
    std::memcpy(&a[rdt_dpd::PAT_MARK], "TELUN RDT PAT V0", 16);
    // A null text counts as empty; SetRDT below gets this pointer too, with the text uncut.
    const char* t = text ? text : "";
    const std::size_t textLength = strnlen(t, rdt_dpd::CALLER_TEXT_ROOM);
    if (textLength >= rdt_dpd::CALLER_TEXT_ROOM)
        DebugTrace("######### - sorting DPD text cut to %zu characters\n", rdt_dpd::CALLER_TEXT_ROOM - 1);
    // Leaves one byte for the NUL. A text of 50 characters is counted as 48 and cut to 47, so the
    // NUL lands on byte 17,263, just before the thresholds.
    const std::size_t kept = std::min(textLength, rdt_dpd::CALLER_TEXT_ROOM - 1);
    std::memcpy(&a[rdt_dpd::CALLER_TEXT], t, kept);
    a[rdt_dpd::CALLER_TEXT + kept] = 0;

    // Thresholds.
    a[17264] = static_cast<uint8_t>(f.ucFlashType == 1 ? r.LDPCSLC_MThreshold : r.LDPCSLCThreshold);
    a[17265] = static_cast<uint8_t>(r.LDPCMLCThreshold);
    a[17266] = static_cast<uint8_t>(r.LDPCTLCThreshold);
    a[17280] = s.EnPartialTbl;
    // All three conditions must hold. The result drives both the flag at 17,281 and the good-block
    // threshold at 17,298, while byte 17,280 carries the raw setting either way.
    const bool partial = s.PartialRemapPolicy == 3 && s.EnPartialTbl && s.RmpPartialTHR > 0;
    a[17281] = partial ? 1 : 0;
    PutLe16(&a[17282], r.SortPgFailPerPlane);
    PutLe16(&a[17284], r.SortEraseFailPerPlane);
    PutLe16(&a[17286], r.SortMaxReadFailBlock);
    PutLe16(&a[17288], r.wRdtMaxBadBlockPerPlane);
    PutLe16(&a[17290], r.SortMaxBadBlockPerDie);
    const bool adjust = r.EnAdjustBadBlockThreshod != 0;
    // Without the adjustment the two u16 limits of the record that no key
    // fills (set by the settings page) stand here.
    PutLe16(&a[17292], adjust ? r.SortProgFailPerDie : r.wSortProgFailPerDrive);
    PutLe16(&a[17294], adjust ? r.SortEraseFailPerDie : r.wSortEraseFailPerDrive);
    PutLe16(&a[17296], r.wAllBadBlockPerDrive);
    PutLe16(&a[17298], partial ? s.RmpAllGoodBlockTHR : 0);
    // Without the adjustment this field repeats the per-drive limit already stored at 17,296.
    PutLe16(&a[17300], adjust ? r.SortECCFailPerDie : r.wAllBadBlockPerDrive);
    a[17302] = r.EnAdjustBadBlockThreshod;
    a[17312] = r.EntProgTh;
    // The order is the layout: entry i goes to 17,314 + 2i, so tReadThreshold, entry 4, lands at
    // 17,322. An insertion would move each later field.
    const uint16_t prog[] = {
        r.tProgThreshold, r.tProgThresholdLower, r.TLCtProgThreshold, r.TLCtProgThresholdLower,
        r.tReadThreshold, r.tReadThresholdLower, r.TLCtReadThreshold, r.TLCtReadThresholdLower,
        r.tProgStartBU,   r.tProgEndBU};
    for (std::size_t i = 0; i < std::size(prog); ++i)
        PutLe16(&a[17314 + 2 * i], prog[i]);
    // Thirteen single bytes for 17,344 to 17,356, again placed by their order. The SLC loop count
    // and SkipProgStatus each stand twice because the layout has two places for them.
    const uint8_t flags[] = {r.EnScanFactoryBad,
                             r.EnEraseAll,
                             r.SkipEraseStatus,
                             r.SkipProgStatus,
                             inst.bInheritSort,
                             r.EnNANDTestLoop,
                             r.Block_RW,
                             r.RunSortingMode,
                             static_cast<uint8_t>(r.NAND_SLCTestLoops),
                             static_cast<uint8_t>(r.NAND_SLCTestLoops),
                             static_cast<uint8_t>(r.NonSLCReadLoop),
                             static_cast<uint8_t>(r.SLCReadLoop),
                             r.SkipProgStatus};
    std::copy(std::begin(flags), std::end(flags), a.begin() + 17344);
    a[17357] = r.PowerThrottle;
    a[17358] = r.SpecialModeX39060;
    a[17359] = f.ucRdtPartParam;
    a[17360] = r.RecordLastLoop;
    // This value takes bytes 17,361 and 17,362, so the fields around it cannot be treated as an
    // aligned array of 16-bit values.
    PutLe16(&a[17361], r.RWBlockNum);
    a[17363] = r.EnCheckProgramFail;
    PutLe16(&a[17364], r.ProgramFailThreshold);
    a[17367] = s.FlashTestDQSValidLoop;
    PutLe16(&a[17368], s.FlashTestDQSValidTime);
    PutLe16(&a[17370], inst.wEndPage);
    PutLe16(&a[17372], r.SortMaxTime);
    PutLe16(&a[17374], r.NotSLCDelayReadTime);
    a[17376] = r.LED_Feature;
    a[17377] = r.LED_OP;
    // Six on and off times, stored in this order at 17,378 to 17,389.
    const uint16_t lights[] = {r.RunLightOn_10MilliSec,  r.RunLightOff_10MilliSec,
                               r.PassLightOn_10MilliSec, r.PassLightOff_10MilliSec,
                               r.FailLightOn_10MilliSec, r.FailLightOff_10MilliSec};
    for (std::size_t i = 0; i < std::size(lights); ++i)
        PutLe16(&a[17378 + 2 * i], lights[i]);
    a[17408] = r.FastRDTSort;
    a[17409] = static_cast<uint8_t>(r.SLC_CustomPageLevel);
    a[17410] = static_cast<uint8_t>(r.TLC_CustomPageLevel);
    PutLe16(&a[17412], r.CustomFullBlockUStar);
    PutLe16(&a[17414], r.CustomFullBlockUEnd);
    a[17424] = r.Retrytype;
    a[17425] = r.SLCShiftReadCnt;
    a[17426] = r.TLCShiftReadCnt;
    SetRDT(a.subspan(rdt_dpd::RDT_SETTING, rdt_pattern::RECORD_SIZE), port, t);

    // Flash name record, versions, pads, retry limits.
    std::memcpy(&a[rdt_dpd::NAND_INFO], "AUTOGETNANDINFO", 15);
    // The length goes into byte 18,479, directly before the name. A full 32-character name has no
    // NUL, so that byte is what tells where it ends.
    const std::size_t nameLength = strnlen(f.sFlashFullName, rdt_dpd::FULL_NAME_ROOM);
    a[rdt_dpd::NAND_INFO + 15] = static_cast<uint8_t>(nameLength);
    std::memcpy(&a[rdt_dpd::FULL_NAME], f.sFlashFullName, nameLength);
    // Four slots of 16 bytes end at 18,575, right before the pads. A text of 16 characters fills
    // its slot without a NUL.
    PutText(&a[rdt_dpd::VERSIONS], AP_OtSet.sMPTVer, 16);
    PutText(&a[rdt_dpd::VERSIONS + 16], AP_OtSet.sGDPVer, 16);
    PutText(&a[rdt_dpd::VERSIONS + 32], AP_OtSet.sMPTime, 16);
    PutText(&a[rdt_dpd::VERSIONS + 48], AP_OtSet.sRDTVer, 16);
    qd::proc::WritePads(a.subspan(rdt_dpd::PADS).first<64>());
    // Takes 18,640 to 18,643; the three bytes after it end at 18,646, which is what rdt_dpd::SIZE
    // counts up to.
    qd::PutLe32(&a[18640], r.MaxRetryCntPerDie);
    a[18644] = r.EnCheckRetryCntPerDie;
    a[18645] = r.DeltaCWErrorTh;
    a[18646] = r.EnHotSwap;
    return true;
}

bool Write_Vindel_RDT_FW_LDPC_DecodeTable(uint8_t port, std::span<uint8_t> area) {
    DebugTrace("######### - Write_Vindel_GDP_FW_LDPC_Table\n");
    DebugTrace("AP_RDT_PARA_MAP.dwDecodeLDPCOffset = %x AP_RDT_PARA_MAP.dwDecodeLDPCLength = %x  "
               "AP_RDT_PARA_MAP.dwEncodeLDPCOffset = %x\n",
               AP_RDT_PARA_MAP.dwDecodeLDPCOffset, AP_RDT_PARA_MAP.dwDecodeLDPCLength,
               AP_RDT_PARA_MAP.dwEncodeLDPCOffset);
    std::vector<uint8_t> dec, enc;
    qd::proc::CopyLdpcTables(AP_FlashSet.ucLdpcMode, dec, enc);
    // The needed size is known only once the table has been copied out, so the check follows the
    // copy. The area must hold the table's last loaded length, not a whole slot.
    if (port >= MAX_PORTS || !Fits(area, dec.size(), "sorting LDPC decode table")) return false;
    std::copy(dec.begin(), dec.end(), area.begin());
    return true;
}

// Works like the decode writer. The GDP limit of 4,096 bytes does not apply here: a table up to
// the slot size passes if the area holds it.
bool Write_Vindel_RDT_FW_LDPC_EncodeTable(uint8_t port, std::span<uint8_t> area) {
    DebugTrace("######### - Write_Vindel_GDP_FW_LDPC_Table\n");
    std::vector<uint8_t> dec, enc;
    qd::proc::CopyLdpcTables(AP_FlashSet.ucLdpcMode, dec, enc);
    if (port >= MAX_PORTS || !Fits(area, enc.size(), "sorting LDPC encode table")) return false;
    std::copy(enc.begin(), enc.end(), area.begin());
    return true;
}
