// Virtual remap, super-die groups and spare reserves.
#include "remap_fixture.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>

using namespace remap;
using namespace remap::test;

namespace {

// Drops the const from Find's result so that a test can hand the record to SetState, which changes
// it, as well as read it.
SuperBlockBadInfo* At(_VectorInfo& vi, uint16_t unit) {
    return const_cast<SuperBlockBadInfo*>(Find(vi, unit));
}

} // namespace

// Follows one pass in which donors run out. Virtual records hold the donor and then the receiver,
// each as unit * planes + plane, followed by the logical CE and the plane, so {123, 40, 0, 0}
// means unit 30 plane 3 serves unit 10 plane 0.
TEST(RemapVirtual, SpareUsedPlaneBecomesVirtualOnSpareAndDonorCountsBad) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 64);
    Remap rm(&p);
    DefectList list{Bad(10, 0, 0, 0x2), Bad(20, 0, 0, 0xC), Bad(30, 0, 0, 0x7)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    // Unit 10 lent its plane 0 to another unit before.
    Remap::SetState(vi, *At(vi, 10), 0, 0, 0, PLANE_SPARE_USED);
    // The counts are taken again after the state edit and before the sort, because both the list
    // order and the choice of the most damaged donor depend on them.
    rm.vRM_UpdateSuperBlockBadCount(vi);
    rm.vRM_SortSuperBlocksByBadCount(vi, 1);
    std::array<uint8_t, kHashBucketBytes> h{};
    rm.vRM_VirtualRemap(vi, h.data(), 0);
    // Unit 10 (first in list): plane 0 (state 5) and plane 1 (state 0) are
    // candidates; the donor is the most damaged unit 30, its plane 3.
    ASSERT_GE(vi.aVirtRemapList[0][0].size(), 1u);
    EXPECT_EQ(vi.aVirtRemapList[0][0][0], (RmpRecord{30 * 4 + 3, 10 * 4 + 0, 0, 0}));
    EXPECT_EQ(At(vi, 10)->state[0][0][0], PLANE_VIRTUAL_ON_SPARE);
    EXPECT_EQ(At(vi, 30)->state[0][0][3], PLANE_VIRTUAL_DONOR);
    // Lending its last good plane brings unit 30 from 3 bad planes to 4, which is why it cannot
    // serve the next request.
    EXPECT_EQ(At(vi, 30)->wBadCount, 4);
    // Unit 10's plane 1: unit 30 has no good plane left; unit 20 lends plane 0.
    ASSERT_EQ(vi.aVirtRemapList[0][0].size(), 2u);
    EXPECT_EQ(vi.aVirtRemapList[0][0][1], (RmpRecord{20 * 4 + 0, 10 * 4 + 1, 0, 1}));
    EXPECT_EQ(At(vi, 10)->state[0][0][1], PLANE_VIRTUAL);
    // Unit 20 finds no donor: unit 10 no longer counts a bad plane.
    EXPECT_EQ(At(vi, 20)->state[0][0][2], PLANE_BAD);
}

// Unit 30 has the most bad planes and would be the first choice, but its plane 0 is already
// virtual. Taking it as a donor as well would make one die both receiver and donor, so the search
// falls to unit 20.
TEST(RemapVirtual, DonorNeverADieThatReceivedAVirtualRemap) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 64);
    Remap rm(&p);
    DefectList list{Bad(10, 0, 0, 0x1), Bad(20, 0, 0, 0x2), Bad(30, 0, 0, 0x3)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    Remap::SetState(vi, *At(vi, 30), 0, 0, 0, PLANE_VIRTUAL);
    rm.vRM_UpdateSuperBlockBadCount(vi);
    // Starts at a value that is no valid plane, so the later 0 proves that the search wrote the
    // donor plane: unit 20's plane 0 is good, its plane 1 bad.
    uint8_t q = 9;
    EXPECT_EQ(rm.wRM_FindVirtualSpareUnit(0, 0, 0, vi, 10, q), 20);
    EXPECT_EQ(q, 0);
    // Below the boundary no donor is taken.
    EXPECT_EQ(rm.wRM_FindVirtualSpareUnit(0, 0, 21, vi, 10, q), 0);
}

