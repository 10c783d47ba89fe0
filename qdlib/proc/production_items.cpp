/*
 * Runs the production steps on one port: checks the flash module, tests bus and flash interface,
 * finds the loader blocks, erases and downloads them, then reads the tables back. The steps share
 * AP_Instance[port], above all aLoaderBlockNo and ucLoaderBlockNum, which the finders fill and
 * VP_PROC_ClearCodeBlock reads when it sends a block map, so a finder has to run before the
 * download. Settings in AP_INIState and AP_FlashSet choose which checks run and how large each
 * read is. Steps return false at a failure that ends them, and many leave a result code with its
 * position in the first bytes of the caller's buffer.
 */
#include "qdlib/proc/production_items.h"

#include "qdlib/crypto/digest.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/code_download.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/item_helpers.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/loader_pages.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_cmd.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace qd::proc;
using namespace qd::proc::items;
using qd::GetLe16;
using qd::GetLe32;

// Values of ToolMode: the sorting tool runs the NAND time check, while the MPT tool can inherit
// existing loader blocks and fetches the tables before a download.
constexpr int kToolMpt = 0, kToolSort = 1;
constexpr int kItemPreFormat = 8, kItemDownload = 9; // EnItem rows of [TestItems]
// Marks a missing copy in aLoaderBlockNo. Being far above 7, it also fails the range test in
// VP_PROC_ClearCodeBlock and so sets no bit in the map built there.
constexpr uint16_t kNoBlock = 0xFFFF;
// Loader blocks are looked for in blocks 0..3 of a die, so only the low four bits of a die's map
// byte count.
constexpr unsigned kLoaderBlocks = 4;
// Die maps and scan answers hold one byte per die in channel order, four banks to a channel:
// channel 2, bank 3 is byte 2 * 4 + 3 = 11.
constexpr unsigned kMapChannels = 8, kMapBanks = 4;
constexpr uint8_t kLoaderLdpc = 0, kNormalLdpc = 1, kScrambled = 1, kLoaderBlockType = 0;
constexpr uint32_t kLoaderSectors = 8;
constexpr uint32_t kTablesBufferSectors = 0xBA00 / 512; // 93 pages
// A one-sector answer moves 4 KB in the tunnel.
constexpr size_t kAnswerBytes = 4096;
// Logical loader pages, turned into physical ones through LDBK_PAGE_MAP. Each table page must open
// with its own mark.
constexpr int kLdpcTable1Page = 2, kLdpcTable2Page = 4;
// First logical page of each marker kind, with one page per channel from there. The steps of eight
// leave room for eight channels: 12..19, 20..27 and 28..35.
constexpr int kDefectFirst = 12, kEarlyFirst = 20, kRemapFirst = 28;

// The settings' count is capped at the array dimension, so loops over the result cannot index past
// the per-channel tables even when the settings ask for more.
unsigned PhyChannels() {
    return std::min<unsigned>(AP_INIState.MaxPhyChannel, MAX_CHANNELS);
}
unsigned PhyBanks() {
    return std::min<unsigned>(AP_INIState.MaxPhyBank, MAX_BANKS);
}

// Whether the settings' die map has the die (channel, bank) for the module
// check: single-LUN parts the plain map, multi-LUN parts the multi-LUN map
// for banks below MaxPhyBank.
bool MapHasDie(unsigned ch, unsigned bank, bool& compared) {
    // A false compared tells the caller to skip this position altogether. The return value then
    // carries no verdict, which keeps banks beyond MaxPhyBank of multi-LUN parts from being
    // reported as differences.
    compared = true;
    if (AP_FlashSet.ucDiePerCE < 2) return AP_INIState.bOriDieMap[ch][bank] != 0xFF;
    if (bank >= AP_INIState.MaxPhyBank) {
        compared = false;
        return false;
    }
    return AP_INIState.bOriDieMapMultiLun[ch][bank] != 0xFF;
}

// Appends one 32-byte entry to the flash-module record.
struct ModuleRecord {
    // The record starts with a two-byte head, written partly here and partly by
    // VP_PROC_CheckFlashModule, and the entries follow from kFmEntriesAt. Byte 0 is one more than
    // the number of entries: 1 means no finding, 3 means two.
    std::span<uint8_t> out;
    int count = 0;
    void Add(std::initializer_list<std::pair<int, uint8_t>> bytes) {
        // An entry that would run past the buffer is dropped and not counted. The caller makes
        // sure at least one entry fits, so a first finding is always counted and count == 0 can
        // serve as the pass verdict.
        const size_t at = kFmEntriesAt + kFmEntryBytes * static_cast<size_t>(count);
        if (at + kFmEntryBytes > out.size()) return;
        // The entry is cleared first because callers name just the offsets they use; the other
        // bytes then read as zero instead of old buffer content.
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), kFmEntryBytes, 0);
        for (const auto& [offset, value] : bytes)
            out[at + static_cast<size_t>(offset)] = value;
        ++count;
        out[0] = static_cast<uint8_t>(1 + count);
    }
};

// Copy 0 and copy 1 of a die from a map of blocks 0..3; the number of copies.
int CopiesFromMap(uint8_t port, unsigned ch, unsigned bank, uint8_t map) {
    // The lowest set bits win and a third copy is ignored: map 0x0E gives blocks 1 and 2, map 0x08
    // gives block 3 alone. Slots beyond the returned count are not written, so the port's blocks
    // must be cleared beforehand or an old number would survive.
    int n = 0;
    for (unsigned block = 0; block < kLoaderBlocks && n < 2; ++block)
        if (map & (1u << block))
            AP_Instance[port].aLoaderBlockNo[ch][bank][n++] = static_cast<uint16_t>(block);
    return n;
}

