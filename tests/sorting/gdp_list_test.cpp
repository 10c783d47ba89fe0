// The GDP-list operations and the parsers of old table pages.
#include "qdlib/records/settings_records.h"
#include "sorting/inheritance.h"
#include "sorting/remap.h"
#include "tests/proc/proc_fixture.h"
#include "tests/sorting/remap_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace remap;
using remap::test::SmallParam;

std::vector<uint32_t> Live(const std::vector<uint32_t>& l) {
    return {l.begin(), std::find(l.begin(), l.end(), 0u)};
}

TEST(GdpList, AddMergesOneUnitAndKeepsTheNewOriginNibble) {
    PreformatParam p = SmallParam(2, 2, 1, 4);
    Remap rm(&p);
    std::vector<uint32_t> list(kDefectListWords, 0);
    // Later-bad words for one unit on planes 0 and 2: one word, byte 2 0x4A.
    EXPECT_TRUE(rm.bRM_AddGDPRecord(0x214E0123, list.data()));
    EXPECT_FALSE(rm.bRM_AddGDPRecord(0x214B0123, list.data()));
    EXPECT_EQ(Live(list), (std::vector<uint32_t>{0x214A0123}));
    // An early word (0x20) met by a later-bad word (0x40): the later origin stays.
    EXPECT_TRUE(rm.bRM_AddGDPRecord(0x212E0077, list.data()));
    EXPECT_FALSE(rm.bRM_AddGDPRecord(0x214D0077, list.data()));
    EXPECT_EQ(list[1], 0x214C0077u);
    // Another CE is another record.
    EXPECT_TRUE(rm.bRM_AddGDPRecord(0x224D0077, list.data()));
    EXPECT_EQ(Live(list).size(), 3u);
}

TEST(GdpList, EightPlanesMergeTheWholeByte) {
    PreformatParam p = SmallParam(2, 2, 1, 8);
    Remap rm(&p);
    std::vector<uint32_t> list(kDefectListWords, 0);
    rm.bRM_AddGDPRecord(0x21FE0001, list.data());
    rm.bRM_AddGDPRecord(0x217F0001, list.data());
    EXPECT_EQ(list[0], 0x217E0001u);
}

TEST(GdpList, AFullListTakesNoMoreWordsAndKeepsItsTerminator) {
    PreformatParam p = SmallParam(2, 2, 1, 4);
    Remap rm(&p);
    std::vector<uint32_t> list(kDefectListWords, 0);
    for (uint32_t i = 0; i < kDefectListWords - 1; ++i)
        ASSERT_TRUE(rm.bRM_AddGDPRecord(0x204E0000 | (i + 1), list.data())) << i;
    EXPECT_FALSE(rm.bRM_AddGDPRecord(0x204EFFFF, list.data()));
    EXPECT_EQ(list[kDefectListWords - 1], 0u);
    // A word of a listed unit is still merged.
    EXPECT_FALSE(rm.bRM_AddGDPRecord(0x20400001, list.data()));
    EXPECT_EQ(list[0], 0x20400001u);
}

struct Records : ::testing::Test {
    qd::test::SettingsReset reset;
};

TEST_F(Records, RepackTurnsTheCeIndexIntoLunAndCe) {
    struct Case {
        uint8_t maxPhyBank;
        uint32_t in, out;
    } cases[] = {
        {4, 0x260A0001, 0x2A0A0001}, // channel 1, CE index 6 -> LUN 1, CE 2
        {2, 0x230A0001, 0x290A0001}, // channel 1, CE index 3 -> LUN 1, CE 1
        {4, 0xE30A0001, 0xE30A0001}, // channel 7, CE 3 stays
    };
    for (const auto& c : cases) {
        AP_INIState.MaxPhyBank = c.maxPhyBank;
        std::vector<uint32_t> list{c.in, 0, 0x12345678};
        VP_RepackBadBlockList(list.data());
        EXPECT_EQ(list[0], c.out) << std::hex << c.in;
        EXPECT_EQ(list[2], 0x12345678u); // nothing after the terminator
    }
}

TEST_F(Records, MergeFoldsEqualUnitsAndCompacts) {
    std::vector<uint32_t> list{0x20230001, 0x200A0001, 0x20230001, 0x21230001, 0, 0x55};
    VP_MergeBadBlockList(list.data());
    EXPECT_EQ(list, (std::vector<uint32_t>{0x20020001, 0x21230001, 0, 0, 0, 0x55}));
}

// Remap, virtual-remap, defect and later-bad pages of one channel.
struct Parsers : ::testing::Test {
    PreformatParam p = SmallParam(1, 2, 1, 4);
    std::vector<uint8_t> page = std::vector<uint8_t>(16384, 0);
    std::vector<uint32_t> list = std::vector<uint32_t>(kDefectListWords, 0);
    _VectorInfo vi;
};

