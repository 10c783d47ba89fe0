// The bad-block analysis: byte fixtures of the bad-unit tables and the defect
// pages, the totals, the summary text, and the analysis over simulated drives.
#include "diskscope/bad_block.h"
#include "diskscope/bad_block_thread.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/loader_block.h"
#include "tests/diskscope/ds_world.h"
#include "tests/support/trace_capture.h"

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

using namespace qd::test;

namespace {

// Exercises the bad-block analysis from single byte tables up to whole simulated drives. The
// helpers build a bad-unit table or defect page in memory, and the parsing calls add counts, text
// lines and map marks through one work record that points at the fixture's storage. Calls on one
// fixture accumulate; SetSystemCounts follows the bad-unit tables, because it turns the unit flags
// they left into drive-wide counts, and its result feeds the totals. Later tests check the summary
// layout and the geometry limits, then run the full analysis and its thread against simulated
// flash with known bad blocks.
struct Fixture {
    BadBlockCounts counts;
    std::string detail;
    // Room for 8 channels of 8 banks of 4096 units, one 16-bit cell per unit. It starts at zero,
    // so a nonzero cell is a mark made by the call under test.
    std::vector<uint16_t> map = std::vector<uint16_t>(8 * 8 * 4096, 0);
    BadBlockWork w;
    explicit Fixture(BadBlockGeometry g) {
        w.g = g;
        // The work record keeps the addresses of this object's own members. A copied Fixture would
        // go on writing into the one it was copied from, so each test constructs its own in place.
        w.counts = &counts;
        w.detail = &detail;
        w.badUnitMap = map.data();
    }
    // A channel spans 8 x 4096 = 32768 cells, so Mark(1, 1, 0x10) reads cell 32768 + 4096 + 16 =
    // 36880. The index is not checked: bank 9 of channel 0 would be the same cell as bank 1 of
    // channel 1.
    uint16_t Mark(int ch, int bank, int unit) const {
        return map[size_t(ch) * 32768 + size_t(bank) * 4096 + unit];
    }
};

BadBlockGeometry Geo(uint8_t channels, uint8_t banks, uint8_t dies, uint8_t planes,
                     uint32_t pageBytes = 16384) {
    BadBlockGeometry g;
    g.channels = channels;
    g.banks = banks;
    g.diePerCe = dies;
    g.planes = planes;
    // Whole kilobytes only: a page of 512 bytes gives 0 here while pageBytes keeps 512.
    g.pageSizeKb = static_cast<uint16_t>(pageBytes / 1024);
    g.pageBytes = pageBytes;
    return g;
}

// A bad-unit table: the count, then {unit, type, mask} records.
std::vector<uint8_t> Table(uint16_t count, std::vector<std::tuple<uint16_t, uint8_t, uint32_t>> records,
                           size_t size = 0) {
    // Four header bytes, of which the count fills the first two and the others stay zero; the
    // 8-byte records start at offset 4.
    std::vector<uint8_t> t(4, 0);
    // The count is written as given and not taken from the records, so a test can claim more than
    // the table holds.
    qd::PutLe16(t.data(), count);
    for (auto [unit, type, mask] : records) {
        std::array<uint8_t, 8> e{};
        qd::PutLe16(&e[0], unit);
        e[2] = type;
        e[3] = 0xEE; // not read
        qd::PutLe32(&e[4], mask);
        t.insert(t.end(), e.begin(), e.end());
    }
    // A given size wins over the records: it pads with zeros or cuts. Three records need 4 + 3 x 8
    // = 28 bytes.
    if (size) t.resize(size, 0);
    return t;
}

// A defect page: the marker under a name, then {unit, flag} entries (the
// tags as given).
std::vector<uint8_t> DefectPage(const char* name, std::vector<std::pair<uint16_t, uint8_t>> entries,
                                size_t size = 16384) {
    // The size must cover 16 + 4 bytes per entry, as the loop below does not check it. Bytes after
    // the last entry stay zero.
    std::vector<uint8_t> p(size, 0);
    std::memcpy(p.data(), ldbk::MARKER_SIG_DEFECT, 4);
    // Twelve bytes are an 11-character name and its terminating zero. A shorter literal would be
    // read past its end.
    std::memcpy(p.data() + 4, name, 12);
    size_t at = 16;
    for (auto [unit, flag] : entries) {
        qd::PutLe16(&p[at], unit);
        p[at + 2] = flag;
        p[at + 3] = 0x77; // not read
        at += 4;
    }
    return p;
}

} // namespace

