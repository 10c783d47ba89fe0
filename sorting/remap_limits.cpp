// Table limits, verification of the remap pages, and the reports of the
// build (remap detail, GDP list dump).
#include "sorting/remap.h"
#include "sorting/remap_reports.h"

#include "qdlib/platform/atomic_file.h"
#include "qdlib/platform/paths.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numeric>

using namespace remap;

namespace {

// Upper limit for the table entries, tested once against the valid entries and once against valid
// plus reserved ones. Exactly 8192 still passes. The number is also spelled out in an error text
// of bRM_CheckRemapAmount, so both have to change together.
constexpr unsigned kMaxTableEntries = 8192;
// CE rows of the verification counters. In super-die mode the second die is counted in rows
// starting at ucBankNum, so the rows have to cover both dies.
constexpr unsigned kVerifyCEs = 8;
// Blocks per CE row. Both verify methods compare BlockBound with it before they touch a counter.
constexpr unsigned kVerifyBlocks = 8192;

} // namespace

// Adds up the plane lists of every CE of the channel, then the channel's reserve counter, and logs
// the sum before and after that step. A channel beyond kChannels contributes no list entries.
uint16_t Remap::vRM_PrintRemapCount(uint8_t ch, const _VectorInfo& vi, const RemapTableCounts& counts) const {
    unsigned n = 0;
    if (ch < kChannels)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            for (unsigned p = 0; p < PlaneCount(); ++p)
                n += static_cast<unsigned>(vi.aRemapList[ch][ce][p].size());
    DebugTraceToFile(vi.pPftLog, "CH:%d Valid Remap = %d\n", ch, n);
    // The reserve counters of the channels lie one after the other from RTC_RESERVE_REMAP_CH, and
    // the index is held to eight of them.
    if (ch < 8) n += counts.aw[RTC_RESERVE_REMAP_CH + ch];
    DebugTraceToFile(vi.pPftLog, "CH:%d Valid + Rsvd Remap = %d\n", ch, n);
    // Clamped, because a plain cast would wrap: 70000 would come back as 4464 instead of 65535.
    return static_cast<uint16_t>(std::min(n, 0xFFFFu));
}

// Virtual counterpart of vRM_PrintRemapCount. A virtual record may join different planes, so these
// lists are kept per CE and the plane loop drops out.
uint16_t Remap::vRM_PrintVirtRemapCount(uint8_t ch, const _VectorInfo& vi,
                                        const RemapTableCounts& counts) const {
    unsigned n = 0;
    if (ch < kChannels)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            n += static_cast<unsigned>(vi.aVirtRemapList[ch][ce].size());
    DebugTraceToFile(vi.pPftLog, "CH:%d Valid V-Remap = %d\n", ch, n);
    if (ch < 8) n += counts.aw[RTC_RESERVE_VREMAP_CH + ch];
    DebugTraceToFile(vi.pPftLog, "CH:%d Valid + Rsvd V-Remap = %d\n", ch, n);
    return static_cast<uint16_t>(std::min(n, 0xFFFFu));
}

// Runs through all its checks even after one has failed, so the log names each overrun, and then
// adds a single error entry for the lot. On success out stays untouched.
bool Remap::bRM_CheckRemapAmount(uint8_t* out, const _VectorInfo& vi, const RemapTableCounts& counts) const {
    bool ok = true;
    for (unsigned c = 0; c < ChannelCount(); ++c) {
        vRM_PrintRemapCount(static_cast<uint8_t>(c), vi, counts);
        // What the page needed: marker, headers, entries, fillers and end entry.
        if (counts.adwRemapPageBytes[c] > PageBytes()) {
            DebugTraceToFile(vi.pPftLog, "[ERROR] CH:%d Remap Table Over Page Size!!\n", c);
            ok = false;
        }
        vRM_PrintVirtRemapCount(static_cast<uint8_t>(c), vi, counts);
        if (counts.adwVirtPageBytes[c] > PageBytes()) {
            DebugTraceToFile(vi.pPftLog, "[ERROR] CH:%d Virtual Remap Table Over Page Size!!\n", c);
            ok = false;
        }
    }
    const unsigned t = unsigned{counts.aw[RTC_VALID_REMAP]} + counts.aw[RTC_VALID_VREMAP];
    DebugTraceToFile(vi.pPftLog, "[INFO] Total Valid Remap = %d\n", t);
    if (t > kMaxTableEntries) {
        DebugTraceToFile(vi.pPftLog, "[ERROR] Over 8192 Entry\n");
        ok = false;
    }
    // The reserve comes on top of the valid entries: 8000 valid and 300 reserved pass the first
    // limit and fail this one with 8300.
    const unsigned u = t + counts.aw[RTC_RESERVE_REMAP];
    DebugTraceToFile(vi.pPftLog, "[INFO] Total Valid + Rsvd Remap = %d\n", u);
    if (u > kMaxTableEntries) {
        DebugTraceToFile(vi.pPftLog, "[ERROR] Too many Reserve Remap %d\n", u);
        ok = false;
    }
    if (!ok) AppendErrorEntry(out)[0] = 9;
    return ok;
}

