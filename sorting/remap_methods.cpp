// Plane remap methods: a bad plane of one unit is replaced by the same plane,
// channel and logical CE of a spare unit, as far as the firmware's remap hash
// has room.
#include "sorting/remap.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"

#include <cmath>
#include <cstring>

using namespace remap;

// Books one place in the remap hash for a bad plane and returns false when there is none. An index
// from 0x800 up has two buckets to try, the one with the top bit cleared first and then its own; a
// lower index has just one. The array therefore needs 4096 counters. Unit 0xFFFF needs no place
// and succeeds.
bool Remap::bRM_AddRemapHashEntry(uint8_t ch, uint8_t ce, uint8_t* hash, uint16_t unit, uint8_t plane) const {
    if (unit == 0xFFFF) return true;
    const PreformatParam& p = m_Param;
    // The CE is reduced to its bank within one die, then translated through the four entries of
    // FwBankSet.
    const uint32_t phyCE = p.FwBankSet[(ce % p.MaxPhyBank) & 3];
    uint16_t block = static_cast<uint16_t>(unit * p.ucPlanes + plane);
    uint32_t die = 0;
    if (bRM_IsSuperDieMode()) {
        // In super-die mode the unit number itself tells the die, which is why HashUnit raises it
        // for the second half of the CEs. In the other mode a CE from MaxPhyBank up means the
        // second die, and the block is shifted here.
        die = unit > p.wLunUnitOffset ? 1 : 0;
    } else if (p.wLunUnitOffset > 0 && ce >= p.MaxPhyBank) {
        block = static_cast<uint16_t>(block + p.wLunUnitOffset * p.ucPlanes);
        die = 1;
    }
    // The key packs the block into bits 0 to 15, the channel from bit 16, the CE from bit 19 and
    // the die into bit 23. Block 0x1234 on channel 1, CE 0, die 0 gives 0x11234.
    const uint32_t key = (block | uint32_t{ch} << 16 | phyCE << 19 | die << 23) & 0x1FFFFFF;
    // Folds the upper twelve bits onto the lower ones: 0x11234 becomes 0x011 xor 0x234 = 0x225.
    // The same block on die 1 gives 0xA25, which tries bucket 0x225 first and then 0xA25.
    const uint32_t index = ((key >> 12) & 0xFFF) ^ (key & 0xFFF);
    if (hash[index & 0x7FF] < kHashBucketDepth) {
        ++hash[index & 0x7FF];
        return true;
    }
    if (hash[index] < kHashBucketDepth) {
        ++hash[index];
        return true;
    }
    // Saturate: a wrapped u8 would hand out four more places in a full bucket.
    if (hash[index] < 0xFF) ++hash[index];
    DebugTrace("=====================================================\n");
    DebugTrace("Fail: CH=%x, CE=%x, DIE=%x, BLK=%2x, Entry=%4d (%d) \n", ch, phyCE, die, block, index,
               hash[index]);
    // The caller must not add a record now, as the firmware's table would have no place for it.
    return false;
}

// Decides by the policy whether a unit with n bad planes is worth repairing. With RmpPartialTHR 4
// and 16 die planes, policy 1 takes 5 to 15 and policy 2 takes 0 to 15; other policies take any
// count.
bool Remap::bRM_IsBadCountInRemapRange(uint16_t n) const {
    switch (m_Param.PartialRemapPolicy) {
    case 1:
        return n > m_Param.RmpPartialTHR && n < DiePlanes();
    case 2:
        return n < DiePlanes();
    default:
        return true;
    }
}

// Tells whether a plane should be remapped. Each branch demands PLANE_BAD; the filter adds limits
// on the unit number (t) and on the unit's bad count (n). A filter bit whose number is zero falls
// through to a later rule, except for filter 3, which accepts nothing while t is 0.
bool Remap::bRM_IsRemapCandidate(uint8_t st, uint16_t u, uint8_t plane, const _VectorInfo& vi, uint16_t t,
                                 uint16_t n) const {
    const uint8_t filter = m_Param.RemapFilter;
    if (filter == 3) return st == PLANE_BAD && u > 0 && t > 0 && u > t && bRM_IsBadCountInRemapRange(n);
    if ((filter & 1) && n > 0) return st == PLANE_BAD && bRM_IsBadCountInRemapRange(n);
    if ((filter & 2) && t > 0) return st == PLANE_BAD && u > 0 && u > t;
    if (filter & 2) return st == PLANE_BAD && u > 0 && bRM_IsBadCountInRemapRange(n);
    if (u <= 1) {
        // The first two units have extra limits by block: unit 1, plane 2 at 4 planes is block 6,
        // and both low block limits must lie below 6.
        const unsigned blk = unsigned{u} * m_Param.ucPlanes + plane;
        return st == PLANE_BAD && blk > vi.abLowBlockLimit[0] && blk > vi.abLowBlockLimit[1];
    }
    return st == PLANE_BAD;
}

