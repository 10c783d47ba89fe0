/*
 * Takes over bad blocks and timing data that a drive already carries, so that a new build can
 * start from them. Bad blocks come either from the tables in the loader block or from the result
 * blocks of an RDT run; both ways fill a zero-terminated word list, repack its die byte and write
 * it to the drive's RAM. Timing comes from the same two places, is stored in the port's
 * AP_Instance entry and is then compared with the tool's own setting. The timing functions explain
 * a refusal through the caller's out bytes, and the shared page reader tries one die after another
 * until a full table is read.
 */
#include "sorting/inheritance.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/rdt_result_pages.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/timing_record.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_carriers.h"
#include "sorting/remap.h"
#include "sorting/result_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

using namespace remap;

namespace inherit {

// The list must hold LIST_WORDS words, and its last one is overwritten in the caller's array.
// Words go out in little-endian order whatever the host uses.
bool WriteInheritedList(uint8_t port, uint32_t* list) {
    std::vector<uint8_t> bytes(LIST_WORDS * 4);
    list[MAX_ENTRIES] = 0; // the terminator always survives
    for (uint32_t i = 0; i < LIST_WORDS; ++i)
        qd::PutLe32(&bytes[4 * i], list[i]);
    // A port with a phase size gets the 16384 bytes as four pieces of 8 sectors, numbered by k;
    // other ports take all 32 sectors at once. A failure midway returns false with the earlier
    // pieces already sent.
    if (qd::transport::VendorPhaseBytes(port) != 0) {
        for (uint8_t k = 0; k < 4; ++k)
            if (VC_LDR_CmdWriteRam(port, &bytes[4096u * k], 8, RAM_INHERITED_LIST, k, 4) != VC_OK)
                return false;
        return true;
    }
    return VC_LDR_CmdWriteRam(port, bytes.data(), 32, RAM_INHERITED_LIST, 0, 0) == VC_OK;
}

// Only exact rates match, so 667 gives 333 but 666 gives false. On false, clock keeps the caller's
// value, which LoadTmcRecord uses as its fallback.
bool ClockOfDataRate(uint16_t rate, uint16_t& clock) {
    static constexpr uint16_t kTable[][2] = {
        {66, 33},    {200, 100},   {400, 200},   {533, 266},   {667, 333},  {800, 400},
        {1066, 533}, {1200, 600},  {1300, 650},  {1400, 700},  {1600, 800}, {1800, 900},
        {1866, 933}, {2000, 1000}, {2200, 1100}, {2400, 1200}, {2800, 1400}};
    for (const auto& e : kTable)
        if (e[0] == rate) {
            clock = e[1];
            return true;
        }
    return false;
}

void LoadTmcRecord(uint8_t port, std::span<const uint8_t, 256> record) {
    AP_INSTANCE& inst = AP_Instance[port];
    uint8_t* t = inst.aTmcInherit;
    // Read before the copy below overwrites it: when the record's rate is not in the table, the
    // clock the port had before stays in force.
    uint16_t clock = qd::GetLe16(&t[timing_layout::FREQ_VAL]);
    ClockOfDataRate(qd::GetLe16(&record[timing_layout::FREQ_VAL]), clock);
    std::copy(record.begin(), record.end(), t);
    // The record carries a data rate, but the stored copy must hold a clock, because TmcMatches
    // compares this field with the tool's wFreqVal. A record with 800 is thus stored with 400.
    qd::PutLe16(&t[timing_layout::FREQ_VAL], clock);
    // Byte 9 is the port's stored TMC byte, which the record builder writes
    // from its own field.
    inst.ucTmcByte = record[timing_layout::PORT_TMC_BYTE];
    inst.bTmcTakenOver = 1;
}

} // namespace inherit

