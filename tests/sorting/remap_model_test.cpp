// The remap builder's records and list routines.
#include "remap_fixture.h"
#include "remap_literal.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

using namespace remap;
using namespace remap::test;

TEST(RemapModel, ConstructorCopiesParamsZeroesResultAndTraces) {
    // The capture has to exist before the Remap, because the message comes from the constructor.
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam();
    p.wDieUnit = 77;
    Remap rm(&p);
    EXPECT_EQ(rm.Param().wDieUnit, 77);
    EXPECT_EQ(rm.Result(), PreformatResult{});
    EXPECT_TRUE(trace.Contains("new Remap\n"));
}

// The divisions are whole-number steps, so their order matters. Last row: 1203 / 6 = 200, x 8 =
// 1600, / 2 LUNs = 800, + 3 extended = 803, / 2 planes = 401.
TEST(RemapModel, UnitCount) {
    struct Case {
        uint16_t blocks;
        uint8_t luns, planes;
        uint16_t ext;
        uint8_t patch;
        unsigned units;
    } cases[] = {
        {2048, 2, 4, 8, 0, 258}, // (1024 + 8) / 4
        {2048, 1, 4, 0, 0, 512},
        {1200, 1, 2, 0, 1, 800}, // 1200 / 6 * 8 / 1 / 2
        {1203, 2, 2, 3, 1, (1203 / 6 * 8 / 2 + 3) / 2},
    };
    for (const Case& c : cases) {
        PreformatParam p = SmallParam();
        p.wBlocks = c.blocks;
        p.ucDiePerCE = c.luns;
        p.ucPlanes = c.planes;
        p.wExtendBlock = c.ext;
        p.PatchPlane = c.patch;
        EXPECT_EQ(Remap(&p).UnitCount(), c.units) << c.blocks;
    }
}

TEST(RemapModel, LogicalChannelAndCELookups) {
    PreformatParam p = SmallParam(4, 2, 2);
    p.MPFwChannelSet[0] = 3;
    p.MPFwChannelSet[3] = 0;
    p.MPFwBankSetMultiLun[1] = 2;
    p.MPFwBankSetMultiLun[2] = 1;
    p.MPFwBankSetMultiLun[5] = 9; // beyond MaxPhyBank x LUNs = 4: never looked at
    Remap rm(&p);
    uint8_t ch = 3;
    // The lookup goes from a stored value back to its index: MPFwChannelSet[0] holds 3, so 3
    // becomes 0. The argument is both input and output.
    EXPECT_TRUE(rm.bRM_GetLogicalCH(ch));
    EXPECT_EQ(ch, 0);
    ch = 5; // only 4 channels mapped
    EXPECT_FALSE(rm.bRM_GetLogicalCH(ch));
    // A failed lookup leaves the argument as it was.
    EXPECT_EQ(ch, 5);
    uint8_t ce = 2;
    EXPECT_TRUE(rm.bRM_GetLogicalCE(ce));
    EXPECT_EQ(ce, 1);
    ce = 9;
    // Value 9 does occur in the map, but at index 5, and only the first 2 CEs x 2 LUNs = 4 entries
    // are searched.
    EXPECT_FALSE(rm.bRM_GetLogicalCE(ce));
    // One LUN per CE: the 4-entry map.
    PreformatParam q = SmallParam(2, 4, 1);
    q.MPFwBankSet[0] = 2;
    q.MPFwBankSet[2] = 0;
    Remap one(&q);
    ce = 2;
    EXPECT_TRUE(one.bRM_GetLogicalCE(ce));
    EXPECT_EQ(ce, 0);
}

TEST(RemapModel, MergeKeepsTheUnionOfBadPlanes) {
    struct Case {
        std::vector<uint32_t> in, out;
    } cases[] = {
        {{0x000E0005, 0x000D0005}, {0x000C0005}}, // planes 0 and 1 bad
        {{0x000E0005, 0x000E0005}, {0x000E0005}}, // identical: one left
        {{0x000E0005, 0x200E0005, 0x000B0005}, {0x000A0005, 0x200E0005}},
        {{0x008E0007, 0x000D0007}, {0x000C0007}},             // bit 23 of one word is dropped by the AND
        {{0x000E0000, 0x00010000, 0x00070000}, {0x00070000}}, // an AND reaching 0 ends the group
        {{}, {}},
    };
    // Both kernel sets run through the same table, so each expected list also pins the two to one
    // another.
    for (const auto& kernels : {&FastKernels(), &literal::Kernels()})
        for (const Case& c : cases) {
            PreformatParam p = SmallParam();
            Remap rm(&p);
            rm.SetKernels(*kernels);
            DefectList list;
            for (uint32_t w : c.in)
                list.Add(w);
            rm.vRM_MergeGDPList(list.data());
            // In the third row the first and last words merge, 0x0E & 0x0B = 0x0A, across a word
            // whose upper bits differ and which stays separate. The result keeps the position of
            // the group's first word.
            EXPECT_EQ(list.Live(), c.out);
            // The word after the last live one must be 0, or readers of the list would run on into
            // stale entries.
            EXPECT_EQ(list.words[c.out.size()], 0u);
        }
}