// Takes the first partly bad unit ahead of the boundary entry whose plane is good. "Ahead" means
// list order, not unit number, so the result depends on how the list is sorted. Units 0 and 1 are
// not given out, which leaves 0 free to mean that no spare was found.
uint16_t Remap::wRM_FindSpareUnitBelow(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t boundary,
                                       uint8_t plane) const {
    for (const SuperBlockBadInfo& s : vi.vSuperBlockBadInfo) {
        if (s.wBlockUnit == boundary) break;
        if (s.state[ch][ce][plane] == PLANE_GOOD && s.wBlockUnit > 1 && s.wBadCount > 0 &&
            s.wBadCount < m_Param.RmpPartialTHR)
            return s.wBlockUnit;
    }
    return 0;
}

// Searches from the end of the list and stops at the unit to be repaired, so a spare comes from
// behind that unit and two units cannot end up repairing each other in this way.
uint16_t Remap::wRM_FindSpareUnitFromEnd(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint16_t unit,
                                         uint8_t plane) const {
    for (auto it = vi.vSuperBlockBadInfo.rbegin(); it != vi.vSuperBlockBadInfo.rend(); ++it) {
        if (it->wBlockUnit == unit) break;
        if (it->state[ch][ce][plane] == PLANE_GOOD && it->wBlockUnit > 1) return it->wBlockUnit;
    }
    return 0;
}

// Like wRM_FindSpareUnitFromEnd, but the spare must lie on the same side of the boundary as the
// unit. A unit equal to the boundary counts as above it, while the boundary unit itself is not
// given out.
uint16_t Remap::wRM_FindSpareUnitFromEndInRange(uint8_t ch, uint8_t ce, const _VectorInfo& vi,
                                                uint16_t boundary, uint16_t unit, uint8_t plane) const {
    const bool above = unit >= boundary;
    for (auto it = vi.vSuperBlockBadInfo.rbegin(); it != vi.vSuperBlockBadInfo.rend(); ++it) {
        const uint16_t s = it->wBlockUnit;
        if (s == unit) break;
        if (it->state[ch][ce][plane] == PLANE_GOOD && s > 1 && (above ? s > boundary : s < boundary))
            return s;
    }
    return 0;
}

uint16_t Remap::wRM_FindPartialSpareUnit(uint8_t ch, uint8_t ce, const _VectorInfo& vi, uint8_t plane) const {
    // The limit is shared among the super-die group: 8 with a group of 2 gives 4, so spares have 1
    // to 3 bad planes. SuperDieGroup must not be zero.
    const unsigned limit = m_Param.RmpPartialTHR / m_Param.SuperDieGroup;
    for (const SuperBlockBadInfo& s : vi.vSuperBlockBadInfo) {
        if (s.state[ch][ce][plane] != PLANE_GOOD || s.wBadCount == 0 || s.wBadCount >= limit ||
            s.wBlockUnit <= 1)
            continue;
        // Demands a second good plane on the same die, so that lending this one does not leave the
        // spare's die without a good plane.
        for (unsigned q = 0; q < PlaneCount(); ++q)
            if (q != plane && s.state[ch][ce][q] == PLANE_GOOD) return s.wBlockUnit;
    }
    return 0;
}

// Finds the highest number of defect records on one plane of one CE. vRM_InsertRemap uses it to
// decide how many units at the end of the list to keep back as spares. On a tie the first place
// found is logged.
uint16_t Remap::wRM_GetMaxBadPerPlane(const _VectorInfo& vi) const {
    unsigned best = 0, bc = 0, bb = 0, bp = 0;
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            for (unsigned p = 0; p < PlaneCount(); ++p) {
                unsigned n = 0;
                // A cleared bit marks the bad plane: mask 0x0D counts for plane 1 and not for
                // planes 0, 2 and 3.
                for (const MptDefRecord& r : vi.aDefectList[ch][ce])
                    n += !(r.bPlaneMask >> p & 1);
                if (n > best) {
                    best = n;
                    bc = ch;
                    bb = ce;
                    bp = p;
                }
            }
    DebugTraceToFile(vi.pPftLog, "MAX Bad C:%d B:%d PL:%d Plane Count = %d\n", bc, bb, bp, best);
    return static_cast<uint16_t>(best);
}