// Upper bound for the block numbers of one die, extended blocks included. The division by 6 comes
// before the multiplication by 8 and drops the remainder: with PatchPlane set, 6001 blocks give
// 1000 * 8 = 8000, two dies per CE make that 4000, and wExtendBlock is added last. ucDiePerCE must
// not be zero.
unsigned Remap::BlockBound() const {
    const unsigned blocks = m_Param.PatchPlane ? unsigned{m_Param.wBlocks} / 6 * 8 : m_Param.wBlocks;
    return blocks / m_Param.ucDiePerCE + m_Param.wExtendBlock;
}

namespace {

// Walks the 4-byte entries of a remap or virtual-remap page from byte 16 to
// its end tag (or the page end) and counts the replacement blocks per CE.
struct VerifyWalk {
    // One flat array with a row of kVerifyBlocks counters per CE; CE 2, block 5 is element 2 *
    // 8192 + 5 = 16389.
    std::vector<uint16_t> count = std::vector<uint16_t>(kVerifyCEs * kVerifyBlocks, 0);
    bool ok = true;
    // Does no range check. The verify methods test the block against BlockBound and the CE against
    // kVerifyCEs before they call it.
    uint16_t& At(unsigned ce, unsigned block) { return count[ce * kVerifyBlocks + block]; }
};

} // namespace

// Reads the finished page back and counts how often each replacement block is handed out. It fails
// on a block or CE out of range and on a block used twice, and keeps going after an error so that
// the log is complete. CE and plane tags set the context for the entries that follow them. A
// channel without a page passes.
bool Remap::bRM_VerifyRemapTable(uint8_t ch, const RemapPages& pages, const _VectorInfo& vi) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Verify RMP TBL C%d===\n", P.bInstance, ch);
    const unsigned B = BlockBound();
    if (B > kVerifyBlocks) {
        DebugTraceToFile(vi.pPftLog, "[ERROR] Block bound 0x%04X over the verification's 0x%04X\n", B,
                         kVerifyBlocks);
        return false;
    }
    const uint8_t* page = ch < 8 ? pages.Get(PA_REMAP + ch) : nullptr;
    if (!page) return true;
    VerifyWalk v;
    const bool superDie = bRM_IsSuperDieMode();
    // In super-die mode a unit number above this value belongs to the second die and is brought
    // back by wLunUnitOffset.
    const unsigned lunFrom = unsigned{P.wDieUnit} + P.wExtendBlock;
    unsigned ce = 0, plane = 0;
    // The bound keeps the last four-byte read inside the page when no end tag is met.
    for (std::size_t at = kMarkerBytes; at + 4 <= PageBytes(); at += 4) {
        const uint16_t first = GetLE16(page + at), second = GetLE16(page + at + 2);
        if (first == TAG_REMAP_END) break;
        if (first == TAG_REMAP_CE) {
            // The second half of a tag entry carries the number. A CE tag leaves the current plane
            // as it was.
            ce = second;
            continue;
        }
        if (first == TAG_REMAP_PLANE) {
            plane = second;
            continue;
        }
        // Die tags carry nothing the check needs, since the die follows from the unit number
        // below.
        if (first == TAG_REMAP_DIE) continue;
        uint16_t db = wRM_TranslateUnit(first), gb = wRM_TranslateUnit(second);
        unsigned entryCE = ce;
        if (superDie) {
            // The reserve mark is a large number too. Without the exception it would be shifted
            // here and the test for reserved entries below would miss it.
            if (db > lunFrom && db != ENTRY_RESERVE) db = static_cast<uint16_t>(db - P.wLunUnitOffset);
            if (gb > lunFrom) {
                gb = static_cast<uint16_t>(gb - P.wLunUnitOffset);
                // The second die gets rows of its own. With ucBankNum 4, an entry of CE 1 counts
                // in row 5, so equal unit numbers on both dies do not look like a collision.
                entryCE = P.ucBankNum + ce;
            }
        }
        // A reserved entry replaces no bad block, so its good half must not count as a use.
        if (db == ENTRY_RESERVE) continue;
        // Unit and plane become one block number: unit 16 with 4 planes and plane 2 is block 66.
        const unsigned block = unsigned{gb} * P.ucPlanes + plane;
        if (block >= B) {
            DebugTraceToFile(vi.pPftLog, "RemapBlock over block unit number!! 0x%04X > 0x%04X\n", gb, B);
            v.ok = false;
        } else if (entryCE >= kVerifyCEs) {
            DebugTraceToFile(vi.pPftLog, "[ERROR] Remap entry of CE %d outside the verification\n", entryCE);
            v.ok = false;
        } else {
            ++v.At(entryCE, block);
        }
    }
    // A count of two means that two bad blocks would be sent to the same replacement.
    for (unsigned e = 0; e < kVerifyCEs; ++e)
        for (unsigned b = 0; b < B; ++b)
            if (v.At(e, b) > 1) {
                DebugTraceToFile(vi.pPftLog, "ReMap Collison! Ch %d, Bank %d, , Block 0x%.4X\n", ch, e, b);
                v.ok = false;
            }
    return v.ok;
}