// Indexes AP_Instance without a range check; the callers test port against MAX_PORTS first.
void ClearLoaderBlocks(uint8_t port) {
    for (auto& ch : AP_Instance[port].aLoaderBlockNo)
        for (auto& bank : ch)
            bank[0] = bank[1] = kNoBlock;
    AP_Instance[port].ucLoaderBlockNum = 0;
}

// The logical page of the last code-map entry (first or last page of it);
// false when the info page's code count is out of range.
bool LastCodePage(std::span<const uint8_t> info, bool lastPage, uint16_t& logical) {
    // The entries are counted from one, so with three codes the last entry lies two entry sizes
    // into the map. Its first two bytes are the first page and the next two the last page, both
    // little-endian. The final range test matters because the caller uses the result as an index
    // into LDBK_PAGE_MAP.
    const unsigned codes = info[ldbk::INFO_CODE_COUNT];
    if (codes == 0 || codes > ldbk::INFO_MAX_CODES) return false;
    const size_t entry = ldbk::INFO_CODE_MAP + ldbk::INFO_CODE_ENTRY * (codes - 1);
    logical = GetLe16(&info[entry + (lastPage ? 2 : 0)]);
    return logical < LDBK_PAGE_COUNT;
}

// The loader blocks of every die from the die map (one bit per block 0..3)
// of a system parameter block, after the port's blocks were cleared.
void TakeLoaderBlockMap(uint8_t port, const uint8_t* sys) {
    // Byte 28 + d belongs to channel d / 4, bank d % 4, so d = 6 is channel 1, bank 2. Dies with a
    // zero byte are passed over and keep kNoBlock.
    AP_INSTANCE& inst = AP_Instance[port];
    for (unsigned d = 0; d < kMapChannels * kMapBanks; ++d) {
        const uint8_t map = sys[28 + d];
        if (!map) continue;
        const int n = CopiesFromMap(port, d / kMapBanks, d % kMapBanks, map);
        for (int copy = 0; copy < n; ++copy)
            DebugTrace("######### - AP_Instance[bInstance].aLoaderBlockNo[%d][%d][%d] is %d\n", d / kMapBanks,
                       d % kMapBanks, copy, inst.aLoaderBlockNo[d / kMapBanks][d % kMapBanks][copy]);
        // Each die with a non-zero byte overwrites the count, so it ends as that of the last such
        // die. It stays 0 from the clearing when all bytes are zero, which TakeDriveLoaderBlocks
        // reads as no block found.
        inst.ucLoaderBlockNum = static_cast<uint8_t>(n);
    }
}

// The parameter page of the last production's image: the first valid
// system-firmware loader block's last code page, into page.
bool ReadLastImageParamPage(uint8_t port, std::vector<uint8_t>& page) {
    // Tries blocks 0..3 die by die. A block that fails validation, either read or the code-map
    // check just moves the search on, and page holds the result only when true is returned.
    DebugTrace("######### - Try to find last MP code block\n");
    // The count from before the search is the baseline for DriveGone, which stops further reads
    // once the drive no longer answers instead of failing on each remaining block.
    const uint32_t mark = qd::transport::UnansweredCount(port);
    for (unsigned ch = 0; ch < PhyChannels(); ++ch)
        for (unsigned bank = 0; bank < PhyBanks(); ++bank)
            for (unsigned block = 0; block < kLoaderBlocks && !DriveGone(port, mark); ++block) {
                const auto c = static_cast<uint8_t>(ch), b = static_cast<uint8_t>(bank);
                if (VP_IsValidLoaderBlock(port, page, c, b, static_cast<uint8_t>(block), 1) != 1) continue;
                // The validation was given the same buffer, so it is emptied before the info page
                // goes in.
                std::fill(page.begin(), page.end(), 0);
                // The info page is read in the loader's format: loader LDPC, eight sectors,
                // encryption mode 0. The code page further down needs the normal LDPC, the full
                // page size and the port's encryption mode.
                if (!VP_ReadPage(port, c, b, static_cast<uint16_t>(block),
                                 AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_INFO], kLoaderLdpc, kScrambled,
                                 kLoaderBlockType, page, kLoaderSectors, 0))
                    continue;
                DebugTrace("######### - pParamS->Param.bCodeNum is %d\n", page[ldbk::INFO_CODE_COUNT]);
                uint16_t logical = 0;
                // The page number has to be taken from the info page now, since the next fill and
                // read reuse the buffer for the code page.
                if (!LastCodePage(page, true, logical)) continue;
                DebugTrace("######### - pCodeMap->aCodeEntry[PartIndex].wLastPageNo is %d\n", logical);
                std::fill(page.begin(), page.end(), 0);
                if (!VP_ReadPage(port, c, b, static_cast<uint16_t>(block), AP_FlashSet.LDBK_PAGE_MAP[logical],
                                 kNormalLdpc, kScrambled, kLoaderBlockType, page, AP_FlashSet.bPageSector,
                                 EncryptModeOf(port)))
                    continue;
                return true;
            }
    return false;
}

// One buffer serves both the info page and the full code page, so it takes the larger of the two
// sizes.
std::vector<uint8_t> ParamPageBuffer() {
    return std::vector<uint8_t>(std::max<size_t>(PageBufferBytes(), ldbk::LOADER_LDPC_BYTES));
}

