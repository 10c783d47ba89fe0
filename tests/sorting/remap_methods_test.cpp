// Plane remap methods: hash buckets, candidate tests, spare searches and the
// boundary, insert, partial-good and second remaps.
#include "remap_fixture.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

using namespace remap;
using namespace remap::test;

namespace {

using Hash = std::array<uint8_t, kHashBucketBytes>;

// The 0u start value makes the running total unsigned int, so adding up byte counters cannot wrap
// at 256.
unsigned Sum(const Hash& h) {
    return std::accumulate(h.begin(), h.end(), 0u);
}

// A super block of unit u with every state good except the listed ones.
SuperBlockBadInfo Block(uint16_t unit, uint16_t bad = 0) {
    SuperBlockBadInfo sb;
    sb.wBlockUnit = unit;
    sb.wBadCount = bad;
    std::memset(sb.state, PLANE_GOOD, sizeof sb.state);
    return sb;
}

} // namespace

// A block number is unit x planes + plane, so with 4 planes unit 2 gives 8 and unit 514 gives
// 2056. Once the 11-bit bucket holds four entries, further ones are counted under the full block
// number, which has its own limit of four.
TEST(RemapHash, FourPerBucketThenTheWideIndexThenRefused) {
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam();
    Remap rm(&p);
    Hash h{};
    // Blocks 8 (unit 2) and 2056 (unit 514) share the 11-bit index 8.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(rm.bRM_AddRemapHashEntry(0, 0, h.data(), 2, 0));
    EXPECT_EQ(h[8], 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(rm.bRM_AddRemapHashEntry(0, 0, h.data(), 514, 0));
    // Bucket 8 was already full, so all four entries of unit 514 went to the wide index.
    EXPECT_EQ(h[2056], 4);
    EXPECT_FALSE(rm.bRM_AddRemapHashEntry(0, 0, h.data(), 514, 0));
    // The trace prints the block in hex, 808 for 2056, and a count of 5, one more than the bucket
    // accepts.
    EXPECT_TRUE(trace.Contains("Fail: CH=0, CE=0, DIE=0, BLK=808, Entry=2056 (5) \n"));
    // Unit 0xFFFF is no remap.
    const unsigned before = Sum(h);
    EXPECT_TRUE(rm.bRM_AddRemapHashEntry(0, 0, h.data(), 0xFFFF, 0));
    // Comparing the sum over the whole table covers every bucket, not just the two used above.
    EXPECT_EQ(Sum(h), before);
}

TEST(RemapHash, FullCounterSaturatesInsteadOfWrapping) {
    PreformatParam p = SmallParam();
    Remap rm(&p);
    Hash h{};
    // A full narrow bucket forces each add on to the wide index.
    h[8] = 4;
    // 0xFF is the largest value a byte counter holds. One more increment would wrap it to 0, and
    // the next adds would then be accepted, which is why the refusal is repeated three times.
    h[2056] = 0xFF;
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(rm.bRM_AddRemapHashEntry(0, 0, h.data(), 514, 0));
    EXPECT_EQ(h[2056], 0xFF);
}

TEST(RemapHash, KeyCarriesChannelPhysicalCEAndDie) {
    struct Case {
        uint8_t superDie, luns;
        uint16_t offset;
        uint8_t ch, ce;
        uint16_t unit;
        uint8_t plane;
        unsigned index;
    } cases[] = {
        {0, 1, 0, 0, 0, 2, 0, 8},
        // Second LUN without super-die form: block + offset x planes, die 1.
        {0, 2, 0x10, 1, 2, 1, 1, (0x810 ^ 0x045) & 0x7FF},
        // Super-die form: the die flag comes from the unit, the block stays.
        {1, 2, 0x10, 0, 1, 0x11, 0, (0x880 ^ 0x044) & 0x7FF},
        {1, 2, 0x10, 0, 1, 0x10, 0, (0x080 ^ 0x040) & 0x7FF},
    };
    for (const Case& c : cases) {
        PreformatParam p = SmallParam(2, 2, c.luns);
        p.EnSuperDie = c.superDie;
        p.wLunUnitOffset = c.offset;
        Remap rm(&p);
        Hash h{};
        EXPECT_TRUE(rm.bRM_AddRemapHashEntry(c.ch, c.ce, h.data(), c.unit, c.plane));
        // Second row traced: unit 1, plane 1 is block 5, and offset 0x10 x 4 planes adds 0x40,
        // giving 0x45. 0x810 ^ 0x45 = 0x855, and the 11-bit mask leaves bucket 0x55, or 85.
        EXPECT_EQ(h[c.index], 1) << c.index;
        // A total of 1 shows that no second bucket was touched.
        EXPECT_EQ(Sum(h), 1u);
    }
}

// Neighbouring rows mostly differ in one input around a limit, such as bad counts 15 and 16
// against the 16 planes of all dies, so a failing row points at the condition that changed. Rows
// without the threshold test fall back on block numbers: unit 0, plane 3 is block 3 and is
// refused, unit 1, plane 0 is block 4 and passes.
TEST(RemapCandidate, FilterTable) {
    struct Case {
        uint8_t filter, policy;
        uint16_t partialThr, t;
        uint8_t st;
        uint16_t u;
        uint8_t plane;
        uint16_t n;
        bool expected;
    } cases[] = {
        {3, 0, 0, 5, 0, 6, 0, 3, true},
        {3, 0, 0, 5, 0, 5, 0, 3, false}, // unit not above the threshold
        {3, 0, 0, 0, 0, 6, 0, 3, false}, // no threshold
        {3, 0, 0, 5, 5, 6, 0, 3, false}, // not a bad plane
        {3, 1, 4, 5, 0, 6, 0, 3, false}, // policy 1: bad count must pass the partial threshold
        {3, 1, 4, 5, 0, 6, 0, 5, true},
        {3, 1, 4, 5, 0, 6, 0, 16, false}, // ... and stay below planes x dies
        {1, 0, 0, 0, 0, 0, 0, 1, true},   // bit 0 with a bad count: no unit test
        {1, 2, 0, 0, 0, 9, 0, 16, false},
        {1, 0, 0, 0, 0, 0, 3, 0, false}, // bad count 0: falls to the low-block test
        {2, 0, 0, 5, 0, 6, 0, 0, true},
        {2, 0, 0, 5, 0, 5, 0, 0, false},
        {2, 2, 0, 0, 0, 0, 1, 1, false},
        {2, 2, 0, 0, 0, 1, 0, 16, false},
        {2, 2, 0, 0, 0, 1, 0, 15, true},
        {0, 0, 0, 0, 0, 0, 3, 0, false}, // block 3 is not above the low limits
        {0, 0, 0, 0, 0, 1, 0, 0, true},  // block 4
        {0, 0, 0, 0, 5, 7, 0, 0, false},
        {0, 0, 0, 0, 0, 7, 0, 0, true},
    };
    for (const Case& c : cases) {
        PreformatParam p = SmallParam(2, 2, 1, 4); // 4 dies x 4 planes = 16
        p.RemapFilter = c.filter;
        p.PartialRemapPolicy = c.policy;
        p.RmpPartialTHR = c.partialThr;
        Remap rm(&p);
        _VectorInfo vi;
        EXPECT_EQ(rm.bRM_IsRemapCandidate(c.st, c.u, c.plane, vi, c.t, c.n), c.expected)
            << "filter " << int(c.filter) << " policy " << int(c.policy) << " unit " << c.u << " n " << c.n;
    }
}

TEST(RemapSpare, SearchesWalkTheirWayAndNeverReturnUnitsZeroOrOne) {
    PreformatParam p = SmallParam();
    p.RmpPartialTHR = 4;
    Remap rm(&p);
    _VectorInfo vi;
    // From the end: list 5, 1, 0; repairing unit 9 (not listed).
    vi.vSuperBlockBadInfo = {Block(5), Block(1), Block(0)};
    // Walking back from the end, units 0 and 1 are passed over although their planes are good, and
    // 5 is the first usable one.
    EXPECT_EQ(rm.wRM_FindSpareUnitFromEnd(0, 0, vi, 9, 0), 5);
    vi.vSuperBlockBadInfo[0].state[0][0][0] = PLANE_SPARE_USED;
    // 0 means that no spare was found, so unit 0 could not be told apart from a failure if it were
    // ever returned.
    EXPECT_EQ(rm.wRM_FindSpareUnitFromEnd(0, 0, vi, 9, 0), 0);
    // The walk from the end stops at the repaired unit.
    vi.vSuperBlockBadInfo = {Block(12), Block(5), Block(9)};
    EXPECT_EQ(rm.wRM_FindSpareUnitFromEnd(0, 0, vi, 5, 0), 9);
    vi.vSuperBlockBadInfo[2].state[0][0][0] = PLANE_BAD;
    // Unit 12 has a good plane but is listed before the repaired unit 5, where the walk ends, so
    // it is not offered.
    EXPECT_EQ(rm.wRM_FindSpareUnitFromEnd(0, 0, vi, 5, 0), 0);

    // Below the boundary: partly bad spares only, and not past the boundary.
    vi.vSuperBlockBadInfo = {Block(3, 2), Block(4, 0), Block(1, 1), Block(6, 5), Block(8, 1)};
    // Unit 3 qualifies with 2 bad planes. Unit 4 has none and is no partly bad spare, and unit 1
    // is never handed out.
    EXPECT_EQ(rm.wRM_FindSpareUnitBelow(0, 0, vi, 6, 0), 3);
    vi.vSuperBlockBadInfo[0].state[0][0][0] = PLANE_SPARE_USED;
    EXPECT_EQ(rm.wRM_FindSpareUnitBelow(0, 0, vi, 6, 0), 0);
    // Unit 99 is not in the list, so nothing cuts the search off before unit 8.
    EXPECT_EQ(rm.wRM_FindSpareUnitBelow(0, 0, vi, 99, 0), 8);

    // In range: the spare lies on the repaired unit's side of the boundary.
    vi.vSuperBlockBadInfo = {Block(3), Block(12), Block(11), Block(14)};
    // With boundary 10 and repaired unit 12, only units on the upper side count, and 14 is met
    // first from the end.
    EXPECT_EQ(rm.wRM_FindSpareUnitFromEndInRange(0, 0, vi, 10, 12, 0), 14);
    vi.vSuperBlockBadInfo[3].state[0][0][0] = PLANE_RESERVED;
    // A reserved plane is as unavailable as a used one, so the search goes on to 11.
    EXPECT_EQ(rm.wRM_FindSpareUnitFromEndInRange(0, 0, vi, 10, 12, 0), 11);
    vi.vSuperBlockBadInfo = {Block(3), Block(5), Block(12)};
    // Unit 12 is nearer the end but lies across the boundary from unit 3, so 5 is taken.
    EXPECT_EQ(rm.wRM_FindSpareUnitFromEndInRange(0, 0, vi, 10, 3, 0), 5);
    // The only unit on the upper side is 12 itself, and a unit cannot repair itself.
    EXPECT_EQ(rm.wRM_FindSpareUnitFromEndInRange(0, 0, vi, 10, 12, 0), 0);

    // Partial spare: bad count in 1 .. THR / groups - 1 and another good plane on the die.
    p.SuperDieGroup = 2;
    // Remap keeps its own copy of the parameters from construction, so the changed group count
    // needs a second object. The limit is 4 / 2 = 2, which leaves a bad count of 1 as the only one
    // accepted.
    Remap two(&p); // limit 2
    vi.vSuperBlockBadInfo = {Block(0, 1), Block(4, 2), Block(5, 1), Block(6, 1), Block(7, 0)};
    for (unsigned q = 1; q < 4; ++q)
        vi.vSuperBlockBadInfo[2].state[1][1][q] = PLANE_BAD;
    // Unit 0 is never used, 4 is at the limit, and 7 has no bad plane. Unit 5 has the right count,
    // but plane 0 is the last good one on die (1, 1), so lending it would kill the die. That
    // leaves 6.
    EXPECT_EQ(two.wRM_FindPartialSpareUnit(1, 1, vi, 0), 6);
    EXPECT_EQ(two.wRM_FindPartialSpareUnit(1, 1, vi, 1), 6);
}

TEST(RemapMethods, MaxBadPerPlaneFirstPlaceWinsTies) {
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam();
    Remap rm(&p);
    DefectList list{Bad(5, 0, 1, 0x4), Bad(6, 0, 1, 0x4), Bad(7, 1, 0, 0x8), Bad(8, 1, 0, 0x8),
                    Bad(9, 1, 1, 1)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    // Two places tie at 2 bad blocks: plane 2 on channel 0, CE 1 and plane 3 on channel 1, CE 0.
    // The traced place shows that a later equal count does not replace the first.
    EXPECT_EQ(rm.wRM_GetMaxBadPerPlane(vi), 2);
    EXPECT_TRUE(trace.Contains("MAX Bad C:0 B:1 PL:2 Plane Count = 2\n"));
}

TEST(RemapMethods, BoundaryRemapBoundary) {
    struct Case {
        std::vector<uint32_t> words;
        const char* trace;
        uint16_t spareForFirst; // spare of unit 10 plane 0 on (0, 0)
    } cases[] = {
        // No super block above the threshold 4: the last listed unit is the boundary.
        {{Bad(10, 0, 0, 0x1), Bad(20, 0, 0, 0x6), Bad(30, 1, 0, 0x7)}, "Boundary BU:0x001E\n", 20},
        // Unit 20 is above it (5 bad planes) and sorts last: spares come from before it.
        {{Bad(10, 0, 0, 0x1), Bad(20, 0, 0, 0xE), Bad(20, 1, 1, 0x3), Bad(30, 1, 0, 0x7)},
         "Boundary BU:0x0014\n",
         30},
    };
    for (const Case& c : cases) {
        qd::test::TraceCapture trace;
        PreformatParam p = SmallParam();
        p.EnPartialTbl = 1;
        p.PartialRemapPolicy = 1;
        p.RmpPartialTHR = 4;
        Remap rm(&p);
        DefectList list;
        for (uint32_t w : c.words)
            list.Add(w);
        _VectorInfo vi;
        Prepare(rm, list, vi);
        // The remap relies on ascending bad counts. The first case sorts to units 10, 20, 30 with
        // 1, 2 and 3 bad planes. In the second, unit 20 has 3 + 2 = 5 and moves behind 30, past
        // the threshold of 4.
        rm.vRM_SortSuperBlocksByBadCount(vi, 1);
        Hash h{};
        rm.vRM_BoundaryRemap(vi, h.data());
        EXPECT_TRUE(trace.Contains(c.trace)) << c.trace;
        // An ASSERT, because the next line indexes the first record.
        ASSERT_FALSE(vi.aRemapList[0][0][0].empty());
        // A record holds the spare unit, the repaired unit, the place and the plane, in that
        // order.
        EXPECT_EQ(vi.aRemapList[0][0][0][0], (RmpRecord{c.spareForFirst, 10, 0, 0}));
        EXPECT_EQ(Find(vi, 10)->state[0][0][0], PLANE_REMAPPED);
        EXPECT_EQ(Find(vi, c.spareForFirst)->state[0][0][0], PLANE_SPARE_USED);
        // The boundary unit itself never serves.
        for (const auto& r : vi.aRemapList[0][0][1])
            EXPECT_NE(r.wGood, c.spareForFirst == 20 ? 30 : 20);
    }
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam();
    Remap rm(&p);
    _VectorInfo vi;
    Hash h{};
    // With no super blocks at all there is no last unit to take as the boundary, so the call only
    // reports that.
    rm.vRM_BoundaryRemap(vi, h.data());
    EXPECT_TRUE(trace.Contains("NO Bad Block Info\n"));
}

TEST(RemapMethods, InsertRemapInNormalModeStopsBeforeTheMostDamaged) {
    for (uint8_t partial : {0, 1}) {
        PreformatParam p = SmallParam();
        p.EnPartialTbl = partial;
        Remap rm(&p);
        DefectList list;
        for (uint16_t i = 0; i < 3; ++i)
            list.Add(Bad(static_cast<uint16_t>(20 + i), 0, 0, 0x1)); // plane count 3
        // Units 23 to 29 spread over the four planes of (1, 1), at most two on one plane, so the
        // three bad blocks on plane 0 of (0, 0) remain the maximum.
        for (uint16_t i = 3; i < 10; ++i)
            list.Add(Bad(static_cast<uint16_t>(20 + i), 1, 1, static_cast<uint8_t>(1u << (i % 4))));
        _VectorInfo vi;
        Prepare(rm, list, vi);
        // Every unit has one bad plane, so the stable sort leaves them in unit order, which the
        // ranges checked below depend on.
        rm.vRM_SortSuperBlocksByBadCount(vi, 1);
        Hash h{};
        rm.vRM_InsertRemap(vi, h.data());
        EXPECT_EQ(vi.wMaxBadPerPlane, 3);
        // Units 20..26 (the first 10 - 3) are repaired in both modes.
        for (uint16_t u = 20; u <= 26; ++u) {
            const SuperBlockBadInfo* sb = Find(vi, u);
            // The defects lie only on (0, 0) and (1, 1), so one value serves as both channel and
            // CE index.
            const unsigned ch = u < 23 ? 0 : 1, p0 = u < 23 ? 0 : (u - 20) % 4;
            EXPECT_EQ(sb->state[ch][ch][p0], PLANE_REMAPPED) << u;
        }
        // Unit 27 is repaired only when the whole list is walked.
        EXPECT_EQ(Find(vi, 27)->state[1][1][3], partial ? PLANE_REMAPPED : PLANE_BAD);
        for (const auto& r : vi.aRemapList[1][1][3])
            EXPECT_GT(r.wGood, 1);
    }
}

TEST(RemapMethods, InsertRemapUsesTheRangedSearchWithItsBit) {
    PreformatParam p = SmallParam();
    p.MptFunBitMap = 1;
    p.EnPartialTbl = 1; // the whole list is walked
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 1), Bad(30, 0, 0, 2), Bad(40, 0, 0, 4)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    // Set by hand to divide the list: unit 5 is alone below 20, while 30 and 40 are together above
    // it.
    vi.wVirtBoundaryBU = 20;
    Hash h{};
    rm.vRM_InsertRemap(vi, h.data());
    // Unit 5 is below the boundary and has no spare below it; unit 30 takes 40.
    EXPECT_EQ(Find(vi, 5)->state[0][0][0], PLANE_BAD);
    EXPECT_EQ(vi.aRemapList[0][0][1], (std::vector<RmpRecord>{{40, 30, 0, 1}}));
}

TEST(RemapMethods, HashRefusalMarksThePlane) {
    PreformatParam p = SmallParam();
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 1), Bad(9, 0, 0, 2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    Hash h{};
    // For blocks below 2048 on channel 0, CE 0 the narrow and the wide index are the same, so one
    // full counter leaves no second bucket to fall back on.
    h[20] = 4; // unit 5 plane 0: block 20, index 20
    h[20 & 0x7FF] = 4;
    rm.vRM_InsertRemap(vi, h.data());
    EXPECT_EQ(Find(vi, 5)->state[0][0][0], PLANE_HASH_FULL);
    EXPECT_TRUE(vi.aRemapList[0][0][0].empty());
    // The refused repair must not use up the spare: unit 9 keeps its plane.
    EXPECT_EQ(Find(vi, 9)->state[0][0][0], PLANE_GOOD);
}

TEST(RemapMethods, PartialGoodFailsWithItsEntry) {
    PreformatParam p = SmallParam(1, 1, 1, 2, 1000);
    p.EnPartialTbl = 1;
    p.PartialRemapPolicy = 3;
    p.RmpPartialTHR = 1;
    p.RmpAllGoodBlockTHR = 900;
    Remap rm(&p);
    DefectList list;
    // 150 of the 1000 units lose both planes. None of them has a good plane to lend, which fixes
    // the number of all-good units at 850.
    for (uint16_t u = 2; u < 152; ++u)
        list.Add(Bad(u, 0, 0, 0x3, 2));
    _VectorInfo vi;
    Prepare(rm, list, vi);
    Hash h{};
    std::array<uint8_t, 40> out;
    // The filler makes every written byte visible, including how far the entry reaches.
    out.fill(0xAA);
    EXPECT_FALSE(rm.vRM_PartialGoodRemap_New(vi, h.data(), out.data()));
    // The last two pairs are big-endian counts: 0x0352 = 850 all-good units present and 0x0384 =
    // 900 required, which is 900 per mille of 1000.
    const uint8_t head[] = {1, 0x1D, 0x03, 0x52, 0x03, 0x84};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 6, out.begin() + 33, [](uint8_t b) { return b == 0; }));
    // The entry takes 33 bytes, and the buffer behind it must stay untouched.
    EXPECT_EQ(out[33], 0xAA);
}

