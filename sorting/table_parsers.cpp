// Parsers of the table pages an earlier preformat (and the drive since) left
// in the loader blocks, and the GDP-list operations of the inheritance.
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "sorting/remap.h"

#include <algorithm>

using namespace remap;

namespace {

// Physical CE of a table CE index; false outside the map.
bool MapCE(const PreformatParam& P, unsigned ce, uint8_t& out) {
    // With fewer than two dies per CE the four-entry map applies, otherwise the eight-entry one.
    // An index past the chosen map returns false before out is written, so callers may use out
    // only after a true result.
    if (P.ucDiePerCE < 2) {
        if (ce >= 4) return false;
        out = P.MPFwBankSet[ce];
    } else {
        if (ce >= 8) return false;
        out = P.MPFwBankSetMultiLun[ce];
    }
    // The mapped value is checked as well as the index, because it later indexes the per-CE lists.
    return out < kLogicalCEs;
}

bool MarkOfKind(const uint8_t* page, unsigned kind) {
    return IsTableMarker(page, kind);
}

// Entries of 4 bytes from byte 16 until `end` or the page end.
template <class Fn> void WalkEntries(const uint8_t* page, std::size_t bytes, uint16_t end, Fn&& fn) {
    // The bound asks for a whole entry, so a page without its end tag stops at the last full four
    // bytes: with 4,096 bytes the last entry read starts at 4,092.
    for (std::size_t at = kMarkerBytes; at + 4 <= bytes; at += 4) {
        const uint16_t a = GetLE16(page + at);
        if (a == end) return;
        // The callback also gets the raw entry address, because the defect pages pack separate
        // byte fields into the second half-word.
        fn(a, GetLE16(page + at + 2), page + at);
    }
}

// The remap entries of one page with their CE and plane headers applied:
// fn(ce, plane, bad, good) for every entry that is neither reserve nor skip.
template <class Fn>
void WalkRemapPage(const uint8_t* page, std::size_t bytes, unsigned c, FILE* log, Fn&& fn) {
    // A header stays in force until the next one of its kind, so entries ahead of any header count
    // as CE 0, plane 0. A CE header does not reset the plane. The die number only reaches the log;
    // fn never sees it.
    unsigned ce = 0, die = 0, plane = 0;
    WalkEntries(page, bytes, TAG_REMAP_END, [&](uint16_t a, uint16_t g, const uint8_t*) {
        if (a == TAG_REMAP_CE) {
            ce = g & 0xFF;
        } else if (a == TAG_REMAP_DIE) {
            die = g & 0xFF;
        } else if (a == TAG_REMAP_PLANE) {
            plane = g & 0xFF;
            DebugTraceToFile(log, "\nC:%d B:%d D:%d P:%d\n", c, ce, die, plane);
        } else if (a != ENTRY_RESERVE && a != ENTRY_SKIP) {
            fn(ce, plane, a, g);
        }
    });
}

} // namespace

// The same bound as LunBlockBound, counted in units of one block per plane. It is compared with
// remap, defect and later-bad unit numbers, while the virtual-remap pages hold block numbers and
// use the block bound. Zero planes gives 0 instead of a division by zero.
unsigned Remap::LunUnitBound() const {
    return m_Param.ucPlanes ? LunBlockBound() / m_Param.ucPlanes : 0;
}

// Blocks of one LUN, used to tell which LUN a table number belongs to. With PatchPlane the count
// is scaled from six to eight, dividing first so that a remainder is dropped. For example 6,000
// blocks become 8,000; two dies per CE give 4,000, and a wExtendBlock of 40 makes 4,040. Zero dies
// gives 0.
unsigned Remap::LunBlockBound() const {
    const PreformatParam& P = m_Param;
    const unsigned blocks = P.PatchPlane ? P.wBlocks / 6u * 8u : P.wBlocks;
    return P.ucDiePerCE ? blocks / P.ucDiePerCE + P.wExtendBlock : 0;
}

// ---------------------------------------------------------------- remap pages

