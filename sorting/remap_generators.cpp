// Table generators: the working set becomes one page per table and channel.
#include "sorting/remap.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"

#include <cstring>

using namespace remap;

namespace {

// A page per channel; the partial-good buffer holds 8.
uint8_t* NewPage(const Remap& rm, RemapPages& pages, int entry) {
    // The partial-good table does not come through here: it asks Alloc for eight pages' worth of
    // bytes under one entry.
    return pages.Alloc(entry, rm.PageBytes());
}

// Overflow is kept per entry, so a page that ran full on one channel can be told apart from the
// pages of the other channels.
void NoteOverflow(RemapPages& pages, int entry, const TablePageWriter& w) {
    pages.overflow[static_cast<std::size_t>(entry)] = w.Overflowed();
}

} // namespace

// Each table page gets its marker through this one method, so the marker settings stay the same
// across tables. Any nonzero EnPartialTbl counts as partial here, while vRM_GenEarlyTable applies
// its threshold for the value 1 alone.
void Remap::vRM_SetTableMarker(uint8_t* page, unsigned kind) const {
    WriteTableMarker(page, kind, m_Param.bMarkerSet, m_Param.EnPartialTbl != 0);
}

namespace {

// Physical CE j of physical channel c is present in the die map.
bool Present(const PreformatParam& p, unsigned c, unsigned j) {
    // From two dies per CE up, the multi-LUN map with 8 CEs a channel applies, otherwise the one
    // with 4. The test on j comes first because it guards the array index; 0xFF marks a CE that is
    // absent.
    if (p.ucDiePerCE >= 2) return j < 8 && p.bOriDieMapMultiLun[c][j] != 0xFF;
    return j < 4 && p.bOriDieMap[c][j] != 0xFF;
}

// The logical CE of physical CE j: its index in the CE map, or j itself.
unsigned LogicalCE(const PreformatParam& p, unsigned j) {
    // The map leads from logical to physical, so finding the logical CE means searching it
    // backwards. With a map starting 2, 0, 1, 3, physical CE 0 is found at index 1 and becomes
    // logical CE 1. If a value occurs twice, the lowest index wins.
    const bool multi = p.ucDiePerCE >= 2;
    const uint8_t* map = multi ? p.MPFwBankSetMultiLun : p.MPFwBankSet;
    // The search covers the configured CEs and is capped at the map's own size, so a large bank or
    // die count cannot read past its end. Four banks with two dies search 8 entries.
    const unsigned n = std::min<unsigned>(unsigned{p.MaxPhyBank} * p.ucDiePerCE, multi ? 8 : 4);
    for (unsigned i = 0; i < n; ++i)
        if (map[i] == j) return i;
    // A CE the map does not mention keeps its physical number, so callers get a usable index in
    // this case too.
    return j;
}

// Which channel a table page belongs to: the physical one in the super-die
// form, the logical one otherwise (channels without one get no page). The
// system table's walk does not trace its channels.
enum class PageChannel { Physical, Logical, LogicalUntraced };

// One table page per channel: allocated, marked and handed to fill(c, l,
// entry, w) with the physical channel c, the page's channel l and its entry;
// whether the page held everything is noted after fill returns.
template <class Fill>
void ForEachChannelPage(const Remap& rm, RemapPages& pages, PageChannel form, int base, unsigned kind,
                        Fill fill, std::size_t listAt = kMarkerBytes) {
    // The callback needs both channel numbers in the logical forms: the lists in _VectorInfo are
    // indexed by the physical c, while the page and its contents carry l.
    for (unsigned c = 0; c < rm.ChannelCount(); ++c) {
        // l starts as the physical number, and bRM_GetLogicalCH replaces it in place. In the
        // physical form it stays equal to c.
        uint8_t l = static_cast<uint8_t>(c);
        if (form != PageChannel::Physical) {
            if (!rm.bRM_GetLogicalCH(l)) continue;
            if (form == PageChannel::Logical) DebugTrace("######### - Physical CH %d, Logical CH %d\n", c, l);
        }
        // Pages are placed by the page's channel, not by the order of the walk: if physical
        // channel 2 maps to logical 0, its page lands at base + 0.
        const int entry = base + l;
        uint8_t* page = NewPage(rm, pages, entry);
        rm.vRM_SetTableMarker(page, kind);
        // The writer starts at listAt, by default just behind the marker bytes. A table with
        // further header fields has to pass a larger offset, as the system table does, or its list
        // would overwrite them.
        TablePageWriter w(page, rm.PageBytes(), listAt);
        fill(c, l, entry, w);
        NoteOverflow(pages, entry, w);
    }
}

// The CEs of physical channel c present in the die map, in order, each with
// its logical CE.
template <class Visit>
void ForEachPresentCE(const Remap& rm, const PreformatParam& p, unsigned c, Visit visit) {
    // The walk follows physical order, so the logical numbers written to the page need not ascend.
    // Use j to index the working set and lce for what goes into the page.
    for (unsigned j = 0; j < rm.CECount(); ++j) {
        if (!Present(p, c, j)) continue;
        const unsigned lce = LogicalCE(p, j);
        DebugTrace("######### - Physical CE %d, Logical CE %d\n", j, lce);
        visit(j, lce);
    }
}

// The LUNs of bank b in the super-die form: visit(l, e) with e the CE index
// of LUN l.
template <class Visit>
void ForEachLun(const PreformatParam& p, unsigned b, Visit visit) {
    // With 4 banks and 2 dies per CE, bank 1 visits CE index 1 as LUN 0 and CE index 5 as LUN 1.
    // LUN 0 comes first, which matters to callers that share a quota between LUNs.
    for (unsigned l = 0; l < p.ucDiePerCE; ++l)
        visit(l, b + l * p.MaxPhyBank);
}

// What the remap and virtual remap generators share at their ends: each
// channel page closes with its end tag and leaves its reserve entries and its
// size in the counts; the table closes with its totals, traced and counted.
// The virtual table's reserve total adds to what the counts already hold.
class RemapTableTally {
  public:
    // Picks the end tag, the count slots and the page-size array, so the two tables can use the
    // same closing code without writing into each other's counts.
    enum class Table { Remap, Virtual };
    // The tally keeps references to vi and counts, so both must outlive it.
    RemapTableTally(Table t, const _VectorInfo& vi, RemapTableCounts& counts)
        : virtual_(t == Table::Virtual), vi_(vi), counts_(counts) {}