// The unit must lie above the boundary, not on it: with boundary 5, unit 6 passes and unit 5
// fails. A spare-used plane (state 5) of unit 6 passes with filter 0 but is refused with filter 2,
// which still accepts a bad plane (state 0).
TEST(RemapVirtual, CandidateTable) {
    struct Case {
        uint8_t filter;
        uint16_t thr;
        uint8_t st;
        uint16_t u;
        uint8_t plane;
        bool expected;
    } cases[] = {
        {2, 5, 0, 6, 0, true},  {2, 5, 0, 5, 0, false}, {2, 5, 5, 6, 0, false}, {0, 5, 5, 6, 0, true},
        {0, 0, 0, 0, 3, false}, {0, 0, 5, 1, 0, false}, {0, 0, 0, 1, 0, true},  {0, 0, 6, 9, 0, false},
    };
    for (const Case& c : cases) {
        PreformatParam p = SmallParam();
        p.RemapFilter = c.filter;
        Remap rm(&p);
        _VectorInfo vi;
        EXPECT_EQ(rm.bRM_IsVirtualRemapCandidate(c.st, c.u, c.plane, vi, c.thr, 0), c.expected)
            << int(c.filter) << " " << c.u << " " << int(c.st);
    }
}

// The boundary limits who may receive, but a unit on it can still lend. Unit 6 takes plane 1 of
// unit 8, then unit 7 takes plane 1 of unit 5. Unit 8 gets nothing, since unit 5 has lent its good
// plane and units 6 and 7 are receivers.
TEST(RemapVirtual, PassSkipsUnitsAtTheBoundaryButTakesDonorsThere) {
    PreformatParam p = SmallParam(1, 1, 1, 2, 64);
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1, 2), Bad(6, 0, 0, 0x1, 2), Bad(7, 0, 0, 0x1, 2), Bad(8, 0, 0, 0x1, 2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    EXPECT_EQ(rm.wRM_CountBadPlanes(vi), 4);
    std::array<uint8_t, kHashBucketBytes> h{};
    rm.vRM_VirtualRemap(vi, h.data(), 5);
    EXPECT_EQ(At(vi, 5)->state[0][0][0], PLANE_BAD);
    EXPECT_EQ(vi.aVirtRemapList[0][0],
              (std::vector<RmpRecord>{{8 * 2 + 1, 6 * 2, 0, 0}, {5 * 2 + 1, 7 * 2, 0, 0}}));
    EXPECT_EQ(At(vi, 5)->state[0][0][1], PLANE_VIRTUAL_DONOR);
}

// The receiver's unit is found by dividing the record's second field by the plane count, and sets
// one bit per unit: 38 / 4 is unit 9, so byte 1 gets bit 1 (0x02), and 520 / 4 is unit 130, so
// byte 16 gets bit 2 (0x04).
TEST(RemapVirtual, MarksAndPrintsVirtualUnits) {
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam(2, 1, 1, 4, 256);
    Remap rm(&p);
    _VectorInfo vi;
    vi.aVirtRemapList[1][0] = {{400, 9 * 4 + 2, 0x20, 2}, {404, 130 * 4, 0x20, 0}};
    // A stale byte here would report units 248 to 255 as virtual, so marking has to clear the map
    // before it sets bits.
    vi.abVirtualInfo[31] = 0xFF; // cleared first
    rm.vRM_MarkVirtualPlanes(vi);
    EXPECT_EQ(vi.abVirtualInfo[1], 0x02);
    EXPECT_EQ(vi.abVirtualInfo[16], 0x04);
    EXPECT_EQ(vi.abVirtualInfo[31], 0);
    EXPECT_TRUE(trace.Contains("SBU#0x0009 is Virtual Plane\n"));
    EXPECT_TRUE(trace.Contains("SBU#0x0082 is Virtual Plane\n"));
    const std::string all = trace.All();
    // The dump prints 16 bytes a row, so byte 16 opens the second row.
    EXPECT_NE(all.find("===Virtual Info RAW===\n 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n 04 00"),
              std::string::npos);
}