namespace {

// Zero while no sector count is set; the table reader and VP_InheritLatterBB refuse to run on
// that.
std::size_t PageBytes() {
    return std::size_t{AP_FlashSet.bPageSector} * 512;
}

// The PFT log of the port, opened for appending: an inheritance and the
// build of the same minute share one file.
FILE* OpenPftLog(uint8_t port) {
    // The stored serial may fill its array without a terminator, so its length is bounded by the
    // array size. The tool path gets the same treatment through "%.*s" below.
    const std::string sn(AP_Instance[port].sLogSN,
                         strnlen(AP_Instance[port].sLogSN, sizeof AP_Instance[port].sLogSN));
    // The serial becomes part of a file name. One that SafeFileName turns down is replaced by "_",
    // while an empty serial stays empty.
    const std::string safe = sn.empty() ? sn : qd::platform::SafeFileName(sn).value_or("_");
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[400];
    std::snprintf(name, sizeof name, "%.*slog/PFT_%d_%s_%02d%02d%02d%02d.log",
                  static_cast<int>(strnlen(AP_OtSet.sToolPath, sizeof AP_OtSet.sToolPath)),
                  AP_OtSet.sToolPath, port, safe.c_str(), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    // A kill may have cut the last line of a log of the same minute.
    std::string error;
    if (!qd::platform::EndCutLastLine(name, "\n", &error)) DebugTrace("%s\n", error.c_str());
    return std::fopen(name, "a");
}

// Closes the log on each early return of its user. With DumpPftFile off, Open succeeds and f stays
// null, so a null f does not mean failure.
struct PftLog {
    FILE* f = nullptr;
    ~PftLog() {
        if (f) std::fclose(f);
    }
    // With DumpPftFile set the log must open; false (traced with the
    // caller's step number) when it cannot.
    bool Open(uint8_t port, int step) {
        if (!AP_OtSet.DumpPftFile) return true;
        f = OpenPftLog(port);
        if (!f) DebugTrace("%d. Create File Fail. errno=%d\n", step, errno);
        return f != nullptr;
    }
};

// Just two fields decide: the clock and the matrix ODT byte. Differences elsewhere in the 256-byte
// record do not count as a mismatch.
bool TmcMatches(uint8_t port) {
    const uint8_t* t = AP_Instance[port].aTmcInherit;
    const TIMING_SETTING& tool = AP_FwSet.timing_setting_after_setfeature;
    return qd::GetLe16(&t[timing_layout::FREQ_VAL]) == tool.wFreqVal &&
           t[timing_layout::EN_MATRIX_ODT] == tool.bEnMatrixOdt;
}

// Fills seven bytes, so out must have room for them: the code, the drive's and the tool's ODT
// byte, then the drive's and the tool's clock with the high byte first. A clock of 400 is written
// as 0x01 0x90. The drive's values are those LoadTmcRecord stored, so it has to run first.
void FillMismatch(uint8_t port, uint8_t* out, uint8_t code) {
    const uint8_t* t = AP_Instance[port].aTmcInherit;
    const TIMING_SETTING& tool = AP_FwSet.timing_setting_after_setfeature;
    out[0] = code;
    out[1] = t[timing_layout::EN_MATRIX_ODT];
    out[2] = tool.bEnMatrixOdt;
    qd::PutBe16(&out[3], qd::GetLe16(&t[timing_layout::FREQ_VAL]));
    qd::PutBe16(&out[5], tool.wFreqVal);
}

} // namespace

bool VP_IsMultiLunMode() {
    return AP_INIState.EnSuperDie == 1 && AP_FlashSet.ucDiePerCE > 1;
}

// A table is spread over as many consecutive logical pages as there are channels, and they are
// joined in buffer in that order. The content is not checked here: callers test the marker. On
// false, buffer may hold pages of a candidate that failed partway.
bool VP_ReadTablePage(uint8_t port, unsigned firstPage, std::span<uint8_t> buffer) {
    const unsigned channels = AP_INIState.MaxPhyChannel;
    const std::size_t bytes = PageBytes();
    // Both limits are checked up front, since the loop below writes one page per channel into
    // buffer and indexes the page map up to firstPage + channels - 1.
    if (port >= MAX_PORTS || bytes == 0 || buffer.size() < bytes * channels ||
        firstPage + channels > LDBK_PAGE_COUNT)
        return false;
    std::vector<uint8_t> page(std::max<std::size_t>(qd::proc::PageBufferBytes(), bytes));
    const unsigned ces =
        std::min<unsigned>(unsigned{AP_INIState.MaxPhyBank} * AP_FlashSet.ucDiePerCE, MAX_BANKS);
    // The first copy is tried on all dies present before the second copy is tried on any.
    for (unsigned copy = 0; copy < 2; ++copy)
        for (unsigned ch = 0; ch < std::min<unsigned>(channels, MAX_CHANNELS); ++ch)
            for (unsigned ce = 0; ce < ces; ++ce) {
                if (!VP_IsDiePresent(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce))) continue;
                const uint16_t block = AP_Instance[port].aLoaderBlockNo[ch][ce][copy];
                bool ok = true; // every page of the candidate must read
                // All pages must come from one block: after a failed page the next candidate
                // starts again at the first page, so two copies are never mixed.
                for (unsigned l = 0; l < channels && ok; ++l) {
                    const uint16_t phys = AP_FlashSet.LDBK_PAGE_MAP[firstPage + l];
                    std::fill(page.begin(), page.end(), 0);
                    ok = VP_ReadPage(port, static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), block, phys, 1,
                                     1, 0, page, AP_FlashSet.bPageSector, 0);
                    if (ok) {
                        std::copy_n(page.begin(), bytes,
                                    buffer.begin() + static_cast<std::ptrdiff_t>(l * bytes));
                        DebugTrace("Read C:%d B:%d Block:%d Page:%d Success\n", ch, ce, block, phys);
                    } else {
                        DebugTrace("Read C:%d B:%d Block:%d Page:%d Status Fail - (%d)\n", ch, ce, block,
                                   phys, page[1]);
                    }
                }
                if (ok) return true;
            }
    return false;
}