// A mask bit stands for CE x channels + channel. With two channels and CE 1, 0x4 (bit 2) is
// channel 0 and 0x8 (bit 3) is channel 1. The text follows the record order, and within a record
// the channels ascend.
TEST(BadUnitTable, LaterErrorsAreCountedMarkedAndListedPerChannel) {
    Fixture f(Geo(2, 2, 1, 2));
    // CE 1 of a 2-channel drive: mask bits 2 and 3.
    const auto t = Table(5, {{0x10, 3, 0xC},   // ECC over on both channels
                             {0x11, 1, 0x4},   // early bad on channel 0: listed, not later
                             {0x12, 5, 0},     // no die: neither counted nor listed
                             {0x13, 6, 0x3},   // erase fail of CE 0's bits: flagged, not on this CE
                             {0x14, 2, 0x8}}); // ECC refresh: system early
    AddBadUnitTable(f.w, 1, t);
    EXPECT_EQ(f.detail, "CH=0  CE=1  BlockU=0x0010  ErrType=3\r\n"
                        "CH=1  CE=1  BlockU=0x0010  ErrType=3\r\n"
                        "CH=0  CE=1  BlockU=0x0011  ErrType=1\r\n"
                        "CH=1  CE=1  BlockU=0x0014  ErrType=2\r\n");
    // Unit 0x10 is the one later error on this CE, once per channel. Units 0x11 and 0x14 are of
    // early types and leave this count alone.
    EXPECT_EQ(f.counts.v[0][1][BB_PHY_LATER], 1u);
    EXPECT_EQ(f.counts.v[1][1][BB_PHY_LATER], 1u);
    EXPECT_EQ(f.counts.v[0][0][BB_PHY_LATER], 0u);
    EXPECT_EQ(f.Mark(0, 1, 0x10), 1);
    EXPECT_EQ(f.Mark(1, 1, 0x10), 1);
    EXPECT_EQ(f.Mark(0, 1, 0x11), 0) << "early bad is not a later mark";
    EXPECT_EQ(f.Mark(0, 0, 0x13), 0);
    // Flags: unit 0x10 ECC over, 0x11 and 0x14 system early, 0x13 erase fail.
    const auto sums = SetSystemCounts(f.w);
    // The order is system early, erase fail, program fail, ECC fail, ECC over. Each unit number
    // counts once however many mask bits it had, so unit 0x10, bad on two channels, gives a single
    // ECC over.
    EXPECT_EQ(sums, (std::array<uint64_t, 5>{2, 1, 0, 0, 1}));
    // The drive-wide counts are copied into the row of every channel and CE the geometry has, so
    // CE 0 shows them too although its table was never added.
    for (int ch = 0; ch < 2; ++ch)
        for (int ce = 0; ce < 2; ++ce) {
            EXPECT_EQ(f.counts.v[ch][ce][BB_SYS_EARLY], 2u);
            EXPECT_EQ(f.counts.v[ch][ce][BB_ECC_OVER], 1u);
            EXPECT_EQ(f.counts.v[ch][ce][BB_ERASE_FAIL], 1u);
        }
    EXPECT_EQ(f.counts.v[2][0][BB_SYS_EARLY], 0u) << "no channel 2";
}

// Types 3 to 6 are the later errors, each with its own kind. The other types tried, 0 and 7 among
// them, fall to system early and add no physical later count.
TEST(BadUnitTable, OnePlaneListsBlocksAndKindsFollowTheType) {
    const struct {
        uint8_t type;
        int kind;
    } cases[] = {{1, BB_SYS_EARLY}, {2, BB_SYS_EARLY},  {3, BB_ECC_OVER},  {4, BB_ECC_FAIL},
                 {5, BB_PROG_FAIL}, {6, BB_ERASE_FAIL}, {7, BB_SYS_EARLY}, {0, BB_SYS_EARLY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type));
        EXPECT_EQ(BadBlockKindOf(c.type), c.kind);
        Fixture f(Geo(1, 1, 1, 1));
        AddBadUnitTable(f.w, 0, Table(1, {{0x0ABC, c.type, 0x1}}));
        // With one plane a unit is a single block, so the line says Block where drives with more
        // planes say BlockU.
        EXPECT_EQ(f.detail, "CH=0  CE=0  Block=0x0ABC  ErrType=" + std::to_string(c.type) + "\r\n");
        EXPECT_EQ(f.counts.v[0][0][BB_PHY_LATER], c.kind == BB_SYS_EARLY ? 0u : 1u);
        // The kind constants also index the sums, so the single record must show up at its own
        // kind.
        EXPECT_EQ(SetSystemCounts(f.w)[size_t(c.kind)], 1u);
    }
}

