/*
 * Reads back what a running drive still holds of its production, mostly through one
 * caller-supplied buffer that each step clears and overwrites. VP_SYS_ReadFlashSetting supplies
 * the geometry and the first die's loader block numbers in AP_Instance, which the table reader
 * uses to find its pages. VP_SYS_GetBadUnitStatistics runs the table reader itself and goes on
 * only when that succeeds. Page reads pass through SysPageRead, whose verdict decides whether a
 * loop skips a page or gives up. The NTFS check and the register reads use none of this state.
 */
#include "qdlib/proc/sys_readers.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/fw_param_page.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_carriers.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPiece = 4096;
constexpr uint32_t kTableBytes = 64 * 1024; // what the table and info-page loops clear
constexpr uint32_t kBadUnitSectors = 64;

// bPageSector counts 512-byte sectors, so a 16 KB page has 32 of them and gives 16,384 bytes.
uint32_t PageBytesOf(const AP_FLASH_SET& f) {
    return uint32_t{f.bPageSector} * 512;
}

// The size test comes first so that the compare never reads past a short buffer.
bool InfoPage(std::span<const uint8_t> data, const AP_FLASH_SET& f) {
    return data.size() >= LDBK_SIGNATURE_SIZE &&
           std::memcmp(data.data(), f.LDBK_INFO_SIGNATURE, LDBK_SIGNATURE_SIZE) == 0;
}

// The smaller size wins, so callers can pass the nominal size even when their buffer is shorter.
void Clear(std::span<uint8_t> data, uint32_t bytes) {
    std::memset(data.data(), 0, std::min<std::size_t>(data.size(), bytes));
}

// Why geometry read from a drive cannot be used, or nullptr.
const char* GeometryProblem(const AP_FLASH_SET& f) {
    if (f.ucPlanes == 0) return nullptr; // reported by its own trace
    if (f.ucChannel == 0 || f.ucChannel > MAX_CHANNELS) return "channels";
    if (f.ucBankNum == 0 || f.ucBankNum > MAX_BANKS) return "banks";
    if (f.ucPlanes > 8) return "planes";
    if (f.ucDiePerCE == 0 || f.ucDiePerCE > DIE_MAP_LUNS) return "dies per CE";
    if (f.wPageSize == 0 || f.wPageSize > 255) return "page size";
    // An every-channel read lays the pages end to end in one buffer. Eight channels of 32 KB pages
    // make exactly 262,144 bytes and still pass.
    if (uint64_t{f.ucChannel} * PageBytesOf(f) > SYS_DATA_BYTES) return "page size over all channels";
    return nullptr;
}

// Class of a bad unit's type code.
int ClassOf(uint8_t type) {
    // Unknown types fall into class 0. The statistics count such units in column 0 but leave them
    // out of the per-die column 6.
    switch (type) {
    case 6:
        return 1;
    case 5:
        return 2;
    case 4:
        return 3;
    case 3:
        return 4;
    default:
        return 0;
    }
}

bool ReadRegister(uint8_t port, uint32_t address, uint8_t* out16, const char* name) {
    // Any result but VC_FAIL passes here, whereas the page and bad-unit reads in this file insist
    // on VC_OK.
    if (VC_LDR_CmdGetReg(port, address, out16) == VC_FAIL) {
        DebugTrace("######### - %s fail \n", name);
        return false;
    }
    DebugTrace("######### - %s pass \n", name);
    return true;
}

// The loops step over an Unreadable page. Failed ends the table reads at once; for an info page it
// ends the search only if the drive has also stopped answering.
enum class PageRead { Read, Unreadable, Failed };

// A system-area page read. The drive answering that the page does not read
// (an erased or uncorrectable page) is an answer about the page; any other
// failure (refused command, transport, time-out, stop) is a failed read.
PageRead SysPageRead(uint8_t port, uint8_t ch, uint8_t bank, uint16_t unit, uint16_t block, uint16_t page,
                     uint8_t ldpc, std::span<uint8_t> data, uint32_t sectors, const AP_FLASH_SET& flash) {
    // Sampled before the read, because LastError alone could belong to an earlier command. A read
    // that VA_SysReadPage refuses for its size sends nothing, so the count stays put and the
    // result is Failed, not Unreadable.
    const uint32_t mark = qd::transport::FailureCount(port);
    if (VA_SysReadPage(port, ch, bank, unit, block, page, ldpc, 1, data, sectors, flash)) return PageRead::Read;
    if (qd::transport::FailureCount(port) != mark && qd::transport::IsMediaError(qd::transport::LastError(port)))
        return PageRead::Unreadable;
    return PageRead::Failed;
}

} // namespace