// Step 1 of the loader-block finder: the die map of the parameter page of the
// last production's image.
bool LoaderBlocksFromImage(uint8_t port) {
    // Returns false before touching the instance's results when no parameter page is found, so
    // VP_PROC_GetLoaderBlock can still go on to the GDP search.
    std::vector<uint8_t> page = ParamPageBuffer();
    if (!ReadLastImageParamPage(port, page)) return false;
    const uint8_t* sys = &page[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS];
    AP_INSTANCE& inst = AP_Instance[port];
    TakeLoaderBlockMap(port, sys);
    inst.aPfResult.wHSPD_BLK_Qnty_Count = GetLe16(sys + 0x74);
    // Byte 122 holds the good units less the SLC and firmware units, which
    // the parameter builder takes off again: the count they were taken
    // from, so that a re-download writes back what the drive had.
    const unsigned normal = GetLe16(sys + 0x7A);
    // A stored 1,900 with 40 SLC units and 10 firmware units gives 1,950. The sum is formed in a
    // wider type because the target field has 16 bits: 65,500 + 100 would wrap to 64, and is kept
    // at 65,535 instead.
    const unsigned total = normal + AP_INIState.FixSLC_BU + AP_INIState.wFW_BLKQnty;
    if (total > 0xFFFF)
        DebugTrace("######### - [%d]Good units %u of the drive's parameter page do not fit; kept at %u\n", port, total,
                   0xFFFFu);
    inst.aPfResult.wTotalGoodBU = static_cast<uint16_t>(std::min(total, 0xFFFFu));
    inst.aPfResult.wScanBlockUnit = GetLe16(sys + 0xB4);
    inst.aPfResult.wScanBlockUnit2 = GetLe16(sys + 0xB6);
    inst.aPfResult.wScanBlockUnit3 = GetLe16(sys + 0x100);
    inst.wLoaderBlockParam = GetLe16(sys + 0xE4);
    // Taken over in encryption mode alone; otherwise the instance keeps the bad count it already
    // has.
    if (inst.bEncryptionMode) inst.aPfResult.dwTotalPhyBad = GetLe32(sys + 0x116);
    return true;
}

// The info page of a die's block read through the system firmware into data.
bool SysRead(uint8_t port, uint8_t ch, uint8_t bank, uint16_t block, int logical, uint8_t ldpc,
             uint32_t sectors, std::span<uint8_t> data) {
    // The command takes both the block unit and the block: with two planes, block 3 lies in unit
    // 1. A plane count of 0 is treated as 1 to avoid dividing by zero. Any logical loader page can
    // be read this way, as logical indexes LDBK_PAGE_MAP.
    const uint8_t planes = std::max<uint8_t>(AP_FlashSet.ucPlanes, 1);
    return VA_SysReadPage(port, ch, bank, static_cast<uint16_t>(block / planes), block,
                          AP_FlashSet.LDBK_PAGE_MAP[logical], ldpc, kScrambled, data, sectors);
}

// Does nothing unless debug dumps are on. The size is held to one flash page because the caller's
// buffer can be larger than the page just read.
void DumpCheckPage(int logical, std::span<const uint8_t> data) {
    if (!AP_OtSet.DumpDebugFile) return;
    char name[32];
    std::snprintf(name, sizeof name, "CHECK_TABLES_%d.raw", logical);
    WriteRawDump(name, data.data(), static_cast<uint32_t>(std::min<size_t>(data.size(), PageBytes())));
}

} // namespace

// The size test comes first, so a buffer that is too small fails without a command being sent.
bool VP_PROC_ReadFlashModule(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - [%d]VP_PROC_ReadFlashModule\n", port);
    return Fits(buffer, kAnswerBytes, "VP_PROC_ReadFlashModule") &&
           VC_GDP_CmdAutoDetect(port, buffer.data(), 1) == VC_OK;
}