// Hostile tables: a count past the bytes read, a unit past the map, mask
// bits past 32 dies, a CE past the rows; nothing is written outside.
TEST(BadUnitTable, CountsUnitsAndMaskBitsAreBounded) {
    {
        Fixture f(Geo(2, 1, 1, 2));
        TraceCapture trace;
        // 60000 records claimed, the 28 bytes read hold 3.
        AddBadUnitTable(f.w, 0, Table(60000, {{1, 5, 1}, {2, 5, 1}, {3, 5, 1}}, 28));
        EXPECT_EQ(f.counts.v[0][0][BB_PHY_LATER], 3u);
        EXPECT_TRUE(trace.Contains("CurBnk is 0, cnt is 60000\n"));
        // Room for records is (28 - 4) / 8 = 3, so the loop has to stop there; the trace reports
        // both the claimed count and the usable one.
        EXPECT_TRUE(trace.Contains("CE 0 reports 60000 bad units, its answer holds 3"));
    }
    {
        Fixture f(Geo(2, 1, 1, 2));
        // The map's last unit is 4095. Marking unit 4096 of bank 0 unchecked would hit unit 0 of
        // bank 1, and 0xFFFF would land still further on.
        AddBadUnitTable(f.w, 0, Table(2, {{4096, 5, 0x1}, {0xFFFF, 4, 0x2}}));
        EXPECT_EQ(f.counts.v[0][0][BB_PHY_LATER], 1u) << "counted, though past the map";
        EXPECT_EQ(f.counts.v[1][0][BB_PHY_LATER], 1u);
        EXPECT_TRUE(std::all_of(f.map.begin(), f.map.end(), [](uint16_t v) { return v == 0; }));
        EXPECT_NE(f.detail.find("BlockU=0xFFFF  ErrType=4"), std::string::npos);
        const auto sums = SetSystemCounts(f.w);
        EXPECT_EQ(sums[BB_PROG_FAIL], 1u);
        EXPECT_EQ(sums[BB_ECC_FAIL], 1u) << "every u16 unit has a flag";
    }
    {
        // 8 channels: CE 4 would need bits 32..39.
        Fixture f(Geo(8, 4, 2, 4));
        // The first mask bit of CE 4 would be 4 x 8 = 32, beyond a 32-bit mask. Even with every
        // bit set the record must add no line and no count.
        AddBadUnitTable(f.w, 4, Table(1, {{7, 5, 0xFFFFFFFFu}}));
        EXPECT_EQ(f.detail, "");
        for (int ch = 0; ch < 8; ++ch)
            EXPECT_EQ(f.counts.v[ch][4][BB_PHY_LATER], 0u);
        // CE 3 takes bits 24..31; its bank for the map is CE mod 4.
        AddBadUnitTable(f.w, 3, Table(1, {{7, 5, 0x80000000u}}));
        EXPECT_EQ(f.counts.v[7][3][BB_PHY_LATER], 1u);
        EXPECT_EQ(f.Mark(7, 3, 7), 1);
        // BB_CE_ROWS is one past the last row. The text must keep the length of the single line
        // from the call before, which shows that this one appended nothing.
        AddBadUnitTable(f.w, BB_CE_ROWS, Table(1, {{7, 5, 1}}));
        EXPECT_EQ(f.detail.size(), std::string("CH=7  CE=3  BlockU=0x0007  ErrType=5\r\n").size());
    }
    {
        // 2 banks x 2 dies: CE 3 marks bank 1.
        Fixture f(Geo(1, 2, 2, 2));
        // With one channel the mask bit equals the CE number, here 3. The mark goes to bank 3 mod
        // 2 = 1, so the two dies behind a bank share its cells.
        AddBadUnitTable(f.w, 3, Table(1, {{9, 6, 1u << 3}}));
        EXPECT_EQ(f.Mark(0, 1, 9), 1);
        EXPECT_EQ(f.Mark(0, 3, 9), 0);
    }
    {
        // 10 banks: CE 9 is counted, but the map has no ninth bank; its mark
        // never lands on channel 1's bank 1.
        Fixture f(Geo(2, 10, 1, 2));
        // Bit 18 is 9 x 2 + 0, channel 0 of CE 9. Unchecked, its cell 9 x 4096 + 9 = 36873 equals
        // 32768 + 4096 + 9, unit 9 of bank 1 on channel 1.
        AddBadUnitTable(f.w, 9, Table(1, {{9, 6, 1u << 18}}));
        EXPECT_EQ(f.counts.v[0][9][BB_PHY_LATER], 1u);
        EXPECT_TRUE(std::all_of(f.map.begin(), f.map.end(), [](uint16_t v) { return v == 0; }));
        // Bit 15 is 7 x 2 + 1, channel 1 of CE 7, the highest bank that still has cells of its
        // own.
        AddBadUnitTable(f.w, 7, Table(1, {{9, 6, 1u << 15}}));
        EXPECT_EQ(f.Mark(1, 7, 9), 1) << "bank 7 is the map's last";
    }
}

