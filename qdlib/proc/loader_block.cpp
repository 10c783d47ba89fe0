/*
 * Reads, writes and recognises the loader blocks of a drive and gathers the table pages a download
 * needs. A copy is found through the port's aLoaderBlockNo[channel][bank][copy], while the die
 * maps decide which channel and bank pairs exist. VP_GetTables takes the tables from the port's
 * preformat buffer, or from the first block that VP_IsValidLoaderBlock accepts as system code. An
 * unanswered command ends the search and the table reading early. Two fields of the port's
 * instance change on the way: the firmware mode of the block recognised and the all-good capacity.
 */
#include "qdlib/proc/loader_block.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/scsi_passthrough.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using qd::proc::PageBufferBytes;
using qd::proc::PageBytes;

// Marks a die without this copy. It has to be tested before the number is used or narrowed to 8
// bits, where it would look like block 255.
constexpr uint16_t kNoBlock = 0xFFFF;
constexpr int kItemPreFormat = 8;               // EnItem row of [TestItems] EnPreFormat
constexpr uint32_t kTableSlotBytes = 16 * 1024; // page i of the port's table buffer at (i - 12) x 16 KB
constexpr uint32_t kTablesCheckWaitMs = 300;
// Table and code pages use LDPC setting 1 and the full flash page; the info page uses setting 0
// and always 8 sectors.
constexpr uint8_t kLoaderLdpc = 0, kNormalLdpc = 1, kScrambled = 1, kLoaderBlockType = 0;
constexpr uint32_t kLoaderPageSectors = 8;

// Turns a logical loader page into the flash page that holds it. There is no range check, so the
// caller must keep the index inside the map; TablesFromDrive tests page numbers read from flash
// for this reason.
uint16_t PhysicalPage(int logical) {
    return AP_FlashSet.LDBK_PAGE_MAP[logical];
}

uint8_t EncryptModeOf(uint8_t port) {
    return AP_Instance[port].bEncryptionMode ? AP_Instance[port].ucEncryptMode : 0;
}

// The caps here and in the next two functions keep the loops inside the block number and die map
// arrays, whatever the settings say.
unsigned Channels() {
    return std::min<unsigned>(AP_INIState.MaxPhyChannel, MAX_CHANNELS);
}
unsigned Banks() {
    return std::min<unsigned>(AP_INIState.MaxPhyBank, MAX_BANKS);
}
unsigned Copies(uint8_t port) {
    return std::min<unsigned>(AP_Instance[port].ucLoaderBlockNum, 2);
}