TEST(RemapMethods, PartialGoodPhaseOneWidensUntilEnoughAreAllGood) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 20);
    p.EnPartialTbl = 1;
    p.PartialRemapPolicy = 3;
    p.RmpPartialTHR = 2;
    p.RmpAllGoodBlockTHR = 900; // 18 of 20
    p.bDieNumCount = 1;
    Remap rm(&p);
    // Three damaged units leave 17 all-good ones, one short of 18. Unit 6 lends plane 0 to unit 5,
    // which becomes all good and meets the target. Unit 6 rises to 2 bad planes, still within the
    // limit, while unit 7 has 3 from the start.
    DefectList list{Bad(5, 0, 0, 0x1), Bad(6, 0, 0, 0x2), Bad(7, 0, 0, 0x7)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    Hash h{};
    std::array<uint8_t, 40> out{};
    EXPECT_TRUE(rm.vRM_PartialGoodRemap_New(vi, h.data(), out.data()));
    EXPECT_EQ(vi.aRemapList[0][0][0], (std::vector<RmpRecord>{{6, 5, 0, 0}}));
    EXPECT_EQ(Find(vi, 5)->wBadCount, 0);
    EXPECT_EQ(Find(vi, 6)->wBadCount, 2);
    // The first output byte stays 0 on success; the failure entry starts with 1.
    EXPECT_EQ(out[0], 0);
}