// Same check as bRM_VerifyRemapTable for the virtual page. Its entries hold block numbers instead
// of units, so there is no plane tag to follow and the good half is used as the block directly.
// Entries ahead of the first CE tag count for CE 0.
bool Remap::bRM_VerifyVirtRemapTable(uint8_t ch, const RemapPages& pages, const _VectorInfo& vi) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Verify V-RMP TBL C%d ===\n", P.bInstance, ch);
    const unsigned B = BlockBound();
    if (B > kVerifyBlocks) {
        DebugTraceToFile(vi.pPftLog, "[ERROR] Block bound 0x%04X over the verification's 0x%04X\n", B,
                         kVerifyBlocks);
        return false;
    }
    const uint8_t* page = ch < 8 ? pages.Get(PA_VREMAP + ch) : nullptr;
    if (!page) return true;
    VerifyWalk v;
    const bool superDie = bRM_IsSuperDieMode();
    // The die limits are given in units and the entries in blocks, hence the factor: 1000 units
    // plus 24 extended ones at 4 planes make 4096. The offset below is scaled the same way.
    const unsigned lunFrom = (unsigned{P.wDieUnit} + P.wExtendBlock) * P.ucPlanes;
    const unsigned offset = unsigned{P.wLunUnitOffset} * P.ucPlanes;
    unsigned ce = 0;
    for (std::size_t at = kMarkerBytes; at + 4 <= PageBytes(); at += 4) {
        const uint16_t first = GetLE16(page + at), second = GetLE16(page + at + 2);
        if (first == TAG_VREMAP_END) break;
        if (first == TAG_VREMAP_CE) {
            ce = second;
            continue;
        }
        uint16_t db = wRM_TranslateUnit(first), gb = wRM_TranslateUnit(second);
        unsigned entryCE = ce;
        if (superDie) {
            if (db > lunFrom && db != ENTRY_RESERVE) db = static_cast<uint16_t>(db - offset);
            if (gb > lunFrom) {
                gb = static_cast<uint16_t>(gb - offset);
                entryCE = P.ucBankNum + ce;
            }
        }
        if (db == ENTRY_RESERVE) continue;
        if (gb >= B) {
            DebugTraceToFile(vi.pPftLog, "######### - VRemapBlock over block number!!\n");
            v.ok = false;
        } else if (entryCE >= kVerifyCEs) {
            DebugTraceToFile(vi.pPftLog, "[ERROR] Virtual remap entry of CE %d outside the verification\n",
                             entryCE);
            v.ok = false;
        } else {
            ++v.At(entryCE, gb);
        }
    }
    for (unsigned e = 0; e < kVerifyCEs; ++e)
        for (unsigned b = 0; b < B; ++b)
            if (v.At(e, b) > 1) {
                DebugTraceToFile(vi.pPftLog, "######### - VReMap Collison! Ch %d, Bank %d, Block 0x%.4X\n",
                                 ch, e, b);
                v.ok = false;
            }
    return v.ok;
}

