// Virtual remap, super-die groups and the spare reserves.
#include "sorting/remap.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"

#include <cmath>
#include <cstring>

using namespace remap;

// Returns the bad-plane count of the worst single die, not a total: dies with 3 and 5 bad planes
// give 5. A clear mask bit is a bad plane. Duplicate records of a unit are counted again, so the
// result can exceed the real number.
uint16_t Remap::wRM_CountBadPlanes(const _VectorInfo& vi) const {
    unsigned best = 0;
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce) {
            unsigned n = 0;
            for (const MptDefRecord& r : vi.aDefectList[ch][ce])
                for (unsigned p = 0; p < PlaneCount(); ++p)
                    n += !(r.bPlaneMask >> p & 1);
            best = std::max(best, n);
        }
    return static_cast<uint16_t>(best);
}

bool Remap::bRM_IsVirtualRemapCandidate(uint8_t st, uint16_t u, uint8_t plane, const _VectorInfo& vi,
                                        uint16_t threshold, uint16_t /*badCount*/) const {
    // In this mode the threshold is a unit number and planes already used as spares are left out.
    // A unit above a threshold of at least 1 is 2 or higher, so the low-block check below is not
    // needed here.
    if ((m_Param.RemapFilter & 2) && threshold > 0) return u > 0 && st == PLANE_BAD && u > threshold;
    if (u <= 1) {
        // Units 0 and 1 are checked by block number. With the default limits of 3 and 4 planes,
        // unit 0 is blocks 0..3 and stays out, while unit 1 is blocks 4..7 and may be remapped;
        // with 2 planes both units stay out.
        const unsigned blk = unsigned{u} * m_Param.ucPlanes + plane;
        return st == PLANE_BAD && blk > vi.abLowBlockLimit[0] && blk > vi.abLowBlockLimit[1];
    }
    return st == PLANE_BAD || st == PLANE_SPARE_USED;
}

// Searches the list from its end for a good plane on the same channel and CE, so super blocks late
// in the list are used up first. The plane found may differ from the bad one. A return of 0 means
// no donor, which is why unit 0 cannot serve as one.
uint16_t Remap::wRM_FindVirtualSpareUnit(uint8_t ch, uint8_t ce, uint16_t boundary, const _VectorInfo& vi,
                                         uint16_t unit, uint8_t& plane) const {
    for (auto it = vi.vSuperBlockBadInfo.rbegin(); it != vi.vSuperBlockBadInfo.rend(); ++it) {
        const SuperBlockBadInfo& s = *it;
        // A super block without bad planes is not broken up to repair another. The boundary unit
        // itself may donate, whereas vRM_VirtualRemap repairs only units above it.
        if (s.wBlockUnit == unit || s.wBadCount == 0 || s.wBlockUnit < boundary) continue;
        bool lent = false;
        // A super block that has itself received a virtual plane on this die gives none away, as
        // that would break what was just repaired.
        for (unsigned p = 0; p < PlaneCount() && !lent; ++p)
            lent = s.state[ch][ce][p] == PLANE_VIRTUAL;
        if (lent) continue;
        for (unsigned p = 0; p < PlaneCount(); ++p)
            if (s.state[ch][ce][p] == PLANE_GOOD) {
                plane = static_cast<uint8_t>(p);
                return s.wBlockUnit;
            }
    }
    return 0;
}

