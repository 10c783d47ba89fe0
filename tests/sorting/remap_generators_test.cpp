// Table generators against hand-built golden pages.
#include "remap_fixture.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

using namespace remap;
using namespace remap::test;

namespace {

// An expected page: marker, then entries or words from byte 16.
struct Golden {
    // Zero-filled to the full page size, so comparing whole pages also proves that a generator
    // leaves the rest of the page zero after its last entry.
    std::vector<uint8_t> bytes;
    // Write position in bytes. Entries advance it by 4 and words by 2; a test may move it to a
    // fixed offset or read it back as the number of bytes a page should use.
    std::size_t at = kMarkerBytes;
    // The marker comes from WriteTableMarker, so a golden states which kind, set and partial flag
    // a page must carry, not how those are encoded.
    Golden(std::size_t size, unsigned kind, uint8_t set = 0, bool partial = false) : bytes(size, 0) {
        WriteTableMarker(bytes.data(), kind, set, partial);
    }
    // Writes one 4-byte entry as two little-endian halves and returns the golden for chaining. The
    // position is not checked against the page size, so the caller must keep its entries within
    // the page.
    Golden& E(uint16_t a, uint16_t b) {
        PutLE16(&bytes[at], a);
        PutLE16(&bytes[at + 2], b);
        at += 4;
        return *this;
    }
    // Form for entries whose second half is two separate bytes, the first argument going into the
    // low one: E(5, 0x0E, 1) stores 05 00 0E 01.
    Golden& E(uint16_t a, uint8_t b2, uint8_t b3) { return E(a, static_cast<uint16_t>(b2 | b3 << 8)); }
    // For tables made of single 16-bit words, such as the early table and the unit list of the
    // system table.
    Golden& W(uint16_t w) {
        PutLE16(&bytes[at], w);
        at += 2;
        return *this;
    }
    // Filler entries are four 0xFF bytes each. Real reserve entries also start with 0xFFFF but
    // carry a unit or block number in the second half.
    Golden& Fill(int n) {
        for (int i = 0; i < n; ++i)
            E(0xFFFF, 0xFFFF);
        return *this;
    }
};

// The index is a table's first page constant plus the channel. A copy is returned, so EXPECT_EQ
// compares size and content together.
std::vector<uint8_t> PageOf(const RemapPages& pages, int entry) {
    return pages.page[static_cast<std::size_t>(entry)];
}

PreformatParam Small(uint8_t ch, uint8_t banks, uint8_t luns, uint8_t planes, uint16_t units) {
    PreformatParam p = SmallParam(ch, banks, luns, planes, units);
    p.bPageSector = 4; // 2 KB pages keep the goldens short
    return p;
}

} // namespace