    // Running totals over all channels, raised by the generators' callbacks. They are wider than
    // the 16-bit count slots, so clamping can wait until End.
    unsigned valid = 0, reserve = 0;

    // The end tag has to be written before Needed() is read, so that the recorded size includes
    // it. The channel is the page's own: physical in the super-die form, logical otherwise.
    void EndPage(TablePageWriter& w, uint16_t endValue, unsigned channel, unsigned inPage) {
        w.Entry(virtual_ ? TAG_VREMAP_END : TAG_REMAP_END, endValue);
        counts_.aw[(virtual_ ? RTC_RESERVE_VREMAP_CH : RTC_RESERVE_REMAP_CH) + channel] =
            static_cast<uint16_t>(inPage);
        (virtual_ ? counts_.adwVirtPageBytes : counts_.adwRemapPageBytes)[channel] =
            static_cast<uint32_t>(w.Needed());
    }

    // Call this once, after the last page. A second call for the virtual table would add its
    // reserves to the total again.
    void End() {
        const char* table = virtual_ ? "Virtual Remap" : "Remap";
        DebugTraceToFile(vi_.pPftLog, "[INFO] Total Valid %s : %d\n", table, valid);
        DebugTraceToFile(vi_.pPftLog, "[INFO] Total Reserve %s : %d\n", table, reserve);
        // Totals above 65535 are held at 65535 rather than wrapping to a small number.
        counts_.aw[virtual_ ? RTC_VALID_VREMAP : RTC_VALID_REMAP] =
            static_cast<uint16_t>(std::min(valid, 0xFFFFu));
        // A reference, because the virtual table reads the old value before replacing it: 10
        // already stored plus 50 new reserves gives 60. The plain remap table starts from 0 and so
        // replaces what was there.
        uint16_t& total = counts_.aw[virtual_ ? RTC_RESERVE_VREMAP : RTC_RESERVE_REMAP];
        total = static_cast<uint16_t>(std::min((virtual_ ? total : 0u) + reserve, 0xFFFFu));
    }

  private:
    bool virtual_;
    const _VectorInfo& vi_;
    RemapTableCounts& counts_;
};

} // namespace

// Remap pairs and virtual remap pairs draw on one budget of 7168 entries. What they leave is split
// evenly over the planes, and the division's remainder stays unused. The generators call this
// before writing, so both tables work with the same quota as long as the lists do not change in
// between.
uint16_t Remap::wRM_GetMaxReservedRemapPerPlane(const _VectorInfo& vi) const {
    long v = 0, w = 0;
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce) {
            // Virtual remap lists are kept per CE, without a plane index, so they are counted
            // outside the plane loop. Counting them inside would multiply them by the number of
            // planes.
            w += static_cast<long>(vi.aVirtRemapList[ch][ce].size());
            for (unsigned p = 0; p < PlaneCount(); ++p)
                v += static_cast<long>(vi.aRemapList[ch][ce][p].size());
        }
    // In super-die mode the dies are left out of the divisor, because there the LUNs of a bank
    // share one quota per plane. With 8 channels, 4 banks, 4 planes and 512 entries in use, 6656 /
    // 128 gives 52 for each bank and plane. Outside that mode, two dies per CE make the divisor
    // 256 and the quota 26.
    const long div =
        bRM_IsSuperDieMode()
            ? long{m_Param.MaxPhyChannel} * m_Param.MaxPhyBank * m_Param.ucPlanes
            : long{m_Param.MaxPhyChannel} * m_Param.MaxPhyBank * m_Param.ucDiePerCE * m_Param.ucPlanes;
    // More entries than 7,168 leave no room for reserves: 0, not a wrapped quota.
    const long quota = div > 0 ? std::max(0L, (7168 - v - w) / div) : 0;
    DebugTraceToFile(vi.pPftLog, "Remap Cnt = %ld, VirtRemap Cnt = %ld\n", v, w);
    DebugTraceToFile(vi.pPftLog, "Max Reserved Remap Per Plane = %ld\n", quota);
    return static_cast<uint16_t>(std::min(quota, 0xFFFFL));
}