// Unit number as the hash wants it. In super-die mode with lunFrom 4 and an offset of 1024, unit
// 10 on CE 5 becomes 1034, and on CE 3 it stays 10. The remap records keep the plain unit.
uint16_t Remap::HashUnit(uint16_t unit, unsigned ce, unsigned lunFrom) const {
    if (bRM_IsSuperDieMode() && ce >= lunFrom) return static_cast<uint16_t>(unit + m_Param.wLunUnitOffset);
    return unit;
}

// Carries out one replacement. The hash place is booked first, so a full hash leaves no record and
// no used spare behind. Callers that go on to read bad counts have to refresh them afterwards.
bool Remap::Replace(_VectorInfo& vi, uint8_t* hash, SuperBlockBadInfo& sb, unsigned ch, unsigned ce,
                    unsigned p, uint16_t spare, uint16_t hashUnit) const {
    const uint16_t unit = sb.wBlockUnit;
    if (!bRM_AddRemapHashEntry(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), hash, hashUnit,
                               static_cast<uint8_t>(p))) {
        // The plane is no longer PLANE_BAD after this, so bRM_IsRemapCandidate turns it down and
        // it is not tried again.
        SetState(vi, sb, ch, ce, p, PLANE_HASH_FULL);
        return false;
    }
    // The spare comes first, then the unit it replaces. Channel and CE share one byte, with the
    // channel in the top three bits: channel 2, CE 3 is 0x43.
    vi.aRemapList[ch][ce][p].push_back(
        RmpRecord{spare, unit, static_cast<uint8_t>(ch << 5 | ce), static_cast<uint8_t>(p)});
    SetState(vi, sb, ch, ce, p, PLANE_REMAPPED);
    vRM_SetPlaneState(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi, PLANE_SPARE_USED, spare,
                      static_cast<uint8_t>(p));
    return true;
}

// Calls fn for each plane of list entry i that passes the candidate test. State and bad count are
// read again right before each test, so changes made by an earlier call of fn take effect within
// the same walk.
template <class Fn> void Remap::ForEachCandidatePlane(_VectorInfo& vi, std::size_t i, Fn&& fn) const {
    for (unsigned ch = 0; ch < ChannelCount(); ++ch)
        for (unsigned ce = 0; ce < CECount(); ++ce)
            for (unsigned p = 0; p < PlaneCount(); ++p) {
                SuperBlockBadInfo& sb = vi.vSuperBlockBadInfo[i];
                if (bRM_IsRemapCandidate(sb.state[ch][ce][p], sb.wBlockUnit, static_cast<uint8_t>(p), vi,
                                         m_Param.RemapThreshold, sb.wBadCount))
                    fn(sb, ch, ce, p);
            }
}

// Repairs bad planes with spares from the partly bad units ahead of a boundary. The boundary is
// the first unit in list order with more than RmpPartialTHR bad planes, or the last unit if none
// has that many.
void Remap::vRM_BoundaryRemap(_VectorInfo& vi, uint8_t* hash) const {
    auto& list = vi.vSuperBlockBadInfo;
    if (list.empty()) {
        DebugTrace("NO Bad Block Info\n");
        return;
    }
    uint16_t boundary = list.back().wBlockUnit;
    for (const SuperBlockBadInfo& sb : list)
        if (sb.wBadCount > m_Param.RmpPartialTHR) {
            boundary = sb.wBlockUnit;
            break;
        }
    DebugTrace("Boundary BU:0x%04X\n", boundary);
    for (std::size_t i = 0; i < list.size(); ++i)
        ForEachCandidatePlane(vi, i, [&](SuperBlockBadInfo& sb, unsigned ch, unsigned ce, unsigned p) {
            const uint16_t spare = wRM_FindSpareUnitBelow(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce),
                                                          vi, boundary, static_cast<uint8_t>(p));
            if (!spare) return;
            Replace(vi, hash, sb, ch, ce, p, spare, sb.wBlockUnit);
            // The next spare search selects by bad count, so the counts must be fresh before it
            // runs.
            vRM_UpdateSuperBlockBadCount(vi);
        });
}