void Remap::vRM_ParseRemapTable(const uint8_t* pages, unsigned pageCount, _VectorInfo& vi) const {
    // Pages lie in the order of MPFwChannelSet, so page li is filed under the channel that map
    // names, not under li. Records are appended to aRemapList and nothing is cleared here: parsing
    // the same pages twice into one _VectorInfo doubles them.
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "Parse Exist Remap Table\n");
    for (unsigned li = 0; li < std::min(pageCount, 8u); ++li) {
        const unsigned c = P.MPFwChannelSet[li];
        const uint8_t* page = pages + li * PageBytes();
        // A page without the remap marker is passed over alone; the pages after it are still
        // parsed.
        if (c >= kChannels || !MarkOfKind(page, TABLE_REMAP)) continue;
        DebugTraceToFile(vi.pPftLog, "CH:%d\n", c);
        WalkRemapPage(page, PageBytes(), c, vi.pPftLog,
                      [&](unsigned ce, unsigned plane, uint16_t a, uint16_t g) {
                          uint8_t pce;
                          if (!MapCE(P, ce, pce) || plane >= kPlanes)
                              return; // outside the working set: not stored
                          DebugTrace("DB#%04X GB#%04X\n", a, g);
                          // The record takes the good unit first, although the page stores the bad
                          // one first. The third field packs the place as channel * 32 + CE, so
                          // channel 2, CE 3 is 67.
                          vi.aRemapList[c][pce][plane].push_back(
                              {g, a, static_cast<uint8_t>(c * 32 + pce), static_cast<uint8_t>(plane)});
                      });
    }
}

void Remap::vRM_ParseRemapTableMultiLun(const uint8_t* pages, unsigned pageCount, _VectorInfo& vi) const {
    const PreformatParam& P = m_Param;
    const unsigned U = LunUnitBound();
    // Unlike the single-LUN parser, the page index is itself the channel here; MPFwChannelSet is
    // not consulted.
    for (unsigned c = 0; c < std::min<unsigned>({pageCount, P.MaxPhyChannel, 8u}); ++c) {
        const uint8_t* page = pages + c * PageBytes();
        DebugTraceToFile(vi.pPftLog, "[%d] Parse Exist Remap Table\n", P.bInstance);
        if (!MarkOfKind(page, TABLE_REMAP)) continue;
        WalkRemapPage(
            page, PageBytes(), c, vi.pPftLog, [&](unsigned ce, unsigned plane, uint16_t a, uint16_t g) {
                uint8_t pce;
                if (!MapCE(P, ce, pce) || plane >= kPlanes) return;
                // A bad number with high byte 0xDD is a mark, not a unit. It says nothing about
                // the LUN, so the good unit decides in its place.
                const bool mark = (a & 0xFF00) == 0xDD00;
                const unsigned deciding = mark ? g : a;
                uint16_t good = g, bad = a;
                unsigned target = pce;
                // Numbers above the bound belong to LUN 1, which is filed as a CE of its own,
                // ucBankNum further on, with units counted from its own start. With a bound of
                // 1,000, wLunUnitOffset 1,024, ucBankNum 4 and CE 1, bad 1,500 and good 1,600
                // become 476 and 576 under CE 5.
                if (deciding > U) {
                    good = static_cast<uint16_t>(g - P.wLunUnitOffset);
                    // A mark must stay as it is: wRM_ParseLaterBadInRemapTable compares wBad with
                    // 0xDDDD, and a shifted mark would pass for a real unit.
                    bad = mark ? a : static_cast<uint16_t>(a - P.wLunUnitOffset);
                    target = pce + P.ucBankNum;
                    DebugTrace("(L1)DB#%04X GB#%04X\n", bad, good);
                } else {
                    DebugTrace("(L0)DB#%04X GB#%04X\n", bad, good);
                }
                // MapCE checked only the CE before ucBankNum was added, so the sum needs its own
                // check before it indexes the list.
                if (target >= kLogicalCEs) return;
                vi.aRemapList[c][target][plane].push_back(
                    {good, bad, static_cast<uint8_t>(c * 32 + target), static_cast<uint8_t>(plane)});
            });
    }
}