// Repairs bad planes with good planes of other defective super blocks, working from the front of
// the list while the donor search works from the back. Each success changes plane states and bad
// counts, which later searches depend on.
void Remap::vRM_VirtualRemap(_VectorInfo& vi, uint8_t* hash, uint16_t boundary) const {
    auto& list = vi.vSuperBlockBadInfo;
    const unsigned planes = m_Param.ucPlanes;
    // Estimates how many super blocks the worst die can still fill. With 10 listed super blocks, 4
    // planes and 7 bad planes on that die, (40 - 7) / 4 = 8.25 rounds up to 9. A result of 0 sets
    // no limit either.
    const double span = std::ceil((double(list.size()) * planes - wRM_CountBadPlanes(vi)) / planes);
    // A negative span (duplicate defect records) sets no limit.
    const std::size_t limit = span > 0 ? static_cast<std::size_t>(span) : SIZE_MAX;
    std::size_t count = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].wBlockUnit <= boundary) continue;
        for (unsigned ch = 0; ch < ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < CECount(); ++ce)
                for (unsigned p = 0; p < PlaneCount(); ++p) {
                    SuperBlockBadInfo& sb = list[i];
                    const uint8_t st = sb.state[ch][ce][p];
                    if (!bRM_IsVirtualRemapCandidate(st, sb.wBlockUnit, static_cast<uint8_t>(p), vi,
                                                     m_Param.VirtRemapThreshold, sb.wBadCount))
                        continue;
                    const auto c8 = static_cast<uint8_t>(ch), e8 = static_cast<uint8_t>(ce);
                    uint8_t q = 0;
                    const uint16_t donor = wRM_FindVirtualSpareUnit(c8, e8, boundary, vi, sb.wBlockUnit, q);
                    if (!donor) continue;
                    // The hash entry comes first because it can be refused. The plane then becomes
                    // PLANE_HASH_FULL and the donor stays free for another plane. Bad, spare-used
                    // and hash-full planes all count as bad, so this path needs no recount.
                    if (!bRM_AddRemapHashEntry(c8, e8, hash, HashUnit(sb.wBlockUnit, ce, m_Param.MaxPhyBank),
                                               static_cast<uint8_t>(p))) {
                        SetState(vi, sb, ch, ce, p, PLANE_HASH_FULL);
                        continue;
                    }
                    // Both sides are stored as block numbers: with 4 planes, donor unit 100 plane
                    // 2 is 402 and bad unit 50 plane 1 is 201. Channel 2, CE 3 packs to 0x43.
                    vi.aVirtRemapList[ch][ce].push_back(
                        RmpRecord{static_cast<uint16_t>(donor * planes + q),
                                  static_cast<uint16_t>(sb.wBlockUnit * planes + p),
                                  static_cast<uint8_t>(ch << 5 | ce), static_cast<uint8_t>(p)});
                    SetState(vi, sb, ch, ce, p,
                             st == PLANE_SPARE_USED ? PLANE_VIRTUAL_ON_SPARE : PLANE_VIRTUAL);
                    vRM_SetPlaneState(c8, e8, vi, PLANE_VIRTUAL_DONOR, donor, q);
                    // Recount before the next search: the donor now has one more bad plane and the
                    // repaired super block one fewer, and a count that reaches 0 rules a super
                    // block out as donor.
                    vRM_UpdateSuperBlockBadCount(vi);
                }
        // A super block above the boundary uses up the limit even if nothing in it was repaired.
        if (++count == limit) break;
    }
}

// Rebuilds the bitmap of units that hold virtually remapped planes from aVirtRemapList, then logs
// it, so it has to run after vRM_VirtualRemap. Clearing first keeps bits of an earlier call from
// surviving.
void Remap::vRM_MarkVirtualPlanes(_VectorInfo& vi) const {
    vi.abVirtualInfo.fill(0);
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            for (const RmpRecord& r : vi.aVirtRemapList[ch][ce]) {
                // Dividing by the planes turns the block back into its unit: block 201 with 4
                // planes is unit 50, which is bit 2 of byte 6.
                const unsigned unit = r.wBad / m_Param.ucPlanes;
                if (unit < kMaxUnits) vi.abVirtualInfo[unit >> 3] |= static_cast<uint8_t>(1u << (unit & 7));
            }
    // The cap keeps the log loops inside the array when a die has more units than the bitmap
    // holds.
    const unsigned bytes = std::min<unsigned>(m_Param.wDieUnit / 8u, kVirtualInfoBytes);
    DebugTraceToFile(vi.pPftLog, "===Virtual Info===\n");
    for (unsigned j = 0; j < bytes; ++j)
        for (unsigned k = 0; k < 8; ++k)
            if (vi.abVirtualInfo[j] >> k & 1)
                DebugTraceToFile(vi.pPftLog, "SBU#0x%04X is Virtual Plane\n", j * 8 + k);
    DebugTraceToFile(vi.pPftLog, "\n");
    DebugTraceToFile(vi.pPftLog, "===Virtual Info RAW===\n");
    for (unsigned j = 0; j < bytes; ++j) {
        if (j != 0 && j % 16 == 0) DebugTraceToFile(vi.pPftLog, "\n");
        DebugTraceToFile(vi.pPftLog, " %02X", vi.abVirtualInfo[j]);
    }
    DebugTraceToFile(vi.pPftLog, "\n");
}