// Repairs units from the front of the list with spares from its end. A plane without a spare stays
// PLANE_BAD.
void Remap::vRM_InsertRemap(_VectorInfo& vi, uint8_t* hash) const {
    vi.wMaxBadPerPlane = wRM_GetMaxBadPerPlane(vi);
    auto& list = vi.vSuperBlockBadInfo;
    std::size_t walk = list.size();
    // Keeps the tail of the list as a stock of spares: with 100 units listed and at most 12
    // defects on a plane, the first 88 are repaired. With a partial table, or when the maximum
    // reaches the list size, the whole list is walked.
    if (!m_Param.EnPartialTbl && vi.wMaxBadPerPlane < list.size()) walk = list.size() - vi.wMaxBadPerPlane;
    // Bit 0 asks for spares on the same side of the virtual boundary as the unit they replace.
    const bool ranged = m_Param.MptFunBitMap & 1;
    for (std::size_t i = 0; i < walk; ++i)
        ForEachCandidatePlane(vi, i, [&](SuperBlockBadInfo& sb, unsigned ch, unsigned ce, unsigned p) {
            const auto c8 = static_cast<uint8_t>(ch), e8 = static_cast<uint8_t>(ce);
            const auto p8 = static_cast<uint8_t>(p);
            const uint16_t spare =
                ranged ? wRM_FindSpareUnitFromEndInRange(c8, e8, vi, vi.wVirtBoundaryBU, sb.wBlockUnit, p8)
                       : wRM_FindSpareUnitFromEnd(c8, e8, vi, sb.wBlockUnit, p8);
            if (spare)
                Replace(vi, hash, sb, ch, ce, p, spare, HashUnit(sb.wBlockUnit, ce, m_Param.ucBankNum));
        });
}

// Counts the listed units with more bad planes than the threshold; 0 counts each unit that has at
// least one.
uint16_t Remap::CountBadAbove(const _VectorInfo& vi, unsigned threshold) const {
    uint16_t n = 0;
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        n += sb.wBadCount > threshold;
    return n;
}

// Frees a plane that this unit lends to another one, by moving the loan to a new partial spare.
// Without such a spare it returns false before changing anything.
bool Remap::HandOver(_VectorInfo& vi, SuperBlockBadInfo& sb, unsigned ch, unsigned ce, unsigned p) const {
    const uint16_t spare = wRM_FindPartialSpareUnit(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi,
                                                    static_cast<uint8_t>(p));
    if (!spare) return false;
    auto& records = vi.aRemapList[ch][ce][p];
    uint16_t v = 0;
    for (auto it = records.begin(); it != records.end(); ++it)
        if (it->wGood == sb.wBlockUnit) {
            // The record whose good side is this unit names the unit that borrowed the plane.
            v = it->wBad;
            records.erase(it);
            break;
        }
    // The plane was good and merely lent, so it goes back to its own unit.
    SetState(vi, sb, ch, ce, p, PLANE_GOOD);
    if (v != 0) {
        // No new hash place is booked: the hash key is built from the replaced unit, which stays
        // the same, and not from the spare.
        records.push_back(RmpRecord{spare, v, static_cast<uint8_t>(ch << 5 | ce), static_cast<uint8_t>(p)});
        vRM_SetPlaneState(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi, PLANE_REMAPPED, v,
                          static_cast<uint8_t>(p));
        vRM_SetPlaneState(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi, PLANE_SPARE_USED, spare,
                          static_cast<uint8_t>(p));
    }
    vRM_UpdateSuperBlockBadCount(vi);
    return true;
}

