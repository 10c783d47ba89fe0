// SLC bound, defect ratios, early-ratio limit and capacity.
#include "remap_fixture.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>

using namespace remap;
using namespace remap::test;

namespace {

// Reads entry i of the ratio buffer, a little-endian 16-bit count. Die entries are indexed by
// channel x 8 + CE.
uint16_t Entry(const std::array<uint8_t, kRatioBufferBytes>& r, unsigned i) {
    return static_cast<uint16_t>(r[i * 2] | r[i * 2 + 1] << 8);
}

} // namespace

TEST(RemapChecks, DefectRatioCountsAndPerDiePlanes) {
    PreformatParam p = SmallParam(2, 2, 1, 4, 100);
    p.EnPartialTbl = 1;
    p.RmpPartialTHR = 2;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1), Bad(6, 1, 1, 0x7), Bad(7, 0, 1, 0xF)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    std::array<uint8_t, kRatioBufferBytes> ratio{};
    rm.vRM_PrintDefectRatio(ratio.data(), vi);
    EXPECT_EQ(rm.Result().wBadSBUCount, 2); // units 6 and 7 pass the threshold 2
    // Only units over the threshold count here: 3 planes of unit 6 and 4 of unit 7. The single
    // plane of unit 5 still appears in its die's entry below.
    EXPECT_EQ(rm.Result().dwTotalBad, 7u);
    EXPECT_EQ(Entry(ratio, kRatioTotalEntry), 2);
    EXPECT_EQ(Entry(ratio, 0 * 8 + 0), 1);
    EXPECT_EQ(Entry(ratio, 0 * 8 + 1), 4);
    EXPECT_EQ(Entry(ratio, 1 * 8 + 1), 3);
    EXPECT_EQ(Entry(ratio, 1 * 8 + 0), 0);

    // The super-die form counts only units with every plane bad.
    p.bDieNumCount = 1;
    Remap one(&p);
    // Cleared before the second count, so that nothing of the first is left. A new Remap starts
    // with fresh totals, while the working set is reused.
    ratio.fill(0);
    one.vRM_PrintDefectRatioSuperDie(ratio.data(), vi);
    EXPECT_EQ(one.Result().wBadSBUCount, 1);
    EXPECT_EQ(one.Result().dwTotalBad, 4u);
}

// The limit is in thousandths of the units, and a nonzero manual value replaces the default. With
// 1000 units and 30 the limit is 30: exactly 30 bad units pass and 31 fail.
TEST(RemapChecks, EarlyRatioLimit) {
    struct Case {
        uint16_t manual, def;
        uint16_t units;
        bool verdict;
    } cases[] = {{0, 30, 31, false}, {0, 30, 30, true}, {20, 30, 30, false}, {20, 30, 20, true}};
    for (const Case& c : cases) {
        PreformatParam p = SmallParam(2, 2, 1, 4, 1000);
        p.ManualDefPercentage = c.manual;
        p.DefPercentage = c.def;
        Remap rm(&p);
        DefectList list;
        // The defects use distinct units and rotate over the four dies. A die gets at most 8 of
        // 31, far below the limit, so no die entry joins the whole-drive entry.
        for (uint16_t i = 0; i < c.units; ++i)
            list.Add(Bad(static_cast<uint16_t>(10 + i), static_cast<uint8_t>(i % 2),
                         static_cast<uint8_t>(i / 2 % 2), 1));
        _VectorInfo vi;
        Prepare(rm, list, vi);
        std::array<uint8_t, kRatioBufferBytes> ratio{};
        rm.vRM_PrintDefectRatio(ratio.data(), vi);
        std::array<uint8_t, 80> out;
        out.fill(0xAA);
        EXPECT_EQ(rm.bRM_CheckEarlyRatio(ratio.data(), out.data(), vi), c.verdict) << c.units;
        if (c.verdict) {
            EXPECT_EQ(out[0], 0xAA); // nothing appended
        } else {
            const unsigned limit = 1000u * (c.manual ? c.manual : c.def) / 1000;
            // The count of entries and the type come first, then the channel and CE counts where a
            // die entry would have its position, then bad units and limit with the high byte
            // first.
            const uint8_t e[] = {1, 3, 2, 2, 0, static_cast<uint8_t>(c.units), 0, static_cast<uint8_t>(limit),
                                 0, 0};
            EXPECT_TRUE(std::equal(std::begin(e), std::end(e), out.begin())) << c.units;
        }
    }
}