// ---------------------------------------------------------------- virtual-remap pages

void Remap::vRM_ParseVirtRemapTable(const uint8_t* pages, unsigned pageCount, _VectorInfo& vi) const {
    const PreformatParam& P = m_Param;
    // At least one plane, so that the modulo below never divides by zero.
    const unsigned planes = std::max<unsigned>(P.ucPlanes, 1);
    DebugTraceToFile(vi.pPftLog, "Parse Exist Virt Remap Table\n");
    for (unsigned li = 0; li < std::min(pageCount, 8u); ++li) {
        const unsigned c = P.MPFwChannelSet[li];
        const uint8_t* page = pages + li * PageBytes();
        if (c >= kChannels) continue;
        DebugTraceToFile(vi.pPftLog, "\nCH:%d\n", c);
        if (!MarkOfKind(page, TABLE_VREMAP)) continue;
        unsigned ce = 0;
        WalkEntries(page, PageBytes(), TAG_VREMAP_END, [&](uint16_t a, uint16_t g, const uint8_t*) {
            if (a == TAG_VREMAP_CE) {
                ce = g & 0xFF;
            } else if (a != ENTRY_RESERVE && a != ENTRY_SKIP) {
                // The header carries the logical CE as the generator wrote it:
                // the same map as the remap pages brings it back.
                uint8_t pce;
                if (!MapCE(P, ce, pce)) return;
                DebugTrace("DB#%04X GB#%04X\n", a, g);
                // These pages have no plane header because their numbers are block numbers that
                // contain the plane: block % planes is the plane and block / planes the unit. With
                // four planes, block 258 is plane 2 of unit 64.
                vi.aVirtRemapList[c][pce].push_back(
                    {g, a, static_cast<uint8_t>(c * 32 + pce), static_cast<uint8_t>(a % planes)});
            }
        });
    }
}

void Remap::vRM_ParseVirtRemapTableMultiLun(const uint8_t* pages, unsigned pageCount, _VectorInfo& vi) const {
    const PreformatParam& P = m_Param;
    const unsigned planes = std::max<unsigned>(P.ucPlanes, 1);
    // The bound is in blocks here, since the entries are block numbers rather than units.
    const unsigned Ub = LunBlockBound();
    DebugTraceToFile(vi.pPftLog, "Parse Exist Virt Remap Table\n");
    for (unsigned c = 0; c < std::min<unsigned>({pageCount, P.MaxPhyChannel, 8u}); ++c) {
        const uint8_t* page = pages + c * PageBytes();
        DebugTraceToFile(vi.pPftLog, "\nCH:%d\n", c);
        if (!MarkOfKind(page, TABLE_VREMAP)) continue;
        unsigned ce = 0;
        WalkEntries(page, PageBytes(), TAG_VREMAP_END, [&](uint16_t a, uint16_t g, const uint8_t*) {
            if (a == TAG_VREMAP_CE) {
                ce = g & 0xFF;
                return;
            }
            if (a == ENTRY_RESERVE || a == ENTRY_SKIP) return;
            const bool mark = (a & 0xFF00) == 0xDD00;
            const unsigned deciding = mark ? g : a;
            // The LUN offset is converted from units to blocks. As a multiple of the plane count
            // it leaves a block's plane unchanged when subtracted: with four planes and a unit
            // offset of 1,024, block 4,099 becomes block 3, and both lie in plane 3. That is why
            // the record can take its plane from the unshifted number.
            const unsigned off = unsigned{P.wLunUnitOffset} * planes;
            uint16_t good = g, bad = a;
            uint8_t pce;
            if (!MapCE(P, ce, pce)) return;
            unsigned target = pce;
            if (deciding > Ub) {
                good = static_cast<uint16_t>(g - off);
                bad = mark ? a : static_cast<uint16_t>(a - off);
                target = pce + P.ucBankNum; // LUN 1 of the same CE as LUN 0 under this header
                DebugTrace("(L1-B%d) DB#%04X GB#%04X\n", target, bad, good);
            } else {
                DebugTrace("(L0-B%d) DB#%04X GB#%04X\n", target, bad, good);
            }
            if (target >= kLogicalCEs) return;
            vi.aVirtRemapList[c][target].push_back(
                {good, bad, static_cast<uint8_t>(c * 32 + target), static_cast<uint8_t>(a % planes)});
        });
    }
}