// The partial threshold is shared out among the groups, 4 / 2 = 2 bad planes each. A group above
// its share gives up its remaps, while a group of the same unit within its share keeps them.
TEST(RemapVirtual, GroupOverItsLimitGivesBackRemapsAndReservesGoodPlanes) {
    PreformatParam p = SmallParam(1, 2, 2, 2, 64); // 4 logical CEs, 2 planes
    p.EnPartialTbl = 1;
    p.SuperDieGroup = 2;
    p.RmpPartialTHR = 4; // group limit 2
    Remap rm(&p);
    // Unit 10: LUN 1 (logical CEs 2, 3) has 3 bad planes; LUN 0 one.
    DefectList list{Bad(10, 0, 0, 0x1, 2), Bad(10, 0, 0, 0x3, 2, 1), Bad(10, 0, 1, 0x1, 2, 1),
                    Bad(12, 0, 2, 0x1, 2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    // Unit 10's bad plane 1 on logical CE 3 was remapped to unit 12.
    vi.aRemapList[0][3][1].push_back({12, 10, 3, 1});
    Remap::SetState(vi, *At(vi, 10), 0, 3, 1, PLANE_REMAPPED);
    Remap::SetState(vi, *At(vi, 12), 0, 3, 1, PLANE_SPARE_USED);
    // Unit 10's bad plane on LUN 0 (logical CE 0) was remapped too: its group is within the limit.
    vi.aRemapList[0][0][0].push_back({12, 10, 0, 0});
    Remap::SetState(vi, *At(vi, 10), 0, 0, 0, PLANE_REMAPPED);
    Remap::SetState(vi, *At(vi, 12), 0, 0, 0, PLANE_SPARE_USED);
    // Recounting comes before the grouping so that the counts reflect the remapped and spare-used
    // states set by hand above.
    rm.vRM_UpdateSuperBlockBadCount(vi);
    rm.vRM_InitSuperDieGroups(vi);
    EXPECT_EQ(vi.aSuperDieGroup[1].bFirstLun, 1);
    EXPECT_EQ(vi.aSuperDieGroup[1].bLastCE, 1);
    // Giving back a remap takes two changes that belong together: the record leaves the list and
    // the spare plane in unit 12 turns good again. With just the first, the spare would stay
    // marked as used with no record naming it.
    EXPECT_TRUE(vi.aRemapList[0][3][1].empty());
    EXPECT_EQ(vi.aRemapList[0][0][0].size(), 1u);
    EXPECT_EQ(At(vi, 12)->state[0][3][1], PLANE_GOOD);
    // Group 1 of unit 10: 3 bad planes, the one good plane (CE 3, plane 0)... all reserved.
    EXPECT_EQ(At(vi, 10)->state[0][3][0], PLANE_BAD);
    EXPECT_EQ(At(vi, 10)->state[0][2][1], PLANE_BAD);
    // Unit 10's group-1 record counts every plane of the group.
    const auto& g1 = vi.aSuperDieGroup[1].vGroupBadInfo;
    ASSERT_FALSE(g1.empty());
    EXPECT_EQ(g1[0].wBlockUnit, 10);
    EXPECT_EQ(g1[0].wBadCount, 4);
    // Unit 12: group 1 has one bad plane (CE 2, plane 0): within the limit.
    ASSERT_EQ(g1.size(), 2u);
    EXPECT_EQ(g1[1].wBadCount, 1);
    EXPECT_TRUE(vi.aReserveList[0][2][1].empty());
}

// Logical CEs 2 and 3 form group 1, with three of their four planes bad against a limit of 2. The
// remaining good plane, CE 3 plane 1, is not left in use but goes to the reserve list, with
// RMP_NO_BAD in place of a unit to replace.
TEST(RemapVirtual, GroupReservesItsGoodPlanes) {
    PreformatParam p = SmallParam(1, 2, 2, 2, 64);
    p.EnPartialTbl = 1;
    p.SuperDieGroup = 2;
    p.RmpPartialTHR = 4;
    Remap rm(&p);
    DefectList list{Bad(10, 0, 0, 0x3, 2, 1), Bad(10, 0, 1, 0x1, 2, 1)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    rm.vRM_InitSuperDieGroups(vi);
    EXPECT_EQ(At(vi, 10)->state[0][3][1], PLANE_RESERVED);
    EXPECT_EQ(vi.aReserveList[0][3][1], (std::vector<RmpRecord>{{10, RMP_NO_BAD, 3, 1}}));
    ASSERT_EQ(vi.aSuperDieGroup[1].vGroupBadInfo.size(), 1u);
    EXPECT_EQ(vi.aSuperDieGroup[1].vGroupBadInfo[0].wBadCount, 4);
    // The group's own record shows the reserved plane as bad, whereas the unit's main record shows
    // it as reserved. That is how the group's count reaches 4 with three real defects.
    EXPECT_EQ(vi.aSuperDieGroup[1].vGroupBadInfo[0].state[0][3][1], PLANE_BAD);
    EXPECT_TRUE(vi.aSuperDieGroup[0].vGroupBadInfo.empty()); // nothing bad in group 0
}

// Rows list first LUN, last LUN, first CE and last CE for each group. Groups are divided over the
// LUNs first and then over the CEs within a LUN: 4 groups on 2 LUNs of 4 CEs give each group one
// LUN and two CEs.
TEST(RemapVirtual, GroupRangesByTable) {
    struct Case {
        uint8_t groups, luns, banks;
        uint8_t ranges[4][4];
    } cases[] = {
        {2, 2, 4, {{0, 0, 0, 3}, {1, 1, 0, 3}}},
        {2, 1, 4, {{0, 0, 0, 1}, {0, 0, 2, 3}}},
        {4, 2, 4, {{0, 0, 0, 1}, {0, 0, 2, 3}, {1, 1, 0, 1}, {1, 1, 2, 3}}},
        {4, 1, 4, {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 2, 2}, {0, 0, 3, 3}}},
        {4, 4, 2, {{0, 0, 0, 1}, {1, 1, 0, 1}, {2, 2, 0, 1}, {3, 3, 0, 1}}},
    };
    for (const Case& c : cases) {
        PreformatParam p = SmallParam(1, c.banks, c.luns, 2, 64);
        p.EnPartialTbl = 1;
        p.SuperDieGroup = c.groups;
        Remap rm(&p);
        _VectorInfo vi;
        rm.vRM_InitSuperDieGroups(vi);
        // Stops at the group count, because the rows beyond it are zero filler. The defect list is
        // empty here, so the ranges do not depend on bad units.
        for (unsigned g = 0; g < c.groups; ++g) {
            const auto& grp = vi.aSuperDieGroup[g];
            EXPECT_EQ(
                (std::array<uint8_t, 4>{grp.bFirstLun, grp.bLastLun, grp.bFirstCE, grp.bLastCE}),
                (std::array<uint8_t, 4>{c.ranges[g][0], c.ranges[g][1], c.ranges[g][2], c.ranges[g][3]}))
                << int(c.groups) << " groups, " << int(c.luns) << " LUNs, group " << g;
        }
    }
}

// The limit is 2 bad planes. Unit 6 has 3, so its one good plane is reserved; unit 5 has 1 and
// keeps its good planes. Reserving leaves wBadCount at 3, unlike in the group records, where a
// reserved plane counts as bad.
TEST(RemapVirtual, CollectGoodPlanesOfUnusableSuperBlocks) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 64);
    p.EnPartialTbl = 1;
    p.RmpPartialTHR = 2;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1), Bad(6, 0, 0, 0x7)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    rm.vRM_CollectGoodPlaneRecords(vi);
    EXPECT_EQ(vi.aReserveList[0][0][3], (std::vector<RmpRecord>{{6, RMP_NO_BAD, 0, 3}}));
    EXPECT_EQ(At(vi, 6)->state[0][0][3], PLANE_RESERVED);
    EXPECT_EQ(At(vi, 5)->state[0][0][3], PLANE_GOOD);
    EXPECT_EQ(At(vi, 6)->wBadCount, 3);
}