// A block number is unit x planes + plane. With four or six planes a clear flag bit names a bad
// plane: flag 0x05 on unit 0x11 has bits 1 and 3 clear, giving blocks 0x44 + 1 = 0x45 and 0x44 + 3
// = 0x47. With one plane the unit is the block and the flag does not matter.
TEST(DefectPage, PlanesAndBothMarkerNames) {
    const struct {
        const char* name;
        uint8_t planes;
        // Two planes use a different code in the low nibble: 1 is plane 0, 0 is plane 1, 3 is
        // both. So flag 0xF0 on unit 0x13 reads as 0 and gives block 0x13 x 2 + 1 = 0x27. The
        // entry 0xD1FE ends each list.
        std::vector<std::pair<uint16_t, uint8_t>> entries;
        std::string lines;
        // Counts blocks and not entries: the two-plane case has four units but five bad blocks,
        // since flag 3 stands for two.
        uint32_t early; // counts[0][0][5]
    } cases[] = {
        {"ZEP47A0V000",
         1,
         {{0x20, 0}, {0x21, 0xFF}, {0xD1FE, 0}},
         "CH=0  CE=0  Block=0x0020\r\nCH=0  CE=0  Block=0x0021\r\n",
         2},
        {"abLDBK0V000",
         2,
         {{0x10, 0x00}, {0x11, 0x01}, {0x12, 0x03}, {0x13, 0xF0}, {0xD1FE, 0}},
         "CH=0  CE=0  Block=0x0021\r\n"                             // low nibble 0: plane 1
         "CH=0  CE=0  Block=0x0022\r\n"                             // 1: plane 0
         "CH=0  CE=0  Block=0x0024\r\nCH=0  CE=0  Block=0x0025\r\n" // 3: both
         "CH=0  CE=0  Block=0x0027\r\n"                             // the low nibble decides
         "CH=0  CE=0  Bad Block number Plane 0=2, Plane 1=3\r\n",
         5},
        {"ZEP47A0V000",
         4,
         {{0x10, 0x0E}, {0x11, 0x05}, {0xD1FE, 0}},
         "CH=0  CE=0  Block=0x0040\r\n"
         "CH=0  CE=0  Block=0x0045\r\nCH=0  CE=0  Block=0x0047\r\n"
         "CH=0  CE=0  Bad Block number Plane 0=1, Plane 1=1, Plane 2=0, Plane 3=1\r\n",
         3},
        {"abLDBK0V000",
         6,
         {{0x02, 0x1F}, {0x03, 0x3E}, {0xD1FE, 0}},
         "CH=0  CE=0  Block=0x0011\r\n"
         "CH=0  CE=0  Block=0x0012\r\n"
         "CH=0  CE=0  Bad Block number Plane 0=1, Plane 1=0, Plane 2=0, Plane 3=0, Plane 4=0, Plane 5=1, "
         "Plane 6=0, Plane 7=0\r\n",
         2},
        {"ZEP47A0V000", 8, {{0x10, 0x00}, {0xD1FE, 0}}, "", 0}, // no plane encoding: skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " planes " + std::to_string(c.planes));
        Fixture f(Geo(1, 1, 1, c.planes));
        AddDefectPage(f.w, 0, DefectPage(c.name, c.entries));
        EXPECT_EQ(f.detail, c.lines);
        EXPECT_EQ(f.counts.v[0][0][BB_PHY_EARLY], c.early);
    }
    // Any other marker (or name) adds nothing.
    Fixture f(Geo(1, 1, 1, 2));
    // Differs from an accepted name in its last character alone, so the whole name has to match.
    auto page = DefectPage("ZEP47A0V001", {{0x10, 0}, {0xD1FE, 0}});
    AddDefectPage(f.w, 0, page);
    page = DefectPage("ZEP47A0V000", {{0x10, 0}, {0xD1FE, 0}});
    page[0] = 0x45; // the early table's signature
    AddDefectPage(f.w, 0, page);
    EXPECT_EQ(f.detail, "");
}