TEST(RemapModel, DistributionSplitsByDieUnitAndKeepsUnitOrder) {
    PreformatParam p = SmallParam(2, 2, 2, 4, 16);
    p.wExtendBlock = 8; // units 16..17 are extended
    Remap rm(&p);
    // The unit 3 words stand behind unit 9 and apart from each other, so the result shows both the
    // ordering by unit and that two words for one unit keep their list order.
    DefectList list{Bad(9, 1, 1, 1, 4, 1), Bad(3, 1, 1, 2, 4, 1), Bad(17, 0, 0, 4), Bad(3, 1, 1, 8, 4, 1),
                    Bad(40, 0, 0, 1)};
    _VectorInfo vi;
    rm.vRM_DistributeDefects(list.data(), vi);
    // Logical CE = CE + MaxPhyBank x LUN = 3.
    const auto& d = vi.aDefectList[1][3];
    ASSERT_EQ(d.size(), 3u);
    // Masks store good planes as set bits: bad plane 1 of 4 gives 0x0D, and bad plane 3 gives
    // 0x07. The place byte is channel 1 shifted by 5, plus CE 3, or 35.
    EXPECT_EQ(d[0], (MptDefRecord{3, 0x0D, 1 << 5 | 3, 0}));
    EXPECT_EQ(d[1], (MptDefRecord{3, 0x07, 1 << 5 | 3, 0}));
    EXPECT_EQ(d[2].wBlockUnit, 9);
    ASSERT_EQ(vi.aExtDefectList[0][0].size(), 1u);
    EXPECT_EQ(vi.aExtDefectList[0][0][0].wBlockUnit, 17);
    EXPECT_TRUE(vi.aDefectList[0][0].empty()); // unit 40 is beyond the unit count
}

TEST(RemapModel, SuperBlockListAndRecount) {
    PreformatParam p = SmallParam(2, 2, 2, 4, 16);
    p.EnSuperDie = 1;
    p.ucBankNum = 2;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 1, 0x3), Bad(5, 1, 1, 0x1, 4, 1), Bad(2, 0, 0, 0x0), Bad(7, 1, 0, 0xF)};
    _VectorInfo vi;
    rm.vRM_DistributeDefects(list.data(), vi);
    rm.vRM_BuildSuperBlockBadInfo(vi);
    // An ASSERT, because entries 0 to 2 are referenced below; they come in unit order 2, 5, 7.
    ASSERT_EQ(vi.vSuperBlockBadInfo.size(), 3u);
    const SuperBlockBadInfo& u2 = vi.vSuperBlockBadInfo[0];
    EXPECT_EQ(u2.wBlockUnit, 2);
    EXPECT_EQ(u2.wBadCount, 0); // all planes good: listed, nothing bad
    const SuperBlockBadInfo& u5 = vi.vSuperBlockBadInfo[1];
    // Two bad planes on logical CE 1 and one on logical CE 1 + 2 x 1 = 3. CE 1 falls to the first
    // LUN and CE 3 to the others, hence the split of 2 and 1 below.
    EXPECT_EQ(u5.wBadCount, 3);
    EXPECT_EQ(u5.wFirstLunBad, 2);
    EXPECT_EQ(u5.wOtherLunBad, 1);
    EXPECT_EQ(u5.state[0][1][0], PLANE_BAD);
    EXPECT_EQ(u5.state[0][1][2], PLANE_GOOD);
    EXPECT_EQ(u5.state[1][3][0], PLANE_BAD);
    EXPECT_EQ(vi.vSuperBlockBadInfo[2].wBadCount, 4);

    // The recount counts states 0, 5, 6 and 7 only.
    SuperBlockBadInfo& sb = vi.vSuperBlockBadInfo[1];
    const uint8_t states[] = {PLANE_SPARE_USED, PLANE_VIRTUAL_DONOR,    PLANE_HASH_FULL, PLANE_REMAPPED,
                              PLANE_VIRTUAL,    PLANE_VIRTUAL_ON_SPARE, PLANE_RESERVED,  PLANE_REMAPPED_OLD};
    // The states go to channel 0, the first four on logical CE 2 and the rest on CE 3. Unit 5 had
    // no defects there, so any rise in its count comes from these states.
    for (unsigned i = 0; i < 8; ++i)
        Remap::SetState(vi, sb, 0, i < 4 ? 2 : 3, i % 4, states[i]);
    rm.vRM_UpdateSuperBlockBadCount(vi);
    // Planes of (0,1) 0,1 bad, (1,3) 0 bad, plus 5, 6, 7 on logical CE 2.
    EXPECT_EQ(sb.wBadCount, 6);
    EXPECT_EQ(sb.wFirstLunBad, 2); // logical CE below ucBankNum
    // Logical CEs 2 and 3 both lie at or above ucBankNum, so the three new counts add to the one
    // already here and the first-LUN figure does not move.
    EXPECT_EQ(sb.wOtherLunBad, 4);
}