// Compares the scanned dies with the settings, then the flash IDs with the part's ID. Findings are
// collected so that one run reports several bad dies, up to what the buffer holds; the ID part is
// skipped once the module part has found something.
bool VP_PROC_CheckFlashModule(uint8_t port, std::span<uint8_t> out) {
    DebugTrace("######### - [%d]VP_PROC_CheckFlashModule\n", port);
    if (!Fits(out, kFmEntriesAt + kFmEntryBytes, "VP_PROC_CheckFlashModule")) return false;
    out[0] = 1;
    ModuleRecord rec{out};
    if (AP_INIState.EnCheckModuleCHCE) {
        // Byte 1 names the check that ran last. The flash ID check overwrites it, which happens
        // only when this one had no finding.
        out[1] = FM_ITEM_MODULE;
        std::array<uint8_t, kAnswerBytes> scan{};
        if (VC_GDP_CmdGetFlashModule(port, scan.data(), 1) != VC_OK) {
            DebugTrace("[Fail] VC_GDP_CmdGetFlashModule\n");
            rec.Add({{0, FM_SCAN_FAILED}});
        } else {
            DebugTrace("[%d] Check Flash Module - CH %d, BK %d\n", port, scan[kScanChannels],
                       scan[kScanBanks]);
            bool countsMatch = true;
            // With EnUnbalance set the totals are not compared, but the comparison die by die
            // below still runs.
            if (!AP_INIState.EnUnbalance &&
                (scan[kScanChannels] != AP_INIState.MPChannel || scan[kScanBanks] != AP_INIState.MPBank)) {
                DebugTrace("[Fail] EID_FLASH_MODULE_SCAN_RESULT - 1\n");
                rec.Add({{0, FM_SCAN_DIFFERS}, {1, scan[kScanChannels]}, {2, scan[kScanBanks]}});
                countsMatch = false;
            }
            // Different totals are reported as one entry and end the check here; a die-by-die list
            // would mostly repeat the same finding.
            for (unsigned ch = 0; countsMatch && ch < kMapChannels; ++ch)
                for (unsigned bank = 0; bank < kMapBanks; ++bank) {
                    const uint8_t present = scan[kScanPresence + ch * kMapBanks + bank];
                    bool compared = false;
                    const bool mapped = MapHasDie(ch, bank, compared);
                    // Only a scan byte of exactly 1 counts as present. A byte of 0 for a mapped
                    // die differs, and so does a 1 for a die the map lacks.
                    if (!compared || (present == 1) == mapped) continue;
                    DebugTrace("######### - pModule->bChCeToDie[%d][%d] is %d\n", ch, bank, present);
                    if (AP_FlashSet.ucDiePerCE < 2)
                        DebugTrace("######### - AP_INIState.bOriDieMap[%d][%d] is %d\n", ch, bank,
                                   AP_INIState.bOriDieMap[ch][bank]);
                    else
                        DebugTrace("######### - AP_INIState.bOriDieMapMultiLun[%d][%d] is %d\n", ch, bank,
                                   AP_INIState.bOriDieMapMultiLun[ch][bank]);
                    DebugTrace("[Fail] EID_FLASH_MODULE_SCAN_RESULT - 2\n");
                    rec.Add({{0, FM_SCAN_DIFFERS},
                             {1, static_cast<uint8_t>(ch)},
                             {2, static_cast<uint8_t>(bank)},
                             {8, 1},
                             {9, present}});
                }
        }
    }
    if (AP_INIState.EnCheckFlashID && rec.count == 0) {
        out[1] = FM_ITEM_FLASH_ID;
        std::array<uint8_t, kAnswerBytes> id{};
        const uint32_t mark = qd::transport::UnansweredCount(port);
        for (unsigned bank = 0; bank < kMapBanks && !DriveGone(port, mark); ++bank)
            for (unsigned ch = 0; ch < kMapChannels && !DriveGone(port, mark); ++ch) {
                const auto c = static_cast<uint8_t>(ch), b = static_cast<uint8_t>(bank);
                if (!VP_IsDiePresent(c, b)) continue;
                // Clears the previous die's ID so it cannot be taken for this die's answer.
                id.fill(0);
                if (VC_GDP_CmdReadFlashID(port, c, b, id.data(), 1) != VC_OK) {
                    DebugTrace("[Fail] VC_GDP_CmdReadFlashID\n");
                    rec.Add({{0, FM_ID_READ_FAILED}});
                    // A failed read is entered as a finding and the scan moves on, so the
                    // remaining dies are still checked.
                    continue;
                }
                DebugTrace("[%d] Check Flash ID - CH %d, BK %d, 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X 0x%02X\n",
                           port, ch, bank, id[0], id[1], id[2], id[3], id[4], id[5]);
                bool same = true;
                // Bit k of the mask selects ID byte k: 0x07 compares bytes 0..2, 0x3F all six, and
                // a mask of 0 accepts any ID.
                for (int k = 0; k < 6; ++k)
                    if ((AP_INIState.CheckFlashMask >> k & 1) && id[k] != AP_FlashSet.aFlashID[k])
                        same = false;
                if (same) continue;
                DebugTrace("[Fail] EID_FLASH_ID_SCAN_RESULT\n");
                rec.Add({{0, FM_ID_DIFFERS},
                         {1, c},
                         {2, b},
                         {8, id[0]},
                         {9, id[1]},
                         {10, id[2]},
                         {11, id[3]},
                         {12, id[4]},
                         {13, id[5]}});
            }
        // Waits once after the whole scan, also after a mismatch. A broken-off wait fails the item
        // even if all IDs matched.
        if (!Wait(port, kFlashIdSettleMs)) return false;
    }
    return rec.count == 0;
}

// The buffer test needs 16,384 bytes; a smaller buffer counts as a failed test and is never handed
// to VP_BufferTest.
bool VP_PROC_BusInterfaceTest(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - [%d]VP PROC_BusInterfaceTest\n", port);
    if (Fits(buffer, 16384, "VP_PROC_BusInterfaceTest") && VP_BufferTest(port, buffer.data())) return true;
    DebugTrace("######### - [%d]VP_PROC_BusInterfaceTest fail!\n", port);
    return false;
}