// Both LUNs of a bank are folded under a single CE header, told apart by the unit number alone.
// Banks without defects still get their header, so the sequence of banks in the page has no gaps.
void Remap::vRM_GenDefectTableSuperDie(const _VectorInfo& vi, RemapPages& pages) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Defect Table Super Die===\n", P.bInstance);
    ForEachChannelPage(*this, pages, PageChannel::Physical, PA_DEFECT, TABLE_DEFECT, [&](unsigned c, uint8_t,
                                                                                          int, TablePageWriter& w) {
        for (unsigned b = 0; b < P.MaxPhyBank; ++b) {
            w.Entry(TAG_DEFECT_CE, static_cast<uint8_t>(b), static_cast<uint8_t>(c));
            DebugTrace("\nC:%X B:%X\n", c, b);
            ForEachLun(P, b, [&](unsigned l, unsigned e) {
                // LUN 0 keeps its unit numbers and LUN 1 is shifted past them: with an offset of
                // 0x800, unit 0x012 of LUN 1 is written as 0x812.
                const uint16_t off = l >= 1 ? P.wLunUnitOffset : 0;
                for (const MptDefRecord& r : vi.aDefectList[c][e]) {
                    const auto unit = static_cast<uint16_t>(r.wBlockUnit + off);
                    const uint8_t gid = bRM_EncodeGid(r.bPlaneMask);
                    w.Entry(unit, gid, static_cast<uint8_t>(c));
                    DebugTrace(l ? "(L1)U#%04X GID:%02X\n" : "(L0)U#%04X GID:%02X\n", unit, gid);
                }
                // Extended defects follow the ordinary ones of the same LUN and use the same entry
                // form, so the page itself does not show which list an entry came from.
                for (const MptDefRecord& r : vi.aExtDefectList[c][e]) {
                    const auto unit = static_cast<uint16_t>(r.wBlockUnit + off);
                    const uint8_t gid = bRM_EncodeGid(r.bPlaneMask);
                    w.Entry(unit, gid, static_cast<uint8_t>(c));
                    DebugTrace("U#%04X GID:%02X\n", unit, gid);
                }
            });
        }
        // For 4 banks and 2 dies per CE the end value is 4 * 3 - 1 = 11. The super-die remap
        // tables close with the same expression.
        w.Entry(TAG_DEFECT_END, static_cast<uint8_t>(P.MaxPhyBank * (P.ucDiePerCE + 1) - 1),
                static_cast<uint8_t>(c));
    });
}

// The logical form writes headers for present CEs alone and applies no LUN offset: every die has a
// CE index of its own here, so block units are written as recorded.
void Remap::vRM_GenDefectTable(const _VectorInfo& vi, RemapPages& pages) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Defect Table (Logical)===\n", P.bInstance);
    ForEachChannelPage(*this, pages, PageChannel::Logical, PA_DEFECT, TABLE_DEFECT, [&](unsigned c, uint8_t l,
                                                                                         int, TablePageWriter& w) {
        ForEachPresentCE(*this, P, c, [&](unsigned j, unsigned lce) {
            w.Entry(TAG_DEFECT_CE, static_cast<uint8_t>(lce), l);
            DebugTrace("\nC:%X B:%X\n", l, lce);
            // The lists are walked through pointers, ordinary defects first, without copying them.
            // They are indexed by the physical c and j, although the header and the entries carry
            // the logical lce and l.
            for (const auto* list : {&vi.aDefectList[c][j], &vi.aExtDefectList[c][j]})
                for (const MptDefRecord& r : *list) {
                    const uint8_t gid = bRM_EncodeGid(r.bPlaneMask);
                    w.Entry(r.wBlockUnit, gid, l);
                    DebugTrace("U#%04X GID:%02X\n", r.wBlockUnit, gid);
                }
        });
        // The end value is 0 in this form, not a figure derived from banks and dies as in the
        // super-die form.
        w.Entry(TAG_DEFECT_END, 0);
    });
}

// Each bank is written plane by plane: first the bad-to-good pairs of its LUNs, then reserve
// blocks up to the quota.
void Remap::vRM_GenRemapTableSuperDie(const _VectorInfo& vi, RemapPages& pages,
                                      RemapTableCounts& counts) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Remap Table Super Die===\n", P.bInstance);
    const uint16_t quota = wRM_GetMaxReservedRemapPerPlane(vi);
    RemapTableTally tally(RemapTableTally::Table::Remap, vi, counts);
    ForEachChannelPage(*this, pages, PageChannel::Physical, PA_REMAP, TABLE_REMAP, [&](unsigned c, uint8_t,
                                                                                        int, TablePageWriter& w) {
        unsigned inPage = 0;
        for (unsigned b = 0; b < P.MaxPhyBank; ++b) {
            w.Entry(TAG_REMAP_CE, static_cast<uint16_t>(b));
            // The die number stays 0 because the LUN is already expressed by the unit offset, not
            // by a die section of its own.
            w.Entry(TAG_REMAP_DIE, 0);
            // Counted per bank and plane, outside the LUN loop, so the LUNs share one quota. With
            // a quota of 52 and 40 reserves in LUN 0, LUN 1 can add 12 at most. Resetting it per
            // LUN would exceed the budget the quota was computed from.
            unsigned written[kPlanes] = {};
            for (unsigned p = 0; p < PlaneCount(); ++p) {
                w.Entry(TAG_REMAP_PLANE, static_cast<uint16_t>(p));
                DebugTrace("\nC:%X B:%X P:%X\n", c, b, p);
                // Switching the remap table off drops the pairs but not the headers or the
                // reserves. The quota does not look at this switch, so the dropped pairs still
                // reduce it.
                if (P.bEnRemapTbl)
                    ForEachLun(P, b, [&](unsigned l, unsigned e) {
                        const uint16_t off = l >= 1 ? P.wLunUnitOffset : 0;
                        for (const RmpRecord& r : vi.aRemapList[c][e][p]) {
                            const auto bad = static_cast<uint16_t>(r.wBad + off);
                            const auto good = static_cast<uint16_t>(r.wGood + off);
                            w.Entry(bad, good);
                            ++tally.valid;
                            DebugTrace(l ? "(L1)DB#%04X GB#%04X\n" : "(L0)DB#%04X GB#%04X\n", bad, good);
                        }
                    });
                ForEachLun(P, b, [&](unsigned l, unsigned e) {
                    const uint16_t off = l >= 1 ? P.wLunUnitOffset : 0;
                    for (const RmpRecord& r : vi.aReserveList[c][e][p]) {
                        // The break leaves this LUN's list alone; a following LUN is still visited
                        // but stops at its first record, since the count carries over.
                        if (written[p] >= quota) break;
                        // A reserve entry has ENTRY_RESERVE in the place of the bad unit, followed
                        // by the spare unit, shifted by the same LUN offset as the pairs.
                        w.Entry(ENTRY_RESERVE, static_cast<uint16_t>(r.wGood + off));
                        ++written[p];
                        ++tally.reserve;
                        ++inPage;
                    }
                });
            }
        }
        tally.EndPage(w, static_cast<uint16_t>(P.MaxPhyBank * (P.ucDiePerCE + 1) - 1), c, inPage);
    });
    tally.End();
}