// Pages are chosen by logical channel, while sections follow physical CE order and carry the
// logical CE number. The swapped maps make any mix-up of the two numberings visible.
TEST(RemapGenerators, DefectPageLogical) {
    PreformatParam p = Small(2, 2, 1, 4, 64);
    p.wExtendBlock = 32;     // units 64..71 are extended
    p.MPFwChannelSet[0] = 1; // physical channel 0 is logical channel 1
    p.MPFwChannelSet[1] = 0;
    p.MPFwBankSet[0] = 1; // physical CE 0 is logical CE 1
    p.MPFwBankSet[1] = 0;
    p.bOriDieMap[1][1] = 0xFF; // channel 1 has one die
    Remap rm(&p);
    // The plane byte of a table entry marks the good planes: on four planes, bad mask 0x1 gives
    // 0x0E, 0xC gives 0x03 and 0x8 gives 0x07. Unit 70 lies in the extended range and must still
    // be listed.
    DefectList list{Bad(5, 0, 0, 0x1), Bad(9, 0, 1, 0xC), Bad(70, 0, 0, 0x8), Bad(3, 1, 0, 0x2),
                    Bad(4, 1, 1, 0x2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    RemapPages pages;
    rm.vRM_GenDefectTable(vi, pages);
    const std::size_t size = rm.PageBytes();
    // Physical channel 0 lands on page 1. Its CE 0 comes first under logical number 1 with units 5
    // and 70, then its CE 1 under logical number 0 with unit 9.
    EXPECT_EQ(PageOf(pages, PA_DEFECT + 1), Golden(size, TABLE_DEFECT)
                                                .E(0xA0FB, 1, 1)
                                                .E(5, 0x0E, 1)
                                                .E(70, 0x07, 1)
                                                .E(0xA0FB, 0, 1)
                                                .E(9, 0x03, 1)
                                                .E(0xD1FE, 0)
                                                .bytes);
    // Unit 4 appears nowhere: it sits on physical channel 1, CE 1, whose die map byte is 0xFF, so
    // that CE gets neither a header nor entries.
    EXPECT_EQ(PageOf(pages, PA_DEFECT + 0),
              Golden(size, TABLE_DEFECT).E(0xA0FB, 1, 0).E(3, 0x0D, 0).E(0xD1FE, 0).bytes);
    EXPECT_FALSE(pages.overflow[PA_DEFECT]);
}

// Both LUNs of a CE share one section of the defect page, but each has its own section in the
// early page. The two tables also number LUN 1 units differently.
TEST(RemapGenerators, DefectAndEarlyPagesSuperDie) {
    PreformatParam p = Small(1, 1, 2, 4, 64);
    p.EnSuperDie = 1;
    p.wLunUnitOffset = 0x800;
    Remap rm(&p);
    // The LUN 1 defect is listed first on purpose; the pages must still put LUN 0 ahead of it.
    DefectList list{Bad(5, 0, 0, 0x1, 4, 1), Bad(7, 0, 0, 0x3)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    RemapPages pages;
    rm.vRM_GenDefectTableSuperDie(vi, pages);
    rm.vRM_GenEarlyTableSuperDie(vi, pages);
    const std::size_t size = rm.PageBytes();
    // Unit 5 of LUN 1 becomes 0x0800 + 5 = 0x0805. The end value is CE count x (LUNs + 1) - 1 = 1
    // x 3 - 1 = 2.
    EXPECT_EQ(
        PageOf(pages, PA_DEFECT),
        Golden(size, TABLE_DEFECT).E(0xA0FB, 0, 0).E(7, 0x0C, 0).E(0x0805, 0x0E, 0).E(0xD1FE, 2, 0).bytes);
    // LUN 1 units in the early table take wDieUnit, not the LUN offset.
    EXPECT_EQ(PageOf(pages, PA_EARLY),
              Golden(size, TABLE_EARLY).W(0xFB00).W(7).W(0xFB01).W(64 + 5).W(0xFE02).bytes);
}

// With 8,000 remap records against 7,168 entries, the room left for reserves would be negative. It
// must come out as 0, which suppresses both the reserves and the fillers.
TEST(RemapGenerators, RemapPageQuotaClampsAtZero) {
    PreformatParam p = Small(1, 1, 1, 4, 64);
    p.bEnRemapTbl = 0;
    Remap rm(&p);
    _VectorInfo vi;
    vi.aRemapList[0][0][1].assign(8000, RmpRecord{9, 8, 0, 1}); // more than 7,168 entries
    // RmpRecord holds replacement unit, bad unit, LUN and plane, in that order. RMP_NO_BAD in the
    // second field makes the record a reserve, a replacement not yet tied to a bad unit.
    vi.aReserveList[0][0][0] = {{30, RMP_NO_BAD, 0, 0}, {31, RMP_NO_BAD, 0, 0}};
    EXPECT_EQ(rm.wRM_GetMaxReservedRemapPerPlane(vi), 0);
    RemapPages pages;
    RemapTableCounts counts;
    rm.vRM_GenRemapTable(vi, pages, counts);
    // The plane headers are still written with nothing beneath them, so the page keeps its
    // structure even when no entry is allowed. The end entry carries the CE count, here 1.
    EXPECT_EQ(PageOf(pages, PA_REMAP), Golden(rm.PageBytes(), TABLE_REMAP)
                                           .E(0xEBA0, 0)
                                           .E(0xEDE0, 0)
                                           .E(0xEAE0, 0)
                                           .E(0xEAE0, 1)
                                           .E(0xEAE0, 2)
                                           .E(0xEAE0, 3)
                                           .E(0xEED1, 1)
                                           .bytes);
    EXPECT_EQ(counts.aw[RTC_VALID_REMAP], 0);
    EXPECT_EQ(counts.aw[RTC_RESERVE_REMAP], 0);
}

// The quota is (7,168 - 7,068) / 4 planes = 25 reserves per plane. Plane 0 has 3 real reserves and
// 22 free places, planes 1 to 3 have 25, and in both cases the fillers stop at 20.
TEST(RemapGenerators, RemapPageFillersAtMostTwentyPerPlane) {
    PreformatParam p = Small(1, 1, 1, 4, 64);
    p.bEnRemapTbl = 0; // the 7,068 remap records count for the quota, none is written
    Remap rm(&p);
    _VectorInfo vi;
    vi.aRemapList[0][0][1].assign(7068, RmpRecord{9, 8, 0, 1});
    vi.aReserveList[0][0][0] = {{30, RMP_NO_BAD, 0, 0}, {31, RMP_NO_BAD, 0, 0}, {33, RMP_NO_BAD, 0, 0}};
    EXPECT_EQ(rm.wRM_GetMaxReservedRemapPerPlane(vi), 25);
    RemapPages pages;
    RemapTableCounts counts;
    rm.vRM_GenRemapTable(vi, pages, counts);
    Golden g(rm.PageBytes(), TABLE_REMAP);
    g.E(0xEBA0, 0).E(0xEDE0, 0).E(0xEAE0, 0).E(0xFFFF, 30).E(0xFFFF, 31).E(0xFFFF, 33).Fill(20);
    for (uint16_t pl = 1; pl < 4; ++pl)
        g.E(0xEAE0, pl).Fill(20);
    g.E(0xEED1, 1);
    EXPECT_EQ(PageOf(pages, PA_REMAP), g.bytes);
    // Fillers are not counted as reserves: 80 of them are on the page, yet the total and the
    // channel count stay at the 3 real ones.
    EXPECT_EQ(counts.aw[RTC_RESERVE_REMAP], 3);
    EXPECT_EQ(counts.aw[RTC_RESERVE_REMAP_CH], 3);
    // The byte count covers marker and end entry: 16 + 90 entries x 4 = 376. The entries are 2
    // leading headers, 4 plane headers, 3 reserves, 80 fillers and the end.
    EXPECT_EQ(counts.adwRemapPageBytes[0], g.at + 0u);
}

// The super-die page groups by plane first and puts the records of both LUNs under the same plane
// header, with LUN 1 units shifted by wLunUnitOffset.
TEST(RemapGenerators, RemapPageSuperDieSharesThePlaneQuotaAcrossLuns) {
    PreformatParam p = Small(1, 1, 2, 2, 64);
    p.EnSuperDie = 1;
    p.wLunUnitOffset = 0x100;
    Remap rm(&p);
    _VectorInfo vi;
    vi.aRemapList[0][0][0] = {{40, 5, 0, 0}};
    // The second index is CE + LUN x CE count, so with one CE index 1 means LUN 1. The record
    // repeats the LUN in its third field.
    vi.aRemapList[0][1][1] = {{41, 6, 1, 1}};
    vi.aReserveList[0][1][0] = {{50, RMP_NO_BAD, 1, 0}};
    RemapPages pages;
    RemapTableCounts counts;
    rm.vRM_GenRemapTableSuperDie(vi, pages, counts);
    // For a LUN 1 record both units are shifted: bad unit 6 becomes 0x106 and replacement 41
    // becomes 0x100 + 41. Unlike the logical page, this one takes no fillers after its entries.
    EXPECT_EQ(PageOf(pages, PA_REMAP), Golden(rm.PageBytes(), TABLE_REMAP)
                                           .E(0xEBA0, 0)
                                           .E(0xEDE0, 0)
                                           .E(0xEAE0, 0)
                                           .E(5, 40)
                                           .E(0xFFFF, 0x100 + 50)
                                           .E(0xEAE0, 1)
                                           .E(0x106, 0x100 + 41)
                                           .E(0xEED1, 2)
                                           .bytes);
    EXPECT_EQ(counts.aw[RTC_VALID_REMAP], 2);
    EXPECT_EQ(counts.aw[RTC_RESERVE_REMAP], 1);
}

// Virtual remaps may cross planes, so their page has no plane sections and names blocks instead of
// units, where block = unit x planes + plane.
TEST(RemapGenerators, VirtualRemapPageLogical) {
    PreformatParam p = Small(1, 1, 1, 4, 64);
    Remap rm(&p);
    _VectorInfo vi;
    // Replacement unit 30 on plane 1 is block 121, and bad unit 10 on plane 2 is block 42. The
    // entry puts the bad block first, the reverse of the record.
    vi.aVirtRemapList[0][0] = {{30 * 4 + 1, 10 * 4 + 2, 0, 2}};
    vi.aReserveList[0][0][2] = {{40, RMP_NO_BAD, 0, 2}, {41, RMP_NO_BAD, 0, 2}};
    RemapPages pages;
    RemapTableCounts counts;
    counts.aw[RTC_RESERVE_VREMAP] = 5; // added to
    rm.vRM_GenVirtualRemapTable(vi, pages, counts);
    Golden g(rm.PageBytes(), TABLE_VREMAP);
    // Reserve units 40 and 41 on plane 2 become blocks 162 and 166. The quota leaves far more room
    // than the cap, so the fillers number 4 planes x 20 = 80.
    g.E(0xABCD, 0).E(42, 121).E(0xFFFF, 162).E(0xFFFF, 166).Fill(80).E(0xDCBA, 1);
    EXPECT_EQ(PageOf(pages, PA_VREMAP), g.bytes);
    // Pages of channels the part does not have are still allocated at full size but stay zero,
    // without even a marker.
    for (int l = 1; l < 8; ++l)
        EXPECT_EQ(PageOf(pages, PA_VREMAP + l), std::vector<uint8_t>(rm.PageBytes(), 0)) << l;
    EXPECT_EQ(counts.aw[RTC_VALID_VREMAP], 1);
    EXPECT_EQ(counts.aw[RTC_RESERVE_VREMAP], 7);
    EXPECT_EQ(counts.aw[RTC_RESERVE_VREMAP_CH], 2);
}

// The early list merges three sources in ascending order: the defect gives unit 5,
// awLaterReserveBU gives 6, and PatchPlane accounts for 3 and 7.
TEST(RemapGenerators, EarlyPageLogicalSortsPatchPlaneAndLaterReserveUnits) {
    PreformatParam p = Small(1, 1, 1, 2, 8);
    p.PatchPlane = 1;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1, 2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    // Set after Prepare, so unit 6 is not in the super-block list and can reach the page only
    // through this array.
    vi.awLaterReserveBU[0] = 6;
    RemapPages pages;
    rm.vRM_GenEarlyTableLogical(vi, pages);
    EXPECT_EQ(PageOf(pages, PA_EARLY),
              Golden(rm.PageBytes(), TABLE_EARLY).W(0xFB00).W(3).W(5).W(6).W(7).W(0xFE01).bytes);
}

// With the partial table on, a unit within the bad-plane threshold is left out of the early page.
TEST(RemapGenerators, EarlyPagePartialAppendsLaterReserveToTheLastSection) {
    PreformatParam p = Small(1, 2, 1, 4, 64);
    p.EnPartialTbl = 1;
    p.RmpPartialTHR = 1;
    Remap rm(&p);
    // Unit 9 has two bad planes, above the threshold of 1, so it is listed. Unit 6 has one and is
    // not.
    DefectList list{Bad(9, 0, 1, 0x3), Bad(6, 0, 0, 0x1)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    vi.awLaterReserveBU[0] = 3;
    RemapPages pages;
    rm.vRM_GenEarlyTable(vi, pages);
    // Unit 9 is bad on CE 1 alone but appears in the sections of both CEs. The later-reserve unit
    // 3 goes into the last section only, sorted in before 9.
    EXPECT_EQ(PageOf(pages, PA_EARLY),
              Golden(rm.PageBytes(), TABLE_EARLY).W(0xFB00).W(9).W(0xFB01).W(3).W(9).W(0xFE02).bytes);
}

// The unit list names the usable units, so the defective unit 5 must be missing from it. Running
// with 2 and 8 planes shows that the first unit listed depends on the plane count.
TEST(RemapGenerators, SystemPageUnitListAndFixedSlcEnd) {
    for (uint8_t planes : {2, 8}) {
        PreformatParam p = Small(1, 1, 1, planes, 8);
        Remap rm(&p);
        DefectList list{Bad(5, 0, 0, 0x1, planes)};
        _VectorInfo vi;
        Prepare(rm, list, vi);
        rm.vRM_GetBoundOfSLC(vi); // leaves wHSPD_BLK_Qnty_Count
        RemapPages pages;
        rm.vRM_GenSystemTable(vi, pages);
        Golden g(rm.PageBytes(), TABLE_SYSTEM);
        // The list has a fixed place in the page. Jumping there leaves the bytes in between zero,
        // which the final comparison checks too.
        g.at = SYS_LIST_AT;
        g.W(0x5451);
        // Two planes give 2, 3, 4, 6, 7 and eight planes give 0, 1, 2, 3, 4, 6, 7.
        for (uint16_t u = planes == 2 ? 2 : 0; u < 8; ++u)
            if (u != 5) g.W(u);
        g.W(0x5154);
        // The expected value is read from the result, so this checks that the count reaches its
        // place in the page, not how it was computed.
        PutLE16(&g.bytes[SYS_HSPD_AT], rm.Result().wHSPD_BLK_Qnty_Count);
        EXPECT_EQ(PageOf(pages, PA_SYSTEM), g.bytes) << int(planes);
    }
}

// A page of 16 KB takes 440 units with 4 planes and 220 with 8, where each bitmap is twice as
// long. The cases sit on either side of that limit, and one has no candidates.
TEST(RemapGenerators, PartialGoodPagesSplitAtCapacity) {
    struct Case {
        uint8_t planes;
        unsigned candidates;
        unsigned count0, count1;
    } cases[] = {{4, 441, 440, 1}, {4, 440, 440, 0}, {8, 221, 220, 1}, {4, 0, 0, 0}};
    for (const Case& c : cases) {
        PreformatParam p = SmallParam(1, 1, 1, c.planes, 512);
        p.EnPartialTbl = 1;
        p.RmpPartialTHR = 1;
        Remap rm(&p);
        DefectList list{Bad(0, 0, 0, 0x1, c.planes)}; // unit 0 is never a candidate
        // One bad plane equals the threshold of 1, so each of these units qualifies for the
        // partial table.
        for (unsigned u = 1; u <= c.candidates; ++u)
            list.Add(Bad(static_cast<uint16_t>(u), 0, 0, 0x4, c.planes));
        _VectorInfo vi;
        Prepare(rm, list, vi);
        RemapPages pages;
        ASSERT_TRUE(rm.bRM_GenPartialGoodTable(vi, pages));
        const uint8_t* buf = pages.Get(PA_PARTIAL_GOOD);
        const std::size_t size = rm.PageBytes();
        // All eight pages must carry the partial marker and a count, including those that hold no
        // units.
        for (unsigned pg = 0; pg < 8; ++pg) {
            EXPECT_TRUE(IsPartialMarker(buf + pg * size)) << pg;
            EXPECT_EQ(GetLE16(buf + pg * size + PG_COUNT_AT), pg == 0   ? c.count0
                                                              : pg == 1 ? c.count1
                                                                        : 0u)
                << pg;
        }
        if (c.count1) {
            // Page 1 holds the last candidate; its bitmap marks plane 2 of die byte 0x00.
            const uint8_t* p1 = buf + size;
            // Units are stored in ascending order, so the one that spills over is the highest, 441
            // or 221. Its record number is 1 because numbering starts again on each page.
            EXPECT_EQ(GetLE16(p1 + PG_INDEX_AT), c.candidates);
            EXPECT_EQ(GetLE16(p1 + PG_INDEX_AT + 2), 1);
            EXPECT_EQ(p1[PgBitmapOffset(1)], 0x04);
        }
    }
}

// A plane's bit number is built from LUN, channel, CE and plane. With 4 planes a CE takes 4 bits,
// a channel 16 and a LUN 128, so LUN 1, channel 1, CE 1, plane 2 is 128 + 16 + 4 + 2 = 150. With 8
// planes each step doubles.
TEST(RemapGenerators, PartialGoodBitmapBits) {
    struct Case {
        uint8_t planes, luns, banks;
        unsigned ch, ce, plane;
        unsigned bit;
    } cases[] = {
        {4, 1, 2, 1, 1, 3, 16 * 1 + 4 * 1 + 3},           // one LUN, W = 32
        {8, 1, 2, 1, 1, 5, 32 * 1 + 8 * 1 + 5},           // W = 64
        {4, 2, 2, 1, 3, 2, 128 * 1 + 16 * 1 + 4 * 1 + 2}, // byte 0x13: LUN 1, CE 1
        {8, 2, 2, 1, 2, 7, 256 * 1 + 32 * 1 + 8 * 0 + 7}, // byte 0x12: LUN 1, CE 0
    };
    for (const Case& c : cases) {
        PreformatParam p = SmallParam(2, c.banks, c.luns, c.planes, 64);
        p.EnPartialTbl = 1;
        p.RmpPartialTHR = 4;
        Remap rm(&p);
        // The case gives the combined CE index, which is split for the defect word: index 3 with 2
        // banks is CE 3 % 2 = 1 on LUN 3 / 2 = 1.
        DefectList list{Bad(7, static_cast<uint8_t>(c.ch), static_cast<uint8_t>(c.ce % c.banks),
                            static_cast<uint8_t>(1u << c.plane), c.planes,
                            static_cast<uint8_t>(c.ce / c.banks))};
        _VectorInfo vi;
        Prepare(rm, list, vi);
        RemapPages pages;
        ASSERT_TRUE(rm.bRM_GenPartialGoodTable(vi, pages));
        const uint8_t* bitmap = pages.Get(PA_PARTIAL_GOOD) + PgBitmapOffset(1);
        // Bitmap length in bytes. 32 bytes are 256 bits, exactly 2 LUNs x 8 channels x 4 CEs x 4
        // planes; 8 planes need 64.
        const unsigned W = c.planes > 4 ? 64 : 32;
        // Checking the whole bitmap and not just the wanted bit also catches stray bits and a
        // defect marked twice in different places.
        for (unsigned b = 0; b < W * 8; ++b)
            EXPECT_EQ(bitmap[b / 8] >> (b % 8) & 1, b == c.bit ? 1 : 0)
                << "bit " << b << " case bit " << c.bit;
    }
}

// What does not fit makes the generator return false. The limits are 8 x 440 = 3,520 units in
// total, the page size (30 bitmaps of 32 bytes exceed 512 bytes) and the die map byte, where CE 5
// would run past the 16 bits of its channel.
TEST(RemapGenerators, PartialGoodRefusesWhatItCannotHold) {
    struct Case {
        const char* name;
        uint8_t pageSector;
        unsigned candidates;
        uint8_t dieByte;
    } cases[] = {
        {"more candidates than 8 pages hold", 32, 8 * 440 + 1, 0x00},
        {"page smaller than its records", 1, 30, 0x00},
        {"die map byte beyond its field", 32, 1, 0x05},
    };
    for (const Case& c : cases) {
        // 4,000 units leave room for the 3,521 distinct bad units of the first case.
        PreformatParam p = SmallParam(1, 1, 1, 4, 4000);
        p.EnPartialTbl = 1;
        p.RmpPartialTHR = 1;
        p.bPageSector = c.pageSector;
        p.bOriDieMap[0][0] = c.dieByte;
        Remap rm(&p);
        DefectList list;
        for (unsigned u = 1; u <= c.candidates; ++u)
            list.Add(Bad(static_cast<uint16_t>(u), 0, 0, 0x1));
        _VectorInfo vi;
        Prepare(rm, list, vi);
        RemapPages pages;
        EXPECT_FALSE(rm.bRM_GenPartialGoodTable(vi, pages)) << c.name;
    }
}

// A defect page that is too small is reported by a flag, since this generator returns nothing. 130
// entries meet room for (512 - 16 - 4 - 4) / 4 = 122.
TEST(RemapGenerators, DefectPageOverflowIsNoted) {
    PreformatParam p = Small(1, 1, 1, 4, 1024);
    p.bPageSector = 1; // 512 bytes: 122 entries after marker, header and end
    Remap rm(&p);
    DefectList list;
    for (uint16_t u = 1; u <= 130; ++u)
        list.Add(Bad(u, 0, 0, 0x1));
    _VectorInfo vi;
    Prepare(rm, list, vi);
    RemapPages pages;
    rm.vRM_GenDefectTable(vi, pages);
    EXPECT_TRUE(pages.overflow[PA_DEFECT]);
    // The page must keep its size; the surplus entries may not make it grow.
    EXPECT_EQ(pages.page[PA_DEFECT].size(), 512u);
}

// Two CEs of two LUNs: the defect page ends with CE count x (LUNs + 1) - 1,
// a value no other product of the counts gives.
TEST(RemapGenerators, DefectPageSuperDieEndsWithItsCeAndLunCount) {
    PreformatParam p = Small(1, 2, 2, 4, 64);
    p.EnSuperDie = 1;
    p.wLunUnitOffset = 0x800;
    Remap rm(&p);
    // Both defects are on CE 1, one per LUN, so CE 0 shows what an empty section looks like.
    DefectList list{Bad(9, 0, 1, 0x1), Bad(7, 0, 1, 0x3, 4, 1)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    RemapPages pages;
    rm.vRM_GenDefectTableSuperDie(vi, pages);
    // CE 0 gets its header although it has no defects. Unit 9 of LUN 0 precedes unit 7 of LUN 1
    // because the order is by LUN first.
    EXPECT_EQ(PageOf(pages, PA_DEFECT), Golden(rm.PageBytes(), TABLE_DEFECT)
                                            .E(0xA0FB, 0, 0)
                                            .E(0xA0FB, 1, 0)
                                            .E(9, 0x0E, 0)
                                            .E(0x0807, 0x0C, 0)
                                            .E(0xD1FE, 5, 0)
                                            .bytes);
}

// A quota under the cap: (7,168 - 7,128 remaps - 1 virtual remap) / 4 planes
// = 9 reserves per plane; the page fills what the two reserves leave of
// 4 x 9, fewer than the cap of 20 per plane.
TEST(RemapGenerators, VirtualRemapFillersFollowAQuotaUnderTheCap) {
    PreformatParam p = Small(1, 1, 1, 4, 64);
    p.bEnRemapTbl = 0;
    Remap rm(&p);
    _VectorInfo vi;
    vi.aRemapList[0][0][1].assign(7128, RmpRecord{9, 8, 0, 1}); // counted for the quota only
    vi.aVirtRemapList[0][0] = {{30 * 4 + 1, 10 * 4 + 2, 0, 2}};
    vi.aReserveList[0][0][2] = {{40, RMP_NO_BAD, 0, 2}, {41, RMP_NO_BAD, 0, 2}};
    // 39 / 4 rounds down to 9. Without the virtual remap it would be 40 / 4 = 10, so this value
    // shows that it was counted.
    EXPECT_EQ(rm.wRM_GetMaxReservedRemapPerPlane(vi), 9) << "the virtual remap counts too";
    RemapPages pages;
    RemapTableCounts counts;
    rm.vRM_GenVirtualRemapTable(vi, pages, counts);
    Golden g(rm.PageBytes(), TABLE_VREMAP);
    // The virtual page has no plane sections, so the quota is pooled: 36 places less the 2
    // reserves, both on plane 2, leave 34 fillers.
    g.E(0xABCD, 0).E(42, 121).E(0xFFFF, 162).E(0xFFFF, 166).Fill(4 * 9 - 2).E(0xDCBA, 1);
    EXPECT_EQ(PageOf(pages, PA_VREMAP), g.bytes);
    EXPECT_EQ(counts.aw[RTC_RESERVE_VREMAP_CH], 2);
}

// The four remap generators end alike: each channel page closes with its end
// tag, its reserve entries and its size are counted under the page's own
// channel (logical channel 1 holds physical channel 0 here, and the super-die
// form counts by physical channel), and the totals are traced and counted.
// The virtual table adds its reserve total to the earlier one; the remap table
// replaces it.
TEST(RemapGenerators, EveryRemapGeneratorEndsItsPagesAndTotalsAlike) {
    const struct {
        const char* name;
        bool isVirtual, superDie;
    } cases[] = {{"remap", false, false},
                 {"remap super die", false, true},
                 {"virtual", true, false},
                 {"virtual super die", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PreformatParam p = Small(2, 1, c.superDie ? 2 : 1, 2, 64);
        if (c.superDie) {
            p.EnSuperDie = 1;
            p.wLunUnitOffset = 0x100;
        } else {
            p.MPFwChannelSet[0] = 1;
            p.MPFwChannelSet[1] = 0;
        }
        Remap rm(&p);
        _VectorInfo vi;
        vi.aRemapList[0][0][0] = {{40, 5, 0, 0}};
        vi.aVirtRemapList[0][0] = {{40 * 2 + 1, 5 * 2, 0, 1}};
        // Different reserve numbers per physical channel, 2 and 1, so that counts booked under the
        // wrong channel are noticed.
        vi.aReserveList[0][0][0] = {{50, RMP_NO_BAD, 0, 0}, {51, RMP_NO_BAD, 0, 0}};
        vi.aReserveList[1][0][1] = {{60, RMP_NO_BAD, 0, 1}};
        RemapPages pages;
        RemapTableCounts counts;
        // Starting both totals at 9 separates adding from replacing and shows whether a generator
        // touches the other table's total.
        counts.aw[RTC_RESERVE_REMAP] = 9;
        counts.aw[RTC_RESERVE_VREMAP] = 9;
        qd::test::TraceCapture trace;
        if (c.isVirtual)
            c.superDie ? rm.vRM_GenVirtualRemapTableSuperDie(vi, pages, counts)
                       : rm.vRM_GenVirtualRemapTable(vi, pages, counts);
        else
            c.superDie ? rm.vRM_GenRemapTableSuperDie(vi, pages, counts)
                       : rm.vRM_GenRemapTable(vi, pages, counts);

        // The logical forms see the swapped channel map, so physical channel 0 is page 1 there.
        // The super-die forms keep physical numbers.
        const unsigned ch0 = c.superDie ? 0 : 1, ch1 = c.superDie ? 1 : 0; // pages of physical 0 and 1
        const int base = c.isVirtual ? PA_VREMAP : PA_REMAP;
        const int perChannel = c.isVirtual ? RTC_RESERVE_VREMAP_CH : RTC_RESERVE_REMAP_CH;
        const auto& bytes = c.isVirtual ? counts.adwVirtPageBytes : counts.adwRemapPageBytes;
        const uint16_t endTag = c.isVirtual ? TAG_VREMAP_END : TAG_REMAP_END;
        // The super-die end value is 1 x (2 + 1) - 1 = 2; the logical forms end with the CE count.
        const uint16_t endValue = c.superDie ? static_cast<uint16_t>(p.MaxPhyBank * (p.ucDiePerCE + 1) - 1)
                                             : static_cast<uint16_t>(rm.CECount());
        for (const auto& [ch, reserves] : {std::pair{ch0, 2}, std::pair{ch1, 1}}) {
            SCOPED_TRACE(ch);
            EXPECT_EQ(counts.aw[perChannel + ch], reserves);
            const std::vector<uint8_t> page = PageOf(pages, base + static_cast<int>(ch));
            // These two checks must stop the test on failure, because the byte count is used as an
            // index into the page just below.
            ASSERT_GT(bytes[ch], kMarkerBytes + 4u);
            ASSERT_LE(bytes[ch], page.size());
            // The byte count points just past the end entry, so the tag lies 4 bytes before it and
            // the value 2 bytes before it.
            EXPECT_EQ(GetLE16(&page[bytes[ch] - 4]), endTag);
            EXPECT_EQ(GetLE16(&page[bytes[ch] - 2]), endValue);
            // Everything after the counted bytes must be zero, which shows that the count is not
            // too small.
            EXPECT_EQ(std::count(page.begin() + bytes[ch], page.end(), 0), page.size() - bytes[ch]);
        }
        EXPECT_EQ(counts.aw[c.isVirtual ? RTC_VALID_VREMAP : RTC_VALID_REMAP], 1);
        // The virtual form gives 9 + 3 = 12, the plain form 3.
        EXPECT_EQ(counts.aw[c.isVirtual ? RTC_RESERVE_VREMAP : RTC_RESERVE_REMAP], c.isVirtual ? 12 : 3);
        EXPECT_EQ(counts.aw[c.isVirtual ? RTC_RESERVE_REMAP : RTC_RESERVE_VREMAP], 9);
        const std::string table = c.isVirtual ? "Virtual Remap" : "Remap";
        EXPECT_TRUE(trace.Contains("[INFO] Total Valid " + table + " : 1\n")) << trace.All();
        // The trace gives the reserves of this call alone, so it says 3 even where the counter has
        // risen to 12.
        EXPECT_TRUE(trace.Contains("[INFO] Total Reserve " + table + " : 3\n")) << trace.All();
    }
}