namespace {

// Bounds are inclusive at both ends. The CE numbers count within one LUN; they are not logical
// CEs.
struct Range {
    unsigned firstLun, lastLun, firstCE, lastCE;
};

// The group ranges of the super-die table; false for combinations it has none for.
bool GroupRanges(unsigned groups, unsigned L, unsigned B, Range (&r)[kGroups]) {
    // With several LUNs, two groups split the LUNs and share the CEs: 4 LUNs give 0..1 and 2..3.
    if (groups == 2 && L > 1) {
        r[0] = {0, (L - 1) / 2, 0, B - 1};
        r[1] = {L / 2, L - 1, 0, B - 1};
        return true;
    }
    // A single LUN can only be split by CE: 4 CEs give 0..1 and 2..3.
    if (groups == 2 && L == 1 && B >= 2) {
        r[0] = {0, 0, 0, (B - 1) / 2};
        r[1] = {0, 0, B / 2, B - 1};
        return true;
    }
    if (groups == 4 && L == 4) {
        for (unsigned g = 0; g < 4; ++g)
            r[g] = {g, g, 0, B - 1};
        return true;
    }
    if (groups == 4 && L == 2 && B >= 2) {
        r[0] = {0, 0, 0, (B - 1) / 2};
        r[1] = {0, 0, B / 2, B - 1};
        r[2] = {1, 1, 0, (B - 1) / 2};
        r[3] = {1, 1, B / 2, B - 1};
        return true;
    }
    if (groups == 4 && L == 1 && B >= 4) {
        // With 8 CEs q is 2, giving CEs 0..1, 2..3, 4..5 and 6..7.
        const unsigned q = B / 4;
        r[0] = {0, 0, 0, (B - 1) / 4};
        r[1] = {0, 0, q, 2 * q - 1};
        r[2] = {0, 0, 2 * q, 3 * q - 1};
        r[3] = {0, 0, 3 * q, B - 1};
        return true;
    }
    // Other combinations, a single group included, have no ranges.
    return false;
}

} // namespace