// Differs from the super-die form in three ways: absent CEs are left out, units carry no LUN
// offset, and unused quota is partly filled with blank entries.
void Remap::vRM_GenRemapTable(const _VectorInfo& vi, RemapPages& pages, RemapTableCounts& counts) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Remap Table (Logical)===\n", P.bInstance);
    const uint16_t quota = wRM_GetMaxReservedRemapPerPlane(vi);
    RemapTableTally tally(RemapTableTally::Table::Remap, vi, counts);
    ForEachChannelPage(*this, pages, PageChannel::Logical, PA_REMAP, TABLE_REMAP, [&](unsigned c, uint8_t l,
                                                                                       int, TablePageWriter& w) {
        unsigned inPage = 0;
        ForEachPresentCE(*this, P, c, [&](unsigned j, unsigned lce) {
            w.Entry(TAG_REMAP_CE, static_cast<uint16_t>(lce));
            w.Entry(TAG_REMAP_DIE, 0);
            for (unsigned p = 0; p < PlaneCount(); ++p) {
                w.Entry(TAG_REMAP_PLANE, static_cast<uint16_t>(p));
                if (P.bEnRemapTbl)
                    for (const RmpRecord& r : vi.aRemapList[c][j][p]) {
                        w.Entry(r.wBad, r.wGood);
                        ++tally.valid;
                        DebugTrace("DB#%04X GB#%04X\n", r.wBad, r.wGood);
                    }
                // The count starts anew for each CE and plane, matching the quota's divisor, which
                // includes the dies outside super-die mode.
                unsigned written = 0;
                for (const RmpRecord& r : vi.aReserveList[c][j][p]) {
                    if (written >= quota) break;
                    w.Entry(ENTRY_RESERVE, r.wGood);
                    ++written;
                }
                tally.reserve += written;
                inPage += written;
                // Cannot go below zero, since the loop above stops as soon as written reaches the
                // quota.
                const unsigned freeEntries = quota - written;
                DebugTrace("######### - wFreeEntryNum is %d\n", freeEntries);
                // Blank entries hold ENTRY_RESERVE in both halves, at most 20 per plane. With a
                // quota of 26, 10 reserves written lead to 16 blanks, and none written to 20
                // rather than 26. They take up page space but do not count as reserves in the
                // tally.
                for (unsigned f = 0; f < std::min(freeEntries, 20u); ++f)
                    w.Entry(ENTRY_RESERVE, ENTRY_RESERVE);
            }
        });
        // The end value is the number of CEs walked, including any that were absent and got no
        // section.
        tally.EndPage(w, static_cast<uint16_t>(CECount()), l, inPage);
    });
    tally.End();
}

// Here a block number combines unit and plane as unit * planes + plane, so a CE needs no plane
// sections and a pair may lead from one plane to another. All pairs of a bank come before its
// reserves.
void Remap::vRM_GenVirtualRemapTableSuperDie(const _VectorInfo& vi, RemapPages& pages,
                                             RemapTableCounts& counts) const {
    const PreformatParam& P = m_Param;
    const unsigned planes = P.ucPlanes;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Virtual Remap Table===\n", P.bInstance);
    const uint16_t quota = wRM_GetMaxReservedRemapPerPlane(vi);
    RemapTableTally tally(RemapTableTally::Table::Virtual, vi, counts);
    ForEachChannelPage(*this, pages, PageChannel::Physical, PA_VREMAP, TABLE_VREMAP, [&](unsigned c, uint8_t,
                                                                                          int, TablePageWriter& w) {
        unsigned inPage = 0;
        for (unsigned b = 0; b < P.MaxPhyBank; ++b) {
            w.Entry(TAG_VREMAP_CE, static_cast<uint16_t>(b));
            DebugTrace("\nC:%X B:%X\n", c, b);
            ForEachLun(P, b, [&](unsigned l, unsigned e) {
                // Block numbers count planes as well as units, so the LUN offset has to be scaled
                // by the plane count. An offset of 0x800 units becomes 0x2000 with 4 planes.
                const unsigned off = l >= 1 ? unsigned{P.wLunUnitOffset} * planes : 0;
                for (const RmpRecord& r : vi.aVirtRemapList[c][e]) {
                    const auto bad = static_cast<uint16_t>(r.wBad + off);
                    const auto good = static_cast<uint16_t>(r.wGood + off);
                    w.Entry(bad, good);
                    ++tally.valid;
                    // Division and remainder by the plane count turn the block number back into
                    // unit and plane for the trace: with 4 planes, 0x42 shows as 0x10 and plane 2.
                    DebugTrace(l ? "(L1)DB#%04X(%d) GB#%04X(%d)\n" : "(L0)DB#%04X(%d) GB#%04X(%d)\n",
                               bad / planes, bad % planes, good / planes, good % planes);
                }
            });
            // Still counted per plane although the page has no plane sections, because the quota
            // is a per-plane figure. The LUNs of the bank share it, as in the remap table.
            unsigned written[kPlanes] = {};
            for (unsigned p = 0; p < PlaneCount(); ++p)
                ForEachLun(P, b, [&](unsigned l, unsigned e) {
                    const unsigned off = l >= 1 ? unsigned{P.wLunUnitOffset} * planes : 0;
                    for (const RmpRecord& r : vi.aReserveList[c][e][p]) {
                        if (written[p] >= quota) break;
                        // Reserve records hold unit and plane separately, unlike the virtual
                        // pairs, so they are combined here. Unit 0x10 in plane 2 of 4 gives 0x42,
                        // and in LUN 1 with a unit offset of 0x800 it gives 0x2042. The result is
                        // cut to 16 bits.
                        const auto block = static_cast<uint16_t>(r.wGood * planes + r.bPlane + off);
                        w.Entry(ENTRY_RESERVE, block);
                        DebugTrace(l ? "(L1)DB#%04X GB#%04X(%d)\n" : "(L0)DB#%04X GB#%04X(%d)\n",
                                   ENTRY_RESERVE, block, r.bPlane);
                        ++written[p];
                        ++tally.reserve;
                        ++inPage;
                    }
                });
        }
        tally.EndPage(w, static_cast<uint16_t>(P.MaxPhyBank * (P.ucDiePerCE + 1) - 1), c, inPage);
    });
    tally.End();
}