// Entries and verdict are separate. Both dies exceed the limit of 30 and get an entry, but one bad
// plane per unit does not exceed the threshold of 1, so no super block counts as bad and the check
// passes.
TEST(RemapChecks, EarlyRatioPerDieEntryKeepsTheVerdict) {
    PreformatParam p = SmallParam(2, 2, 1, 4, 1000);
    p.EnPartialTbl = 1;
    p.RmpPartialTHR = 1; // one bad plane per unit is not a bad super block
    p.DefPercentage = 30;
    p.bOriDieMap[1][1] = 0xFF; // an absent die keeps the ratio step's count
    Remap rm(&p);
    DefectList list;
    for (uint16_t i = 0; i < 40; ++i)
        list.Add(Bad(static_cast<uint16_t>(10 + i), 1, 0, 1));
    for (uint16_t i = 0; i < 35; ++i)
        list.Add(Bad(static_cast<uint16_t>(100 + i), 1, 1, 2));
    _VectorInfo vi;
    Prepare(rm, list, vi);
    std::array<uint8_t, kRatioBufferBytes> ratio{};
    rm.vRM_PrintDefectRatio(ratio.data(), vi);
    std::array<uint8_t, 1 + 3 * kErrorEntryBytes> out{};
    EXPECT_TRUE(rm.bRM_CheckEarlyRatio(ratio.data(), out.data(), vi));
    // Die (1,0): 40 units; die (1,1) is absent but its 35 bad planes stay in the buffer.
    const uint8_t e[] = {2, 3, 1, 0, 0, 40, 0, 30, 0};
    EXPECT_TRUE(std::equal(std::begin(e), std::end(e), out.begin()));
    // The second entry starts at 1 + 32 = 33 with type, channel and CE; the low byte of its count
    // is at 33 + 4 = 37.
    EXPECT_EQ(out[33], 3);
    EXPECT_EQ(out[34], 1);
    EXPECT_EQ(out[35], 1);
    EXPECT_EQ(out[37], 35);
}

// The QBT area needs three good units after unit 2. Without defects it takes 3, 4 and 5 and ends
// at 5; with unit 3 bad or patched it takes 4, 5 and 6. A die of 5 units has just 3 and 4 left.
TEST(RemapChecks, SlcBoundAreasAndFixedSlcCount) {
    struct Case {
        std::vector<uint16_t> bad;
        uint8_t patch;
        uint16_t dieUnits;
        uint16_t sbu3, sbu2, sbu, hspd;
    } cases[] = {
        {{}, 0, 100, 2, 2, 5, 5},
        {{3}, 0, 100, 2, 2, 6, 6},
        {{}, 1, 100, 2, 2, 6, 6}, // units 3, 7, ... never good
        {{}, 0, 5, 2, 2, 0, 5},   // the QBT area is never closed: wScanBlockUnit keeps 0
    };
    for (const Case& c : cases) {
        PreformatParam p = SmallParam(1, 1, 1, 4, c.dieUnits);
        p.bUARTLOG_Qnty = 1;
        p.bDMT_Qnty = 0;
        p.bQBT_Qnty = 3;
        p.wFixSLC_BU = 3;
        p.wFW_BLKQnty = 2;
        p.PatchPlane = c.patch;
        Remap rm(&p);
        DefectList list;
        for (uint16_t u : c.bad)
            list.Add(Bad(u, 0, 0, 1));
        _VectorInfo vi;
        Prepare(rm, list, vi);
        rm.vRM_GetBoundOfSLC(vi);
        const PreformatResult& r = rm.Result();
        EXPECT_EQ(r.wScanBlockUnit3, c.sbu3);
        EXPECT_EQ(r.wScanBlockUnit2, c.sbu2);
        EXPECT_EQ(r.wScanBlockUnit, c.sbu) << c.dieUnits;
        EXPECT_EQ(r.wHSPD_BLK_Qnty_Count, c.hspd) << c.dieUnits;
        EXPECT_EQ(r.wBadCount, c.bad.size());
        // Patched units are passed over when the areas are placed but still count as good, so that
        // case expects all 100.
        EXPECT_EQ(r.wTotalGoodBU, c.dieUnits - c.bad.size());
        EXPECT_EQ(r.wTotalAllGoodBU, c.dieUnits - c.bad.size());
    }
}

TEST(RemapChecks, SlcBoundNeedsAMappedChannelAndCountsByMode) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 100);
    p.EnPartialTbl = 1;
    p.RmpPartialTHR = 1;
    p.bUARTLOG_Qnty = 1;
    p.MPFwChannelSet[0] = 5; // physical channel 0 has no logical channel
    Remap unmapped(&p);
    DefectList list{Bad(20, 0, 0, 0x1), Bad(21, 0, 0, 0x3)};
    _VectorInfo vi;
    Prepare(unmapped, list, vi);
    unmapped.vRM_GetBoundOfSLC(vi);
    // Without a logical channel the step leaves the whole result at its defaults. The same working
    // set then gives real counts once the channel is mapped.
    EXPECT_EQ(unmapped.Result(), PreformatResult{});
    p.MPFwChannelSet[0] = 0;
    Remap rm(&p);
    rm.vRM_GetBoundOfSLC(vi);
    EXPECT_EQ(rm.Result().wBadCount, 1); // only unit 21 passes the threshold 1
    EXPECT_EQ(rm.Result().wTotalGoodBU, 99);
    // Two of the 100 units have a bad plane, so 98 are fully good, while unit 20 still counts
    // among the 99 good ones.
    EXPECT_EQ(rm.Result().wTotalAllGoodBU, 98);
}