// Works in two passes over the super blocks. The first undoes plane remaps in groups with too many
// bad planes; the second records the defects of each group and reserves the good planes of groups
// over the limit. Group records are appended without clearing, so a second call on the same set
// would add to them.
void Remap::vRM_InitSuperDieGroups(_VectorInfo& vi) const {
    const unsigned groups = m_Param.SuperDieGroup;
    const unsigned B = m_Param.MaxPhyBank;
    Range r[kGroups] = {};
    // Returning here leaves the working set untouched and also keeps a group count of 0 from
    // reaching the division below.
    if (!GroupRanges(groups, m_Param.ucDiePerCE, B, r)) {
        DebugTrace("[ERROR] No super-die group ranges for %d groups, %d LUNs, %d CEs\n", groups,
                   m_Param.ucDiePerCE, B);
        return;
    }
    for (unsigned g = 0; g < groups; ++g) {
        vi.aSuperDieGroup[g].bFirstLun = static_cast<uint8_t>(r[g].firstLun);
        vi.aSuperDieGroup[g].bLastLun = static_cast<uint8_t>(r[g].lastLun);
        vi.aSuperDieGroup[g].bFirstCE = static_cast<uint8_t>(r[g].firstCE);
        vi.aSuperDieGroup[g].bLastCE = static_cast<uint8_t>(r[g].lastCE);
    }
    // The threshold is shared out with the remainder dropped: 10 over 4 groups allows 2 bad planes
    // per group.
    const unsigned limit = m_Param.RmpPartialTHR / groups;
    // Visit every plane of group g of a super block.
    auto forPlanes = [&](unsigned g, auto&& fn) {
        for (unsigned ch = 0; ch < ChannelCount(); ++ch)
            for (unsigned lun = r[g].firstLun; lun <= r[g].lastLun; ++lun)
                for (unsigned ce = r[g].firstCE; ce <= r[g].lastCE; ++ce) {
                    // Logical CEs number the LUNs one after another: with 2 CEs per LUN, LUN 1 CE
                    // 1 is 3. Numbers beyond the state array are skipped.
                    const unsigned lce = lun * B + ce;
                    if (lce >= kLogicalCEs) continue;
                    for (unsigned p = 0; p < PlaneCount(); ++p)
                        fn(ch, lce, p);
                }
    };
    auto& list = vi.vSuperBlockBadInfo;
    // Super blocks by ascending unit; the list itself keeps its order.
    std::vector<std::size_t> byUnit(list.size());
    for (std::size_t i = 0; i < byUnit.size(); ++i)
        byUnit[i] = i;
    std::stable_sort(byUnit.begin(), byUnit.end(),
                     [&](std::size_t a, std::size_t b) { return list[a].wBlockUnit < list[b].wBlockUnit; });

    for (std::size_t i : byUnit) {
        if (list[i].wBadCount == 0) continue;
        for (unsigned g = 0; g < groups; ++g) {
            unsigned n = 0;
            forPlanes(g, [&](unsigned ch, unsigned ce, unsigned p) {
                const uint8_t st = list[i].state[ch][ce][p];
                n += st == PLANE_BAD || st == PLANE_SPARE_USED;
            });
            if (n <= limit) continue;
            forPlanes(g, [&](unsigned ch, unsigned ce, unsigned p) {
                SuperBlockBadInfo& sb = list[i];
                if (sb.state[ch][ce][p] != PLANE_REMAPPED) return;
                const auto c8 = static_cast<uint8_t>(ch), e8 = static_cast<uint8_t>(ce);
                const auto p8 = static_cast<uint8_t>(p);
                // Look up the spare before removing the record that names it. Afterwards the plane
                // is bad again and the spare good, which can lower the count of a super block
                // visited later in this pass.
                const uint16_t spare = wRM_FindRemapRecord(c8, e8, vi, sb.wBlockUnit, p8);
                if (!spare) return;
                bRM_RemoveRemapRecord(c8, e8, vi, sb.wBlockUnit, p8);
                SetState(vi, sb, ch, ce, p, PLANE_BAD);
                vRM_SetPlaneState(c8, e8, vi, PLANE_GOOD, spare, p8);
                vRM_UpdateSuperBlockBadCount(vi);
            });
        }
    }
    // A separate pass, because the first one may still return spares to super blocks it has
    // already visited.
    for (std::size_t i : byUnit) {
        if (list[i].wBadCount == 0) continue;
        for (unsigned g = 0; g < groups; ++g) {
            SuperBlockBadInfo copy;
            // Start with every plane good, so that defects of other groups do not show in this
            // group's record.
            std::memset(copy.state, PLANE_GOOD, sizeof copy.state);
            copy.wBlockUnit = list[i].wBlockUnit;
            unsigned n = 0;
            forPlanes(g, [&](unsigned ch, unsigned ce, unsigned p) {
                const uint8_t st = list[i].state[ch][ce][p];
                if (st == PLANE_BAD || st == PLANE_SPARE_USED) {
                    copy.state[ch][ce][p] = st;
                    ++n;
                }
            });
            if (n == 0) continue;
            // Remaining good planes of an over-limit group become reserves. The group's copy shows
            // them as bad, while the main list marks them PLANE_RESERVED. With 3 bad and 13 good
            // planes at a limit of 2, the recorded count is 16.
            if (n > limit)
                forPlanes(g, [&](unsigned ch, unsigned ce, unsigned p) {
                    SuperBlockBadInfo& sb = list[i];
                    if (sb.state[ch][ce][p] != PLANE_GOOD) return;
                    copy.state[ch][ce][p] = PLANE_BAD;
                    vi.aReserveList[ch][ce][p].push_back(RmpRecord{sb.wBlockUnit, RMP_NO_BAD,
                                                                   static_cast<uint8_t>(ch << 5 | ce),
                                                                   static_cast<uint8_t>(p)});
                    SetState(vi, sb, ch, ce, p, PLANE_RESERVED);
                    vRM_UpdateSuperBlockBadCount(vi);
                    ++n;
                });
            copy.wBadCount = static_cast<uint16_t>(n);
            vi.aSuperDieGroup[g].vGroupBadInfo.push_back(copy);
        }
    }
}