TEST(RemapMethods, PartialGoodPhaseThreeHandsSparesOver) {
    // Unit 9 serves unit 5 on plane 0 and is itself over the limit: phase 3
    // hands its plane to a partial spare (unit 6) and frees it.
    PreformatParam p = SmallParam(1, 1, 1, 4, 40);
    p.EnPartialTbl = 1;
    p.PartialRemapPolicy = 3;
    p.RmpPartialTHR = 2;
    p.RmpAllGoodBlockTHR = 0;
    p.bDieNumCount = 1;
    p.dwNeedDataBU = 1000; // the criteria never stop the phase
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1), Bad(6, 0, 0, 0x8), Bad(9, 0, 0, 0x6)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    // The record and both plane states are set together, because the remap expects them to
    // describe the same repair.
    vi.aRemapList[0][0][0].push_back({9, 5, 0, 0});
    // Find returns a pointer to const, but vi itself is not const, so casting that away to edit
    // the entry is legal.
    Remap::SetState(vi, *const_cast<SuperBlockBadInfo*>(Find(vi, 5)), 0, 0, 0, PLANE_REMAPPED);
    Remap::SetState(vi, *const_cast<SuperBlockBadInfo*>(Find(vi, 9)), 0, 0, 0, PLANE_SPARE_USED);
    // A lent plane counts as bad, so this brings unit 9 to 3, two bad planes and the lent one,
    // above the limit of 2. Without the recount phase 3 would see the old figure of 2.
    rm.vRM_UpdateSuperBlockBadCount(vi);
    Hash h{};
    std::array<uint8_t, 40> out{};
    EXPECT_TRUE(rm.vRM_PartialGoodRemap_New(vi, h.data(), out.data()));
    EXPECT_EQ(vi.aRemapList[0][0][0], (std::vector<RmpRecord>{{6, 5, 0, 0}}));
    EXPECT_EQ(Find(vi, 9)->state[0][0][0], PLANE_GOOD);
    // Unit 6 had one bad plane and reaches exactly 2 by taking over.
    EXPECT_EQ(Find(vi, 6)->state[0][0][0], PLANE_SPARE_USED);
    EXPECT_EQ(Find(vi, 5)->state[0][0][0], PLANE_REMAPPED);
}

