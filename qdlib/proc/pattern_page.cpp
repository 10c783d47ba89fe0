/*
 * Reads a retry table from an ini file and writes it, with the test settings and a block of
 * version strings, into the pattern pages of a port's loader block. ReadSortIni picks a section
 * from the flash settings, unscrambles its rows and leaves the values and row count in
 * AP_RDT_Param. VP_WritePatternPage later copies them from there, so the ini has to be read first.
 * It lets SetRDT and GetMPTSet fill their parts of the page, writes it to the pattern pages, then
 * reuses the buffer for the dummy pages. Settings travel through the shared AP_ records; only the
 * message sink has a lock.
 */
#include "qdlib/proc/pattern_page.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/settings/ini_engine.h"
#include "qdlib/transport/dump_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using qd::PutLe16;
using qd::PutLe32;

// Guards gSink only; the AP_ records used below are not covered by it.
std::mutex gSinkLock;
// May be empty, in which case messages reach the debug trace alone.
std::function<void(const std::string&)> gSink;

// The sink is copied under the lock and called after its release. A callback that itself calls
// SetSortIniMessageSink would otherwise block on the non-recursive mutex.
void ShowMessage(const std::string& text) {
    DebugTrace("[ERROR] %s\n", text.c_str());
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(gSinkLock);
        sink = gSink;
    }
    if (sink) sink(text);
}

// Builds the ini section name from the first four characters of FlashUniName, the part variant
// padded to three digits and the retry type. For family BIC3, variant 7 and type 2 this gives
// BIC3_007_2, or BIC3_007_eTLC_2 when bIsETLC is set. The eTLC flag wins over iTLC, and both win
// over the BIC3 special case.
std::string RetrySection() {
    const AP_INI_STATE& s = AP_INIState;
    const AP_RDT_PARAM& r = AP_RDT_Param;
    char family[5] = {};
    std::memcpy(family, s.FlashUniName, 4);
    const unsigned n = AP_FlashSet.ucPartVariant;
    char name[64];
    if (s.bIsETLC)
        std::snprintf(name, sizeof name, "%s_%03u_eTLC_%01u", family, n, unsigned{r.Retrytype});
    else if (s.bIsITLC)
        std::snprintf(name, sizeof name, "%s_%03u_iTLC_%01u", family, n, unsigned{r.Retrytype});
    else if (std::strcmp(family, "BIC3") == 0 && r.FRetryinERetry) {
        // Characters 5 to 7 of FlashUniName become an extra name part here; the fourth array byte
        // stays zero as the terminator.
        char third[4] = {};
        std::memcpy(third, s.FlashUniName + 4, 3);
        std::snprintf(name, sizeof name, "%s_%03u_%s_%01u", family, n, third, unsigned{r.Retrytype});
    } else
        std::snprintf(name, sizeof name, "%s_%03u_%01u", family, n, unsigned{r.Retrytype});
    return name;
}

// One retry value: hexadecimal digits only (the file carries them without
// "0x"), at most 0xFF.
bool ParseRetryValue(const std::string& token, uint8_t& value) {
    // Eight hex digits fit exactly in 32 bits, so the sum below cannot wrap and slip past the 0xFF
    // check. Leading zeros are fine: 0000001F gives 31. An empty token, as left by a doubled or
    // trailing comma, is refused.
    if (token.empty() || token.size() > 8) return false;
    unsigned v = 0;
    for (char c : token) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    if (v > 0xFF) return false;
    value = static_cast<uint8_t>(v);
    return true;
}

// Fills a fixed-width field: longer text is cut at width and shorter text is padded with zeros.
// Text of exactly width characters leaves no terminator, so a reader must go by the width.
void PutText(uint8_t* at, const char* text, std::size_t width) {
    const std::size_t n = strnlen(text, width);
    std::memcpy(at, text, n);
    std::memset(at + n, 0, width - n);
}

} // namespace

// Replaces the previous sink; passing an empty function turns delivery off.
void SetSortIniMessageSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(gSinkLock);
    gSink = std::move(sink);
}

// Subtracts the repeating key from the row byte by byte, modulo 256: a stored 0x10 under a key
// byte of 0x20 gives 0xF0. The key restarts at its first byte for every row. Rows of at most one
// character pass unchanged, which lets the plain end marker X through.
std::string DescrambleRetryRow(const std::string& stored) {
    if (stored.size() <= 1) return stored;
    const auto& key = gVcChannelKeys.aRetryTableKey;
    std::string plain(stored);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] =
            static_cast<char>(static_cast<uint8_t>(stored[i]) - static_cast<uint8_t>(key[i % key.size()]));
        DebugTrace("sTmp2[%zu] = 0x%X\n", i, static_cast<unsigned>(static_cast<uint8_t>(plain[i])));
    }
    return plain;
}