// Entries before the first tag belong to CE 0. A 0xA0FB tag writes the plane line of the current
// CE and makes its flag the next CE, in whatever order the tags come.
TEST(DefectPage, CeTagsNameTheNextCeAndRowsAreBounded) {
    // Two planes, 2 banks x 2 dies: CE tags with flags 2, then 20 (no row), then 1.
    Fixture f(Geo(2, 2, 2, 2));
    TraceCapture trace;
    // The page is 16 + 8 x 4 = 48 bytes, so the last entry touches its end. Reading must stop by
    // length, and the CE still open must get its plane line as if an end entry had come.
    AddDefectPage(f.w, 1,
                  DefectPage("ZEP47A0V000",
                             {{0x5, 0x01}, // CE 0: plane 0
                              {0xA0FB, 2},
                              {0x6, 0x00}, // CE 2: plane 1
                              {0xA0FB, 20},
                              {0x7, 0x03},
                              {0xA0FB, 1},
                              {0x8, 0x01},
                              {0x9, 0x03}},
                             48)); // no end entry: the page ends
    // CE 20 has no row to count in, yet its blocks and plane line are still listed, and the
    // entries after the next tag count normally.
    EXPECT_EQ(f.detail, "CH=1  CE=0  Block=0x000A\r\n"
                        "CH=1  CE=0  Bad Block number Plane 0=1, Plane 1=0\r\n"
                        "CH=1  CE=2  Block=0x000D\r\n"
                        "CH=1  CE=2  Bad Block number Plane 0=0, Plane 1=1\r\n"
                        "CH=1  CE=20  Block=0x000E\r\nCH=1  CE=20  Block=0x000F\r\n"
                        "CH=1  CE=20  Bad Block number Plane 0=1, Plane 1=1\r\n"
                        "CH=1  CE=1  Block=0x0010\r\n"
                        "CH=1  CE=1  Block=0x0012\r\nCH=1  CE=1  Block=0x0013\r\n"
                        "CH=1  CE=1  Bad Block number Plane 0=2, Plane 1=1\r\n");
    EXPECT_EQ(f.counts.v[1][0][BB_PHY_EARLY], 1u);
    EXPECT_EQ(f.counts.v[1][2][BB_PHY_EARLY], 1u);
    // Unit 8 gives one block and unit 9, with flag 3, gives two.
    EXPECT_EQ(f.counts.v[1][1][BB_PHY_EARLY], 3u) << "the page's end closes the last CE";
    EXPECT_TRUE(trace.Contains("defect page of channel 1 names CE 20, beyond the table"));

    // One plane: a CE past the banks folds onto CE mod banks.
    Fixture one(Geo(1, 2, 2, 1));
    AddDefectPage(
        one.w, 0,
        DefectPage("abLDBK0V000", {{0xA0FB, 3}, {0x1, 0}, {0x2, 0}, {0xA0FB, 1}, {0x3, 0}, {0xD1FE, 0}}));
    // CE 3 folds to 3 mod 2 = 1, so its two blocks and the one listed under CE 1 share a row. In
    // the two-plane case above, CE 2 kept its own row although there were two banks.
    EXPECT_EQ(one.counts.v[0][1][BB_PHY_EARLY], 3u);
    EXPECT_EQ(one.detail.find("Bad Block number"), std::string::npos) << "one plane writes no plane line";
}

TEST(DefectPages, EveryChannelPageLengthApartAfterTheHeading) {
    // The 512-byte page makes pageSizeKb 0, so channel 1's page is found at offset 512 only if the
    // step comes from pageBytes.
    Fixture f(Geo(2, 1, 1, 2, 512));
    std::vector<uint8_t> buf(4096, 0);
    const auto p1 = DefectPage("ZEP47A0V000", {{0x3, 0x00}, {0xD1FE, 0}}, 512);
    std::copy(p1.begin(), p1.end(), buf.begin() + 512);
    // Channel 0's page is all zeros and has no marker, so it adds nothing, while the heading is
    // written once before the channels. Unit 3 with flag 0 is block 3 x 2 + 1 = 7.
    AddDefectPages(f.w, buf);
    EXPECT_EQ(f.detail, "----------------------------------------\r\nPhysical Bad Block\r\n"
                        "CH=1  CE=0  Block=0x0007\r\n"
                        "CH=1  CE=0  Bad Block number Plane 0=0, Plane 1=1\r\n");
}

// Totals: the drive-wide kinds once, not once per row; the physical kinds
// summed over the rows of the drive's channels and CEs only.
TEST(BadBlockTotals, SystemKindsAreSummedOnce) {
    Fixture f(Geo(2, 2, 1, 2));
    // Unit 1 is ECC over on both CEs but has one flag, so it counts once as a system error and
    // twice as a physical one. With unit 2 that makes three later blocks.
    AddBadUnitTable(f.w, 0, Table(2, {{1, 3, 0x1}, {2, 6, 0x2}}));
    AddBadUnitTable(f.w, 1, Table(1, {{1, 3, 0x8}}));
    const auto sums = SetSystemCounts(f.w);
    f.counts.v[0][0][BB_PHY_EARLY] = 4;
    f.counts.v[1][1][BB_PHY_EARLY] = 2;
    f.counts.v[2][0][BB_PHY_EARLY] = 100; // outside the drive's channels
    // The system sums are passed in because each of the 2 x 2 rows holds a copy; adding up the
    // rows would give 4 for each single unit. The early blocks give 4 + 2 = 6.
    const BadBlockTotals t = BadBlockTotalsOf(f.w, sums);
    EXPECT_EQ(t, (BadBlockTotals{0, 1, 0, 0, 1, 6, 3}));
}