// Logs one row per listed unit for each channel and CE. The cells are padded to nine characters so
// that the planes stay in columns.
void Remap::vRM_PrintRemapDetail(const _VectorInfo& vi) const {
    DebugTraceToFile(vi.pPftLog, "\n================Detail===============\n");
    const unsigned planes = m_Param.ucPlanes;
    for (unsigned c = 0; c < ChannelCount(); ++c)
        for (unsigned j = 0; j < CECount(); ++j) {
            DebugTraceToFile(vi.pPftLog, "\nC:%d B:%d\n", c, j);
            for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo) {
                std::string row;
                char cell[32];
                std::snprintf(cell, sizeof cell, "U#%04X | ", sb.wBlockUnit);
                row += cell;
                for (unsigned p = 0; p < PlaneCount(); ++p) {
                    const auto c8 = static_cast<uint8_t>(c), j8 = static_cast<uint8_t>(j);
                    switch (sb.state[c][j][p]) {
                    case PLANE_BAD:
                        row += "xxxx     ";
                        break;
                    case PLANE_GOOD:
                        row += "----     ";
                        break;
                    case PLANE_REMAPPED:
                    case PLANE_REMAPPED_OLD:
                        // A remapped plane shows the unit that stands in for it, looked up in the
                        // records.
                        std::snprintf(
                            cell, sizeof cell, "%04X     ",
                            wRM_FindRemapRecord(c8, j8, vi, sb.wBlockUnit, static_cast<uint8_t>(p)));
                        row += cell;
                        break;
                    case PLANE_VIRTUAL: {
                        // Virtual records work on block numbers, so the plane goes into the lookup
                        // and the result is split again: block 66 at 4 planes prints as 0010(2).
                        const uint16_t r = wRM_FindVirtRemapRecord(
                            c8, j8, vi, static_cast<uint16_t>(sb.wBlockUnit * planes + p));
                        std::snprintf(cell, sizeof cell, "%04X(%d)  ", r / planes, r % planes);
                        row += cell;
                        break;
                    }
                    case PLANE_SPARE_USED:
                        row += "mmmm     ";
                        break;
                    case PLANE_VIRTUAL_DONOR:
                        row += "vvvv     ";
                        break;
                    case PLANE_HASH_FULL:
                        row += "cccc     ";
                        break;
                    default:
                        break;
                    }
                }
                row += "\n";
                DebugTraceToFile(vi.pPftLog, "%s", row.c_str());
            }
        }
}

// Appends the state map to the text already in the buffer and cuts it to the room left. With size
// 100 and 60 characters in use, a map of 80 is cut to 39 and the terminator lands in byte 99.
void Remap::vRM_AppendStateMapText(const _VectorInfo& vi, char* text, std::size_t size) const {
    if (!text || size == 0) return;
    std::string map = StateMapHeaderText(*this);
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        map += StateMapRowText(*this, sb, false);
    // A buffer without a terminator counts as full: nothing is copied and its last byte becomes
    // the terminator.
    const std::size_t used = strnlen(text, size - 1);
    const std::size_t n = std::min(map.size(), size - 1 - used);
    std::memcpy(text + used, map.data(), n);
    text[used + n] = '\0';
}