// Works in three phases: get enough all-good units, revive dead dies, then lower the bad counts of
// the remaining units. Missing the goal of the first phase is the one failure; the later phases do
// what the spares allow. The output buffer is written on failure alone.
bool Remap::vRM_PartialGoodRemap_New(_VectorInfo& vi, uint8_t* hash, uint8_t* out) const {
    const PreformatParam& P = m_Param;
    // The threshold is in thousandths and the result is rounded down: 900 of 1024 units gives 921.
    const long need = long{P.RmpAllGoodBlockTHR} * P.wDieUnit / 1000;
    vi.wMaxBadPerPlane = wRM_GetMaxBadPerPlane(vi);
    DebugTrace(
        " AP_INIState.RmpAllGoodBlockTHR = %d AP_INIState.RmpPartialTHR = %d AP_FlashSet.wDieUnit = %d "
        "BadBlockBUCount = %d\n",
        P.RmpAllGoodBlockTHR, P.RmpPartialTHR, P.wDieUnit, CountBadAbove(vi, 0));
    auto& list = vi.vSuperBlockBadInfo;
    // Units with at most t bad planes. Units that are not in the list count as good, because the
    // sum starts from wDieUnit.
    auto goodAbove = [&](unsigned t) { return long{P.wDieUnit} - CountBadAbove(vi, t); };

    // Phase 1: widen the bad-count window until enough units are all good.
    if (goodAbove(0) < need) {
        bool reached = false;
        for (unsigned t = 1; t < DiePlanes() && !reached; ++t) {
            // Even if each unit within this window were fully repaired, the goal would be missed,
            // so no spares are spent on it.
            if (need > goodAbove(t)) continue;
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].wBadCount > t) continue;
                ForEachCandidatePlane(
                    vi, i, [&](SuperBlockBadInfo& sb, unsigned ch, unsigned ce, unsigned p) {
                        const uint16_t spare =
                            wRM_FindSpareUnitFromEnd(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi,
                                                     sb.wBlockUnit, static_cast<uint8_t>(p));
                        if (!spare) return;
                        Replace(vi, hash, sb, ch, ce, p, spare, HashUnit(sb.wBlockUnit, ce, P.ucBankNum));
                        vRM_UpdateSuperBlockBadCount(vi);
                    });
            }
            vRM_UpdateSuperBlockBadCount(vi);
            // Measured again with fresh counts, since spares or hash places may have run out
            // during the pass.
            reached = need <= goodAbove(0);
        }
        if (!reached) {
            // Share of all-good units reached, in thousandths: 800 of 1024 gives 781. It is stored
            // high byte first, as 0x03 and 0x0D, followed by the required share.
            const unsigned share = static_cast<unsigned>(goodAbove(0) * 1000 / P.wDieUnit);
            // The caller's buffer must hold at least this many bytes.
            std::memset(out, 0, 1 + kErrorEntryBytes);
            out[0] = 1;
            out[1] = 0x1D;
            out[2] = static_cast<uint8_t>(share >> 8);
            out[3] = static_cast<uint8_t>(share);
            out[4] = static_cast<uint8_t>(P.RmpAllGoodBlockTHR >> 8);
            out[5] = static_cast<uint8_t>(P.RmpAllGoodBlockTHR);
            return false;
        }
    }

    // Phase 2: repair dead dies of partly bad units from partial spares.
    vRM_SortSuperBlocksByBadCount(vi, 1);
    vRM_PrintBlockStateMap(vi);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Units without bad planes need no repair, and units with no fewer than DiePlanes bad
        // planes are given up.
        if (list[i].wBadCount == 0 || list[i].wBadCount >= DiePlanes()) continue;
        for (unsigned ch = 0; ch < ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < CECount(); ++ce) {
                SuperBlockBadInfo& sb = list[i];
                if (!DieIsDead(sb, ch, ce)) continue;
                for (unsigned p = 0; p < PlaneCount(); ++p) {
                    const uint8_t st = sb.state[ch][ce][p];
                    if (st == PLANE_BAD) {
                        const uint16_t spare = wRM_FindPartialSpareUnit(
                            static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi, static_cast<uint8_t>(p));
                        // The hash is asked after a spare has been found, so no place is booked
                        // for nothing. With a full hash the plane stays PLANE_BAD and the next
                        // plane of the die is tried.
                        if (!spare ||
                            !bRM_AddRemapHashEntry(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), hash,
                                                   sb.wBlockUnit, static_cast<uint8_t>(p)))
                            continue;
                        vi.aRemapList[ch][ce][p].push_back(RmpRecord{spare, sb.wBlockUnit,
                                                                     static_cast<uint8_t>(ch << 5 | ce),
                                                                     static_cast<uint8_t>(p)});
                        SetState(vi, sb, ch, ce, p, PLANE_REMAPPED);
                        vRM_SetPlaneState(static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi,
                                          PLANE_SPARE_USED, spare, static_cast<uint8_t>(p));
                        vRM_UpdateSuperBlockBadCount(vi);
                        // One regained plane is enough for a dead die, so the remaining planes do
                        // not use up more spares.
                        break;
                    }
                    // Taking back a lent plane revives the die just as well as a repair.
                    if (st == PLANE_SPARE_USED && HandOver(vi, sb, ch, ce, p)) break;
                }
            }
    }

    // Phase 3: bring the worst units under the partial limit plane by plane.
    vRM_SortSuperBlocksByBadCount(vi, 1);
    DebugTraceToFile(vi.pPftLog, "\n=== Plane Remap State Map===\n");
    vRM_PrintBlockStateMap(vi);
    // Same limit as in wRM_FindPartialSpareUnit: units below it can lend planes, units above it
    // are repaired here.
    const unsigned limit = P.RmpPartialTHR / P.SuperDieGroup;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].wBadCount <= limit || list[i].wBadCount >= DiePlanes()) continue;
        bool done = false;
        for (unsigned ch = 0; ch < ChannelCount() && !done; ++ch)
            for (unsigned ce = 0; ce < CECount() && !done; ++ce)
                for (unsigned p = 0; p < PlaneCount() && !done; ++p) {
                    SuperBlockBadInfo& sb = list[i];
                    const uint8_t st = sb.state[ch][ce][p];
                    if (st == PLANE_BAD && bRM_IsRemapCandidate(st, sb.wBlockUnit, static_cast<uint8_t>(p),
                                                                vi, P.RemapThreshold, sb.wBadCount)) {
                        const uint16_t spare = wRM_FindPartialSpareUnit(
                            static_cast<uint8_t>(ch), static_cast<uint8_t>(ce), vi, static_cast<uint8_t>(p));
                        if (spare) {
                            Replace(vi, hash, sb, ch, ce, p, spare, sb.wBlockUnit);
                            vRM_UpdateSuperBlockBadCount(vi);
                        }
                    } else if (st == PLANE_SPARE_USED) {
                        HandOver(vi, sb, ch, ce, p);
                    }
                    // The bad count was refreshed after a change, so this leaves the three plane
                    // loops as soon as the unit is down to the limit.
                    done = sb.wBadCount <= limit;
                }
        // Asked after each treated unit, so that no more spares are spent once the capacity is
        // sufficient.
        if (bRM_CheckPartialCriteria(vi)) break;
    }
    return true;
}