// The pointers lead to the globals themselves, so a reader that fills this set changes the
// settings for everyone who uses the shared records.
SYS_FLASH_RECORDS SharedSysFlashRecords() {
    return {&AP_FlashSet, &AP_FwSet, &AP_Variable};
}

// Call this before reading into own.Records(): the reader starts from the values already in the
// set, and fields that the drive's pages do not supply keep what was copied here.
void CopySharedFlashSetting(SYS_FLASH_SETTING& own) {
    own.FlashSet = AP_FlashSet;
    own.FwSet = AP_FwSet;
    own.Variable = AP_Variable;
}

// Works in three steps: plan the commands, check that each one fits data, then send them in order.
// After a failed command, data holds the pieces read so far and is not to be used.
bool VA_SysReadPage(uint8_t port, uint8_t ch, uint8_t bank, uint16_t blockUnit, uint16_t block, uint16_t page,
                    uint8_t ldpc, uint8_t scramble, std::span<uint8_t> data, uint32_t sectors,
                    const AP_FLASH_SET& flash) {
    DebugTrace("######### - VA_SysReadPage - ucChMap = %d, ucBank = %d, wBlockUnit = 0x%X, wBlock = 0x%X, "
               "wPageNo = 0x%X, bLDPCmode = %d, bScramble = %d \n",
               ch, bank, blockUnit, block, page, ldpc, scramble);
    Clear(data, SYS_DATA_BYTES);
    // One command to send and the byte offset in data where its answer lands. A count of 0 marks a
    // direct transfer; through the tunnel, index and count tell which piece of how many this is.
    struct Read {
        uint8_t channel;
        uint32_t at;
        uint32_t sectors;
        uint8_t index, count;
    };
    std::vector<Read> reads;
    const bool tunnel = qd::transport::VendorPhaseBytes(port) != 0;
    auto plan = [&](uint8_t channel, uint32_t base) {
        // Through the tunnel, a read with ldpc set is split into four 4 KB pieces at base, +4,096,
        // +8,192 and +12,288, whatever sectors says. With ldpc 0 a single piece is fetched.
        if (tunnel && ldpc != 0) {
            for (uint8_t piece = 0; piece < 4; ++piece)
                reads.push_back({channel, base + piece * kPiece, 8, piece, 4});
        } else {
            reads.push_back({channel, base, sectors, 0, static_cast<uint8_t>(tunnel ? 1 : 0)});
        }
    };
    // MaxPhyChannel stands for all channels. With 4 channels and 16 KB pages the reads land at 0,
    // 16,384, 32,768 and 49,152, which leaves channel 0's page at the start of data, where
    // InfoPage looks.
    if (ch == AP_INIState.MaxPhyChannel) {
        for (uint8_t c = 0; c < flash.ucChannel; ++c)
            plan(c, c * PageBytesOf(flash));
    } else {
        plan(ch, 0);
    }
    // The whole plan is checked before the first command, so a buffer too small for the last
    // channel stops the read early. In the 4-channel example, 8-sector reads need 49,152 + 4,096 =
    // 53,248 bytes.
    for (const Read& r : reads) {
        // The tunnel moves 4 KB whatever the sector count.
        const uint64_t moves = tunnel ? kPiece : uint64_t{r.sectors} * 512;
        if (r.at + moves > data.size()) {
            DebugTrace("######### - VA_SysReadPage: %llu bytes at %u do not fit a buffer of %zu\n",
                       static_cast<unsigned long long>(moves), r.at, data.size());
            return false;
        }
    }
    for (const Read& r : reads)
        if (VC_SYS_ReadPage(port, r.channel, bank, blockUnit, page, ldpc, scramble, data.data() + r.at,
                            r.sectors, 0, r.index, r.count) != VC_OK)
            return false;
    return true;
}