// ---------------------------------------------------------------- defect pages

uint16_t Remap::wRM_ParseDefectTable(const uint8_t* pages, unsigned pageCount, uint32_t* list,
                                     _VectorInfo& vi) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "Parse Early Bad Table\n");
    // The count n runs on across the pages, so all channels share one list, written from its
    // start. Whatever the list held before is overwritten, so this parser has to run before the
    // later-bad ones, which append. If no entry is accepted the list is not touched at all, not
    // even terminated.
    unsigned n = 0;
    for (unsigned li = 0; li < std::min(pageCount, 8u); ++li) {
        const unsigned c = P.MPFwChannelSet[li];
        const uint8_t* page = pages + li * PageBytes();
        if (c >= kChannels || !MarkOfKind(page, TABLE_DEFECT)) continue;
        DebugTraceToFile(vi.pPftLog, "Process CH%d Def Tab\n", c);
        unsigned ce = 0;
        WalkEntries(page, PageBytes(), TAG_DEFECT_END, [&](uint16_t a, uint16_t, const uint8_t* e) {
            if (a == TAG_DEFECT_CE) {
                ce = e[2];
                return;
            }
            uint8_t pce;
            // The last word of the list is kept for the terminating zero. Once the list is full,
            // further entries are left out of aDefectList too, so the two stay in step.
            if (!MapCE(P, ce, pce) || n >= kDefectListWords - 1) return;
            const bool wide = P.ucPlanes > 4;
            // Up to four planes the group code is the low nibble only; with more planes the whole
            // byte is decoded, and the resulting mask leaves no room for the 0x20 flag added
            // below.
            const uint8_t mask = wide ? bRM_DecodeGid(e[2]) : bRM_DecodeGid(e[2] & 0x0F);
            const uint8_t byte2 = wide ? mask : static_cast<uint8_t>(mask | 0x20);
            // Record layout: channel * 32 + CE in the top byte, then the plane byte, then the unit
            // in the low 16 bits. Channel 1, CE 2, plane byte 0x2E and unit 0x0123 give
            // 0x222E0123.
            const uint32_t word = uint32_t(c * 32 + pce) << 24 | uint32_t{byte2} << 16 | a;
            DebugTrace("Early REC:%08X, bGid=0x%02X, wBlockUnit=0x%04X\n", word, byte2, a);
            list[n++] = word;
            // The zero is rewritten after every record, because bRM_AddGDPRecord finds the end of
            // the list by it.
            list[n] = 0;
            vi.aDefectList[c][pce].push_back({a, mask, static_cast<uint8_t>(c * 32 + pce), 0});
        });
        DebugTraceToFile(vi.pPftLog, "CH%d Toal Count=%d\n", c, n);
    }
    return static_cast<uint16_t>(n);
}