// Changes the top byte from channel * 32 + running die index to channel * 32 + LUN * 8 + bank; the
// low 24 bits stay. With 4 banks, 0x25 is channel 1, index 5, which becomes 32 + 1 * 8 + 1 = 0x29.
// Run it once per list: a second pass would read 0x29 as index 9 and give 0x31.
void VP_RepackBadBlockList(uint32_t* list) {
    // At least 1, because it is a divisor below.
    const unsigned banks = std::max<unsigned>(AP_INIState.MaxPhyBank, 1);
    for (uint32_t i = 0; i < inherit::LIST_WORDS && list[i] != 0; ++i) {
        const uint32_t b3 = list[i] >> 24;
        const uint32_t c = b3 >> 5, idx = b3 & 0x1F;
        const uint32_t nb = c * 32 + (idx / banks) * 8 + (idx % banks);
        list[i] = (nb & 0xFF) << 24 | (list[i] & 0x00FFFFFF);
        DebugTrace("%08X\n", list[i]);
    }
}

// Removes exact repeats and joins words that agree under kSameDefectMask, keeping the order of
// first appearance. It works in place on a list that ends at the first zero word or at LIST_WORDS.
void VP_MergeBadBlockList(uint32_t* list) {
    uint32_t n = 0;
    while (n < inherit::LIST_WORDS && list[n] != 0)
        ++n;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t k = j + 1; k < n; ++k) {
            if (list[j] == list[k]) {
                list[k] = 0;
            } else if (list[j] && list[k] &&
                       (list[j] & GDP_BB_ENTRY::kSameDefectMask) ==
                           (list[k] & GDP_BB_ENTRY::kSameDefectMask)) {
                // ANDing keeps each bit that is clear in either word, which adds up defects in a
                // list where a clear plane bit marks a bad plane: 0xFE and 0xFD give 0xFC.
                list[j] &= list[k];
                list[k] = 0;
            }
        }
    // Removed words left zeros in the middle, and a zero ends the list for its readers, so the
    // survivors are moved together and the tail is cleared.
    uint32_t out = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (list[i]) list[out++] = list[i];
    std::fill(list + out, list + n, 0u);
}