TEST(RemapModel, SetPlaneStateOnAnUnlistedUnitChangesNothing) {
    PreformatParam p = SmallParam();
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 1)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    const auto before = vi.vSuperBlockBadInfo;
    // Unit 6 has no super block, and setting a state must not create one. The whole list is
    // compared so that a write to a neighbouring unit would show too.
    rm.vRM_SetPlaneState(0, 0, vi, PLANE_SPARE_USED, 6, 1);
    EXPECT_EQ(vi.vSuperBlockBadInfo, before);
    rm.vRM_SetPlaneState(0, 0, vi, PLANE_SPARE_USED, 5, 1);
    EXPECT_EQ(vi.vSuperBlockBadInfo[0].state[0][0][1], PLANE_SPARE_USED);
}

TEST(RemapModel, RecordSearchAndRemoval) {
    PreformatParam p = SmallParam();
    Remap rm(&p);
    _VectorInfo vi;
    // Two records for the same bad unit and plane, to show which one a search or a removal picks.
    vi.aRemapList[1][1][2] = {{40, 7, 0x21, 2}, {41, 7, 0x21, 2}};
    EXPECT_EQ(rm.wRM_FindRemapRecord(1, 1, vi, 7, 2), 40);
    // 0 means no record.
    EXPECT_EQ(rm.wRM_FindRemapRecord(1, 1, vi, 8, 2), 0);
    EXPECT_TRUE(rm.bRM_RemoveRemapRecord(1, 1, vi, 7, 2));
    // Removal takes only the first match, so the second record now comes up.
    EXPECT_EQ(rm.wRM_FindRemapRecord(1, 1, vi, 7, 2), 41);
    EXPECT_FALSE(rm.bRM_RemoveRemapRecord(1, 1, vi, 9, 2));
    vi.aVirtRemapList[0][1] = {{4 * 30 + 1, 4 * 9 + 3, 0x01, 3}};
    // The search takes a block number, 4 x 9 + 3 = 39, and returns the spare block 4 x 30 + 1 =
    // 121. The removal below takes unit and plane and must arrive at the same 39; plane 2 would be
    // block 38.
    EXPECT_EQ(rm.wRM_FindVirtRemapRecord(0, 1, vi, 39), 121);
    EXPECT_FALSE(rm.bRM_RemoveVirtRemapRecord(0, 1, vi, 9, 2));
    EXPECT_TRUE(rm.bRM_RemoveVirtRemapRecord(0, 1, vi, 9, 3));
    EXPECT_TRUE(vi.aVirtRemapList[0][1].empty());
    vi.aDefectList[0][0] = {{12, 0x0B, 0, 0}};
    // Mask 0x0B has only bit 2 clear, so plane 2 is the defective one.
    EXPECT_TRUE(rm.bRM_IsDefectBlock(0, 0, vi, 12, 2));
    EXPECT_FALSE(rm.bRM_IsDefectBlock(0, 0, vi, 12, 1));
    EXPECT_FALSE(rm.bRM_IsDefectBlock(0, 0, vi, 13, 2));
}