// Each error kind has its own value, so swapped columns would show. The system Later column is not
// stored but added up from the four error kinds: 4 + 2 + 1 + 3 = 10. Channels run fastest in the
// rows, and the CE count is banks x dies = 2.
TEST(BadBlockSummary, GoldenTextWithRowsSumAndNote) {
    BadBlockCounts c;
    const BadBlockGeometry g = Geo(2, 1, 2, 4);
    for (int ch = 0; ch < 2; ++ch)
        for (int ce = 0; ce < 2; ++ce) {
            uint32_t* r = c.v[ch][ce];
            r[BB_SYS_EARLY] = 7;
            r[BB_ERASE_FAIL] = 1;
            r[BB_PROG_FAIL] = 2;
            r[BB_ECC_FAIL] = 3;
            r[BB_ECC_OVER] = 4;
            r[BB_PHY_EARLY] = 10 * ch + ce;
            r[BB_PHY_LATER] = ch + 1;
        }
    // In the order of the kind constants, which differs from the printed columns: ECC over is
    // fifth here but comes first after Later in the text. The last two are the row sums 0 + 1 + 10
    // + 11 = 22 and 1 + 1 + 2 + 2 = 6.
    const BadBlockTotals t{7, 1, 2, 3, 4, 22, 6};
    const std::string dash(70, '-');
    EXPECT_EQ(BadBlockSummaryText(c, t, g),
              dash +
                  "\n"
                  "    [Physical](Block)|             [System](BlockU)\n"
                  "CH/CE   Early Later  | Early Later EccOver ProgFail EraseFail EccFail\n" +
                  dash +
                  "\n"
                  "00/00       0     1        7    10       4        2         1       3\n"
                  "01/00      10     2        7    10       4        2         1       3\n"
                  "00/01       1     1        7    10       4        2         1       3\n"
                  "01/01      11     2        7    10       4        2         1       3\n" +
                  dash +
                  "\n"
                  "SUM        22     6        7    10       4        2         1       3\n"
                  "(One BlockU equal to four NAND flash blocks)\n");
    // The heading depends just on one plane against more, while the note needs a word for the
    // plane count. Three planes therefore get BlockU without a note.
    const struct {
        uint8_t planes;
        const char* head;
        const char* note;
    } notes[] = {{1, "[System](Block)\n", nullptr},
                 {2, "[System](BlockU)\n", "(One BlockU equal to two NAND flash blocks)\n"},
                 {6, "[System](BlockU)\n", "(One BlockU equal to six NAND flash blocks)\n"},
                 {8, "[System](BlockU)\n", "(One BlockU equal to eight NAND flash blocks)\n"},
                 {3, "[System](BlockU)\n", nullptr}};
    for (const auto& n : notes) {
        SCOPED_TRACE(int(n.planes));
        const std::string s = BadBlockSummaryText(c, t, Geo(1, 1, 1, n.planes));
        EXPECT_NE(s.find(n.head), std::string::npos);
        EXPECT_EQ(s.find("(One BlockU") != std::string::npos, n.note != nullptr);
        if (n.note) {
            EXPECT_TRUE(s.ends_with(n.note));
        }
        // The separate heading function must agree with the start of the full text for the same
        // plane count.
        EXPECT_EQ(BadBlockSummaryHead(n.planes), s.substr(0, BadBlockSummaryHead(n.planes).size()));
    }
}

// The CE count is banks x dies: 4 x 4 = 16 passes and 4 x 5 = 20 is refused. Pieces are page bytes
// x planes / 4096, so 32 KB x 8 gives 64 and 48 KB x 6 gives 72.
TEST(BadBlockGeometry, ZeroOrOversizedGeometryIsRefused) {
    const struct {
        BadBlockGeometry g;
        const char* problem;
    } cases[] = {
        {Geo(2, 2, 2, 4), nullptr},
        {Geo(0, 2, 2, 4), "channels"},
        {Geo(9, 2, 2, 4), "channels"},
        {Geo(2, 0, 2, 4), "banks"},
        {Geo(2, 2, 0, 4), "dies per CE"},
        {Geo(2, 4, 5, 4), "CEs"},
        {Geo(2, 4, 4, 4), nullptr},
        {Geo(2, 1, 1, 8, 32 * 1024), nullptr},           // 64 pieces fill the buffer
        {Geo(2, 1, 1, 6, 48 * 1024), "bad-unit pieces"}, // 72 would not fit
    };
    for (const auto& c : cases) {
        const char* got = BadBlockGeometryProblem(c.g);
        // A null result means the geometry is accepted. Both sides become strings first, so null
        // is compared as empty text and never dereferenced.
        EXPECT_EQ(got ? std::string(got) : "", c.problem ? std::string(c.problem) : "");
    }
}