uint16_t Remap::wRM_ParseDefectTableMultiLun(const uint8_t* pages, unsigned pageCount, uint32_t* list,
                                             _VectorInfo& vi) const {
    const PreformatParam& P = m_Param;
    const unsigned U = LunUnitBound();
    DebugTraceToFile(vi.pPftLog, "Parse Defect Bad Table\n");
    unsigned n = 0;
    for (unsigned pc = 0; pc < std::min<unsigned>({pageCount, P.MaxPhyChannel, 8u}); ++pc) {
        const uint8_t* page = pages + pc * PageBytes();
        if (!MarkOfKind(page, TABLE_DEFECT)) continue;
        DebugTraceToFile(vi.pPftLog, "Process CH%d Def Tab\n", pc);
        unsigned ce = 0;
        WalkEntries(page, PageBytes(), TAG_DEFECT_END, [&](uint16_t a, uint16_t, const uint8_t* e) {
            if (a == TAG_DEFECT_CE) {
                ce = e[2];
                return;
            }
            uint8_t pce;
            if (!MapCE(P, ce, pce) || n >= kDefectListWords - 1) return;
            // The channel comes from the entry itself; the page index pc only selects the page and
            // labels the log.
            const unsigned c = e[3] & 7;
            const bool wide = P.ucPlanes > 4;
            const uint8_t mask = wide ? bRM_DecodeGid(e[2]) : bRM_DecodeGid(e[2] & 0x0F);
            const uint8_t byte2 = wide ? mask : static_cast<uint8_t>(mask | 0x20);
            uint16_t unit = a;
            unsigned target = pce;
            // The unit number alone tells the LUN. For LUN 1 both unit and CE are rebased as in
            // the remap parser, so that later lookups by channel, CE and unit match between the
            // lists.
            const bool lun1 = a > U;
            if (lun1) {
                unit = static_cast<uint16_t>(a - P.wLunUnitOffset);
                target = pce + P.ucBankNum;
            }
            // Checked before anything is stored, so a refused entry uses up no list slot.
            if (target >= kLogicalCEs) return;
            const uint32_t word = uint32_t(c * 32 + target) << 24 | uint32_t{byte2} << 16 | unit;
            DebugTrace(lun1 ? "(L1)Early REC:%08X, bGid=0x%02X, wBlockUnit=0x%04X\n"
                            : "(L0)Early REC:%08X, bGid=0x%02X, wBlockUnit=0x%04X\n",
                       word, byte2, unit);
            list[n++] = word;
            list[n] = 0;
            vi.aDefectList[c][target].push_back({unit, mask, static_cast<uint8_t>(c * 32 + target), 0});
        });
        DebugTraceToFile(vi.pPftLog, "CH%d Toal Count=%d\n", pc, n);
    }
    return static_cast<uint16_t>(n);
}

// ---------------------------------------------------------------- later bad

uint16_t Remap::wRM_ParseLaterBadInRemapTable(_VectorInfo& vi, uint32_t* list) const {
    // A remapped block that is missing from the defect list went bad after that list was made, and
    // is added here. The remap, virtual-remap and defect lists of vi must therefore be filled
    // first: with an empty aDefectList every remapped block would count as later bad.
    const PreformatParam& P = m_Param;
    const unsigned planes = std::max<unsigned>(P.ucPlanes, 1);
    DebugTraceToFile(vi.pPftLog, "Later Bad in remap table\n");
    auto word = [&](unsigned c, unsigned e, unsigned p, uint16_t unit) {
        // A cleared bit names the bad plane. If the all-plane mask is 0x0F, plane 2 gives 0x0B,
        // and the 0x40 flag makes it 0x4B. With more than four planes the upper bits belong to
        // planes, so no flag is set.
        uint8_t mask = static_cast<uint8_t>(bRM_AllPlaneMask() & ~(1u << p));
        if (P.ucPlanes <= 4) mask |= 0x40;
        return uint32_t(c * 32 + e) << 24 | uint32_t{mask} << 16 | unit;
    };
    uint16_t added = 0;
    for (unsigned c = 0; c < ChannelCount(); ++c)
        for (unsigned e = 0; e < CECount(); ++e) {
            for (unsigned p = 0; p < PlaneCount(); ++p)
                for (const RmpRecord& r : vi.aRemapList[c][e][p]) {
                    // With 0xDDDD in place of the bad number there is nothing to look up in the
                    // defect list, so the check is skipped and the good unit is the one recorded.
                    const bool gone = r.wBad == 0xDDDD;
                    if (!gone && bRM_IsDefectBlock(static_cast<uint8_t>(c), static_cast<uint8_t>(e), vi,
                                                   r.wBad, static_cast<uint8_t>(p)))
                        continue;
                    const uint16_t unit = gone ? r.wGood : r.wBad;
                    const uint32_t w = word(c, e, p, unit);
                    // Only a new record is counted. A plane merged into a record already in the
                    // list returns false.
                    if (bRM_AddGDPRecord(w, list)) ++added;
                    DebugTrace(gone ? "1.  RMP LB C:%d B:%d P:%d BU:0x%04X | Entry:0x%08X\n"
                                    : "2.  RMP LB C:%d B:%d P:%d BU:0x%04X | Entry:0x%08X\n",
                               c, e, p, unit, w);
                }
            for (const RmpRecord& r : vi.aVirtRemapList[c][e]) {
                const bool gone = r.wBad == 0xDDDD;
                // Unit and plane are both worked out from the chosen block, not from the record's
                // plane field, which for a marked entry was computed from the mark.
                const uint16_t block = gone ? r.wGood : r.wBad;
                const auto unit = static_cast<uint16_t>(block / planes);
                const auto p = static_cast<uint8_t>(block % planes);
                if (!gone && bRM_IsDefectBlock(static_cast<uint8_t>(c), static_cast<uint8_t>(e), vi, unit, p))
                    continue;
                const uint32_t w = word(c, e, p, unit);
                if (bRM_AddGDPRecord(w, list)) ++added;
                DebugTrace(gone ? "1. VRMP LB C:%d B:%d P:%d BU:0x%04X | Entry:0x%08X\n"
                                : "2. VRMP LB C:%d B:%d P:%d BU:0x%04X | Entry:0x%08X\n",
                           c, e, p, unit, w);
            }
        }
    return added;
}