// Searches die by die, copy 0 before copy 1, and takes both tables from the first loader block
// whose page 0 carries the signature. True means such a block was found and no table read failed;
// single table pages may still be missing. False also covers a drive where no block shows an info
// page.
bool VP_SYS_ReadDefectEarlyTables(uint8_t port, std::span<uint8_t> data, const AP_FLASH_SET& flash) {
    DebugTrace("######### - [%d]VP_SYS_ReadDefectEarlyTables\n", port);
    // Zero planes must be refused here because the block number is divided by ucPlanes below.
    if (port >= MAX_PORTS || data.size() < kTableBytes || flash.ucPlanes == 0) return false;
    AP_INSTANCE& inst = AP_Instance[port];
    const uint32_t pageBytes = PageBytesOf(flash);
    const int channels = std::min<int>(flash.ucChannel, MAX_CHANNELS);
    const int banks = std::min<int>(flash.ucBankNum, MAX_BANKS);
    // Taken once, before the loops, so that a drive that falls silent at any point of the search
    // is noticed.
    const uint32_t unanswered = qd::transport::UnansweredCount(port);
    for (int ch = 0; ch < channels; ++ch)
        for (int bank = 0; bank < banks; ++bank)
            for (int copy = 0; copy < 2; ++copy) {
                Clear(data, kTableBytes);
                const uint16_t b = inst.aLoaderBlockNo[ch][bank][copy];
                // 0xFFFF means that no loader block is recorded for this copy.
                if (b == 0xFFFF) continue;
                // A unit groups one block of each plane: with 4 planes, block 1030 lies in unit
                // 257.
                const auto unit = static_cast<uint16_t>(b / flash.ucPlanes);
                const PageRead info =
                    SysPageRead(port, AP_INIState.MaxPhyChannel, 0, unit, b, 0, 0, data, 8, flash);
                // A drive that does not answer is not asked for the other copies.
                if (info == PageRead::Failed && qd::transport::UnansweredCount(port) != unanswered) return false;
                // A failed read from a drive that still answers is treated like a page without the
                // signature, and the search moves on to the next copy.
                if (info != PageRead::Read || !InfoPage(data, flash)) continue;
                // Both tables have the same shape, one page per channel from firstPage on, so one
                // loop serves both. A null buffer means that the table goes to the dump files
                // only.
                struct Table {
                    uint16_t firstPage;
                    const char* name;
                    uint8_t* buffer;
                } tables[] = {{LDBK_PAGE_DEFECT, "DefectTable_%2.2d.raw", inst.pDefectTableBuf},
                              {LDBK_PAGE_EARLY, "EarlyTable_%2.2d.raw", inst.pEarlyTableBuf}};
                // Page firstPage + l is read from the die that holds the loader block, not from
                // channel l; l only selects the page, the dump name and the slot.
                for (const Table& t : tables)
                    for (int l = 0; l < channels; ++l) {
                        // A page the drive reports unreadable leaves its slot
                        // unfilled; a failed read fails the call.
                        const PageRead r =
                            SysPageRead(port, static_cast<uint8_t>(ch), static_cast<uint8_t>(bank), unit, b,
                                        static_cast<uint16_t>(t.firstPage + l), 1, data, flash.bPageSector, flash);
                        if (r == PageRead::Failed) {
                            DebugTrace("######### - [%d]VP_SYS_ReadDefectEarlyTables - page %d read fail!\n", port,
                                       t.firstPage + l);
                            return false;
                        }
                        if (r == PageRead::Unreadable) continue;
                        char name[32];
                        std::snprintf(name, sizeof name, t.name, l);
                        WriteRawDump(name, data.data(), std::min<uint32_t>(pageBytes, data.size()));
                        // Slot l starts at l x pageBytes and must fit as a whole. With 16 KB pages
                        // slot 3 ends at 65,536; a slot that would end past the buffer is left
                        // out, though its dump has been written.
                        if (t.buffer && static_cast<uint64_t>(l + 1) * pageBytes <= DEFECT_TABLE_BUF_SIZE)
                            std::memcpy(t.buffer + l * pageBytes, data.data(),
                                        std::min<uint32_t>(pageBytes, data.size()));
                    }
                return true;
            }
    return false;
}