// The analysis over simulated drives: the drive's bad blocks come back as
// its defect pages and bad-unit tables say, in one read or in 4 KB pieces.
class BadBlockAnalysisTest : public DsWorld {
  protected:
    // A shown drive: vendor commands on, geometry read.
    uint8_t Ready(bool tunnel) {
        // PortOf finds a drive only once discovery has filled the port table, so Scan has to run
        // before this. A missing drive's -1 would become port 255 in the cast.
        const uint8_t port = static_cast<uint8_t>(PortOf("d"));
        if (tunnel) AP_INIState.EnNvmeCmdMode = 1;
        EXPECT_TRUE(VP_EnableVendorCmd(port, 1, 1));
        std::vector<uint8_t> buf(256 * 1024, 0);
        AP_INIState.MaxPhyChannel = 4;
        EXPECT_TRUE(VP_SYS_ReadFlashSetting(port, buf));
        return port;
    }
    // A fatal assertion returns from the function it stands in, which must therefore return void;
    // Ready returns a port and uses EXPECT instead.
    void Scan(bool usb) { ASSERT_GT(GetQDChipConnectedNum(usb), 0); }
};

TEST_F(BadBlockAnalysisTest, SimulatedDriveGivesItsBadBlocksPlainAndInPieces) {
    for (bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "tunnel" : "plain");
        // The second pass builds another world, so the records and port buffers of the first have
        // to go before it is discovered.
        Reset();
        DsFreePortBuffers();
        // laidOut is false so that Build leaves the flash alone and the test can set its own
        // geometry and bad blocks. The steps then keep Build's order: geometry, bad blocks,
        // layout, boot.
        Build({{.name = "d", .bridge = tunnel ? CHIP_TYPE_NONE : CHIP_TYPE_JM583, .laidOut = false}});
        auto& nand = *models.at("d")->Controller().Nand();
        qd::sim::NandGeometry g = nand.Geometry();
        g.channels = 2;
        g.ces = 2;
        g.luns = 1;
        g.planes = 2;
        ASSERT_TRUE(nand.SetGeometry(g));
        // The address is channel, CE, die. With two planes block 9 is unit 9 / 2 = 4, plane 1.
        nand.SetBad({0, 0, 0}, 9, qd::sim::BadKind::Factory);  // unit 4 plane 1
        nand.SetBad({1, 1, 0}, 10, qd::sim::BadKind::Factory); // unit 5 plane 0
        nand.SetBad({1, 1, 0}, 11, qd::sim::BadKind::Factory); // unit 5 plane 1
        nand.SetBad({0, 1, 0}, 14, qd::sim::BadKind::Grown);   // unit 7
        qd::sim::SystemLayoutTexts texts;
        ASSERT_TRUE(qd::sim::LayOutLoaderBlocks(nand, qd::sim::LoaderContent::System, {}, texts));
        qd::sim::BootFromLoaderBlocks(models.at("d")->Controller());
        Scan(!tunnel);
        const uint8_t port = Ready(tunnel);
        int reads = 0;
        auto& d = models.at("d")->Controller().Dispatcher(FW_MODE_SYSTEM);
        // The handlers are wrapped after Ready, so its own commands are not counted. Each original
        // is copied before Add registers a wrapper under the same code, and the wrapper passes the
        // request on to that copy unchanged.
        for (uint8_t code : {0x00, 0xC2}) {
            const auto original = *d.Find(code);
            d.Add(code,
                  {original.phase, [original, &reads](qd::sim::NvmeController& c, qd::sim::VendorRequest& r) {
                       ++reads;
                       return original.run(c, r);
                   }});
        }
        std::vector<uint8_t> work(BB_WORK_BYTES, 0);
        auto counts = std::make_unique<BadBlockCounts>();
        BadBlockTotals totals{};
        std::string detail;
        ASSERT_EQ(AnalyseBadBlockInfo(port, work, *counts, totals, detail), 1);
        // Two CEs: one read each, or 16 KB x 2 planes / 4 = 8 pieces each.
        EXPECT_EQ(reads, tunnel ? 16 : 2);
        EXPECT_TRUE(detail.starts_with("ErrType 1 (Early Bad)\r\n"));
        EXPECT_NE(detail.find("CH=0  CE=0  BlockU=0x0004  ErrType=1\r\n"), std::string::npos);
        EXPECT_NE(detail.find("CH=1  CE=1  BlockU=0x0005  ErrType=1\r\n"), std::string::npos);
        // The grown block 14 is unit 7 and comes back as type 5, a program failure, so it is the
        // one later error of this drive.
        EXPECT_NE(detail.find("CH=0  CE=1  BlockU=0x0007  ErrType=5\r\n"), std::string::npos);
        EXPECT_NE(detail.find("Physical Bad Block\r\n"
                              "CH=0  CE=0  Block=0x0009\r\n"
                              "CH=0  CE=0  Bad Block number Plane 0=0, Plane 1=1\r\n"
                              "CH=1  CE=1  Block=0x000A\r\nCH=1  CE=1  Block=0x000B\r\n"
                              "CH=1  CE=1  Bad Block number Plane 0=1, Plane 1=1\r\n"),
                  std::string::npos)
            << detail;
        EXPECT_TRUE(detail.ends_with("----------------------------------------\r\nLater Bad\r\n"));
        // Unit 5 is bad in both planes and counts as one system unit but two physical blocks: two
        // early units against three early blocks, and one program failure against one later block.
        EXPECT_EQ(totals, (BadBlockTotals{2, 0, 1, 0, 0, 3, 1}));
        EXPECT_EQ(counts->v[0][1][BB_PHY_LATER], 1u);
        EXPECT_EQ(counts->v[1][1][BB_PHY_EARLY], 2u);
        // The analysis marks the port's own map, laid out like the fixture's, so the marks can
        // still be read after the call returns.
        EXPECT_EQ(DsPortBuffers(port)->pBadUnitMap[0 * 32768 + 1 * 4096 + 7], 1);
        EXPECT_EQ(DsPortBuffers(port)->pBadUnitMap[0 * 32768 + 0 * 4096 + 4], 0) << "early bad";
    }
}