// Compares the usable blocks with the needed ones. Units above the threshold are lost whole, the
// others lose just their bad planes. With 1000 units, 20 of them bad, 30 for the firmware, 4 dies,
// 4 planes and 100 single bad planes, 950 * 16 - 100 = 15100 blocks remain. Exactly meeting the
// need is not enough.
bool Remap::bRM_CheckPartialCriteria(const _VectorInfo& vi) const {
    const PreformatParam& P = m_Param;
    const unsigned threshold = P.EnPartialTbl ? P.RmpPartialTHR : 0;
    // The first units stay out of the count. The last one skipped is unit 4 with one plane, unit 2
    // with two planes and unit 1 from three planes up.
    const unsigned loaderUnits = P.ucPlanes < 4 ? 4u / P.ucPlanes : 1u;
    long long badUnits = 0, partialBad = 0;
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo) {
        if (sb.wBlockUnit <= loaderUnits) continue;
        if (sb.wBadCount > threshold)
            ++badUnits;
        else
            partialBad += sb.wBadCount;
    }
    // Signed 64-bit arithmetic lets the result go negative when more units are lost than exist, so
    // the comparison still fails as it must.
    const long long usable =
        (static_cast<long long>(P.wDieUnit) - badUnits - P.wFwNeedBU) * P.bDieNumCount * P.ucPlanes -
        partialBad;
    const long long criteria = static_cast<long long>(P.bDieNumCount) * P.dwNeedDataBU * P.ucPlanes;
    DebugTrace("dwMinRequireGoodBlkNum = %lld, dwCriteriaBlkNum = %lld\n", usable, criteria);
    return criteria < usable;
}