// Ten units with no defects are available. A need of 10 fails and 9 passes, so the comparison is
// strict. A firmware need of 20 gives 10 - 20 = -10, which unsigned arithmetic would turn into a
// huge number that passes.
TEST(RemapMethods, PartialCriteriaComparesSigned) {
    struct Case {
        uint16_t fwNeed;
        uint32_t needData;
        bool expected;
    } cases[] = {{0, 0, true}, {20, 0, false}, {0, 10, false}, {0, 9, true}};
    for (const Case& c : cases) {
        PreformatParam p = SmallParam(1, 1, 1, 4, 10);
        p.bDieNumCount = 1;
        p.wFwNeedBU = c.fwNeed;
        p.dwNeedDataBU = c.needData;
        Remap rm(&p);
        _VectorInfo vi;
        EXPECT_EQ(rm.bRM_CheckPartialCriteria(vi), c.expected) << c.fwNeed << " " << c.needData;
    }
}

TEST(RemapMethods, RemapProcessGivesBackWastedSpares) {
    PreformatParam p = SmallParam();
    Remap rm(&p);
    // Units 5 and 6 each have two bad planes on one die. The setup below repairs only one of them,
    // so both units stay damaged and the spare planes spent on them gain nothing.
    DefectList list{Bad(5, 0, 0, 0x3), Bad(9, 0, 0, 0x4), Bad(6, 0, 1, 0x3), Bad(10, 0, 1, 0x1)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    auto at = [&](uint16_t u) { return const_cast<SuperBlockBadInfo*>(Find(vi, u)); };
    vi.aRemapList[0][0][0].push_back({9, 5, 0, 0});
    Remap::SetState(vi, *at(5), 0, 0, 0, PLANE_REMAPPED);
    Remap::SetState(vi, *at(9), 0, 0, 0, PLANE_SPARE_USED);
    // Virtual records hold block numbers, unit x 4 + plane, instead of units: block 42 of unit 10
    // stands in for block 25 of unit 6.
    vi.aVirtRemapList[0][1].push_back({10 * 4 + 2, 6 * 4 + 1, 1, 1});
    Remap::SetState(vi, *at(6), 0, 1, 1, PLANE_VIRTUAL);
    Remap::SetState(vi, *at(10), 0, 1, 2, PLANE_VIRTUAL_DONOR);
    rm.vRM_UpdateSuperBlockBadCount(vi);
    rm.vRM_RemapProcess(vi);
    EXPECT_TRUE(vi.aRemapList[0][0][0].empty());
    EXPECT_TRUE(vi.aVirtRemapList[0][1].empty());
    EXPECT_EQ(at(5)->state[0][0][0], PLANE_BAD);
    EXPECT_EQ(at(9)->state[0][0][0], PLANE_GOOD);
    EXPECT_EQ(at(6)->state[0][1][1], PLANE_BAD);
    EXPECT_EQ(at(10)->state[0][1][2], PLANE_GOOD);
    // The counts return to what the defect list alone gives.
    EXPECT_EQ(at(5)->wBadCount, 2);
    EXPECT_EQ(at(10)->wBadCount, 1);
}

TEST(RemapMethods, SecondRemapReplacesDeadDiesWhileAllGoodUnitsLast) {
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam(1, 2, 1, 2, 10);
    p.EnPartialTbl = 1;
    p.PartialRemapPolicy = 2;
    p.RmpPartialTHR = 2;
    p.wFW_BLKQnty = 4;
    p.dwDynamicCacheOnce = 0;
    Remap rm(&p);
    // Four of the 10 units are damaged, leaving 6 all-good ones, and 4 are set aside through
    // wFW_BLKQnty, so 2 can be spent: units 9 and 8.
    DefectList list{Bad(3, 0, 0, 0x3, 2), Bad(4, 0, 1, 0x3, 2), Bad(6, 0, 0, 0x3, 2), Bad(7, 0, 0, 0x3, 2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    Hash h{};
    rm.vRM_SecondRemapProcess(vi, h.data());
    EXPECT_EQ(vi.aRemapList[0][0][0], (std::vector<RmpRecord>{{9, 3, 0, 0}, {8, 6, 0, 0}}));
    // Unit 9 serves unit 3 on CE 0 and unit 4 on CE 1, since dies on different CEs do not compete
    // for the same spare.
    EXPECT_EQ(vi.aRemapList[0][1][0], (std::vector<RmpRecord>{{9, 4, 1, 0}}));
    EXPECT_TRUE(trace.Contains("NeedAllGoodBU(0) > AllGoodBU(0)\n"));
    // The four damaged units plus 9 and 8, which were not listed until they gave up planes. The
    // size is asserted because entries 0 and 1 are indexed next.
    ASSERT_EQ(vi.vSuperBlockBadInfo.size(), 6u);
    EXPECT_EQ(vi.vSuperBlockBadInfo[0].wBlockUnit, 9);
    EXPECT_EQ(vi.vSuperBlockBadInfo[0].wBadCount, 2);
    EXPECT_EQ(vi.vSuperBlockBadInfo[1].wBlockUnit, 8);
    EXPECT_EQ(vi.vSuperBlockBadInfo[1].state[0][0][0], PLANE_SPARE_USED);
    EXPECT_EQ(Find(vi, 7)->state[0][0][0], PLANE_BAD); // all-good units ran out first
    EXPECT_EQ(Find(vi, 3)->state[0][0][0], PLANE_REMAPPED);
}

TEST(RemapMethods, SecondRemapNeedIsComputedWide) {
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam(1, 2, 1, 2, 10);
    p.EnPartialTbl = 1;
    p.PartialRemapPolicy = 2;
    p.RmpPartialTHR = 2;
    p.wFW_BLKQnty = 5;
    p.dwDynamicCacheOnce = 4096; // 2^32 bytes: 0 in 32 bits
    Remap rm(&p);
    DefectList list{Bad(3, 0, 0, 0x3, 2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    Hash h{};
    rm.vRM_SecondRemapProcess(vi, h.data());
    // 2^32 / 16 / 256 / 2 / 1 / 2
    EXPECT_TRUE(trace.Contains("NeedAllGoodBU(262144) > AllGoodBU(4)\n"));
    // Nine all-good units less 5 set aside leave 4, far below the need, so unit 3 stays
    // unrepaired. A need cut to 32 bits would be 0 and would let the repair through.
    EXPECT_TRUE(vi.aRemapList[0][0][0].empty());
}