// Reads four tables in a fixed order: remap, virtual remap, defect and later bad. The parsers
// share vi and, from the defect table on, the list. If a table is missing or wrongly marked, the
// result is false and nothing is written to the drive.
bool VP_InheritLatterBB(uint8_t port, Remap& rm) {
    DebugTrace("######### - [%d]VP_InheritLatterBB\n", port);
    if (port >= MAX_PORTS || PageBytes() == 0) return false;
    _VectorInfo vi;
    const unsigned channels = AP_INIState.MaxPhyChannel;
    std::vector<uint8_t> pages(PageBytes() * std::max(channels, 1u));
    std::vector<uint32_t> list(inherit::LIST_WORDS, 0);
    PftLog log;
    if (!log.Open(port, 4)) return false;
    vi.pPftLog = log.f;
    DebugTraceToFile(log.f, "[INFO] Inherit Previous Early & Later BB\n");
    const bool multi = VP_IsMultiLunMode();
    bool result = false;
    uint16_t laterCount = 0; // taken only once the list is on the drive
    auto read = [&](unsigned first) {
        // Cleared before each read so that the marker of the previous table cannot pass for the
        // new one.
        std::fill(pages.begin(), pages.end(), 0);
        return VP_ReadTablePage(port, first, pages);
    };
    // Runs once; break leads each failed step to the shared clean-up below instead of returning
    // past it.
    do {
        if (!read(LDBK_PAGE_REMAP) || !IsTableMarker(pages.data(), TABLE_REMAP)) break;
        DebugTraceToFile(log.f, "[INFO] Load Remap Table Success.\n");
        if (multi)
            rm.vRM_ParseRemapTableMultiLun(pages.data(), channels, vi);
        else
            rm.vRM_ParseRemapTable(pages.data(), channels, vi);

        // Unlike the other tables, this one is accepted with either of two markers, the full or
        // the partial one.
        if (!read(LDBK_PAGE_VREMAP) ||
            !(IsTableMarker(pages.data(), TABLE_VREMAP) || IsPartialMarker(pages.data())))
            break;
        DebugTraceToFile(log.f, "[INFO] Load Virtual Table Success.\n");
        if (multi)
            rm.vRM_ParseVirtRemapTableMultiLun(pages.data(), channels, vi);
        else
            rm.vRM_ParseVirtRemapTable(pages.data(), channels, vi);

        if (!read(LDBK_PAGE_DEFECT) || !IsTableMarker(pages.data(), TABLE_DEFECT)) break;
        DebugTraceToFile(log.f, "[INFO] Load Defect Table Success.\n");
        const uint16_t early = multi
                                   ? rm.wRM_ParseDefectTableMultiLun(pages.data(), channels, list.data(), vi)
                                   : rm.wRM_ParseDefectTable(pages.data(), channels, list.data(), vi);
        DebugTraceToFile(log.f, "[INFO] Inherit %d Early Bad Block\n", early);

        // Needs no page of its own: it works from vi, which the parsers above were given, and so
        // has to come after them.
        const uint16_t inRemap = rm.wRM_ParseLaterBadInRemapTable(vi, list.data());
        DebugTraceToFile(log.f, "[INFO] Inherit %d Remap Bad Block\n", inRemap);

        if (!read(LDBK_PAGE_LATER_BAD) || !IsLaterBadMarker(pages.data())) break;
        DebugTraceToFile(log.f, "[INFO] Load Later Table Success.\n");
        const uint16_t later =
            multi ? rm.wRM_ParseLaterBadTableMultiLun(pages.data(), channels, list.data(), vi)
                  : rm.wRM_ParseLaterBadTable(pages.data(), channels, list.data(), vi);
        DebugTraceToFile(log.f, "[INFO] Inherit %d Later Bad Block\n", later);
        laterCount = later;
        result = true;
    } while (false);
    if (log.f) {
        std::fclose(log.f);
        // Set to null so that the destructor does not close the file a second time.
        log.f = nullptr;
    }
    if (result) {
        // Repacked after the last parser has added its words and just before the write, so each
        // word is converted exactly once.
        VP_RepackBadBlockList(list.data());
        if (!inherit::WriteInheritedList(port, list.data())) {
            DebugTrace("######### - [%d]Write inherited bad blocks fail!\n", port);
            result = false;
        }
    }
    if (result) AP_Instance[port].wLaterBadCount = laterCount;
    qd::proc::Wait(port, 10);
    rm.vRM_ClearVectorInfo(vi);
    return result;
}