// Inverse of DescrambleRetryRow: adds the same key bytes modulo 256. The length limit must stay
// equal in both, or one-character rows would no longer survive the round trip.
std::string ScrambleRetryRow(const std::string& plain) {
    if (plain.size() <= 1) return plain;
    const auto& key = gVcChannelKeys.aRetryTableKey;
    std::string stored(plain);
    for (std::size_t i = 0; i < stored.size(); ++i)
        stored[i] =
            static_cast<char>(static_cast<uint8_t>(plain[i]) + static_cast<uint8_t>(key[i % key.size()]));
    return stored;
}

// Returns 1 on success and also when Retrytype is 0, where no table is needed and the file is not
// touched. Returns 0 after showing a message if the file, its section or a value cannot be used.
int ReadSortIni(const std::string& iniFile) {
    using qd::settings::IniBuffer;
    AP_RDT_PARAM& r = AP_RDT_Param;
    DebugTrace("ReadSORT INI  --- iniFile = %s \n", iniFile.c_str());
    // Cleared before any check, so a failed read leaves an empty table with zero counts and not
    // the rows of an earlier file.
    std::memset(r.aRetryTable, 0, sizeof r.aRetryTable);
    r.TLCShiftReadCnt = 0;
    r.SLCShiftReadCnt = 0;
    if (r.Retrytype == 0) return 1;
    if (iniFile.empty()) {
        ShowMessage("No retry table file is named! Please check retry table");
        return 0;
    }
    std::string error;
    if (!LoadMemIniFile(iniFile, &error)) {
        DebugTrace("Read Sort ini Fail \n");
        ShowMessage("The retry table file " + iniFile + " cannot be read: " + error + "! Please check retry table");
        return 0;
    }
    const std::string section = RetrySection();
    if (!FindIniSection(IniBuffer::Mem, section)) {
        ShowMessage("[" + section + "] is not exist! Please check retry table");
        return 0;
    }
    DebugTrace("ReadSORT INI %s  (O) \n", section.c_str());

    // Values gather here first and reach aRetryTable only at the end marker, so a bad value
    // halfway through does not leave a partial table behind.
    std::vector<uint8_t> table;
    for (int k = 0; k < rdt_pattern::MAX_ROWS; ++k) {
        char key[16], value[101];
        std::snprintf(key, sizeof key, "RR_%03d", k);
        // A missing key yields the default X, so the first gap in the numbering ends the table
        // just as an explicit X does.
        Get_private_profile_string(IniBuffer::Mem, section, key, "X", value, sizeof value);
        DebugTrace("sTmp1 = %s\n", value);
        const std::string stored(value);
        DebugTrace("stringlength = %zu,  sTmp2 = %s\n", stored.size(), value);
        const std::string row = DescrambleRetryRow(stored);
        if (stored.size() > 1) {
            DebugTrace("sTmp2 = %s\n", row.c_str());
            DebugTrace("stringlengthcount = %zu\n", row.size());
        }
        const size_t rowStart = table.size();
        size_t from = 0;
        while (true) {
            const size_t comma = row.find(',', from);
            const std::string token =
                row.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            DebugTrace("DieLocation = %s\n", token.c_str());
            // Only the token's first character is tested. The row index becomes the count: with
            // RR_000 and RR_001 filled and RR_002 absent, k is 2 and TLCShiftReadCnt becomes 2.
            // Values standing before an X in the same row are kept in the table, but that row is
            // not counted.
            if (!token.empty() && token[0] == 'X') {
                r.TLCShiftReadCnt = static_cast<uint8_t>(k);
                r.SLCShiftReadCnt = 0;
                DebugTrace("i = %d \n", k);
                DebugTrace("bTLCShiftReadCnt = %d \n", r.TLCShiftReadCnt);
                DebugTrace("bSLCShiftReadCnt = %d \n", r.SLCShiftReadCnt);
                std::copy(table.begin(), table.end(), r.aRetryTable);
                return 1;
            }
            uint8_t v = 0;
            if (!ParseRetryValue(token, v)) {
                ShowMessage("[" + section + "] " + key + ": \"" + token +
                            "\" is not a hexadecimal value of 00..FF! Please check retry table");
                return 0;
            }
            // Checked before the push, so a table of exactly RETRY_TABLE_SIZE values passes and
            // the next value is refused. This also bounds the copy into aRetryTable.
            if (table.size() >= rdt_pattern::RETRY_TABLE_SIZE) {
                ShowMessage("[" + section + "] holds more than 1024 retry values! Please check retry table");
                return 0;
            }
            table.push_back(v);
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
        // For the trace only: rows shorter than seven values show zeros in the remaining places.
        uint8_t first[7] = {};
        for (size_t i = 0; i < 7 && rowStart + i < table.size(); ++i)
            first[i] = table[rowStart + i];
        DebugTrace("[0]:%02X, [1]:%02X, [2]:%02X, [3]:%02X, [4]:%02X, [5]:%02X, [6]:%02X\n", first[0],
                   first[1], first[2], first[3], first[4], first[5], first[6]);
    }
    return 1;
}

// Writes the SORT tag at the start of the record and the settings at fixed byte offsets from
// SETTING, 16-bit values often at odd offsets. The offsets are the record's layout, so a new field
// must not shift the others. Bytes that are not written keep what the caller put there. Besides
// filling the record it may lower BlockUnitStageWR in AP_RDT_Param.
void SetRDT(std::span<uint8_t> record, uint8_t port, const char* serial) {
    if (record.size() < rdt_pattern::RECORD_SIZE) return;
    DebugTrace(" SetRDT \n");
    AP_RDT_PARAM& r = AP_RDT_Param;
    const AP_INI_STATE& s = AP_INIState;
    const AP_FLASH_SET& f = AP_FlashSet;
    std::memcpy(record.data(), "SORT", 4);
    uint8_t* a = record.data() + rdt_pattern::SETTING;
    auto u8 = [&](int at, unsigned v) { a[at] = static_cast<uint8_t>(v); };
    auto u16 = [&](int at, unsigned v) { PutLe16(a + at, static_cast<uint16_t>(v)); };

    std::memset(a, 0, 4); // fields of the setting record that no setting fills
    // Debug mode swaps in a second set of limits for bad blocks per plane and per die, and for
    // read, program and erase failures per plane.
    const bool debug = r.DebugMode != 0;
    u16(4, debug ? r.DeBugBBPerPlane : r.wRdtMaxBadBlockPerPlane);
    u16(6, debug ? r.DeBugBBPerDie : r.SortMaxBadBlockPerDie);
    u8(8, r.EnRDTTask);
    u8(9, r.EnScanFactoryBad);
    char family[5] = {};
    std::memcpy(family, s.FlashUniName, 4);
    // L06B reports flash type 1 but takes the TLC threshold. The same flag picks the SLC threshold
    // at offset 138, so both follow one decision.
    const bool mlc = f.ucFlashType == 1 && std::strcmp(family, "L06B") != 0;
    u16(10, mlc ? r.LDPCMLCThreshold : r.LDPCTLCThreshold);
    u8(12, r.EnRDTSetRunTime ? 1 : 0);
    u16(13, r.EnRDTSetRunTime ? r.NANDTestTime : 0);
    // The 48-byte serial field is zeroed first, so a null serial leaves it blank and a short one
    // is zero-padded.
    std::memset(a + 15, 0, 48);
    if (serial) std::memcpy(a + 15, serial, strnlen(serial, 48));
    u16(63, debug ? r.DeBugReadPerPlane : r.SortMaxReadFailBlock);
    u8(65, r.EnEraseAll);
    u8(66, r.EnNANDTestLoop);
    u8(67, r.DRAMTestTime > 0 ? 1 : 0);
    u8(68, r.LED_Feature);
    PutLe32(a + 69, f.ucFlashType == 0 ? r.NAND_SLCTestLoops : r.NANDTotalTestLoops);
    u16(73, r.DRAMTestTime > 0 ? r.DRAMTestTime : 0);
    const uint16_t lights[] = {r.RunLightOn_10MilliSec,  r.RunLightOff_10MilliSec,
                               r.PassLightOn_10MilliSec, r.PassLightOff_10MilliSec,
                               r.FailLightOn_10MilliSec, r.FailLightOff_10MilliSec};
    for (int i = 0; i < 6; ++i)
        u16(75 + 2 * i, lights[i]);
    u16(87, debug ? r.DeBugPgPerPlane : r.SortPgFailPerPlane);
    u16(89, debug ? r.DeBugErasePerPlane : r.SortEraseFailPerPlane);
    const uint16_t patterns[] = {r.Test_Pattern_Value1, r.Test_Pattern_Value2, r.Test_Pattern_Value3,
                                 r.Test_Pattern_Value4, r.Test_Pattern_Value5};
    // Selected patterns are packed to the front, not kept at their bit positions. With bits 2 and
    // 4 set, Test_Pattern_Value3 goes to offset 91 and Test_Pattern_Value5 to 93, while 95 to 100
    // keep the caller's fill.
    int slot = 0;
    for (int bit = 0; bit < 5; ++bit)
        if (r.bPattern_Index4UI & (1u << bit)) u16(91 + 2 * slot++, patterns[bit]);
    u16(101, r.wSpecialTestCase);
    u8(103, r.Pattern_Feature);
    u8(104, r.FastRDTSort);
    u16(105, r.RdtMaxFactoryBadBlockPerDie);
    u8(107, r.LED_OP);
    u16(108, f.ucFlashType == 0 ? r.SLCReadLoop : r.NonSLCReadLoop);
    u16(110, r.NAND_SLCTestLoops);
    u8(112, r.SkipProgStatus);
    u8(113, r.SkipEraseStatus);
    u8(114, r.ShowNandStatus);
    u16(115, r.tProgThreshold);
    u8(117, r.TLCShiftReadCnt);
    u8(118, r.SLCShiftReadCnt);
    u16(119, r.TLCtProgThreshold);
    u16(121, r.LED_AddLoopThFail_LightOn);
    u16(123, r.LED_AddLoopThFail_LightOff);
    u16(125, r.LED_OnlyLoopThFail_LightOn);
    u16(127, r.LED_OnlyLoopThFail_LightOff);
    u8(129, r.LED_lastLoopCheck);
    u16(130, r.TLCtProgThAssigmPage);
    u16(132, r.TLCtProgPageStart);
    u16(134, r.TLCtProgPageEnd);
    u16(136, r.SLCReadLoop);
    u8(138, mlc ? r.LDPCSLC_MThreshold : r.LDPCSLCThreshold);
    u16(139, port < MAX_PORTS ? AP_Instance[port].wLoaderBlockParam : 0);
    // A value above 2 is not stored; the byte then keeps the caller's fill.
    if (r.Block_RW <= 2) u8(141, r.Block_RW);
    u8(143, r.EnDummyRead);
    u8(144, r.Retrytype);
    u8(145, r.EnPECycle);
    u16(146, r.PEBlockUStart);
    u16(148, r.PEBlockUEnd);
    u16(150, r.SLC_CustomPageLevel);
    u16(152, r.TLC_CustomPageLevel);
    u16(154, r.CustomFullBlockUStar);
    u16(156, r.CustomFullBlockUEnd);
    u8(158, r.FBB_Level);
    u8(159, r.PowerThrottle);
    u8(160, r.MarkCacheFailDie);
    // The stage size never exceeds the block units of a die; the setting
    // itself follows.
    if (f.ucDiePerCE != 0 && f.ucPlanes != 0) {
        // With 4000 blocks, 2 dies and 2 planes there are 1000 units: a stage size of 1200 is
        // lowered to 1000, while 800 stays. The check above prevents a division by zero.
        const unsigned units = f.wBlocks / f.ucDiePerCE / f.ucPlanes;
        if (units < r.BlockUnitStageWR) r.BlockUnitStageWR = static_cast<uint16_t>(units);
    }
    u16(161, r.BlockUnitStageWR);
    u8(163, r.EnFastBlockCheck);
    u16(164, r.FastBlockCheckLoop);
    u8(166, r.FastBlock_CSBits);
    u8(167, r.StepTestCheck);
    u8(168, r.N18ReclaimCheck);
    u16(169, r.DelaySectoRun);
    u8(171, r.RecordLastLoop);
    u8(172, r.RecordMinErrBit);
    u8(173, r.EnableUartLog);
    u8(174, r.BadBlockOverstop);
    u16(175, r.tProgStartBU);
    u16(177, r.tProgEndBU);
    // The per-drive and per-die limits below count only with the partial table enabled and its
    // threshold above zero; otherwise they are written as 0.
    const bool partial = s.EnPartialTbl && s.RmpPartialTHR > 0;
    u16(179, partial ? r.wAllBadBlockPerDrive : 0);
    u16(181, partial ? r.SortEraseFailPerDie : 0);
    u16(183, partial ? r.SortProgFailPerDie : 0);
    u16(185, r.tReadThreshold);
    u16(187, r.TLCtReadThreshold);
    u16(189, r.tReadThresholdLower);
    u16(191, r.tProgThresholdLower);
    u16(193, r.TLCtReadThresholdLower);
    u16(195, r.TLCtProgThresholdLower);
    u8(197, s.CheckEraseAllBBNum);
    u16(198, partial ? r.SortECCFailPerDie : 0);
}

// Fills the block with a 15-byte tag without terminator, the flash name's length in byte 15, the
// name from byte 16 and four 16-byte text fields from byte 48. The name is not padded: a
// 12-character name fills bytes 16 to 27, and 28 to 47 keep the caller's fill, so readers need the
// length byte.
void GetMPTSet(std::span<uint8_t> record) {
    if (record.size() < rdt_pattern::MPT_SET_SIZE) return;
    DebugTrace(" GetMPTSet \n");
    uint8_t* a = record.data();
    std::memcpy(a, "AUTOGETNANDINFO", 15);
    const std::size_t length = strnlen(AP_FlashSet.sFlashFullName, 32);
    a[15] = static_cast<uint8_t>(length);
    std::memcpy(a + 16, AP_FlashSet.sFlashFullName, length);
    PutText(a + 48, AP_OtSet.sMPTVer, 16);
    PutText(a + 64, AP_OtSet.sGDPVer, 16);
    PutText(a + 80, AP_OtSet.sMPTime, 16);
    PutText(a + 96, AP_OtSet.sRDTVer, 16);
}

// Returns false at the first page that fails to write; pages written before it are not undone.
bool VP_WritePatternPage(uint8_t port, const char* serial, std::span<uint8_t> page) {
    DebugTrace("[SORT] sizeof(RDT_PATTERN_PAGE) = %d \n ", static_cast<int>(rdt_pattern::LOGGED_SIZE));
    DebugTrace("[SORT] sizeof(RDT_SETTING) = %d \n ", static_cast<int>(rdt_pattern::SETTING_SIZE));
    const uint32_t pageBytes = qd::proc::PageBytes();
    const uint32_t sectors = AP_FlashSet.bPageSector;
    // The page must have room for the block at MPT_SET, and the buffer must hold PageBufferBytes
    // because the whole span is handed to the write call.
    if (port >= MAX_PORTS || pageBytes < rdt_pattern::MPT_SET + rdt_pattern::MPT_SET_SIZE ||
        page.size() < qd::proc::PageBufferBytes()) {
        DebugTrace("VP DownloadToLoaderBlock Fail - VP_WritePatternPage\n");
        return false;
    }
    auto p = page.first(pageBytes);
    // Must come before the parts are placed, since SetRDT and GetMPTSet leave gaps that would
    // otherwise carry the buffer's previous content.
    std::fill(p.begin(), p.end(), rdt_pattern::PAGE_FILL);
    std::memcpy(p.data() + rdt_pattern::RETRY_TABLE, AP_RDT_Param.aRetryTable, rdt_pattern::RETRY_TABLE_SIZE);
    SetRDT(p, port, serial);
    GetMPTSet(p.subspan(rdt_pattern::MPT_SET));
    if (AP_OtSet.DumpDebugFile) WriteRawDump("05_Write_Pattern.raw", p.data(), pageBytes);
    // The same content goes to every logical page of the range; LDBK_PAGE_MAP turns each logical
    // number into the page to write.
    for (int l = rdt_pattern::PAGE_FIRST; l <= rdt_pattern::PAGE_LAST; ++l) {
        if (!VP_WriteDataToLoaderBlock(port, AP_FlashSet.LDBK_PAGE_MAP[l], 1, 1, page, sectors, 0, 0)) {
            DebugTrace("VP DownloadToLoaderBlock Fail - VP_WritePatternPage\n");
            return false;
        }
    }
    // Overwrites the finished pattern page in the shared buffer, so it may run only after the dump
    // and all pattern page writes.
    std::fill(p.begin(), p.end(), rdt_pattern::DUMMY_FILL);
    DebugTrace("[SORT] =================================================[write dummy page][S] Pattern page "
               "dummy  0x5A page  %d -> %d\n",
               rdt_pattern::DUMMY_FIRST, rdt_pattern::DUMMY_LAST);
    for (int l = rdt_pattern::DUMMY_FIRST; l <= rdt_pattern::DUMMY_LAST; ++l) {
        if (!VP_WriteDataToLoaderBlock(port, AP_FlashSet.LDBK_PAGE_MAP[l], 1, 1, page, sectors, 0, 0)) {
            DebugTrace("VP DownloadToLoaderBlock Fail - VP_WritePatternPage dummy page %d\n", l);
            return false;
        }
    }
    DebugTrace("[SORT] =================================================[write dummy page][E]\n");
    return true;
}