// The pairs are written unchanged, because aVirtRemapList already holds combined block numbers;
// only the reserves need converting.
void Remap::vRM_GenVirtualRemapTable(const _VectorInfo& vi, RemapPages& pages,
                                     RemapTableCounts& counts) const {
    const PreformatParam& P = m_Param;
    const unsigned planes = P.ucPlanes;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Virtual Remap Table (Logical)===\n", P.bInstance);
    const uint16_t quota = wRM_GetMaxReservedRemapPerPlane(vi);
    // Eight pages are requested up front whatever the channel count. The walk below adds markers
    // and end tags just to the channels it reaches, so the remaining pages carry neither.
    for (int i = 0; i < 8; ++i)
        NewPage(*this, pages, PA_VREMAP + i);
    RemapTableTally tally(RemapTableTally::Table::Virtual, vi, counts);
    // Every channel's page exists, also those of channels without a logical one.
    ForEachChannelPage(*this, pages, PageChannel::Logical, PA_VREMAP, TABLE_VREMAP, [&](unsigned c, uint8_t l,
                                                                                         int, TablePageWriter& w) {
        unsigned inPage = 0;
        ForEachPresentCE(*this, P, c, [&](unsigned j, unsigned lce) {
            w.Entry(TAG_VREMAP_CE, static_cast<uint16_t>(lce));
            for (const RmpRecord& r : vi.aVirtRemapList[c][j]) {
                w.Entry(r.wBad, r.wGood);
                ++tally.valid;
                DebugTrace("DB#%04X(%d) GB#%04X(%d)\n", r.wBad / planes, r.wBad % planes, r.wGood / planes,
                           r.wGood % planes);
            }
            // Unused quota is pooled over the planes of a CE, and the blanks follow after the last
            // plane's reserves, since this table has no plane sections to put them in.
            unsigned unused = 0;
            for (unsigned p = 0; p < PlaneCount(); ++p) {
                unsigned written = 0;
                for (const RmpRecord& r : vi.aReserveList[c][j][p]) {
                    if (written >= quota) break;
                    w.Entry(ENTRY_RESERVE, static_cast<uint16_t>(r.wGood * planes + r.bPlane));
                    ++written;
                }
                tally.reserve += written;
                inPage += written;
                unused += quota - written;
            }
            // The cap is 20 per plane but applies to the pool, so one plane may contribute more
            // than 20. With 4 planes and a quota of 26, 10 reserves in each plane leave 64 blanks;
            // with no reserves at all, 104 is cut to 80.
            for (unsigned f = 0; f < std::min(unused, 20u * planes); ++f)
                w.Entry(ENTRY_RESERVE, ENTRY_RESERVE);
        });
        tally.EndPage(w, static_cast<uint16_t>(CECount()), l, inPage);
    });
    tally.End();
}

// Lists the units that are bad on each CE. Entries are single words instead of pairs, and the CE
// number is added to the header tag itself.
void Remap::vRM_GenEarlyTableSuperDie(const _VectorInfo& vi, RemapPages& pages) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Early Table===\n", P.bInstance);
    ForEachChannelPage(*this, pages, PageChannel::Physical, PA_EARLY, TABLE_EARLY, [&](unsigned c, uint8_t,
                                                                                        int, TablePageWriter& w) {
        for (unsigned e = 0; e < CECount(); ++e) {
            w.Word(static_cast<uint16_t>(TAG_EARLY_CE + e));
            DebugTrace("\nC:%X B:%X\n", c, e);
            // CE indices run through all banks of LUN 0 before those of LUN 1, so with 4 banks
            // indices 0 to 3 are the first LUN.
            const bool firstLun = e < P.MaxPhyBank;
            for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo) {
                // The per-LUN counts rule out units that are good on this LUN before the plane
                // states are looked at.
                if ((firstLun ? sb.wFirstLunBad : sb.wOtherLunBad) == 0) continue;
                // One bad plane is enough, and the scan stops there, so a unit appears once per CE
                // however many of its planes are bad.
                bool bad = false;
                for (unsigned p = 0; p < PlaneCount() && !bad; ++p)
                    bad = IsCountedBad(sb.state[c][e][p]);
                if (!bad) continue;
                // Units of the other LUN are shifted by wDieUnit here, while the defect and remap
                // tables use wLunUnitOffset.
                const auto unit = static_cast<uint16_t>(sb.wBlockUnit + (firstLun ? 0 : P.wDieUnit));
                w.Word(unit);
                DebugTrace(firstLun ? "(L0)U#%04X\n" : "(L1)U#%04X\n", unit);
            }
        }
        // CE headers use the tag plus 0 up to CECount() - 1; the end word is a different tag plus
        // the count itself.
        w.Word(static_cast<uint16_t>(TAG_EARLY_END + CECount()));
    });
}