// The search runs down from the last of the 1000 units and passes over listed ones, so 999 and 998
// being bad gives 997. With PatchPlane set, 999 is passed over even when nothing is listed.
TEST(RemapVirtual, LaterReserveUnit) {
    struct Case {
        uint8_t patch;
        std::vector<uint16_t> listed;
        uint16_t picked;
    } cases[] = {{0, {999, 998}, 997}, {1, {}, 998}, {0, {}, 999}};
    for (const Case& c : cases) {
        qd::test::TraceCapture trace;
        PreformatParam p = SmallParam(1, 1, 1, 2, 1000);
        p.PatchPlane = c.patch;
        Remap rm(&p);
        DefectList list;
        for (uint16_t u : c.listed)
            list.Add(Bad(u, 0, 0, 1, 2));
        _VectorInfo vi;
        Prepare(rm, list, vi);
        rm.vRM_PickLaterReserveBU(vi);
        EXPECT_EQ(vi.awLaterReserveBU[0], c.picked);
        // One unit is wanted and one found, so the next slot stays 0.
        EXPECT_EQ(vi.awLaterReserveBU[1], 0);
        EXPECT_EQ(vi.aReserveList[0][0][1], (std::vector<RmpRecord>{{c.picked, RMP_NO_BAD, 0, 1}}));
        EXPECT_TRUE(trace.Contains("JUMP EXIT. wCount=1, wTargetCnt=1\n"));
    }
}