// Columns 0 to 4 of stats are overwritten, column 6 is counted up from the value passed in, and
// column 5 is only summed. The caller must therefore pass zeroed stats to get the figures of one
// drive.
bool VP_SYS_GetBadUnitStatistics(uint8_t port, std::span<uint8_t> data, BadUnitStatistics& stats,
                                 BadUnitTotals& totals, uint32_t, const AP_FLASH_SET& flash) {
    DebugTrace("######### - [%d]VP_SYS_GetBadUnitStatistics\n", port);
    if (data.size() < SYS_DATA_BYTES) return false;
    if (!VP_SYS_ReadDefectEarlyTables(port, data, flash)) return false;
    const int channels = std::min<int>(flash.ucChannel, BAD_STAT_CHANNELS);
    // Without super dies each die of a CE counts as a bank of its own: 2 banks with 2 dies per CE
    // give 4 rounds of the loop below.
    int banks = AP_INIState.EnSuperDie == 1 ? flash.ucBankNum : flash.ucBankNum * flash.ucDiePerCE;
    if (banks > BAD_STAT_BANKS) {
        DebugTrace("######### - %d banks, the statistics hold %d\n", banks, BAD_STAT_BANKS);
        banks = BAD_STAT_BANKS;
    }
    const bool tunnel = qd::transport::VendorPhaseBytes(port) != 0;
    // The tunnel delivers the answer in 4 KB pieces, enough for one page on every plane: 16 KB x 4
    // planes / 4 = 16 pieces, or 64 KB.
    const uint32_t pieces = uint32_t{flash.wPageSize} * flash.ucPlanes / 4;
    const uint32_t answerBytes = tunnel ? pieces * kPiece : kBadUnitSectors * 512;
    if (answerBytes > data.size()) {
        DebugTrace("######### - %u bad-unit pieces do not fit the buffer\n", pieces);
        return false;
    }
    // A unit counts once per class however often it is reported.
    std::vector<std::bitset<BAD_STAT_COLUMNS>> presence(BAD_UNIT_LIMIT);
    std::array<uint64_t, BAD_STAT_COLUMNS> classTotals{};
    std::vector<uint8_t> piece(kPiece);
    for (int k = 0; k < banks; ++k) {
        Clear(data, SYS_DATA_BYTES);
        if (tunnel) {
            for (uint32_t i = 0; i < pieces; ++i) {
                // Zeroed each time so that a short answer cannot leave bytes of the previous piece
                // behind.
                std::fill(piece.begin(), piece.end(), 0);
                if (VC_SYS_GetBadUnit(port, piece.data(), 8, 0, static_cast<uint8_t>(k),
                                      static_cast<uint8_t>(i), static_cast<uint8_t>(pieces)) != VC_OK)
                    return false;
                std::copy(piece.begin(), piece.end(), data.begin() + i * kPiece);
            }
        } else if (VC_SYS_GetBadUnit(port, data.data(), kBadUnitSectors, 0, static_cast<uint8_t>(k), 0, 0) !=
                   VC_OK) {
            return false;
        }
        char name[32];
        std::snprintf(name, sizeof name, "SB_%2.2d.raw", k);
        WriteRawDump(name, data.data(), answerBytes);
        // The answer starts with a 16-bit count; 8-byte entries follow from byte 4, so entry 2
        // starts at byte 20. Each holds the unit at +0, its type at +2 and a 32-bit die mask at
        // +4.
        uint32_t count = qd::GetLe16(data.data());
        DebugTrace("CurBnk is %d, cnt is %d\n", k, static_cast<int>(count));
        // The drive's count is not taken on trust: a 32,768-byte answer has room for (32,768 - 4)
        // / 8 = 4,095 entries, and a larger count would read beyond it.
        const uint32_t room = answerBytes >= 4 ? (answerBytes - 4) / 8 : 0;
        if (count > room) {
            DebugTrace("######### - bank %d reports %u bad units, its answer holds %u\n", k, count, room);
            count = room;
        }
        for (uint32_t e = 0; e < count; ++e) {
            const uint8_t* entry = data.data() + 4 + 8 * e;
            const uint16_t unit = qd::GetLe16(entry);
            const int cls = ClassOf(entry[2]);
            const uint32_t mask = qd::GetLe32(entry + 4);
            DebugTrace("######### - wBlockUnit is 0x%X\n", unit);
            // The unit number indexes presence, so a larger one is dropped entirely, from the die
            // counts too.
            if (unit >= BAD_UNIT_LIMIT) {
                DebugTrace("######### - block unit 0x%X is beyond the statistics\n", unit);
                continue;
            }
            // An empty mask names no die, so the unit is not counted. A unit reported with two
            // types counts once in each of the two classes.
            if (mask != 0) presence[unit].set(cls);
            if (cls == 0) continue;
            for (int c = 0; c < channels; ++c) {
                // The mask numbers dies by the drive's own channel count, not the clamped one:
                // with 4 channels, channel 1 of bank 2 is bit 9. Eight channels by 4 banks use
                // bits 0 to 31; the test below keeps the shift under 32.
                const unsigned bit = static_cast<unsigned>(c + flash.ucChannel * k);
                if (bit < 32 && (mask & (1u << bit))) ++stats[c][k][6];
            }
        }
    }
    for (const auto& p : presence)
        for (int cls = 0; cls < 5; ++cls)
            classTotals[cls] += p[cls];
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < banks; ++k)
            for (int cls = 0; cls < 5; ++cls)
                stats[c][k][cls] = static_cast<uint32_t>(classTotals[cls]);
    // The class totals count each unit once; the die columns 5 and 6 add up.
    for (int m = 0; m < BAD_STAT_COLUMNS; ++m) {
        uint64_t sum = 0;
        // Every die carries the same drive-wide class figure, so summing over dies would multiply
        // it: 10 units on 4 channels and 2 banks would come out as 80.
        if (m < 5) {
            sum = channels > 0 && banks > 0 ? classTotals[m] : 0;
        } else {
            for (int c = 0; c < channels; ++c)
                for (int k = 0; k < banks; ++k)
                    sum += stats[c][k][m];
        }
        totals[m] = static_cast<uint32_t>(sum);
        DebugTrace("total[%d]=%d\n", m, static_cast<int>(totals[m]));
    }
    return true;
}