namespace {

// Shared body of both later-bad parsers. It takes each reported block to the block that replaced
// it, if there is one, and adds the result to the list. The remap and virtual-remap lists of vi
// must be filled beforehand, and the list must already end in a zero, since records are appended
// or merged.
uint16_t ParseLaterBad(const Remap& rm, const uint8_t* pages, unsigned pageCount, uint32_t* list,
                       _VectorInfo& vi, bool multiLun) {
    const PreformatParam& P = rm.Param();
    const std::size_t bytes = rm.PageBytes();
    const unsigned planes = std::max<unsigned>(P.ucPlanes, 1);
    const unsigned U = rm.LunUnitBound();
    DebugTraceToFile(vi.pPftLog, "Parse Later Bad Table\n");
    uint16_t added = 0;
    const unsigned count =
        multiLun ? std::min(pageCount, 4u) : std::min<unsigned>(pageCount, P.MaxPhyChannel);
    for (unsigned pg = 0; pg < count; ++pg) {
        const uint8_t* page = pages + pg * bytes;
        if (!IsLaterBadMarker(page)) continue;
        const unsigned n = GetLE16(page + LATER_COUNT_AT);
        DebugTraceToFile(vi.pPftLog, "Page:%d CNT=%d\n", pg, n);
        // A count the page cannot hold is the drive's error: the page is not read.
        if (LATER_ENTRY_AT + std::size_t{n} * LATER_ENTRY_BYTES > bytes) {
            DebugTraceToFile(vi.pPftLog, "Page:%d CNT=%d refused\n", pg, n);
            continue;
        }
        for (unsigned i = 0; i < n; ++i) {
            const uint8_t* e = page + LATER_ENTRY_AT + i * LATER_ENTRY_BYTES;
            uint16_t unit = GetLE16(e);
            const uint16_t pageNo = GetLE16(e + 2);
            uint8_t plane = e[5];
            unsigned ch, ce;
            if (multiLun) {
                // Byte 7 is split differently per layout: two bits of channel and six of CE here,
                // three and five in the other branch. The value 0x43 means channel 1, CE 3 here,
                // but channel index 2, CE 3 there, and only the other branch sends both through
                // the maps.
                ch = e[7] >> 6;
                ce = e[7] & 0x3F;
                if (unit > U) {
                    ce += P.ucBankNum;
                    unit = static_cast<uint16_t>(unit - P.wLunUnitOffset);
                }
            } else {
                ch = P.MPFwChannelSet[e[7] >> 5];
                const unsigned lce = e[7] & 0x1F;
                uint8_t pce = 0;
                // The index is held to the length of the map that the next line reads, four or
                // eight entries; an entry beyond it is dropped.
                if (P.ucDiePerCE < 2 ? lce >= 4 : lce >= 8) continue;
                pce = P.ucDiePerCE < 2 ? P.MPFwBankSet[lce] : P.MPFwBankSetMultiLun[lce];
                ce = pce;
            }
            // Channel, CE or plane outside the working set: never stored.
            if (ch >= kChannels || ce >= kLogicalCEs || plane >= kPlanes || plane >= planes) continue;
            DebugTraceToFile(vi.pPftLog, "ORI LAT C:%d B:%d BU:%04X PG:%X PL:%X\n", ch, ce, unit, pageNo,
                             plane);
            // The address is looked up as a remapped bad unit first. A hit means that the
            // replacement is what failed, so the good unit is recorded in the same plane. A result
            // of 0 stands for no record.
            const uint16_t good =
                rm.wRM_FindRemapRecord(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi, unit, plane);
            if (good) {
                unit = good;
            } else {
                // Virtual remapping works on block numbers and can change the plane as well. With
                // four planes, unit 100 plane 2 is looked up as block 402; if that was replaced by
                // block 811, the record becomes unit 202, plane 3.
                const uint16_t block =
                    rm.wRM_FindVirtRemapRecord(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi,
                                               static_cast<uint16_t>(unit * planes + plane));
                if (block) {
                    unit = static_cast<uint16_t>(block / planes);
                    plane = static_cast<uint8_t>(block % planes);
                }
            }
            // Built only now, because the virtual remap above may have changed the plane.
            uint8_t mask = static_cast<uint8_t>(rm.bRM_AllPlaneMask() & ~(1u << plane));
            if (P.ucPlanes <= 4) mask |= 0x40;
            const uint32_t w = uint32_t(ch * 32 + ce) << 24 | uint32_t{mask} << 16 | unit;
            if (rm.bRM_AddGDPRecord(w, list)) ++added;
            DebugTraceToFile(vi.pPftLog, "FIN LAT C:%d B:%d BU:%04X PG:%X PL:%X REC:%08X\n", ch, ce, unit,
                             pageNo, plane, w);
        }
    }
    return added;
}

} // namespace