// Writes nothing unless debug dumps are switched on, so callers need no test of their own.
void Dump(const char* name, std::span<const uint8_t> bytes) {
    if (AP_OtSet.DumpDebugFile) WriteRawDump(name, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// True when a command since `mark` went unanswered: the drive is gone, and
// asking the next copy would only wait out another time-out.
bool DriveGone(uint8_t port, uint32_t mark) {
    // Any change since the mark counts. A command that was answered with an error leaves the count
    // alone, so a bad page does not end the search.
    if (qd::transport::UnansweredCount(port) == mark) return false;
    DebugTrace("######### - [%d]The drive does not answer: no further copy is asked\n", port);
    return true;
}

// The first accepted system code block among the port's copies, or false
// (with gone set when the drive stopped answering).
bool FindSystemCodeBlock(uint8_t port, std::span<uint8_t> page, uint8_t& ch, uint8_t& bank, uint16_t& block,
                         bool& gone) {
    // Taken once before the loops, so a time-out on any block of this search is noticed.
    const uint32_t mark = qd::transport::UnansweredCount(port);
    gone = false;
    // The copy is the outer loop: the first copy on every die is tried before the second copy on
    // any.
    for (unsigned copy = 0; copy < Copies(port); ++copy)
        for (unsigned c = 0; c < Channels(); ++c)
            for (unsigned b = 0; b < Banks(); ++b) {
                const uint16_t blk = AP_Instance[port].aLoaderBlockNo[c][b][copy];
                if (!VP_IsDiePresent(static_cast<uint8_t>(c), static_cast<uint8_t>(b)) || blk == kNoBlock)
                    continue;
                // The last argument asks for system code only, so a block holding sorting code is
                // passed over.
                if (VP_IsValidLoaderBlock(port, page, static_cast<uint8_t>(c), static_cast<uint8_t>(b),
                                          static_cast<uint8_t>(blk), 1)) {
                    ch = static_cast<uint8_t>(c);
                    bank = static_cast<uint8_t>(b);
                    block = blk;
                    return true;
                }
                // A refused block may also mean that the read timed out; the count tells the two
                // apart.
                if (DriveGone(port, mark)) {
                    gone = true;
                    return false;
                }
            }
    return false;
}

// "Download only": the tables and the all-good capacity of the code block
// already on the drive.
bool TablesFromDrive(uint8_t port, uint8_t ch, uint8_t bank, uint16_t block, std::span<uint8_t> tables) {
    // Reads the table pages first, then follows the info page to the last code entry and takes the
    // capacity from that code's pages. A page that fails makes the result false, but the remaining
    // tables are still read unless the drive has stopped answering.
    const size_t pageBytes = PageBytes();
    const uint32_t mark = qd::transport::UnansweredCount(port);
    bool ok = true, gone = false;
    for (int i = ldbk::TABLE_FIRST; i <= ldbk::TABLE_LAST && !gone; ++i) {
        // Each page keeps its own slot, so a page that does not read never
        // moves the later ones.
        auto slot = tables.subspan(static_cast<size_t>(i - ldbk::TABLE_FIRST) * pageBytes);
        if (!VP_ReadPage(port, ch, bank, block, PhysicalPage(i), kNormalLdpc, kScrambled, kLoaderBlockType,
                         slot, AP_FlashSet.bPageSector, 0)) {
            ok = false;
            gone = DriveGone(port, mark);
        }
    }
    if (gone) {
        DebugTrace("######### - Download only - Get Tables fail!\n");
        return false;
    }

    // The info page is read in the loader's own LDPC form, so the buffer must hold
    // LOADER_LDPC_BYTES even when the flash page is smaller.
    std::vector<uint8_t> page(std::max<size_t>(PageBufferBytes(), ldbk::LOADER_LDPC_BYTES), 0);
    if (VP_ReadPage(port, ch, bank, block, PhysicalPage(LDBK_PAGE_INFO), kLoaderLdpc, kScrambled,
                    kLoaderBlockType, page, kLoaderPageSectors, 0)) {
        const unsigned codes = page[ldbk::INFO_CODE_COUNT];
        // Zero must be refused too, because the entry is looked up at codes - 1.
        if (codes < 1 || codes > ldbk::INFO_MAX_CODES) {
            DebugTrace("######### - [%d]Info page code count %u is out of range!\n", port, codes);
            ok = false;
        } else {
            // Picks the last entry of the code map; it begins with the first and last page as two
            // little-endian 16-bit values.
            const uint8_t* entry = &page[ldbk::INFO_CODE_MAP + (codes - 1) * ldbk::INFO_CODE_ENTRY];
            const unsigned first = qd::GetLe16(entry), last = qd::GetLe16(entry + 2);
            // Both numbers come from the flash and become indexes into the page map, so they are
            // checked before use.
            if (first > last || last >= LDBK_PAGE_COUNT) {
                DebugTrace("######### - [%d]Info page code pages %u..%u are out of range!\n", port, first,
                           last);
                ok = false;
            }
            // An earlier failure, even of a table page, skips this loop. Each page overwrites the
            // buffer and the capacity, so the last page of the range decides.
            for (unsigned p = first; ok && p <= last; ++p) {
                if (!VP_ReadPage(port, ch, bank, block, PhysicalPage(static_cast<int>(p)), kNormalLdpc,
                                 kScrambled, kLoaderBlockType, page, AP_FlashSet.bPageSector,
                                 EncryptModeOf(port))) {
                    ok = false;
                    break;
                }
                // The page must reach past both bytes of the value. It is stored low byte first:
                // 0x34 followed by 0x12 gives 0x1234, or 4,660.
                if (PageBytes() > ldbk::DPD_ALL_GOOD_CAPACITY + 1) {
                    AP_Instance[port].wAllGoodCapacity = static_cast<uint16_t>(
                        page[ldbk::DPD_ALL_GOOD_CAPACITY] | page[ldbk::DPD_ALL_GOOD_CAPACITY + 1] << 8);
                    DebugTrace("######### - Inherit wAllGoodCapacity - GDP - %d\n",
                               AP_Instance[port].wAllGoodCapacity);
                }
                Dump("DPD_GDP.raw", std::span<const uint8_t>(page.data(), pageBytes));
            }
        }
    } else {
        ok = false;
    }
    if (!ok) DebugTrace("######### - Download only - Get Tables fail!\n");
    return ok;
}

// "Preformat + Download": the tables the preformat left in the port's table
// buffer.
bool TablesFromPreformat(uint8_t port, std::span<uint8_t> tables) {
    // Repacks the port's buffer, whose slots are 16 KB apart, into slots of one flash page. With 8
    // KB pages the third table moves from byte 32,768 to byte 16,384.
    const size_t pageBytes = PageBytes();
    const uint8_t* built = AP_Instance[port].pTableBuf;
    if (!built) {
        DebugTrace("######### - [%d]VP_GetTables - no table buffer!\n", port);
        return false;
    }
    for (int i = ldbk::TABLE_FIRST; i <= ldbk::TABLE_LAST; ++i) {
        auto slot = tables.subspan(static_cast<size_t>(i - ldbk::TABLE_FIRST) * pageBytes, pageBytes);
        // Remap pages get a fixed fill when remapping is off, and the version page is left at
        // 0xFF; for neither is the port's buffer read.
        if (i >= LDBK_PAGE_REMAP && i < LDBK_PAGE_VREMAP && !AP_INIState.RemapEnable) {
            std::fill(slot.begin(), slot.end(), 0x5A);
        } else if (i == LDBK_PAGE_VERSION) {
            std::fill(slot.begin(), slot.end(), 0xFF);
        } else {
            const size_t at = static_cast<size_t>(i - ldbk::TABLE_FIRST) * kTableSlotBytes;
            // Stops at the end of the table buffer; what is missing from the page is filled with
            // zeros.
            const size_t n = std::min<size_t>(pageBytes, TABLE_BUF_SIZE - at);
            std::copy_n(built + at, n, slot.begin());
            std::fill(slot.begin() + static_cast<std::ptrdiff_t>(n), slot.end(), 0);
            char name[32];
            std::snprintf(name, sizeof name, "10_TP%2.2d.raw", PhysicalPage(i));
            Dump(name, slot);
        }
    }
    return true;
}

} // namespace

// 0xFF in a die map means no die. With one die per CE the plain map decides and the limit is
// MAX_BANKS; with more, the multi-LUN map decides and the bank must lie below both MaxPhyBank and
// 8.
bool VP_IsDiePresent(uint8_t ch, uint8_t bank) {
    if (ch >= MAX_CHANNELS) return false;
    if (AP_FlashSet.ucDiePerCE < 2) return bank < MAX_BANKS && AP_INIState.bOriDieMap[ch][bank] != 0xFF;
    return bank < AP_INIState.MaxPhyBank && bank < 8 && AP_INIState.bOriDieMapMultiLun[ch][bank] != 0xFF;
}

// Writes one page to the port's loader blocks, either with one interleaved command or die by die.
// wPageNo goes to the flash as given, so the caller maps a logical page first. The first failure
// returns false, and copies written before it stay written.
bool VP_WriteDataToLoaderBlock(uint8_t port, uint16_t wPageNo, uint8_t ucLdpcRate, uint8_t ucScrambleMode,
                               std::span<uint8_t> data, uint32_t dwSectorCnt, uint8_t option,
                               uint8_t ucEncryptMode) {
    if (port >= MAX_PORTS) return false;
    DebugTrace("######### - [%d]VP_WriteDataToLoaderBlock - Page No 0x%04X\n", port, wPageNo);
    DebugTrace("######### - AP_Instance[bInstance].ucLoaderBlockNum %d\n",
               AP_Instance[port].ucLoaderBlockNum);
    if (AP_OtSet.DumpDebugFile) {
        char name[32];
        std::snprintf(name, sizeof name, "W_CP_%04d.raw", wPageNo);
        // The caller's buffer may be shorter than the sector count says, so the dump takes the
        // smaller of the two.
        Dump(name, data.first(std::min<size_t>(data.size(), size_t{dwSectorCnt} * 512)));
    }
    // No copy and no channel: there is no die to write to, in either form.
    if (Copies(port) == 0 || Channels() == 0) return true;

    // One call takes the place of the loops below. It gets the block number of the first copy on
    // channel 0, bank 0; the numbers of the other dies are not looked up.
    if (AP_INIState.EnWritePageToAllDie)
        return VP_WritePageInterleave(port, 0, 0, AP_Instance[port].aLoaderBlockNo[0][0][0], wPageNo,
                                      ucLdpcRate, ucScrambleMode, kLoaderBlockType, data, dwSectorCnt,
                                      ucEncryptMode);

    std::vector<uint8_t> readBack;
    for (unsigned copy = 0; copy < Copies(port); ++copy)
        for (unsigned c = 0; c < Channels(); ++c)
            for (unsigned b = 0; b < Banks(); ++b) {
                const uint8_t ch = static_cast<uint8_t>(c), bank = static_cast<uint8_t>(b);
                const uint16_t block = AP_Instance[port].aLoaderBlockNo[c][b][copy];
                if (!VP_IsDiePresent(ch, bank)) {
                    if (AP_FlashSet.ucDiePerCE < 2)
                        DebugTrace("######### - Skip Ch %d, Bank %d, Block %d\n", ch, bank, block);
                    continue;
                }
                if (block == kNoBlock) continue; // this die has no such copy
                if (!VP_WritePage(port, ch, bank, block, wPageNo, ucLdpcRate, ucScrambleMode,
                                  kLoaderBlockType, data, dwSectorCnt, option, ucEncryptMode))
                    return false;
                // With debug dumps on, each written page is read back and saved under its die and
                // block. A page that cannot be read back fails the whole write; the bytes are only
                // dumped, not compared.
                if (AP_OtSet.DumpDebugFile) {
                    // Sized for the larger of the page buffer and the sector count, because the
                    // dump below takes dwSectorCnt x 512 bytes from it.
                    readBack.assign(std::max<size_t>(PageBufferBytes(), size_t{dwSectorCnt} * 512), 0);
                    if (!VP_ReadPage(port, ch, bank, block, wPageNo, ucLdpcRate, ucScrambleMode,
                                     kLoaderBlockType, readBack, dwSectorCnt, ucEncryptMode))
                        return false;
                    char name[64];
                    std::snprintf(name, sizeof name, "[%d]R_CP_%d_%d_%d_%04d.raw", port, ch, bank, block,
                                  wPageNo);
                    Dump(name, std::span<const uint8_t>(readBack.data(), size_t{dwSectorCnt} * 512));
                }
            }
    return true;
}

// Fills tables with one flash page per slot. When a marker check fails, scratch receives the
// failure code, the channel and the page concerned, hence its minimum of 2 bytes plus one page;
// other failures leave it untouched.
bool VP_GetTables(uint8_t port, std::span<uint8_t> scratch, std::span<uint8_t> tables) {
    if (port >= MAX_PORTS) return false;
    DebugTrace("######### - [%d]VP_GetTables\n", port);
    const size_t pageBytes = PageBytes();
    const size_t slots = static_cast<size_t>(ldbk::TABLE_DUMP_SLOTS) * pageBytes;
    if (pageBytes == 0 || tables.size() < slots || scratch.size() < 2 + pageBytes) {
        DebugTrace("######### - [%d]VP_GetTables - buffers too small for %zu-byte pages!\n", port, pageBytes);
        return false;
    }
    // Slots that are not filled later read as zero instead of holding data from an earlier run.
    std::memset(tables.data(), 0, slots);

    if (AP_INIState.EnItem[kItemPreFormat]) {
        DebugTrace("######### - Preformat + Download\n");
        if (!TablesFromPreformat(port, tables)) return false;
    } else {
        DebugTrace("######### - Download only\n");
        std::vector<uint8_t> page(PageBufferBytes(), 0);
        uint8_t ch = 0, bank = 0;
        uint16_t block = 0;
        bool gone = false;
        // Tables read from a code block are returned directly, without the marker check below. If
        // no block qualifies but the drive still answers, the zeroed tables go on to that check.
        if (FindSystemCodeBlock(port, page, ch, bank, block, gone))
            return TablesFromDrive(port, ch, bank, block, tables);
        if (gone) return false;
    }

    if (AP_OtSet.NoCheckTablesBeforeDownloadCode) return true;
    Dump("01_CP_all.raw", tables.first(slots));
    qd::proc::Wait(port, kTablesCheckWaitMs);
    // Describes a group of marker pages with one slot per channel, counted from slot: the early
    // marker of channel 3 is in slot 8 + 3 = 11. The remap group is tested only with remapping on,
    // because otherwise its pages hold just the fill.
    struct Kind {
        int slot;
        const uint8_t (&signature)[4];
        uint8_t failure;
        bool tested;
    };
    const Kind kinds[] = {
        {0, ldbk::MARKER_SIG_DEFECT, GET_TABLES_NO_DEFECT_MARKER, true},
        {8, ldbk::MARKER_SIG_EARLY, GET_TABLES_NO_EARLY_MARKER, true},
        {16, ldbk::MARKER_SIG_REMAP, GET_TABLES_NO_REMAP_MARKER, AP_INIState.RemapEnable != 0}};
    const unsigned channels = std::min<unsigned>(AP_FlashSet.ucChannel, MAX_CHANNELS);
    // Ends at the first missing marker, going through the kinds of one channel before the next
    // channel, so the lowest channel is the one reported.
    for (unsigned c = 0; c < channels; ++c)
        for (const Kind& k : kinds) {
            if (!k.tested) continue;
            const uint8_t* page = tables.data() + static_cast<size_t>(k.slot + c) * pageBytes;
            if (ldbk::IsTableMarker(page, k.signature)) continue;
            scratch[0] = k.failure;
            scratch[1] = static_cast<uint8_t>(c);
            std::memcpy(scratch.data() + 2, page, pageBytes);
            return false;
        }
    return true;
}

// For callers that need not tell an unreadable page from one without a known signature.
uint8_t VP_IsValidLoaderBlock(uint8_t port, std::span<uint8_t> buffer, uint8_t ch, uint8_t bank,
                              uint8_t block, uint8_t bIsOnlySysFW) {
    bool pageRead = false;
    return VP_IsValidLoaderBlock(port, buffer, ch, bank, block, bIsOnlySysFW, pageRead);
}

// Returns 1 for system code, and for sorting code unless only system code is asked for. The kind
// found is kept in ucCodeBlockFwMode, which a rejected block leaves unchanged. pageRead is true
// when the page was read, even if its signature was then refused.
uint8_t VP_IsValidLoaderBlock(uint8_t port, std::span<uint8_t> buffer, uint8_t ch, uint8_t bank,
                              uint8_t block, uint8_t bIsOnlySysFW, bool& pageRead) {
    pageRead = false;
    if (port >= MAX_PORTS) return 0;
    DebugTrace("######### - [%d]VP_IsValidLoaderBlock - bIsOnlySysFW is %d\n", port, bIsOnlySysFW);
    // The size test comes first, so a buffer too short for the sorting signature is refused
    // without a read.
    const bool read =
        buffer.size() >= ldbk::CODE_RDT_SIG_AT + 5 &&
        VP_ReadPage(port, ch, bank, block, PhysicalPage(LDBK_PAGE_CODE), kNormalLdpc, kScrambled,
                    kLoaderBlockType, buffer, AP_FlashSet.bPageSector, EncryptModeOf(port));
    pageRead = read;
    // Tested before the system signature: a page that carries both counts as sorting code, unless
    // bIsOnlySysFW is set.
    if (read && !bIsOnlySysFW && ldbk::IsRdtSignature(&buffer[ldbk::CODE_RDT_SIG_AT])) {
        DebugTrace("######### - [%d]Find RDT FW code block! - Ch %d, Bank %d, Block %d\n", port, ch, bank,
                   block);
        AP_Instance[port].ucCodeBlockFwMode = FW_MODE_RDT;
        return 1;
    }
    if (read && ldbk::IsSystemSignature(&buffer[ldbk::CODE_SYSTEM_SIG_AT])) {
        DebugTrace("######### - [%d]Find SYS FW code block! - Ch %d, Bank %d, Block %d\n", port, ch, bank,
                   block);
        AP_Instance[port].ucCodeBlockFwMode = FW_MODE_SYSTEM;
        return 1;
    }
    DebugTrace("######### - [%d]Ch %d, Bank %d, Block %d is not a valid code block!\n", port, ch, bank,
               block);
    return 0;
}

// Calls visit for each page of the code's verified parts, with the page's logical number and the
// bytes used in it. A false from visit ends the walk and is passed on. The caller must give a
// valid code index.
bool WalkLoaderCodePages(const AP_BINS& bins, unsigned code, uint32_t pageBytes,
                         const std::function<bool(unsigned logical, uint32_t bytes)>& visit) {
    // Both part counts share one set of rows, so their sum is capped to the row size.
    const unsigned parts = std::min<unsigned>(bins.ucPartCnt[code] + bins.ucPart2Cnt[code], MAX_BIN_PARTS);
    for (unsigned k = 0; k < parts; ++k) {
        if (!image_layout::IsVerifiedCode(bins.wEnable[code][k])) continue;
        uint32_t left = bins.dwCodeLength[code][k];
        // Ends at the page count or when the bytes run out, whichever comes first. A part of
        // 10,000 bytes with 4,096-byte pages and a count of 3 gives 4,096, 4,096 and 1,808; a
        // count of 2 stops after 8,192.
        for (unsigned p = 0; p < bins.wPageLength[code][k] && left > 0; ++p) {
            const uint32_t n = std::min(left, pageBytes);
            if (!visit(bins.wStartPageNo[code][k] + p, n)) return false;
            left -= n;
        }
    }
    return true;
}