// True does not promise a page map: when neither copy shows an info page and no read failed, the
// parameters are still taken, but VP_LoadPageMapFromInfoPage has not run.
bool VP_SYS_ReadFlashSetting(uint8_t port, std::span<uint8_t> data, const SYS_FLASH_RECORDS& into) {
    DebugTrace("######### - [%d]VP_SYS_ReadFlashSetting\n", port);
    if (port >= MAX_PORTS || data.size() < kTableBytes || !into.pFlashSet || !into.pFwSet || !into.pVariable)
        return false;
    Clear(data, FW_PARAM_PAGE::PAGE_SIZE);
    if (VC_LDR_CmdReadRam(port, data.data(), 8, RAM_FW_PARAM_PAGE, 1) != VC_OK) return false;
    WriteRawDump("ReadRam.raw", data.data(), FW_PARAM_PAGE::PAGE_SIZE);

    // Everything is read into copies and taken only when the geometry is usable.
    AP_FLASH_SET flash = *into.pFlashSet;
    AP_FW_SET fw = *into.pFwSet;
    AP_VARIABLE var = *into.pVariable;
    // At least four digits, zero-filled: 0x12 becomes "0012". Larger values print longer and are
    // cut to the field's size.
    std::snprintf(var.SyS_FM_CUSTOMIZE_Ver, sizeof var.SyS_FM_CUSTOMIZE_Ver, "%04X",
                  qd::GetLe32(&data[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_CUSTOMIZE_VER]));
    std::snprintf(var.SyS_FM_CUSTOMIZE_FEATURE_Ver, sizeof var.SyS_FM_CUSTOMIZE_FEATURE_Ver, "%04X",
                  qd::GetLe32(&data[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_CUSTOMIZE_FEATURE]));
    DebugTrace("######### - AP_Variable.SyS_FM_CUSTOMIZE_Ver is %s\n", var.SyS_FM_CUSTOMIZE_Ver);
    DebugTrace("######### - AP_Variable.SyS_FM_CUSTOMIZE_FEATURE_Ver is %s\n",
               var.SyS_FM_CUSTOMIZE_FEATURE_Ver);
    const ConstFwParamBlock block(data.data() + FW_PARAM_PAGE::BLOCK, FW_PARAM_PAGE::BLOCK_SIZE);
    // A working copy. The parameter page must be fully decoded before the info-page loop, which
    // clears and reuses data.
    AP_INSTANCE inst = AP_Instance[port];
    Read_LoaderBlock_Param(inst, block);
    Read_FlashInfo_Param(inst, flash, fw, block);
    // Has to be set before GeometryProblem and the info-page read, as both work out page sizes
    // from it. A wPageSize of 16 gives 32 sectors.
    flash.bPageSector = static_cast<uint8_t>(2 * (flash.wPageSize & 0xFF));
    const struct {
        const char* name;
        unsigned value;
    } fields[] = {{"ucFlashVendor", flash.ucFlashVendor},
                  {"ucFlashType", flash.ucFlashType},
                  {"wBlocks", flash.wBlocks},
                  {"wPages", flash.wPages},
                  {"wPageSize", flash.wPageSize},
                  {"ucDiePerCE", flash.ucDiePerCE},
                  {"ucPlanes", flash.ucPlanes},
                  {"ucLdpcMode", flash.ucLdpcMode},
                  {"ucBlockAttribute", flash.ucBlockAttribute},
                  {"ucChannel", flash.ucChannel},
                  {"ucBankNum", flash.ucBankNum},
                  {"ucCE", flash.ucCE}};
    for (const auto& f : fields)
        DebugTrace("######### - AP_FlashSet.%s is %d\n", f.name, f.value);
    DebugTrace("######### - AP_FwSet.wResRatio is %d\n", fw.wResRatio);
    DebugTrace("######### - AP_FwSet.wDefRatio is %d\n", fw.wDefRatio);
    // Tested apart because GeometryProblem lets zero planes through, and the unit calculation
    // below would divide by zero.
    if (flash.ucPlanes == 0) {
        DebugTrace("######### - ucPlanes Fail!!!  AP_FlashSet.ucPlanes is %d\n", flash.ucPlanes);
        return false;
    }
    if (const char* problem = GeometryProblem(flash)) {
        DebugTrace("######### - [%d] parameter page geometry refused: %s\n", port, problem);
        return false;
    }
    // The info page's map is read with the new geometry before anything is
    // taken: a read that fails (not a page the drive reports unreadable)
    // fails the call and leaves the records as they were.
    const uint32_t unanswered = qd::transport::UnansweredCount(port);
    bool found = false, failed = false;
    for (int copy = 0; copy < 2 && !found; ++copy) {
        Clear(data, kTableBytes);
        const uint16_t b = inst.aLoaderBlockNo[0][0][copy];
        if (b == 0xFFFF) continue;
        // Every channel of the drive, channel 0's page first: naming the
        // drive's channel count would name a channel it does not have
        // whenever the controller is wider than the drive.
        const PageRead r = SysPageRead(port, AP_INIState.MaxPhyChannel, 0, static_cast<uint16_t>(b / flash.ucPlanes),
                                       b, 0, 0, data, 8, flash);
        if (r == PageRead::Failed) {
            DebugTrace("######### - [%d]VP_SYS_ReadFlashSetting - info page read fail!\n", port);
            failed = true;
            // A drive that does not answer is not asked for the other copy.
            if (qd::transport::UnansweredCount(port) != unanswered) break;
            continue;
        }
        if (r == PageRead::Unreadable) continue;
        WriteRawDump("InfoPage.raw", data.data(), std::min<uint32_t>(PageBytesOf(flash), data.size()));
        if (InfoPage(data, flash)) {
            // Fills the local flash copy, so the map reaches the caller together with the geometry
            // it belongs to.
            VP_LoadPageMapFromInfoPage(flash, data.data());
            found = true;
        }
    }
    // One failed copy is forgiven if the other supplied the info page. If copy 0 fails and copy 1
    // has no signature, the call fails, since the unread copy might have had the map.
    if (failed && !found) return false;
    *into.pFlashSet = flash;
    *into.pFwSet = fw;
    *into.pVariable = var;
    // Of the working copy only the first die's two block numbers and the block count go back; the
    // port's other live fields stay untouched.
    AP_Instance[port].aLoaderBlockNo[0][0][0] = inst.aLoaderBlockNo[0][0][0];
    AP_Instance[port].aLoaderBlockNo[0][0][1] = inst.aLoaderBlockNo[0][0][1];
    AP_Instance[port].ucLoaderBlockNum = inst.ucLoaderBlockNum;
    return true;
}