// Builds the path from tool path, prefix, instance, serial text and local time. The time stops at
// the minute, so two calls within one minute with the same prefix give the same name.
std::string Remap::LogFileName(const char* prefix) const {
    // The field is a fixed array that may be filled to its end, so the length is bounded by its
    // size.
    const std::string sn(m_Param.sLogSN, strnlen(m_Param.sLogSN, sizeof m_Param.sLogSN));
    // The serial text is outside input: no separators or control characters.
    std::string safe = sn.empty() ? sn : qd::platform::SafeFileName(sn).value_or("_");
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[320];
    // The precision bounds the read of the tool path in the same way. No separator is put between
    // it and the log directory, so the path has to end with one. tm_mon counts from 0.
    std::snprintf(name, sizeof name, "%.*slog/%s_%d_%s_%02d%02d%02d%02d.log",
                  static_cast<int>(strnlen(m_Param.sToolPath, sizeof m_Param.sToolPath)), m_Param.sToolPath,
                  prefix, m_Param.bInstance, safe.c_str(), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return name;
}

// Writes the defect words of the list to a log file, sorted by place and one hex word per line,
// followed by their count. The traces at the top come out even when the dump is switched off.
void Remap::vRM_DumpGDPList(const uint32_t* list, uint8_t mode) const {
    const PreformatParam& P = m_Param;
    DebugTrace("PFT MODE=0x%X\n", mode);
    DebugTrace("PreformatParam.ucDumpPreformatFile = %d\n", P.ucDumpPreformatFile);
    DebugTrace("PreformatParam.bQBT_Qnty = %d\n", P.bQBT_Qnty);
    DebugTrace("PreformatParam.bUARTLOG_Qnty = %d\n", P.bUARTLOG_Qnty);
    if (!P.ucDumpPreformatFile) return;
    DebugTrace("PFT1 MODE=0x%X\n", mode);
    DebugTrace("PFT2 MODE=0x%X\n", mode);
    // The first matching bit wins: mode 0x21 gives ERA and mode 0x24 gives RDT.
    const char* prefix = mode & 0x01 ? "ERA" : mode & 0x20 ? "RDT" : mode & 0x04 ? "L2E" : "FAC";
    const std::string path = LogFileName(prefix);
    // The lines go into memory and the file is put down whole at the end:
    // a kill leaves the older dump of that name or the whole new one.
    char* bytes = nullptr;
    std::size_t length = 0;
    // The stream allocates and grows the buffer itself. Pointer and length can be relied on after
    // the close, and the buffer has to be freed here.
    FILE* f = ::open_memstream(&bytes, &length);
    if (!f) {
        DebugTrace("1. Create File Fail. errno=%d\n", errno);
        return;
    }
    DebugTrace("===[%d] Original GDP List===\n", P.bInstance);
    // The list in (unit, channel, CE index) order, each key's words in list
    // order: the same lines as one walk of the list per key.
    const std::size_t n = DefectListLength(list, kDefectListWords);
    const unsigned units = UnitCount();
    // Sort key with the unit from bit 8, the channel from bit 4 and the CE index below: unit 5,
    // channel 1, index 2 gives 0x512. The filter below keeps the index under 4, so it cannot run
    // into the channel bits.
    auto key = [&](uint32_t w) {
        const unsigned ceIndex = GDP_BB_ENTRY::CE(w) + GDP_BB_ENTRY::LUN(w) * P.MaxPhyBank;
        return (unsigned{GDP_BB_ENTRY::Unit(w)} << 8) | (GDP_BB_ENTRY::Channel(w) << 4) | ceIndex;
    };
    std::vector<uint32_t> order;
    for (std::size_t i = 0; i < n; ++i) {
        const uint32_t w = list[i];
        const unsigned ceIndex = GDP_BB_ENTRY::CE(w) + GDP_BB_ENTRY::LUN(w) * P.MaxPhyBank;
        // Words outside the unit count or with a higher CE index are left out of the lines and of
        // COUNT.
        if (GDP_BB_ENTRY::Unit(w) < units && ceIndex < 4) order.push_back(static_cast<uint32_t>(i));
    }
    // A stable sort is needed to keep words with equal keys in list order.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return key(list[a]) < key(list[b]); });
    for (uint32_t i : order)
        DebugTraceToFile(f, "%08X\n", list[i]);
    DebugTraceToFile(f, "\nCOUNT=%d\n", static_cast<int>(order.size()));
    // Has to come before the buffer is used, because closing flushes the stream and sets the final
    // pointer and length.
    std::fclose(f);
    const int err = qd::platform::ReplaceFileContentsErrno(path, std::string_view(bytes, length));
    // Freed after the write, since the string view only points into this buffer.
    std::free(bytes);
    if (err != 0) DebugTrace("1. Create File Fail. errno=%d\n", err);
}