// Runs the enabled diagnostics in a fixed order and stops at the first failure, with errorDetail
// telling which one it was. The out buffer is needed for the NAND time check alone, so its size is
// tested there and not at the start.
bool VP_PROC_FlashInterfaceTest(uint8_t port, std::span<uint8_t> out, int* errorDetail) {
    DebugTrace("######### - [%d]VP_PROC_FlashInterfaceTest\n", port);
    SetErrorDetail(errorDetail, 0);
    auto fail = [&](uint8_t code) {
        SetErrorDetail(errorDetail, code);
        return false;
    };
    const AP_INI_STATE& s = AP_INIState;
    if (s.EnCheckSRAM && VC_GDP_CmdFlashDiagnostic(port, DIAG_SRAM, 0) != VC_OK) {
        DebugTrace("######### - [%d]VP_PROC_FlashInterfaceTest fail! - check control sram\n", port);
        return fail(DETAIL_SRAM);
    }
    if (s.EnCheckNandReset && VC_GDP_CmdFlashDiagnostic(port, DIAG_NAND_RESET, 0) != VC_OK) {
        DebugTrace("######### - [%d]VP_PROC_FlashInterfaceTest fail! - check nand reset\n", port);
        return fail(DETAIL_NAND_RESET);
    }
    if (s.EnCheckDataPath)
        for (uint32_t loop = 0; loop < s.FlashTestDataPathLoop; ++loop) {
            // The pause lies between rounds, not before the first: three rounds make two pauses. A
            // loop count of 0 runs no round and passes.
            if (loop > 0 && !Wait(port, kDataPathGapMs)) return fail(DETAIL_DATA_PATH);
            if (VC_GDP_CmdFlashDiagnostic(port, DIAG_DATA_PATH, s.FlashTestDataPathThreshold) != VC_OK) {
                DebugTrace("######### - [%d]VP_PROC_FlashInterfaceTest fail! - check data path\n", port);
                return fail(DETAIL_DATA_PATH);
            }
        }
    // The threshold goes along only if the data path check is enabled too; otherwise 0 is passed.
    if (s.EnCheckLDPC &&
        VC_GDP_CmdFlashDiagnostic(port, DIAG_LDPC, s.EnCheckDataPath ? s.FlashTestDataPathThreshold : 0) !=
            VC_OK) {
        DebugTrace("######### - [%d]VP_PROC_FlashInterfaceTest fail! - check block ecc(LDPC)\n", port);
        return fail(DETAIL_LDPC);
    }
    if (s.EnCheckNandTime && s.ToolMode == kToolSort) {
        DebugTrace("######### - Check NAND Time\n");
        if (!Fits(out, kAnswerBytes, "VP_PROC_FlashInterfaceTest")) return fail(DETAIL_NAND_TIME);
        // Dies are numbered over all chip enables of LUN 0 first, then LUN 1. With four banks and
        // two dies per chip enable, i = 5 is chip enable 1, LUN 1. Zero banks gives zero dies, so
        // the divisions below are not reached.
        const unsigned banks = s.MaxPhyBank, dies = banks * AP_FlashSet.ucDiePerCE;
        for (unsigned i = 0; i < dies; ++i)
            for (unsigned ch = 0; ch < s.MaxPhyChannel; ++ch) {
                const auto ce = static_cast<uint8_t>(i % banks), lun = static_cast<uint8_t>(i / banks);
                // Presence is looked up for single-LUN parts; on multi-LUN parts each combination
                // is measured.
                if (AP_FlashSet.ucDiePerCE < 2 && !VP_IsDiePresent(static_cast<uint8_t>(ch), ce)) continue;
                std::fill_n(out.begin(), kAnswerBytes, 0);
                if (VC_GDP_CmdCheckNandTime(port, static_cast<uint8_t>(ch), ce, lun, 0, out.data()) !=
                    VC_OK) {
                    DebugTrace(
                        "######### - [%d]VP_PROC_FlashInterfaceTest fail! - check nand time, ch %d, ce %d, "
                        "lun %d, block %d\n",
                        port, ch, ce, lun, 0);
                    return fail(DETAIL_NAND_TIME);
                }
                const uint32_t program = GetLe32(&out[0]), read = GetLe32(&out[4]), erase = GetLe32(&out[8]);
                DebugTrace("######### - [%d]ch %d, ce %d, lun %d - tProg %u, tR %u, tBERS %u\n", port, ch, ce,
                           lun, program, read, erase);
                // The program time alone is judged, and a time equal to the threshold passes. Read
                // and erase times are just traced.
                if (program > AP_RDT_Param.tProgThreshold) {
                    DebugTrace("######### - [%d]Program time over threshold!\n", port);
                    return fail(DETAIL_PROGRAM_TIME);
                }
                if (!Wait(port, kNandTimeGapMs)) return fail(DETAIL_NAND_TIME);
            }
    }
    return true;
}

// Fills the port's loader blocks either from the image already on the drive or by the GDP search.
// On failure of the copy checks, out[0] holds the reason and the next bytes the position or
// counts.
bool VP_PROC_GetLoaderBlock(uint8_t port, std::span<uint8_t> out, uint8_t mode) {
    DebugTrace("######### - [%d]VP_PROC_GetLoaderBlock, mode %d\n", port, mode);
    if (port >= MAX_PORTS || !Fits(out, 4096, "VP_PROC_GetLoaderBlock")) return false;
    ClearLoaderBlocks(port);
    const AP_INI_STATE& s = AP_INIState;
    // The old image is used when firmware is inherited, or when a download runs without the
    // pre-format. In the sorting tool this is never the case.
    const bool existing =
        s.ToolMode == kToolMpt &&
        (s.EnInheritFW || (s.EnItem[kItemDownload] && !s.EnItem[kItemPreFormat]) || s.EnAutoInherit);
    if (existing) {
        if (LoaderBlocksFromImage(port)) return true;
        // Without EnAutoInherit the old image is a must, so its absence fails the step. With it,
        // the step goes on to the GDP search as on a drive without an image.
        if (!s.EnAutoInherit) {
            out[0] = 0;
            return false;
        }
        ClearLoaderBlocks(port);
    }
    DebugTrace("######### Try to find code block by GDP\n");
    // The pre-check program has to run before the block map is fetched below; mode is passed
    // straight through to it.
    if (!VP_GDP_ExecProg(port, GDP_PROG_PRECHECK_CODE, mode, out.first(4096), 1)) {
        DebugTrace("######### - VC_GDP_CmdPreCheckCodeBlock fail!\n");
        return false;
    }
    std::array<uint8_t, kAnswerBytes> map{};
    if (VC_GDP_CmdGetCodeBlock(port, map.data(), 1) != VC_OK) {
        DebugTrace("######### - VC_GDP_CmdGetCodeBlock fail!\n");
        return false;
    }
    if (AP_OtSet.DumpDebugFile) WriteRawDump("LDR_BLK.raw", map.data(), 512);
    // A threshold of 0 demands two copies on each present die and stops at the first die with
    // fewer. Any other value is the number of dies that need two copies: with a threshold of 6,
    // five complete dies fail however many have one copy.
    const uint8_t threshold = s.MPTCodeBlkThreshold;
    int complete = 0, most = 0;
    for (unsigned ch = 0; ch < kMapChannels; ++ch)
        for (unsigned bank = 0; bank < kMapBanks; ++bank) {
            if (!VP_IsDiePresent(static_cast<uint8_t>(ch), static_cast<uint8_t>(bank))) continue;
            const uint8_t bits = map[ch * kMapBanks + bank];
            DebugTrace("######### - Ch %d, Bank %d, Block Map 0x%02X\n", ch, bank, bits);
            const int n = CopiesFromMap(port, ch, bank, bits);
            for (int copy = 0; copy < n; ++copy)
                DebugTrace("######### - Ch %d, Bank %d, Loader Block is 0x%02X\n", ch, bank,
                           AP_Instance[port].aLoaderBlockNo[ch][bank][copy]);
            if (n == 2) ++complete;
            most = std::max(most, n);
            if (threshold == 0 && n < 2) {
                out[0] = LB_DIE_SHORT;
                out[1] = static_cast<uint8_t>(ch);
                out[2] = static_cast<uint8_t>(bank);
                out[3] = static_cast<uint8_t>(n);
                AP_Instance[port].ucLoaderBlockNum = static_cast<uint8_t>(n);
                return false;
            }
        }
    // Here the count is the highest found on any die, so it can be 2 although some dies have fewer
    // copies.
    AP_Instance[port].ucLoaderBlockNum = static_cast<uint8_t>(most);
    if (threshold != 0 && complete < threshold) {
        DebugTrace("######### - Valid Code Block Die count(%d) is under Code Block Die Threshold(%d)!\n",
                   complete, threshold);
        out[0] = LB_UNDER_THRESHOLD;
        out[1] = static_cast<uint8_t>(complete);
        out[2] = threshold;
        return false;
    }
    return true;
}