// Takes back the remaps of units that are still above the limit after the remapping. Their planes
// become bad again and the borrowed ones good, so other units regain them. Without a partial table
// the limit is 0.
void Remap::vRM_RemapProcess(_VectorInfo& vi) const {
    const unsigned limit = m_Param.EnPartialTbl ? m_Param.RmpPartialTHR / m_Param.SuperDieGroup : 0;
    const unsigned planes = m_Param.ucPlanes;
    auto& list = vi.vSuperBlockBadInfo;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Tested once per unit: when the undoing has begun, it goes through all planes of that
        // unit. Units further down are tested with the counts refreshed on the way.
        if (list[i].wBadCount <= limit) continue;
        for (unsigned ch = 0; ch < ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < CECount(); ++ce)
                for (unsigned p = 0; p < PlaneCount(); ++p) {
                    SuperBlockBadInfo& sb = list[i];
                    const auto c8 = static_cast<uint8_t>(ch), e8 = static_cast<uint8_t>(ce);
                    const auto p8 = static_cast<uint8_t>(p);
                    const uint8_t st = sb.state[ch][ce][p];
                    if (st == PLANE_REMAPPED || st == PLANE_REMAPPED_OLD) {
                        // Looked up before the removal, because the record is what names the spare
                        // to be released. If there is no record, the plane keeps its state.
                        const uint16_t r = wRM_FindRemapRecord(c8, e8, vi, sb.wBlockUnit, p8);
                        if (!r) continue;
                        bRM_RemoveRemapRecord(c8, e8, vi, sb.wBlockUnit, p8);
                        SetState(vi, sb, ch, ce, p, PLANE_BAD);
                        vRM_SetPlaneState(c8, e8, vi, PLANE_GOOD, r, p8);
                        vRM_UpdateSuperBlockBadCount(vi);
                    } else if (st == PLANE_VIRTUAL || st == PLANE_VIRTUAL_ON_SPARE) {
                        const auto block = static_cast<uint16_t>(sb.wBlockUnit * planes + p);
                        const uint16_t r = wRM_FindVirtRemapRecord(c8, e8, vi, block);
                        if (!r) continue;
                        bRM_RemoveVirtRemapRecord(c8, e8, vi, sb.wBlockUnit, p8);
                        SetState(vi, sb, ch, ce, p, PLANE_BAD);
                        // A virtual replacement can sit on another plane than the one it stands in
                        // for, so both unit and plane come from the block: 4098 at 4 planes is
                        // unit 1024, plane 2.
                        vRM_SetPlaneState(c8, e8, vi, PLANE_GOOD, static_cast<uint16_t>(r / planes),
                                          static_cast<uint8_t>(r % planes));
                        vRM_UpdateSuperBlockBadCount(vi);
                    }
                }
    }
}

// Finds a unit whose plane 0 can stand in on this channel and CE, from the highest unit number
// down to just above wFW_BLKQnty. A unit already taken into added is used again while its bad
// count is below RmpPartialTHR and this plane is free. Returns 0 if there is none.
uint16_t Remap::vRM_SecondRemapDie(uint8_t ch, uint8_t ce, int32_t& allGood,
                                   std::vector<SuperBlockBadInfo>& added, const _VectorInfo& vi) const {
    // Flags by unit number save a search through the list for each unit tried.
    std::vector<bool> listed(m_Param.wDieUnit, false);
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        if (sb.wBlockUnit < listed.size()) listed[sb.wBlockUnit] = true;
    for (unsigned u = m_Param.wDieUnit - 1u; u > m_Param.wFW_BLKQnty; --u) {
        const SuperBlockBadInfo* rec = nullptr;
        for (const SuperBlockBadInfo& a : added)
            if (a.wBlockUnit == u) {
                rec = &a;
                break;
            }
        if (rec) {
            if (rec->wBadCount < m_Param.RmpPartialTHR && rec->state[ch][ce][0] == PLANE_GOOD)
                return static_cast<uint16_t>(u);
            continue;
        }
        // Units in the list already have a history of bad or used planes, and this pass draws on
        // untouched units.
        if (listed[u]) continue;
        // Breaking into a new unit costs one all-good unit. The count is the caller's own, which
        // uses it to decide when to stop.
        --allGood;
        return static_cast<uint16_t>(u);
    }
    return 0;
}