void Remap::vRM_GenEarlyTableLogical(const _VectorInfo& vi, RemapPages& pages) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Early Table (Logical)===\n", P.bInstance);
    ForEachChannelPage(*this, pages, PageChannel::Logical, PA_EARLY, TABLE_EARLY, [&](unsigned c, uint8_t, int,
                                                                                       TablePageWriter& w) {
        ForEachPresentCE(*this, P, c, [&](unsigned j, unsigned lce) {
            w.Word(static_cast<uint16_t>(TAG_EARLY_CE + lce));
            // Units come from up to three sources, so they are collected and sorted before
            // anything is written. A unit found in more than one source stays in the list more
            // than once.
            std::vector<uint16_t> units;
            for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo) {
                if (sb.wBadCount == 0) continue;
                bool bad = false;
                for (unsigned p = 0; p < PlaneCount() && !bad; ++p)
                    bad = IsCountedBad(sb.state[c][j][p]);
                if (bad) units.push_back(sb.wBlockUnit);
            }
            // With PatchPlane set, every fourth unit from 3 on is listed whatever its state: for a
            // wDieUnit of 12 these are 3, 7 and 11.
            if (P.PatchPlane) {
                DebugTrace("############YMTC9070 2plane FBB\n");
                for (unsigned m = 3; m < P.wDieUnit; m += 4)
                    units.push_back(static_cast<uint16_t>(m));
            }
            // Zero entries are skipped as unused slots. In this form the later-reserve units go to
            // every present CE, whereas vRM_GenEarlyTable adds them to the last one alone.
            for (uint16_t u : vi.awLaterReserveBU)
                if (u) units.push_back(u);
            vRM_SortWords(units.data(), units.size());
            for (uint16_t u : units) {
                w.Word(u);
                DebugTrace("U#%04X\n", u);
            }
            DebugTrace("CNT=%d\n", static_cast<int>(units.size()));
        });
        w.Word(static_cast<uint16_t>(TAG_EARLY_END + CECount()));
    });
}

// Works on whole super blocks: a unit qualifies by its total bad count, not by the state of the CE
// at hand, so the sections of all CEs start from the same units.
void Remap::vRM_GenEarlyTable(const _VectorInfo& vi, RemapPages& pages) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Early Table===\n", P.bInstance);
    // Without the partial table the threshold is 0, so a single bad plane is enough to list the
    // unit.
    const unsigned T = P.EnPartialTbl == 1 ? P.RmpPartialTHR : 0;
    DebugTrace("wBadCountTHRD=%d\n", T);
    ForEachChannelPage(*this, pages, PageChannel::Logical, PA_EARLY, TABLE_EARLY, [&](unsigned c, uint8_t, int,
                                                                                       TablePageWriter& w) {
        // Sections are written at the end: the last one gets the later-reserve units.
        std::vector<std::pair<uint16_t, std::vector<uint16_t>>> sections;
        ForEachPresentCE(*this, P, c, [&](unsigned, unsigned lce) {
            std::vector<uint16_t> units;
            for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo) {
                // The counterpart of the partial-good filter. With a threshold of 6, a unit with 6
                // bad planes goes to the partial-good table and one with 7 is listed here. For
                // SuperDieGroup 2 and up, the unit must be bad in all DiePlanes() planes to be
                // listed. Change this condition and the one in the partial-good methods together,
                // or a unit could land in both tables or in neither.
                const bool qualifies = P.SuperDieGroup < 2 ? sb.wBadCount > T : sb.wBadCount == DiePlanes();
                if (!qualifies) continue;
                units.push_back(sb.wBlockUnit);
                DebugTrace("U#%04X(%2d)\n", sb.wBlockUnit, sb.wBadCount);
            }
            if (P.PatchPlane) {
                DebugTrace("############YMTC9070 2plane FBB\n");
                for (unsigned m = 3; m < P.wDieUnit; m += 4)
                    units.push_back(static_cast<uint16_t>(m));
            }
            sections.emplace_back(static_cast<uint16_t>(TAG_EARLY_CE + lce), std::move(units));
        });
        // A channel without present CEs has no last section to extend; its page then holds just
        // the end word.
        if (!sections.empty()) {
            auto& last = sections.back().second;
            for (uint16_t u : vi.awLaterReserveBU)
                if (u) last.push_back(u);
            // Sorting covers the last section, which has just been extended. The others keep super
            // block order, with any PatchPlane units behind.
            vRM_SortWords(last.data(), last.size());
            for (uint16_t u : last)
                DebugTrace("U#%04X\n", u);
            DebugTrace("CNT=%d\n", static_cast<int>(last.size()));
        }
        for (const auto& [header, units] : sections) {
            w.Word(header);
            for (uint16_t u : units)
                w.Word(u);
        }
        w.Word(static_cast<uint16_t>(TAG_EARLY_END + CECount()));
    });
}