// Builds the list from the all-bad-block pages in each die's result block. An unreadable page, a
// refused page or too many entries stops it before anything is written. A die without a result
// block does not stop it: the list of the other dies is still written, but the return value is
// false.
bool VP_InheritRDT(uint8_t port) {
    if (port >= MAX_PORTS || !qd::proc::Wait(port, 100)) return false;
    PftLog log;
    if (!log.Open(port, 3)) return false;
    const bool quiet = AP_RDT_Param.DisDBG_SORT != 0;
    DebugTraceToFile(log.f, "[INFO] Inherit RDT BB\n");
    uint16_t table[64] = {};
    uint8_t status = 0;
    if (!VP_ScanResultBlock(port, table, &status)) return false;
    qd::proc::Wait(port, 100);
    for (int c = 0; c < 8; ++c)
        for (int b = 0; b < 8; ++b)
            DebugTrace("wRsltBlk[%d][%d] = 0x %x\n", c, b, table[c * 8 + b]);

    bool result = true;
    const unsigned banks = rdt::BankIndexCount();
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, 8);
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned b = 0; b < banks; ++b) {
            const uint16_t e = table[c * 8 + b];
            // The table holds either a block number or one of these two codes, at index channel *
            // 8 + bank. Only dies that exist count as missing.
            if (rdt::DieExists(c, b) && (e == rdt::RSLT_NONE || e == rdt::RSLT_DIE_FAILED)) {
                result = false;
                DebugTraceToFile(log.f, "C:%d B:%d cannot found RDT BB\n", c, b);
            }
        }
    const unsigned planes = std::max<unsigned>(AP_FlashSet.ucPlanes, 1);
    std::vector<uint8_t> buffer(std::max<std::size_t>(qd::proc::PageBufferBytes(), PageBytes()));
    std::vector<rdt::RDT_BB_ENTRY> entries;
    // Returns false so that callers can trace and leave in one statement. A logical page within
    // the map is logged as its physical page.
    auto readFail = [&](unsigned c, unsigned b, uint16_t block, unsigned logical) {
        DebugTraceToFile(log.f, "VP_ReadPage Fail ch:%d bank:%d wBlockNo:%d PageNo:%d\n", c, b, block,
                         logical < LDBK_PAGE_COUNT ? AP_FlashSet.LDBK_PAGE_MAP[logical] : logical);
        return false;
    };
    for (unsigned c = 0; c < channels; ++c)
        for (unsigned b = 0; b < banks; ++b) {
            const uint16_t B = table[c * 8 + b];
            if (!rdt::DieExists(c, b) || B == rdt::RSLT_NONE || B == rdt::RSLT_DIE_FAILED) continue;
            const auto ch = static_cast<uint8_t>(c), bank = static_cast<uint8_t>(b);
            std::fill(buffer.begin(), buffer.end(), 0);
            if (!rdt::ReadResultPage(port, ch, bank, B, 0, buffer)) {
                if (!quiet) DebugTrace("[SORT]######## - Read rdt info tab fail (01)\n");
                return readFail(c, b, B, 0);
            }
            // The entry for the block that holds the results, so that it joins the list as well.
            // With 4 planes, block 14 is unit 14 / 4 = 3 on plane 14 % 4 = 2, and its plane bits
            // are ~0x04 = 0xFB: a clear bit marks the plane.
            rdt::RDT_BB_ENTRY own{static_cast<uint8_t>(b * 8 + c), static_cast<uint8_t>(~(1u << (B % planes))),
                             static_cast<uint16_t>(B / planes)};
            // True until the result block has been added for this die, either merged into a listed
            // entry of its unit or as an entry of its own.
            bool pending = true;
            std::string why, dropped;
            // The buffer can be longer than a page, so the parser is given just the page's bytes.
            const auto info =
                rdt::ParseInfoPage(std::span<const uint8_t>(buffer).first(PageBytes()), &why, &dropped);
            // A directory cut short could hide all-bad pages: the table is not built on it.
            if (!dropped.empty()) {
                DebugTraceToFile(log.f, "[SORT]######## - Info page refused: %s\n", dropped.c_str());
                return false;
            }
            if (!info) {
                if (!quiet) DebugTrace("[SORT]######## - This Die not find Mark page \n");
                DebugTraceToFile(
                    log.f,
                    "[SORT]######## - This Die not find Mark page  ch:%d bank:%d wBlockNo:%d PageNo:%d\n", c,
                    b, B, AP_FlashSet.LDBK_PAGE_MAP[0]);
                return false;
            }
            for (const rdt::RDT_DIRECTORY_ENTRY& d : info->directory) {
                if (d.type != rdt::DIR_ALL_BB) continue;
                for (unsigned k = 0; k < d.pageCount; ++k) {
                    const unsigned logical = d.firstPage + k;
                    std::fill(buffer.begin(), buffer.end(), 0);
                    if (!rdt::ReadResultPage(port, ch, bank, B, logical, buffer)) {
                        if (!quiet) DebugTrace("[SORT]######## - Read Factory Bad Block fail (01)\n");
                        return readFail(c, b, B, logical);
                    }
                    const auto page = std::span<const uint8_t>(buffer).first(PageBytes());
                    if (!rdt::HasMark(page, rdt::bb::MARKER_ALL)) {
                        if (!quiet) DebugTrace("[SORT]######## - This Die not find FBB Mark page \n");
                        // A page without the mark is passed over and the next one is tried,
                        // whereas a marked page that fails to parse ends the whole run.
                        continue;
                    }
                    const auto abb = rdt::ParseBbPage(page, rdt::BbKind::All, &why, &dropped);
                    if (!abb || !dropped.empty()) { // a count the page cannot hold: the drive's data is not taken
                        DebugTraceToFile(log.f, "[SORT]######## - ABB page refused: %s\n",
                                         abb ? dropped.c_str() : why.c_str());
                        return false;
                    }
                    for (rdt::RDT_BB_ENTRY e : abb->entries) {
                        // The low three bits of die are the channel and the rest the CE, so 0x0A
                        // is channel 2, CE 1. They are compared with the position the info page
                        // itself records, and entries of other dies are dropped.
                        if ((e.die & 7) != info->channel || (e.die >> 3) != info->ce) continue;
                        // From here the entry carries the position it was read from, which may
                        // differ from the recorded one.
                        e.die = static_cast<uint8_t>(b * 8 + c);
                        if (pending && e.unit == B / planes) {
                            // On the page a set bit marks a bad plane; the list wants the
                            // opposite. For block 14 with 4 planes and a listed 0x01, the result
                            // is ~(0x04 | 0x01) = 0xFA, so both planes are in one entry.
                            e.planeBits = static_cast<uint8_t>(~((1u << (B % planes)) | e.planeBits));
                            DebugTraceToFile(log.f, "Add RDT Result Block(ch:%d ce:%d): %x(%x) \n", c, b,
                                             e.unit, e.planeBits);
                            pending = false;
                        } else {
                            e.planeBits = static_cast<uint8_t>(~e.planeBits);
                        }
                        entries.push_back(e);
                    }
                    // No entry on this page shared the result block's unit, so its own entry is
                    // appended.
                    if (pending) {
                        entries.push_back(own);
                        DebugTraceToFile(log.f, "Add RDT Result Block(ch:%d ce:%d): %x(%x) \n", c, b,
                                         own.unit, own.planeBits);
                        pending = false;
                    }
                }
            }
        }
    // 4,095 entries and the terminator fill the area.
    if (entries.size() > inherit::MAX_ENTRIES) {
        DebugTrace("Inherit RDT bad block count = %d > 4095\n", static_cast<int>(entries.size()));
        return false;
    }
    // Zero-filled, so the words after the last entry end the list.
    std::vector<uint32_t> list(inherit::LIST_WORDS, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const rdt::RDT_BB_ENTRY& e = entries[i];
        // The top byte is channel * 32 + bank, then come the plane bits and the unit. Die 0x0A
        // with plane bits 0xFB and unit 3 gives 0x41FB0003. This is the form the repack expects:
        // with 2 physical banks, channel 1, bank index 3 is 0x23 and becomes 0x29.
        list[i] = uint32_t((e.die & 7) * 32 + (e.die >> 3)) << 24 | uint32_t{e.planeBits} << 16 | e.unit;
    }
    VP_RepackBadBlockList(list.data());
    if (!inherit::WriteInheritedList(port, list.data())) {
        DebugTrace("######### - [%d]Write inherited bad blocks fail!\n", port);
        return false;
    }
    // Still false here when a die had no result block, although the list has been written.
    return result;
}