namespace {

// The port's blocks from the system part (sys) of a parameter page this
// drive gave; false when it names none.
bool TakeDriveLoaderBlocks(uint8_t port, const uint8_t* sys) {
    // Takes the block numbers and nothing else; unlike LoaderBlocksFromImage it leaves the
    // good-unit, scan and bad counts of the instance alone.
    TakeLoaderBlockMap(port, sys);
    if (AP_Instance[port].ucLoaderBlockNum != 0) return true;
    DebugTrace("######### - [%d]The parameter page names no loader block\n", port);
    return false;
}

} // namespace

// Scans the flash for the last image and takes its block map, with no GDP search to fall back on.
// The port's old blocks are cleared first and stay cleared if no image is found.
bool VP_PROC_FindDriveLoaderBlocks(uint8_t port) {
    DebugTrace("######### - [%d]VP_PROC_FindDriveLoaderBlocks\n", port);
    if (port >= MAX_PORTS) return false;
    ClearLoaderBlocks(port);
    std::vector<uint8_t> page = ParamPageBuffer();
    if (!ReadLastImageParamPage(port, page)) {
        DebugTrace("######### - [%d]No loader block of a system firmware found\n", port);
        return false;
    }
    return TakeDriveLoaderBlocks(port, &page[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS]);
}

// Gets the same map from the parameter page in the drive's RAM, so no flash block has to be
// searched. The system part sits at the same offset as in the flash page.
bool VP_SYS_GetLoaderBlocks(uint8_t port, std::span<uint8_t> data) {
    DebugTrace("######### - [%d]VP_SYS_GetLoaderBlocks\n", port);
    if (port >= MAX_PORTS || !Fits(data, FW_PARAM_PAGE::PAGE_SIZE, "VP_SYS_GetLoaderBlocks")) return false;
    ClearLoaderBlocks(port);
    std::fill_n(data.begin(), FW_PARAM_PAGE::PAGE_SIZE, 0);
    if (VC_LDR_CmdReadRam(port, data.data(), 8, RAM_FW_PARAM_PAGE, 1) != VC_OK) {
        DebugTrace("######### - [%d]VP_SYS_GetLoaderBlocks - RAM read fail!\n", port);
        return false;
    }
    return TakeDriveLoaderBlocks(port, &data[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS]);
}

// Erases the units that hold blocks 0..3. When pages go to all dies, the loader-block map is sent
// first, so the port's blocks must have been found by then.
bool VP_PROC_ClearCodeBlock(uint8_t port, std::span<uint8_t> buffer) {
    DebugTrace("######### - [%d]VP_PROC_ClearCodeBlock\n", port);
    if (port >= MAX_PORTS || !Fits(buffer, 2, "VP_PROC_ClearCodeBlock")) return false;
    if (AP_INIState.EnWritePageToAllDie) {
        std::array<uint8_t, kAnswerBytes> map{};
        // Absent dies keep 0xFF in the map, while a present die without a loader block gets 0.
        std::fill_n(map.begin(), 512, 0xFF);
        for (unsigned ch = 0; ch < kMapChannels; ++ch)
            for (unsigned bank = 0; bank < kMapBanks; ++bank) {
                if (!VP_IsDiePresent(static_cast<uint8_t>(ch), static_cast<uint8_t>(bank))) continue;
                uint8_t bits = 0;
                // Copies in blocks 1 and 2 give 0x06, the form that CopiesFromMap reads back.
                for (uint16_t block : AP_Instance[port].aLoaderBlockNo[ch][bank])
                    if (block < 8) bits |= static_cast<uint8_t>(1u << block);
                map[ch * kMapBanks + bank] = bits;
            }
        if (AP_OtSet.DumpDebugFile) WriteRawDump("LDR_BLK_W.raw", map.data(), 512);
        // Without the map the interleaved writes would not reach the loader blocks.
        if (VC_GDP_CmdInitGDP_4D(port, map.data(), 1) != VC_OK) return false;
    }
    const unsigned planes = std::max<unsigned>(AP_FlashSet.ucPlanes, 1);
    // One unit spans one block per plane: one plane needs units 0..3, two planes units 0 and 1,
    // four planes unit 0. With more than four planes, unit 0 already covers all four blocks.
    const unsigned units = planes <= kLoaderBlocks ? kLoaderBlocks / planes : 1;
    for (unsigned unit = 0; unit < units; ++unit)
        if (!VP_EraseBlock(port, 0xFF, 0xFF, static_cast<uint16_t>(unit), 1, 0, buffer)) return false;
    return true;
}