TEST(RemapModel, SortsAreStable) {
    for (const auto& kernels : {&FastKernels(), &literal::Kernels()}) {
        PreformatParam p = SmallParam();
        Remap rm(&p);
        rm.SetKernels(*kernels);
        _VectorInfo vi;
        // Two pairs of equal counts, on units listed in descending order, so that keeping the list
        // order differs from sorting ties by unit.
        const uint16_t counts[] = {3, 1, 3, 0, 1};
        for (uint16_t u = 0; u < 5; ++u) {
            SuperBlockBadInfo sb;
            sb.wBlockUnit = static_cast<uint16_t>(10 - u);
            sb.wBadCount = counts[u];
            vi.vSuperBlockBadInfo.push_back(sb);
        }
        auto units = [&] {
            std::vector<uint16_t> v;
            for (const auto& sb : vi.vSuperBlockBadInfo)
                v.push_back(sb.wBlockUnit);
            return v;
        };
        rm.vRM_SortSuperBlocksByBadCount(vi, 1);
        EXPECT_EQ(units(), (std::vector<uint16_t>{7, 9, 6, 10, 8}));
        rm.vRM_SortSuperBlocksByBadCount(vi, 0);
        // Starts from the ascending result. Units 10 and 8 still come in that order, as do 9 and
        // 6, so a plain reversal of the list would fail here.
        EXPECT_EQ(units(), (std::vector<uint16_t>{10, 8, 9, 6, 7}));
        rm.vRM_SortSuperBlocksByUnit(vi);
        EXPECT_EQ(units(), (std::vector<uint16_t>{6, 7, 8, 9, 10}));
        // The first field differs in every record while the sort key, the second, repeats, which
        // makes a swap among equal keys visible.
        vi.aReserveList[1][0][3] = {{5, 9, 0, 0}, {6, 2, 0, 0}, {7, 9, 0, 0}, {8, 2, 0, 0}};
        rm.vRM_SortReserveRecords(vi);
        EXPECT_EQ(vi.aReserveList[1][0][3],
                  (std::vector<RmpRecord>{{6, 2, 0, 0}, {8, 2, 0, 0}, {5, 9, 0, 0}, {7, 9, 0, 0}}));
    }
}

TEST(RemapModel, FillMinBadSkipsListedBlocksAndMerges) {
    for (const auto& kernels : {&FastKernels(), &literal::Kernels()}) {
        PreformatParam p = SmallParam(1, 1, 1, 4, 16);
        p.PerPlaneBad = 2;
        Remap rm(&p);
        rm.SetKernels(*kernels);
        // Plane 0 has one bad block (unit 15); planes 1..3 have two each.
        DefectList list{Bad(15, 0, 0, 0xF), Bad(14, 0, 0, 0xE)};
        // Filling is followed by a merge within the same call: 0x8E & 0x01 clears the whole mask
        // of unit 14. The word survives because its unit number keeps it from being 0.
        rm.vRM_FillMinBadBlockPerPlane(list.data());
        // Plane 0 gets the highest unit not listed bad there: 14. The added
        // word (mask 0x8E) merges into the unit-14 word.
        EXPECT_EQ(list.Live(), (std::vector<uint32_t>{Bad(15, 0, 0, 0xF), Bad(14, 0, 0, 0xF)}));
    }
}

TEST(RemapModel, FillMinBadWordCarriesToolFlagButNeverOnPlaneSeven) {
    struct Case {
        uint8_t planes;
        uint32_t seed, added;
    } cases[] = {
        // 4 planes: plane 3 has no bad block; unit 15 gets mask 0x07 plus bit 23.
        {4, Bad(10, 0, 0, 0x7), GDP_BB_ENTRY::Make(15, 0x87, 0, 0, 0)},
        // 8 planes: bit 23 is plane 7's bit, so the word for plane 7 keeps it clear.
        {8, Bad(10, 0, 0, 0x7F, 8), GDP_BB_ENTRY::Make(15, 0x7F, 0, 0, 0)},
    };
    for (const auto& kernels : {&FastKernels(), &literal::Kernels()})
        for (const Case& c : cases) {
            PreformatParam p = SmallParam(1, 1, 1, c.planes, 16);
            // The seed already gives every plane but the last its one bad block, so exactly one
            // word is added.
            p.PerPlaneBad = 1;
            Remap rm(&p);
            rm.SetKernels(*kernels);
            DefectList list{c.seed};
            rm.vRM_FillMinBadBlockPerPlane(list.data());
            EXPECT_EQ(list.Live(), (std::vector<uint32_t>{c.seed, c.added})) << int(c.planes);
        }
}

TEST(RemapModel, FillMinBadStopsAtAFullList) {
    for (const auto& kernels : {&FastKernels(), &literal::Kernels()}) {
        PreformatParam p = SmallParam(2, 4, 2, 4, 4096);
        p.wBlocks = 65535;
        p.PerPlaneBad = 100;
        Remap rm(&p);
        rm.SetKernels(*kernels);
        DefectList list;
        // Distinct units keep the merge from shrinking the list. Two words stay free, enough for
        // one new entry and the terminator.
        for (uint16_t u = 0; u < kDefectListWords - 2; ++u)
            list.words[u] = Bad(static_cast<uint16_t>(u + 1), 0, 0, 1);
        rm.vRM_FillMinBadBlockPerPlane(list.data());
        // The quota of 100 per plane is far from met, so it is the lack of room that ends the
        // filling.
        EXPECT_EQ(list.Live().size(), kDefectListWords - 1);
        EXPECT_EQ(list.words.back(), 0u);
    }
}