// Searches the loader blocks for the timing the firmware was built with. Read errors and
// unsuitable blocks move on to the next candidate; a missing TMC mark, a match or a mismatch ends
// the search. On true, out is left untouched; on false it holds a code, except when the arguments
// themselves are refused.
bool VP_InheritTMC_FW(uint8_t port, uint8_t* out) {
    DebugTrace("######### - [%d]VP_InheritTMC_FW\n", port);
    if (port >= MAX_PORTS || !out) return false;
    const bool multi = AP_FlashSet.ucDiePerCE > 1;
    // With several dies per CE just the physical banks are visited, not each LUN behind them.
    const unsigned banks = std::min<unsigned>(
        multi ? AP_INIState.MaxPhyBank : unsigned{AP_INIState.MaxPhyBank} * AP_FlashSet.ucDiePerCE,
        MAX_BANKS);
    std::vector<uint8_t> page(std::max<std::size_t>(qd::proc::PageBufferBytes(), PageBytes()));
    const AP_INSTANCE& inst = AP_Instance[port];
    for (unsigned copy = 0; copy < 2; ++copy)
        for (unsigned c = 0; c < std::min<unsigned>(AP_INIState.MaxPhyChannel, MAX_CHANNELS); ++c)
            for (unsigned b = 0; b < banks; ++b) {
                const auto ch = static_cast<uint8_t>(c), bank = static_cast<uint8_t>(b);
                if (!VP_IsDiePresent(ch, bank)) continue;
                const uint16_t block = inst.aLoaderBlockNo[c][b][copy];
                // The validity check takes the block number in 8 bits, so a larger one would be
                // cut to a different block.
                if (block == 0xFFFF || block > 0xFF) continue;
                // The firmware mode is looked at only for a block that passed the validity check;
                // the order of the two tests matters.
                if (!VP_IsValidLoaderBlock(port, page, ch, bank, static_cast<uint8_t>(block), 0) ||
                    AP_Instance[port].ucCodeBlockFwMode != FW_MODE_SYSTEM)
                    continue;
                std::fill(page.begin(), page.end(), 0);
                if (!VP_ReadPage(port, ch, bank, block, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_TMC], 1, 1, 0,
                                 page, AP_FlashSet.bPageSector, 0))
                    continue;
                if (!rdt::IsTmcPage(page)) {
                    out[0] = inherit::TMC_FW_NO_MARK;
                    return false;
                }
                // Stored before the parameters are checked, so pTmcBuf stays filled when the
                // timing then mismatches. The copy is bounded by both the page and the buffer
                // size.
                std::copy_n(page.begin(), std::min<std::size_t>(PageBytes(), TMC_BUF_SIZE), inst.pTmcBuf);
                std::fill(page.begin(), page.end(), 0);
                if (!VP_ReadPage(port, ch, bank, block, AP_FlashSet.LDBK_PAGE_MAP[0], 0, 1, 0, page, 8, 0))
                    continue;
                const unsigned n = page[ldbk::INFO_CODE_COUNT];
                // A count of 0 would make n - 1 wrap, and one above the maximum would index past
                // the code map.
                if (n < 1 || n > ldbk::INFO_MAX_CODES) continue;
                // Takes the last entry of the code map: with 3 codes, entry 2.
                const unsigned logical =
                    qd::GetLe16(&page[ldbk::INFO_CODE_MAP + (n - 1) * ldbk::INFO_CODE_ENTRY]);
                // The number comes from the drive and indexes LDBK_PAGE_MAP next, so it is bounded
                // first.
                if (logical >= LDBK_PAGE_COUNT) continue;
                std::fill(page.begin(), page.end(), 0);
                // The one read here that passes the port's encryption mode, when encryption is on;
                // the TMC and info pages are read with 0.
                if (!VP_ReadPage(port, ch, bank, block, AP_FlashSet.LDBK_PAGE_MAP[logical], 1, 1, 0, page,
                                 AP_FlashSet.bPageSector, inst.bEncryptionMode ? inst.ucEncryptMode : 0))
                    continue;
                // The record lies at a fixed offset, and a smaller page would not contain all 256
                // bytes of it.
                if (PageBytes() < inherit::FW_PARAM_TMC_AT + 256) continue;
                // Must come before the comparison, which reads the stored record and its converted
                // clock. The port keeps the record even when it does not match.
                inherit::LoadTmcRecord(port,
                                       std::span<const uint8_t, 256>(&page[inherit::FW_PARAM_TMC_AT], 256));
                if (TmcMatches(port)) return true;
                FillMismatch(port, out, inherit::TMC_FW_MISMATCH);
                return false;
            }
    out[0] = inherit::TMC_FW_NONE;
    return false;
}