TEST(RemapChecks, CapacityFailsOnNegativeUsableBlocks) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 16);
    p.EnPartialTbl = 1;
    p.RmpPartialTHR = 1;
    p.bDieNumCount = 1;
    p.wFwNeedBU = 10;
    p.dwNeedDataBU = 0;
    Remap rm(&p);
    DefectList list;
    for (uint16_t u = 2; u < 16; ++u)
        list.Add(Bad(u, 0, 0, 0xF));
    _VectorInfo vi;
    Prepare(rm, list, vi);
    std::array<uint8_t, 40> out{};
    EXPECT_FALSE(rm.bRM_CheckCapacity(out.data(), vi));
    // usable = (16 - 14 - 10) x 1 x 4 = -32
    const uint8_t e[] = {1, 3, 1, 1, 0, 0xFF, 0xFF, 0xE0, 0xFF, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(std::begin(e), std::end(e), out.begin()));
    // (14 bad + 10 firmware units) x 4 planes = 96, and the bad units alone give 14 x 4 = 56.
    EXPECT_EQ(rm.Result().dwUserUnAvailBlk, 96u);
    EXPECT_EQ(rm.Result().dwTotalPhyBad, 56u);
}

TEST(RemapChecks, CapacityEntryCarriesNeedBigEndianAndPartialBad) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 16);
    p.EnPartialTbl = 1;
    p.RmpPartialTHR = 2;
    p.bDieNumCount = 1;
    p.dwNeedDataBU = 0x10203;
    Remap rm(&p);
    DefectList list{Bad(1, 0, 0, 0x1), Bad(5, 0, 0, 0x3), Bad(6, 0, 0, 0x7)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    std::array<uint8_t, 40> out{};
    EXPECT_FALSE(rm.bRM_CheckCapacity(out.data(), vi));
    // Unit 1 is a loader unit; unit 6 is bad, unit 5 adds 2 partial planes:
    // usable = (16 - 1 - 0) x 4 - 2 = 58.
    const uint8_t e[] = {1, 3, 1, 1, 0, 0, 0, 58, 0, 0, 0x04, 0x08, 0x0C};
    EXPECT_TRUE(std::equal(std::begin(e), std::end(e), out.begin()));
    EXPECT_EQ(rm.Result().dwUserUnAvailBlk, 6u); // (0 + 1) x 4 + 2
    // 1 + 2 + 3 bad planes; the one in loader unit 1 is included.
    EXPECT_EQ(rm.Result().dwTotalPhyBad, 6u);
}

TEST(RemapChecks, SlcRequirementEntry) {
    PreformatParam p = SmallParam(1, 1, 1, 4, 16);
    p.EnPartialTbl = 1;
    p.bDieNumCount = 1;
    p.bUARTLOG_Qnty = 5;
    p.bQBT_Qnty = 5;
    Remap rm(&p);
    _VectorInfo vi;
    std::array<uint8_t, 40> out{};
    // Usable SLC 16 against 1 + 5 + 5 + 0 + 5 = 16: not more.
    EXPECT_FALSE(rm.bRM_CheckCapacity(out.data(), vi));
    const uint8_t e[] = {1, 4, 1, 1, 0, 16, 0, 16, 0};
    EXPECT_TRUE(std::equal(std::begin(e), std::end(e), out.begin()));
    // One unit less brings the need to 15, below the 16 usable units, so the check passes and adds
    // no entry.
    p.bQBT_Qnty = 4;
    Remap ok(&p);
    out.fill(0);
    EXPECT_TRUE(ok.bRM_CheckCapacity(out.data(), vi));
    EXPECT_EQ(out[0], 0);
}

TEST(RemapChecks, VirtualRemapRatio) {
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam(1, 1, 1, 4, 100);
    Remap rm(&p);
    _VectorInfo vi;
    // 0x81 has two bits set and 0x10 one, which makes 3 of 100 units. 100 / 8 is 12 whole bytes,
    // so byte 11 is the last one counted.
    vi.abVirtualInfo[0] = 0x81;
    vi.abVirtualInfo[11] = 0x10;
    vi.abVirtualInfo[12] = 0xFF; // beyond 100 / 8 bytes
    rm.vRM_PrintVirtualRemapRatio(vi);
    EXPECT_TRUE(trace.Contains("[INFO] Virtual SBU Count : 3\n"));
    EXPECT_TRUE(trace.Contains("[INFO] Virtual Remap Ratio : 3.00%\n"));
}