// Must apply the same filter as the candidate loop in bRM_GenPartialGoodTable, which cuts its list
// into pages by this count. If this one counted more, the page windows would reach past the end of
// that list.
uint16_t Remap::wRM_CountPartialGoodRecords(const _VectorInfo& vi) const {
    // Units below u0 are left out: the first one considered is 1 with four or more planes, 2 with
    // two planes and 4 with one.
    const unsigned u0 = m_Param.ucPlanes >= 4 ? 1 : m_Param.ucPlanes == 2 ? 2 : 4;
    unsigned n = 0;
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo) {
        if (sb.wBlockUnit < u0 || sb.wBadCount == 0) continue;
        // The comparison adds 1 or 0. Units without bad planes were skipped above, so those
        // counted are damaged but still usable in part.
        n += m_Param.SuperDieGroup < 2 ? sb.wBadCount <= m_Param.RmpPartialTHR : sb.wBadCount < DiePlanes();
    }
    return static_cast<uint16_t>(std::min(n, 0xFFFFu));
}

// Page layout: marker, record count, an index of 4 bytes per record, then one bitmap of W bytes
// per record. W has to be 32 or 64, as the bit formulas and the trace below handle just these. On
// false the page may be partly filled, so the caller must not use it.
bool Remap::FillPartialGoodPage(uint8_t* page, const std::vector<const SuperBlockBadInfo*>& window,
                                unsigned firstIndex, unsigned lastIndex, unsigned W,
                                const _VectorInfo& vi) const {
    const PreformatParam& P = m_Param;
    const unsigned n = static_cast<unsigned>(window.size());
    const std::size_t bitmapAt = PgBitmapOffset(n);
    // Checked before the first write, so no index or bitmap can run past the page. The bitmap
    // offset depends on n, which means the limit has to be worked out for each page.
    if (bitmapAt + std::size_t{W} * n > PageBytes()) {
        DebugTrace("[ERROR] Partial Good page of %d records does not fit %d bytes\n", n,
                   static_cast<int>(PageBytes()));
        return false;
    }
    vRM_SetTableMarker(page, TABLE_VREMAP);
    PutLE16(page + PG_COUNT_AT, n);
    DebugTraceToFile(vi.pPftLog, W == 32 ? "====================Partial Good Tbl =====================\n"
                                         : "====================Partial Good Tbl New=====================\n");
    DebugTrace("Total Partial Good Record = %d, wBitmapOffset=%d wStartIdx=%d wEndIdx=%d\n", n,
               static_cast<int>(bitmapAt), firstIndex, lastIndex);
    const bool multi = P.ucDiePerCE >= 2;
    for (unsigned i = 0; i < n; ++i) {
        const SuperBlockBadInfo& sb = *window[i];
        PutLE16(page + PG_INDEX_AT + 4 * i, sb.wBlockUnit);
        PutLE16(page + PG_INDEX_AT + 4 * i + 2, sb.wBadCount);
        uint8_t* bitmap = page + bitmapAt + std::size_t{W} * i;
        for (unsigned ch = 0; ch < ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < CECount(); ++ce) {
                // The single-die map has 4 CEs per channel, so higher CE numbers are treated as
                // absent instead of being read from it.
                const uint8_t die =
                    multi ? P.bOriDieMapMultiLun[ch][ce] : (ce < 4 ? P.bOriDieMap[ch][ce] : 0xFF);
                if (die == 0xFF) continue;
                // The die map byte carries two positions: 0x12 gives h = 1 and d = 2. Bits are
                // placed by these, not by the loop's ch and ce.
                const unsigned h = die >> 4, d = die & 0x0F;
                for (unsigned p = 0; p < PlaneCount(); ++p) {
                    const uint8_t st = sb.state[ch][ce][p];
                    if (!IsCountedBad(st)) continue;
                    DebugTrace("sbu CH:%X BANK:%X Plane%x type%x\n", ch, ce, p, st);
                    unsigned bit;
                    bool fits;
                    if (!multi) {
                        // With W = 32, each h takes 16 bits and each d takes 4: h = 1, d = 2,
                        // plane 3 gives 16 + 8 + 3 = 27, which is bit 3 of byte 3. With W = 64 the
                        // strides double to make room for 8 planes. A d of 4 or more would run
                        // into the bits of the next h, hence the check.
                        bit = W == 32 ? 16 * h + 4 * d + p : 32 * h + 8 * d + p;
                        fits = d < 4;
                    } else {
                        // The low nibble counts through the banks of both LUNs: with 4 banks, d =
                        // 5 is LUN 1, e = 1. For h = 2, plane 0 and W = 32 this gives 128 + 32 + 4
                        // = 164, which is bit 4 of byte 20. Limiting h to below 8 keeps a LUN
                        // inside its own half of the bitmap.
                        const unsigned lun = d / P.MaxPhyBank, e = d % P.MaxPhyBank;
                        bit = W == 32 ? 128 * lun + 16 * h + 4 * e + p : 256 * lun + 32 * h + 8 * e + p;
                        fits = e < 4 && h < 8;
                    }
                    // A position that does not fit fails the whole table. Leaving the bit out
                    // would present a bad plane as good.
                    if (!fits || bit >= W * 8) {
                        DebugTrace("[ERROR] Partial Good bit of die map byte 0x%02X does not fit C:%d B:%d\n",
                                   die, ch, ce);
                        return false;
                    }
                    bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | 1u << (bit % 8));
                }
            }
        // Used for the trace alone. The words are put together byte by byte, lowest first, so the
        // output does not depend on the host's byte order.
        uint64_t words[8] = {};
        for (unsigned k = 0; k < W / 8; ++k)
            for (unsigned b = 0; b < 8; ++b)
                words[k] |= uint64_t{bitmap[k * 8 + b]} << (8 * b);
        if (W == 32)
            DebugTraceToFile(vi.pPftLog, "[%03d] U#%04X(%3d) = 0x%016llX 0x%016llX 0x%016llX 0x%016llX\n", i,
                             sb.wBlockUnit, sb.wBadCount, (unsigned long long)words[0],
                             (unsigned long long)words[1], (unsigned long long)words[2],
                             (unsigned long long)words[3]);
        else
            DebugTraceToFile(
                vi.pPftLog,
                "[%03d] U#%04X(%3d) = 0x%016llX 0x%016llX 0x%016llX 0x%016llX 0x%016llX 0x%016llX "
                "0x%016llX 0x%016llX\n",
                i, sb.wBlockUnit, sb.wBadCount, (unsigned long long)words[0], (unsigned long long)words[1],
                (unsigned long long)words[2], (unsigned long long)words[3], (unsigned long long)words[4],
                (unsigned long long)words[5], (unsigned long long)words[6], (unsigned long long)words[7]);
    }
    return true;
}