// The part has two CEs, the drive populates one with two LUNs: the second
// LUN's units hash at the LUN offset from MaxPhyBank on, not from the part's
// CE count.
TEST(RemapVirtual, SecondLunHashesFromMaxPhyBankOn) {
    // Logical CE 1 is below ucBankNum (2) but not below MaxPhyBank (1), so the two counts would
    // put it on different LUNs. The values differ on purpose to make a mix-up show.
    PreformatParam p = SmallParam(1, 1, 2, 4, 64);
    p.EnSuperDie = 1;
    p.wLunUnitOffset = 0x800;
    p.ucBankNum = 2;
    Remap rm(&p);
    DefectList list{Bad(10, 0, 0, 0x1, 4, 1), Bad(30, 0, 0, 0x7, 4, 1)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    std::array<uint8_t, kHashBucketBytes> h{};
    rm.vRM_VirtualRemap(vi, h.data(), 0);
    ASSERT_EQ(vi.aVirtRemapList[0][1].size(), 1u);
    EXPECT_EQ(vi.aVirtRemapList[0][1][0], (RmpRecord{30 * 4 + 3, 10 * 4 + 0, 1, 0}));
    std::array<uint8_t, kHashBucketBytes> expected{};
    // Builds the expected table from a single entry for unit 0x80A, the LUN offset plus 10.
    // Comparing whole tables also catches an extra entry or one hashed without the offset.
    ASSERT_TRUE(rm.bRM_AddRemapHashEntry(0, 1, expected.data(), 0x800 + 10, 0));
    EXPECT_EQ(h, expected);
}