// Turns good planes of super blocks above the threshold into reserves. Without the partial table
// the threshold is 0, so one bad plane is enough. The donor search looks for PLANE_GOOD, so planes
// reserved here are no longer available to a virtual remap.
void Remap::vRM_CollectGoodPlaneRecords(_VectorInfo& vi) const {
    const unsigned threshold = m_Param.EnPartialTbl == 1 ? m_Param.RmpPartialTHR : 0;
    auto& list = vi.vSuperBlockBadInfo;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].wBadCount <= threshold) continue;
        for (unsigned ch = 0; ch < ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < CECount(); ++ce)
                for (unsigned p = 0; p < PlaneCount(); ++p) {
                    SuperBlockBadInfo& sb = list[i];
                    if (sb.state[ch][ce][p] != PLANE_GOOD) continue;
                    // In the reserve lists wGood is a unit number, not a block number as in
                    // aVirtRemapList; the plane is kept in bPlane.
                    vi.aReserveList[ch][ce][p].push_back(RmpRecord{sb.wBlockUnit, RMP_NO_BAD,
                                                                   static_cast<uint8_t>(ch << 5 | ce),
                                                                   static_cast<uint8_t>(p)});
                    SetState(vi, sb, ch, ce, p, PLANE_RESERVED);
                    vRM_UpdateSuperBlockBadCount(vi);
                }
    }
}

// Reserves the highest unit that is absent from the super-block list, on every die and plane. The
// list must already be filled, and wDieUnit must be above 0 because it is the divisor and sets the
// start.
void Remap::vRM_PickLaterReserveBU(_VectorInfo& vi) const {
    constexpr unsigned kTarget = 1;
    const unsigned start = m_Param.wDieUnit - 1u;
    std::vector<bool> listed(m_Param.wDieUnit, false);
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        if (sb.wBlockUnit < listed.size()) listed[sb.wBlockUnit] = true;
    // Pool ratio: the share of the die's units that are in the super-block list.
    const double pool = double(vi.vSuperBlockBadInfo.size()) / m_Param.wDieUnit;
    DebugTrace("fRmpPoolRatio=%f wTargetCnt=%d, wStartBU=%d\n", pool, kTarget, start);
    unsigned picked = 0;
    // Units 0 to 2 are never picked.
    for (unsigned u = start; u > 2; --u) {
        if (picked == kTarget) {
            DebugTrace("JUMP EXIT. wCount=%d, wTargetCnt=%d\n", picked, kTarget);
            break;
        }
        // With PatchPlane set, units 3, 7, 11 and so on are passed over: on a die of 1000 units,
        // 999 is skipped and 998 is tried next.
        if (listed[u] || (m_Param.PatchPlane && u % 4 == 3)) continue;
        for (unsigned ch = 0; ch < ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < CECount(); ++ce)
                for (unsigned p = 0; p < PlaneCount(); ++p)
                    vi.aReserveList[ch][ce][p].push_back(RmpRecord{static_cast<uint16_t>(u), RMP_NO_BAD,
                                                                   static_cast<uint8_t>(ch << 5 | ce),
                                                                   static_cast<uint8_t>(p)});
        DebugTrace("Pick BU:0x%04X as Later Reserve BU\n", u);
        // Zero marks a free slot, which works because a picked unit is at least 3. If no slot is
        // free, the unit is still in the reserve lists but not recorded here.
        for (uint16_t& slot : vi.awLaterReserveBU)
            if (slot == 0) {
                slot = static_cast<uint16_t>(u);
                break;
            }
        ++picked;
    }
}