TEST_F(BadBlockAnalysisTest, FailedReadsAndRefusedGeometryGiveZero) {
    Build({{.name = "d"}});
    Scan(true);
    const uint8_t port = Ready(false);
    std::vector<uint8_t> work(BB_WORK_BYTES, 0);
    auto counts = std::make_unique<BadBlockCounts>();
    BadBlockTotals totals{};
    std::string detail;
    // The first CE's table is read and its text appended before the failure, and the run ends
    // ahead of the defect pages. Callers must go by the return value and not by the text being
    // there.
    AddFault("d", "vendor:00:status:0x0002@1/1"); // the second CE's table
    EXPECT_EQ(AnalyseBadBlockInfo(port, work, *counts, totals, detail), 0);
    EXPECT_TRUE(detail.starts_with("ErrType 1 (Early Bad)\r\n")) << "the text keeps what was appended";
    EXPECT_EQ(detail.find("Physical Bad Block"), std::string::npos);

    detail.clear();
    const uint8_t banks = AP_FlashSet.ucBankNum;
    // Zero banks make the geometry invalid, which has to be noticed before any text is appended.
    // The saved value is put back so that the next case fails for its own reason.
    AP_FlashSet.ucBankNum = 0;
    EXPECT_EQ(AnalyseBadBlockInfo(port, work, *counts, totals, detail), 0);
    AP_FlashSet.ucBankNum = banks;
    EXPECT_EQ(detail, "");
    // No loader block holds an info page: nothing appended.
    for (auto& ch : AP_Instance[port].aLoaderBlockNo)
        for (auto& bank : ch)
            bank[0] = bank[1] = 40;
    EXPECT_EQ(AnalyseBadBlockInfo(port, work, *counts, totals, detail), 0);
    EXPECT_EQ(detail, "");
}

// The analysis thread knows no window: it hands both texts of its
// generation to the sink it was given, the summary first.
TEST_F(BadBlockAnalysisTest, TheThreadHandsItsTextsToTheSinkItWasGiven) {
    DsFreePortBuffers();
    Build({{.name = "d", .badBlocks = 1, .grownBadBlocks = 3}});
    Scan(true);
    const uint8_t port = Ready(false);
    struct Text {
        uint64_t generation;
        bool summary;
        QString text;
    };
    // The sink runs on the analysis thread, so it takes this lock to append. The mutex and the
    // list are declared outside the thread's scope and outlive it.
    std::mutex mu;
    std::vector<Text> got;
    {
        // Construction starts the run, and leaving the scope waits for it, so the checks below can
        // read the list without the lock. The 7 is the generation that must come back with both
        // texts.
        TMyThread t(
            [&](uint64_t generation, bool summary, const QString& text) {
                std::lock_guard lock(mu);
                got.push_back({generation, summary, text});
            },
            {}, {}, port, 7);
    } // joined
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].generation, 7u);
    EXPECT_TRUE(got[0].summary);
    EXPECT_TRUE(got[0].text.contains("\nSUM    ")) << got[0].text.toStdString();
    EXPECT_EQ(got[1].generation, 7u);
    EXPECT_FALSE(got[1].summary);
    EXPECT_TRUE(got[1].text.startsWith("ErrType 1 (Early Bad)\r\n")) << got[1].text.toStdString();
    EXPECT_TRUE(got[1].text.contains("ErrType=5")) << "the grown-bad blocks";
}