TEST_F(Parsers, ReplacementGoneBadInTheRemapTable) {
    Remap rm(&p);
    WriteTableMarker(page.data(), TABLE_REMAP, 0, false);
    TablePageWriter w(page.data(), page.size());
    w.Entry(TAG_REMAP_CE, 1);
    w.Entry(TAG_REMAP_DIE, 0);
    w.Entry(TAG_REMAP_PLANE, 1);
    w.Entry(0xDDDD, 0x0123); // the replacement went bad
    w.Entry(0x0040, 0x0050); // a remap whose bad unit the defect table does not know
    w.Entry(ENTRY_SKIP, 0x0001);
    w.Entry(TAG_REMAP_END, 0);
    w.Entry(0x0041, 0x0051); // past the end: not read
    rm.vRM_ParseRemapTable(page.data(), 1, vi);
    ASSERT_EQ(vi.aRemapList[0][1][1].size(), 2u);
    EXPECT_EQ(rm.wRM_ParseLaterBadInRemapTable(vi, list.data()), 2);
    // Mask 0x0F without bit 1, OR 0x40.
    EXPECT_EQ(Live(list), (std::vector<uint32_t>{0x014D0123, 0x014D0040}));
}

TEST_F(Parsers, DefectPageBecomesEarlyWordsWithTheirOrigin) {
    p.ucPlanes = 2;
    Remap rm(&p);
    WriteTableMarker(page.data(), TABLE_DEFECT, 1, false); // the other name set
    TablePageWriter w(page.data(), page.size());
    w.Entry(TAG_DEFECT_CE, 1, 0);
    w.Entry(0x0005, 0, 0); // group 0 with 2 planes: mask 1 (plane 1 bad)
    w.Entry(TAG_DEFECT_END, 0, 0);
    EXPECT_EQ(rm.wRM_ParseDefectTable(page.data(), 1, list.data(), vi), 1);
    EXPECT_EQ(list[0], 0x01210005u);
    ASSERT_EQ(vi.aDefectList[0][1].size(), 1u);
    EXPECT_EQ(vi.aDefectList[0][1][0].bPlaneMask, 1);
}

TEST_F(Parsers, LaterBadPageThroughTheRemapRecords) {
    Remap rm(&p);
    vi.aRemapList[0][1][2].push_back({0x0090, 0x0030, 1, 2}); // unit 0x30 plane 2 replaced by 0x90
    WriteLaterBadMarker(page.data(), 1);
    PutLE16(&page[LATER_COUNT_AT], 3);
    auto entry = [&](int i, uint16_t unit, uint8_t plane, uint8_t b7) {
        uint8_t* e = &page[LATER_ENTRY_AT + i * LATER_ENTRY_BYTES];
        PutLE16(e, unit);
        e[5] = plane;
        e[7] = b7;
    };
    entry(0, 0x0030, 2, 0x01); // replaced: the replacement went bad
    entry(1, 0x0031, 0, 0x01);
    entry(2, 0x0031, 2, 0x01); // same unit, plane 2: merged
    EXPECT_EQ(rm.wRM_ParseLaterBadTable(page.data(), 1, list.data(), vi), 2);
    EXPECT_EQ(Live(list), (std::vector<uint32_t>{0x014B0090, 0x014A0031}));
}

TEST_F(Parsers, DriveValuesOutsideTheArraysAreNeverStored) {
    Remap rm(&p);
    WriteLaterBadMarker(page.data(), 0);
    PutLE16(&page[LATER_COUNT_AT], 3);
    uint8_t* e = &page[LATER_ENTRY_AT];
    e[5] = 9;     // plane beyond the part
    e[8 + 7] = 7; // CE index 7 beyond the 4-entry map
    e[16 + 5] = 1;
    e[16 + 7] = 0x01;
    EXPECT_EQ(rm.wRM_ParseLaterBadTable(page.data(), 1, list.data(), vi), 1);
    // A count the page cannot hold: the page is not read.
    std::fill(list.begin(), list.end(), 0);
    PutLE16(&page[LATER_COUNT_AT], 0xFFFF);
    EXPECT_EQ(rm.wRM_ParseLaterBadTable(page.data(), 1, list.data(), vi), 0);
}

TEST_F(Parsers, VirtualPagesOfEitherNameAndPartialPages) {
    Remap rm(&p);
    for (uint8_t set : {0, 1}) {
        std::fill(page.begin(), page.end(), 0);
        WriteTableMarker(page.data(), TABLE_VREMAP, set, false);
        TablePageWriter w(page.data(), page.size());
        w.Entry(TAG_VREMAP_CE, 0);
        w.Entry(0x0102, 0x0203);
        w.Entry(TAG_VREMAP_END, 0);
        _VectorInfo v;
        rm.vRM_ParseVirtRemapTable(page.data(), 1, v);
        ASSERT_EQ(v.aVirtRemapList[0][0].size(), 1u) << int(set);
        EXPECT_EQ(v.aVirtRemapList[0][0][0].bPlane, 0x0102 % 4);
    }
    // A partial-good page adds nothing.
    WriteTableMarker(page.data(), TABLE_VREMAP, 0, true);
    _VectorInfo v;
    rm.vRM_ParseVirtRemapTable(page.data(), 1, v);
    EXPECT_TRUE(v.aVirtRemapList[0][0].empty());
}

} // namespace