bool VP_SYS_ReadFlashSetting(uint8_t port, std::span<uint8_t> data) {
    return VP_SYS_ReadFlashSetting(port, data, SharedSysFlashRecords());
}

// Tries the MBR first and the GPT second. A failed read counts as no NTFS found, so 0 does not
// prove that the drive has none.
int VP_SysCheckNTFSPartition(uint8_t port) {
    std::vector<uint8_t> s(4096, 0);
    // Clears s before each read, so the signature checks never see bytes of an earlier sector. The
    // LBA travels as two 32-bit halves.
    auto read = [&](uint64_t lba) {
        std::fill(s.begin(), s.end(), 0);
        return VC_STD_ReadSectors(port, s.data(), 1, static_cast<uint32_t>(lba),
                                  static_cast<uint32_t>(lba >> 32)) == 1;
    };
    // The four partition entries start at byte 446, 16 bytes apart, with the type at +4, hence
    // 450, 466, 482 and 498. The type alone decides here; the volume's boot sector is not read.
    if (read(0) && qd::GetLe16(&s[510]) == 0xAA55)
        for (int off : {450, 466, 482, 498})
            if (s[off] == 7) return 1;
    if (!read(1) || std::memcmp(s.data(), "EFI PART", 8) != 0) return 0;
    DebugTrace("######### - Find GUID Partition Table!\n");
    if (!read(2)) return 0;
    // Kept in on-disk byte order, in which a GUID's first three fields are little-endian, so it
    // compares directly with the entry.
    static constexpr uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                               0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    // Copied out because checking a candidate's boot sector reads into s and would overwrite the
    // entries still to be examined.
    const std::vector<uint8_t> entries(s.begin(), s.begin() + 512);
    for (int i = 0; i < 3; ++i) {
        const uint8_t* e = entries.data() + 128 * i;
        if (std::memcmp(e, kBasicData, 16) != 0) continue;
        // The starting LBA sits at byte 32 of the 128-byte entry. All 64 bits go to the read; the
        // trace shows only the low 32.
        const uint64_t first = qd::GetLe64(e + 32);
        DebugTrace("######### - [%d] Find MicroSoft basic data partition!\n", i);
        DebugTrace("######### - [%d] Starting LBA is %d\n", i,
                   static_cast<int>(static_cast<uint32_t>(first)));
        // The file system name starts at byte 3 of an NTFS boot sector. An unreadable or different
        // volume just moves the loop to the next entry.
        if (read(first) && std::memcmp(&s[3], "NTFS", 4) == 0) {
            DebugTrace("######### - [%d] Find NTFS partition!\n", i);
            return 1;
        }
    }
    return 0;
}

bool VP_GetGPIOValue(uint8_t port, uint8_t* out16) {
    return ReadRegister(port, REG_GPIO_INPUT, out16, "VP_GetGPIOValue");
}

bool VP_GetGPIOValue(uint8_t port, uint8_t pin, uint8_t* out16) {
    // Each pin has its own 4-byte register, so pin 3 is read at the base + 12.
    return ReadRegister(port, REG_GPIO_PIN_BASE + 4u * pin, out16, "VP_GetGPIOValue");
}

bool VP_GetSecurityBootMode_VindelL(uint8_t port, uint8_t* out16) {
    return ReadRegister(port, REG_SECURE_BOOT_MODE, out16, "VP_GetSecurityBootMode_VindelL");
}