uint16_t Remap::wRM_ParseLaterBadTable(const uint8_t* pages, unsigned pageCount, uint32_t* list,
                                       _VectorInfo& vi) const {
    return ParseLaterBad(*this, pages, pageCount, list, vi, false);
}

uint16_t Remap::wRM_ParseLaterBadTableMultiLun(const uint8_t* pages, unsigned pageCount, uint32_t* list,
                                               _VectorInfo& vi) const {
    return ParseLaterBad(*this, pages, pageCount, list, vi, true);
}

// Adds a record, or merges it into the one that agrees with it under kSameDefectMask, so a defect
// that shows up in several planes keeps one record. False covers both a merge and a full list, so
// callers use the result only for counting new records. The list must be zero-terminated on entry.
bool Remap::bRM_AddGDPRecord(uint32_t w, uint32_t* list) const {
    std::size_t n = 0;
    for (; n < kDefectListWords && list[n] != 0; ++n) {
        uint32_t& r = list[n];
        if ((r & GDP_BB_ENTRY::kSameDefectMask) != (w & GDP_BB_ENTRY::kSameDefectMask)) continue;
        // Bad planes are cleared bits, so the AND collects those of both records. Below five
        // planes the upper nibble holds flags, which an AND could wipe out, so the new record's
        // flags are taken: 0x222E0123 merged with 0x224D0123 gives 0x224C0123. With five or more
        // planes the whole byte is plane bits.
        if (m_Param.ucPlanes < 5)
            r = ((r & w) & ~0x00F00000u) | (w & 0x00F00000u);
        else
            r &= w;
        return false;
    }
    // 4,095 records and the terminator: a full list takes no more.
    if (n >= kDefectListWords - 1) return false;
    list[n] = w;
    list[n + 1] = 0;
    return true;
}