bool VP_PROC_DownloadProgram(uint8_t port, std::span<uint8_t> out, const char* serial, const char* eui64,
                             const char* psid) {
    DebugTrace("######### - [%d]VP_PROC_DownloadProgram\n", port);
    if (port >= MAX_PORTS || !Fits(out, kOutBufferBytes, "VP_PROC_DownloadProgram")) return false;
    const AP_INI_STATE& s = AP_INIState;
    // This sorting mode writes the SPI image and is done; no tables are fetched and no loader
    // block is erased.
    if (s.ToolMode == kToolSort && AP_RDT_Param.RunSortingMode == 2) return VP_WriteSPIImage(port, out);
    if (std::memcmp(s.FlashUniName, "SSV8", 4) == 0 && AP_FlashSet.ucDiePerCE >= 2 &&
        !VP_WriteSPICode(port, out))
        return false;
    // The buffer must hold 93 full pages as well as all dump slots, whichever is larger. With 32
    // sectors to a page, the first size is 32 * 512 * 93 = 1,523,712 bytes.
    const size_t tableBytes = std::max<size_t>(size_t{AP_FlashSet.bPageSector} * 512 * kTablesBufferSectors,
                                               size_t{ldbk::TABLE_DUMP_SLOTS} * PageBufferBytes());
    std::vector<uint8_t> tables(tableBytes, 0);
    // The tables are fetched before the erase, so a failure here returns while
    // VP_PROC_ClearCodeBlock has not yet run.
    if (s.ToolMode == kToolMpt && !VP_GetTables(port, out, tables)) return false;
    if (!VP_PROC_ClearCodeBlock(port, out)) return false;
    AP_INSTANCE& inst = AP_Instance[port];
    // Stays 0 when no second attempt is made; afterwards it holds either DL_RETRY_PASSED or the
    // code of the retry step that failed.
    inst.ucSecondDownload = 0;
    if (!VP_DownloadToLoaderBlock(port, out, tables, serial, eui64, psid)) {
        if (!s.EnSecondDownload) {
            out[0] = DL_FAILED;
            return false;
        }
        auto retryFailed = [&](uint8_t code, const char* line) {
            DebugTrace("%s", line);
            out[0] = code;
            inst.ucSecondDownload = code;
            return false;
        };
        // The second attempt enables the vendor commands again and repeats the erase before it
        // writes. The tables buffer from the first attempt is handed over again, not fetched anew.
        if (!VP_EnableVendorCmd(port, 1, 0))
            return retryFailed(DL_RETRY_ENABLE, "second download VP_EnableVendorCmd fail!!! \n");
        // The clear writes its erase status over bytes 0..1; keep the first
        // attempt's record for a retry that passes.
        std::array<uint8_t, 2> erase{};
        if (!VP_PROC_ClearCodeBlock(port, erase)) {
            std::copy(erase.begin(), erase.end(), out.begin());
            return retryFailed(DL_RETRY_CLEAR, "second download VP_PROC_ClearCodeBlock fail!!! \n");
        }
        if (!VP_DownloadToLoaderBlock(port, out, tables, serial, eui64, psid))
            return retryFailed(DL_RETRY_DOWNLOAD, "second download VP_DownloadToLoaderBlock fail!!! \n");
        inst.ucSecondDownload = DL_RETRY_PASSED;
        DebugTrace("second download VP_DownloadToLoaderBlock PASS!!! \n");
    }
    if (AP_OtSet.DumpDebugFile) {
        std::vector<uint8_t> page(PageBufferBytes());
        // With debug dumps on, reading the code back is part of the item: if it fails, the
        // download is reported as failed.
        if (!VP_UploadCodeFromFlash(port, page)) return false;
    }
    // Runs for encrypted drives in the MPT tool. Its failure replaces byte 0 of the record with
    // its own code.
    if (s.EnCheckCodeBlockInfo && s.ToolMode == kToolMpt && inst.bEncryptionMode &&
        !VP_PROC_Check_Code_Block_Info(port, out)) {
        out[0] = DL_CODE_BLOCK_CHECK;
        return false;
    }
    return true;
}