// The same job from the RDT result blocks. The first die with a usable info page settles the
// timing: a mismatch there is final, and other dies are not asked. The out bytes follow the same
// rule as in VP_InheritTMC_FW, with codes of their own.
bool VP_InheritTMC_RDT(uint8_t port, uint8_t* out) {
    DebugTrace("######### - [%d]VP_InheritTMC_RDT\n", port);
    if (port >= MAX_PORTS || !out) return false;
    const bool quiet = AP_RDT_Param.DisDBG_SORT != 0;
    uint16_t table[64] = {};
    uint8_t status = 0;
    if (!VP_ScanResultBlock(port, table, &status)) {
        out[0] = inherit::TMC_RDT_NONE;
        return false;
    }
    std::vector<uint8_t> buffer(std::max<std::size_t>(qd::proc::PageBufferBytes(), PageBytes()));
    for (unsigned c = 0; c < std::min<unsigned>(AP_INIState.MaxPhyChannel, 8); ++c)
        for (unsigned b = 0; b < rdt::BankIndexCount(); ++b) {
            const uint16_t B = table[c * 8 + b];
            if (!rdt::DieExists(c, b) || B == rdt::RSLT_NONE || B == rdt::RSLT_DIE_FAILED) continue;
            const auto ch = static_cast<uint8_t>(c), bank = static_cast<uint8_t>(b);
            std::fill(buffer.begin(), buffer.end(), 0);
            if (!rdt::ReadResultPage(port, ch, bank, B, 0, buffer)) {
                if (!quiet) DebugTrace("[SORT]######## - Read rdt info tab fail (01)\n");
                continue;
            }
            // The mark first: nothing is loaded from an unmarked page.
            std::string dropped;
            const auto info = rdt::ParseInfoPage(std::span<const uint8_t>(buffer).first(PageBytes()), nullptr, &dropped);
            if (!info || !dropped.empty()) { // a directory cut short is not taken either
                if (!quiet) DebugTrace("[SORT]######## - This Die not find Mark page \n");
                continue;
            }
            inherit::LoadTmcRecord(port, info->tmc);
            if (!TmcMatches(port)) {
                FillMismatch(port, out, inherit::TMC_RDT_MISMATCH);
                return false;
            }
            const auto d = std::find_if(info->directory.begin(), info->directory.end(),
                                        [](const rdt::RDT_DIRECTORY_ENTRY& e) { return e.type == rdt::DIR_TMC_TABLE; });
            // The timing matched, but this die lists no TMC table, so the next die is tried.
            if (d == info->directory.end()) continue;
            std::fill(buffer.begin(), buffer.end(), 0);
            // Once the directory has named a TMC page, a failed read or a missing mark is reported
            // at once, unlike an unreadable info page, which just moves on to the next die.
            if (!rdt::ReadResultPage(port, ch, bank, B, d->firstPage, buffer)) {
                out[0] = inherit::TMC_RDT_READ_FAIL;
                if (!quiet) DebugTrace("[SORT]######## - Read TMC Page fail \n");
                return false;
            }
            if (!rdt::IsTmcPage(buffer)) {
                out[0] = inherit::TMC_RDT_NO_MARK;
                return false;
            }
            std::copy_n(buffer.begin(), std::min<std::size_t>(PageBytes(), TMC_BUF_SIZE),
                        AP_Instance[port].pTmcBuf);
            return true;
        }
    // Reached when no die gave both a usable info page and a TMC table entry.
    out[0] = inherit::TMC_RDT_NONE;
    return false;
}