TEST(RemapModel, RefusesParametersOutsideTheArrays) {
    struct Case {
        const char* name;
        void (*change)(PreformatParam&);
    } cases[] = {
        {"no planes", [](PreformatParam& p) { p.ucPlanes = 0; }},
        {"nine planes", [](PreformatParam& p) { p.ucPlanes = 9; }},
        {"no LUN", [](PreformatParam& p) { p.ucDiePerCE = 0; }},
        {"nine channels", [](PreformatParam& p) { p.MaxPhyChannel = 9; }},
        {"five CEs", [](PreformatParam& p) { p.MaxPhyBank = 5; }},
        {"no CE", [](PreformatParam& p) { p.MaxPhyBank = 0; }},
        {"twelve logical CEs",
         [](PreformatParam& p) {
             // Four CEs are accepted on their own, as the last check of this test shows; it is the
             // product 4 x 3 = 12 that goes beyond the logical CE range.
             p.MaxPhyBank = 4;
             p.ucDiePerCE = 3;
         }},
        {"no die unit", [](PreformatParam& p) { p.wDieUnit = 0; }},
        {"too many units",
         [](PreformatParam& p) {
             p.wBlocks = 65535;
             p.ucPlanes = 2;
         }},
        {"no die in use", [](PreformatParam& p) { p.bDieNumCount = 0; }},
        {"three groups", [](PreformatParam& p) { p.SuperDieGroup = 3; }},
        {"no group", [](PreformatParam& p) { p.SuperDieGroup = 0; }},
        {"four groups, one LUN, two CEs",
         [](PreformatParam& p) {
             // The group count itself is valid: the same 4 groups pass at the end of the test once
             // the part has four CEs.
             p.SuperDieGroup = 4;
             p.EnPartialTbl = 1;
         }},
        {"second remap without page size",
         [](PreformatParam& p) {
             p.EnPartialTbl = 1;
             p.PartialRemapPolicy = 2;
             p.wPageSize = 0;
         }},
        {"second remap without pages",
         [](PreformatParam& p) {
             p.EnPartialTbl = 1;
             // Policy 1 here and 2 in the case above, so both are held to need page figures.
             p.PartialRemapPolicy = 1;
             p.wPages = 0;
         }},
    };
    PreformatParam good = SmallParam();
    std::string why;
    EXPECT_TRUE(Remap(&good).bRM_CheckParam(&why)) << why;
    for (const Case& c : cases) {
        PreformatParam p = SmallParam();
        c.change(p);
        // Cleared for each case, so that a message left by an earlier refusal cannot satisfy the
        // check for a reason.
        why.clear();
        EXPECT_FALSE(Remap(&p).bRM_CheckParam(&why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    // The same group count with ranges for the part passes, and page sizes
    // matter only where the second remap runs.
    PreformatParam p = SmallParam(2, 4, 1);
    p.SuperDieGroup = 4;
    p.EnPartialTbl = 1;
    // Accepted here because the policy is left at the fixture's value; with policy 2 the same zero
    // is refused above.
    p.wPageSize = 0;
    EXPECT_TRUE(Remap(&p).bRM_CheckParam(&why)) << why;
}

TEST(RemapModel, RefusesDefectListsOutsideTheArrays) {
    PreformatParam p = SmallParam(2, 4, 2);
    Remap rm(&p);
    std::string why;
    DefectList ok{Bad(3, 1, 3, 1, 4, 1)}; // logical CE 7
    EXPECT_TRUE(rm.bRM_CheckDefectList(ok.data(), &why)) << why;
    DefectList far{Bad(3, 1, 1, 1, 4, 2)}; // CE 1 + 4 x LUN 2 = 9
    EXPECT_FALSE(rm.bRM_CheckDefectList(far.data(), &why));
    DefectList full;
    std::fill(full.words.begin(), full.words.end(), Bad(9, 0, 0, 1));
    // Without a zero word the list has no end inside the array, so it is refused even though each
    // entry is valid by itself.
    EXPECT_FALSE(rm.bRM_CheckDefectList(full.data(), &why));
    full.words.back() = 0;
    // Turning the last word into a terminator is all that was needed; the repeated entries are no
    // ground for refusal.
    EXPECT_TRUE(rm.bRM_CheckDefectList(full.data(), &why));
}