// Spreads the partly usable super blocks over eight consecutive pages, each with its own marker,
// count and bitmaps. Returns false if there are too many records or one of the pages cannot be
// filled.
bool Remap::bRM_GenPartialGoodTable(const _VectorInfo& vi, RemapPages& pages) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen Partial Good Table===\n", P.bInstance);
    const std::size_t pageBytes = PageBytes();
    uint8_t* buffer = pages.Alloc(PA_PARTIAL_GOOD, 8 * pageBytes);
    const unsigned u0 = P.ucPlanes >= 4 ? 1 : P.ucPlanes == 2 ? 2 : 4;
    // Pointers into vi.vSuperBlockBadInfo, which must not change while the pages are being filled.
    std::vector<const SuperBlockBadInfo*> candidates;
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo) {
        if (sb.wBlockUnit < u0 || sb.wBadCount == 0) continue;
        const bool usable =
            P.SuperDieGroup < 2 ? sb.wBadCount <= P.RmpPartialTHR : sb.wBadCount < DiePlanes();
        if (usable) candidates.push_back(&sb);
    }
    const unsigned N = wRM_CountPartialGoodRecords(vi);
    // More than 4 planes need the 64-byte bitmap, so fewer records fit a page. Capacity and width
    // belong together and have to be chosen by the same condition.
    const unsigned C = P.ucPlanes > 4 ? PG_CAPACITY_8 : PG_CAPACITY_4;
    const unsigned W = P.ucPlanes > 4 ? 64 : 32;
    bool ok = true;
    if (N > 8 * C) {
        // Cut candidates would be used as full super blocks by the firmware.
        DebugTrace("[ERROR] Partial Good records %d over the table's %d\n", N, 8 * C);
        ok = false;
    }
    // P1 counts the pages up to and including the one with the remainder. If C were 100, 250
    // records would give P1 = 3 and R = 50: two full pages and one with 50. With 200 records the
    // third page is empty, and with 800 P1 is 9, but the loop ends after the eight full pages.
    const unsigned P1 = N / C + 1, R = N % C;
    // Pages behind the last used one get an empty window and are still filled in, so they carry a
    // marker and a count of 0. The loop stops at the first page that fails.
    for (unsigned p = 0; p < 8 && ok; ++p) {
        unsigned first = 0, end = 0;
        if (p < P1) {
            first = p * C;
            end = p == P1 - 1 ? first + R : first + C;
        }
        std::vector<const SuperBlockBadInfo*> window(candidates.begin() + first, candidates.begin() + end);
        ok = FillPartialGoodPage(buffer + p * pageBytes, window, first, end ? end - 1 : 0, W, vi);
    }
    DebugTraceToFile(vi.pPftLog, "\n===[%d] END Gen Partial Good Table===\n", P.bInstance);
    return ok;
}

// Lists the good units, the reverse of the early table: a single bad plane excludes a unit, with
// no threshold applied. Each page made receives the same list.
void Remap::vRM_GenSystemTable(const _VectorInfo& vi, RemapPages& pages) const {
    const PreformatParam& P = m_Param;
    DebugTraceToFile(vi.pPftLog, "\n===[%d] Gen System Table (Logical)===\n", P.bInstance);
    // Indexed by block unit, so the list below can be written in ascending order whatever the
    // order of the super blocks. Units at or beyond wDieUnit are ignored, as they would lie
    // outside the vector.
    std::vector<bool> bad(P.wDieUnit, false);
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        if (sb.wBadCount > 0 && sb.wBlockUnit < bad.size()) bad[sb.wBlockUnit] = true;
    // Remembers which entries got a page, since channels without a logical one are skipped and
    // their entries must not be touched afterwards.
    std::vector<int> made;
    ForEachChannelPage(
        *this, pages, PageChannel::LogicalUntraced, PA_SYSTEM, TABLE_SYSTEM,
        [&](unsigned, uint8_t, int entry, TablePageWriter& w) {
            w.Word(TAG_SYSTEM_START);
            // The first unit depends on the plane count: 4 with one plane, 2 with two, 1 with four
            // and 0 with eight. ucPlanes must not be 0 here.
            for (unsigned u = 4u / P.ucPlanes; u < P.wDieUnit; ++u)
                if (!bad[u]) w.Word(static_cast<uint16_t>(u));
            w.Word(TAG_SYSTEM_END);
            made.push_back(entry);
        },
        SYS_LIST_AT);
    // The count goes into a fixed header field, outside the writer's list. It is taken from
    // m_Result, so that value has to be final before this method runs.
    for (int entry : made)
        PutLE16(pages.page[static_cast<std::size_t>(entry)].data() + SYS_HSPD_AT,
                m_Result.wHSPD_BLK_Qnty_Count);
}