// Gives dead dies of partly bad units one plane from units outside the list, as long as more
// all-good units remain than the dynamic cache needs. If there are too few at the start, it
// returns without a change.
void Remap::vRM_SecondRemapProcess(_VectorInfo& vi, uint8_t* /*hash*/) const {
    const PreformatParam& P = m_Param;
    int32_t allGood = static_cast<int32_t>(P.wDieUnit) - CountBadAbove(vi, 0) - P.wFW_BLKQnty;
    // Wide: the cache size in bytes passes 32 bits from 4 GB on.
    const uint64_t need = (uint64_t{P.dwDynamicCacheOnce} << 20) / P.wPageSize / P.wPages / P.ucPlanes /
                          P.ucDiePerCE / P.bDieNumCount;
    DebugTrace("DCO(%dGB), NeedAllGoodBU(%llu) , AllGoodBU(%d)\n", P.dwDynamicCacheOnce,
               static_cast<unsigned long long>(need), allGood);
    // The sign is tested first, because a negative count cast to unsigned would look like a huge
    // supply.
    auto enough = [&] { return allGood > 0 && static_cast<uint64_t>(allGood) > need; };
    if (!enough()) {
        DebugTrace("NeedAllGoodBU(%llu) > AllGoodBU(%d)\n", static_cast<unsigned long long>(need), allGood);
        return;
    }
    // New units are gathered here and join the list at the end. Inserting them during the walk
    // would shift the entries and invalidate the references into the list.
    std::vector<SuperBlockBadInfo> added;
    // Notes plane 0 of a spare as used. A unit seen for the first time starts with all planes good
    // and a bad count of 1 for the plane just lent.
    auto markSpare = [&](uint16_t spare, unsigned ch, unsigned ce) {
        for (SuperBlockBadInfo& a : added)
            if (a.wBlockUnit == spare) {
                a.state[ch][ce][0] = PLANE_SPARE_USED;
                ++a.wBadCount;
                return;
            }
        SuperBlockBadInfo a;
        a.wBlockUnit = spare;
        a.wBadCount = 1;
        std::memset(a.state, PLANE_GOOD, sizeof a.state);
        a.state[ch][ce][0] = PLANE_SPARE_USED;
        added.push_back(a);
    };
    auto& list = vi.vSuperBlockBadInfo;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Checked between units, so the dies of a unit already begun are still served.
        if (!enough()) {
            DebugTrace("NeedAllGoodBU(%llu) > AllGoodBU(%d)\n", static_cast<unsigned long long>(need),
                       allGood);
            break;
        }
        if (list[i].wBadCount == 0 || list[i].wBadCount > P.RmpPartialTHR) continue;
        for (unsigned ch = 0; ch < ChannelCount(); ++ch)
            for (unsigned ce = 0; ce < CECount(); ++ce) {
                SuperBlockBadInfo& sb = list[i];
                if (!DieIsDead(sb, ch, ce)) continue;
                const auto c8 = static_cast<uint8_t>(ch), e8 = static_cast<uint8_t>(ce);
                const auto chce = static_cast<uint8_t>(ch << 5 | ce);
                auto& records = vi.aRemapList[ch][ce][0];
                if (sb.state[ch][ce][0] == PLANE_BAD) {
                    const uint16_t spare = vRM_SecondRemapDie(c8, e8, allGood, added, vi);
                    if (!spare) continue;
                    records.push_back(RmpRecord{spare, sb.wBlockUnit, chce, 0});
                    SetState(vi, sb, ch, ce, 0, PLANE_REMAPPED);
                    markSpare(spare, ch, ce);
                    vRM_UpdateSuperBlockBadCount(vi);
                } else {
                    // Plane 0 is not bad here, so it may be lent. The record with this unit on its
                    // good side is needed to learn who borrowed it.
                    auto it = records.begin();
                    while (it != records.end() && it->wGood != sb.wBlockUnit)
                        ++it;
                    if (it == records.end())
                        continue; // a spare-used plane without its record: nothing to hand over
                    const uint16_t v = it->wBad;
                    // The new spare is found before the old record is erased, so that a failed
                    // search leaves the loan intact.
                    const uint16_t spare = vRM_SecondRemapDie(c8, e8, allGood, added, vi);
                    if (!spare) continue;
                    records.erase(it);
                    SetState(vi, sb, ch, ce, 0, PLANE_GOOD);
                    // The borrowing unit keeps its remapped state; just the unit behind it
                    // changes.
                    records.push_back(RmpRecord{spare, v, chce, 0});
                    markSpare(spare, ch, ce);
                    vRM_UpdateSuperBlockBadCount(vi);
                }
            }
    }
    // The insertion at the front moves each existing entry, so the new order is marked and a full
    // recount requested before the final update.
    MarkReordered(vi);
    vi.bRecountAll = true;
    list.insert(list.begin(), added.begin(), added.end());
    vRM_UpdateSuperBlockBadCount(vi);
}