// Reads the written loader pages through the running system firmware and checks the table marks
// and the code digests. A failure found in a page puts its logical number in out[0], and for a
// digest the code's index in out[1].
bool VP_PROC_CheckTables(uint8_t port, std::span<uint8_t> out, int* errorDetail) {
    DebugTrace("######### - [%d]VP_PROC_CheckTables\n", port);
    if (port >= MAX_PORTS || !Fits(out, 2, "VP_PROC_CheckTables")) return false;
    AP_INSTANCE& inst = AP_Instance[port];
    std::array<uint8_t, 4096> identify{};
    // The jump comes first because all later reads go through VA_SysReadPage, which needs the
    // system firmware.
    if (!VP_JumpToSystem(port, identify.data())) {
        SetErrorDetail(errorDetail, DETAIL_JUMP);
        return false;
    }
    if (inst.dwCapacityMB == 0) inst.dwCapacityMB = VP_GetCapacityMB(port);
    if (!Wait(port, kCheckTablesWaitMs)) return false;

    std::vector<uint8_t> data(SYS_DATA_BYTES, 0);
    // A copy of the info page is kept because data is overwritten by each later read, while the
    // digest in it is needed at the very end.
    std::array<uint8_t, ldbk::LOADER_LDPC_BYTES> info{};
    bool found = false;
    uint8_t dieCh = 0, dieBank = 0;
    uint16_t dieBlock = 0;
    const uint32_t mark = qd::transport::UnansweredCount(port);
    // Block 0 is tried on all dies before block 1. The first die whose info page carries the
    // signature is then used for all checks below.
    for (unsigned block = 0; block < kLoaderBlocks && !found && !DriveGone(port, mark); ++block)
        for (unsigned ch = 0; ch < PhyChannels() && !found; ++ch)
            for (unsigned bank = 0; bank < PhyBanks() && !found; ++bank) {
                const auto c = static_cast<uint8_t>(ch), b = static_cast<uint8_t>(bank);
                if (!VP_IsDiePresent(c, b)) continue;
                if (!SysRead(port, c, b, static_cast<uint16_t>(block), LDBK_PAGE_INFO, kLoaderLdpc,
                             kLoaderSectors, data) ||
                    std::memcmp(data.data(), ldbk::INFO_SIGNATURE, 15) != 0)
                    continue;
                std::copy_n(data.begin(), info.size(), info.begin());
                found = true;
                dieCh = c;
                dieBank = b;
                dieBlock = static_cast<uint16_t>(block);
            }
    if (!found) {
        DebugTrace("######### - [%d]VP_PROC_CheckTables fail! - Can't find valid loader block!\n", port);
        return false;
    }
    auto fail = [&](uint8_t detail, uint8_t page) {
        SetErrorDetail(errorDetail, detail);
        out[0] = page;
        DebugTrace("######### - [%d]VP_PROC_CheckTables fail! - Page %d\n", port, out[0]);
        return false;
    };
    auto read = [&](int logical, uint8_t ldpc, uint32_t sectors) {
        return SysRead(port, dieCh, dieBank, dieBlock, logical, ldpc, sectors, data);
    };
    // The page is dumped before the verdict, so a debug run keeps the content of a failing page
    // too. Inside this loop mark is the table's signature, not the unanswered count.
    for (const auto& [logical, mark] : {std::pair{kLdpcTable1Page, ldbk::LDPC_TABLE1_MARK},
                                        std::pair{kLdpcTable2Page, ldbk::LDPC_TABLE2_MARK}}) {
        const bool ok = read(logical, kLoaderLdpc, kLoaderSectors);
        DumpCheckPage(logical, data);
        if (!ok || std::memcmp(data.data(), mark, ldbk::LDPC_MARK_BYTES) != 0)
            return fail(DETAIL_TABLE, static_cast<uint8_t>(logical));
    }
    struct Kind {
        int first;
        const uint8_t (&signature)[4];
        bool on;
    };
    // The remap marker is demanded only if remapping is enabled; the other two kinds are checked
    // regardless.
    const Kind kinds[] = {{kDefectFirst, ldbk::MARKER_SIG_DEFECT, true},
                          {kEarlyFirst, ldbk::MARKER_SIG_EARLY, true},
                          {kRemapFirst, ldbk::MARKER_SIG_REMAP, AP_INIState.RemapEnable != 0}};
    const unsigned channels = std::min<unsigned>(AP_FlashSet.ucChannel, MAX_CHANNELS);
    for (const Kind& k : kinds) {
        if (!k.on) continue;
        bool checked = false;
        // The first page that can be read decides for its kind. If page 12 fails to read and page
        // 13 has the right mark, the defect kind passes and 14..19 are not read; a readable page
        // with a wrong mark fails at once.
        for (unsigned c = 0; c < channels && !checked && !DriveGone(port, mark); ++c) {
            const int logical = k.first + static_cast<int>(c);
            if (!read(logical, kNormalLdpc, AP_FlashSet.bPageSector)) continue;
            if (!ldbk::IsTableMarker(data.data(), k.signature))
                return fail(DETAIL_TABLE, static_cast<uint8_t>(logical));
            checked = true;
        }
        // A kind none of whose pages reads has no table on the drive.
        if (!checked) return fail(DETAIL_TABLE, static_cast<uint8_t>(k.first));
    }
    // Drives with encryption or AES pass on the table marks alone; the digests below are not
    // computed for them.
    if (inst.bEncryptionMode || inst.bEnAES) {
        DebugTrace("######### - [%d]VP_PROC_CheckTables pass!\n", port);
        return true;
    }
    const AP_BINS& bins = AP_Bins_Instance[port];
    const uint32_t pageBytes = PageBytes();
    const unsigned codes = std::min<unsigned>(bins.ucCodeCnt, MAX_BIN_CODES);
    for (unsigned i = 0; i < codes; ++i) {
        SHA256_CONTEXT sha;
        SHA256_Init(sha);
        uint16_t lastPage = 0;
        // Starts at a number no loader page has, so a walk that fails without an unreadable page
        // does not name a real page.
        unsigned unread = LDBK_PAGE_COUNT;
        const bool walked = WalkLoaderCodePages(bins, i, pageBytes, [&](unsigned logical, uint32_t n) {
            lastPage = static_cast<uint16_t>(logical);
            // An unreadable code page leaves the code unchecked: it fails.
            if (logical >= LDBK_PAGE_COUNT || !read(static_cast<int>(logical), kNormalLdpc, AP_FlashSet.bPageSector)) {
                unread = logical;
                return false;
            }
            // Hashes the n bytes given by the walk, not the full page read, so bytes beyond them
            // do not enter the digest.
            SHA256_Update(sha, data.data(), n);
            return true;
        });
        if (!walked) {
            out[1] = static_cast<uint8_t>(i);
            return fail(DETAIL_DIGEST, static_cast<uint8_t>(unread));
        }
        std::array<uint8_t, 32> digest{};
        const bool made = SHA256_Final(sha, digest.data());
        // The info page holds the digest with its bytes in reverse order, so the computed one is
        // turned round before the comparison.
        std::reverse(digest.begin(), digest.end());
        if (!made || std::memcmp(digest.data(), &info[LDBK_INFO_PAGE::DIGEST1], 32) != 0) {
            out[1] = static_cast<uint8_t>(i);
            // The digest covers the code as a whole, so the bad page is unknown; the last page
            // walked is reported to show where the code ends.
            return fail(DETAIL_DIGEST, static_cast<uint8_t>(lastPage));
        }
    }
    DebugTrace("######### - [%d]VP_PROC_CheckTables pass!\n", port);
    return true;
}
