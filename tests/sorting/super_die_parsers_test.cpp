// The super-die forms of the table parsers: one page per physical channel,
// LUN 1 told by a unit (or block) above the per-LUN bound, each entry stored
// under the channel, CE and plane its page names, or not at all.
#include "sorting/remap.h"
#include "tests/sorting/remap_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using namespace remap;

// Two channels, two CEs of two LUNs, four planes, 64 units (256 blocks) a
// LUN; the pages carry LUN 1's units 0x200 higher. The CE map is crossed,
// maps position 3 to the last CE of the arrays and position 4 beyond them.
PreformatParam SuperDieParam() {
    PreformatParam p = test::SmallParam(2, 2, 2, 4, 64);
    p.bPageSector = 4;
    p.EnSuperDie = 1;
    // Taking this off gives the unit within LUN 1: 0x210 becomes 0x10. Block numbers carry it
    // times the four planes, 0x800, so block 0x813 becomes 0x13.
    p.wLunUnitOffset = 0x200;
    // The CE position on a page indexes this map, and LUN 1 then adds the two CEs of a LUN.
    // Position 1 gives CE 0, or CE 2 on LUN 1. Position 3 gives CE 7, or 9 on LUN 1, which is past
    // the arrays.
    const uint8_t map[8] = {1, 0, 3, 7, 8, 5, 6, 4};
    std::memcpy(p.MPFwBankSetMultiLun, map, sizeof map);
    return p;
}
// The parsers are handed a page count but no page size, so the size they work out from the
// parameters has to equal this one, or they would look for the second page in the wrong place.
constexpr std::size_t kPage = 2048;
constexpr unsigned kPages = 2;

// A record together with the list it was found in, so that a right record in a wrong list fails
// the comparison.
struct Stored {
    unsigned ch, ce, plane;
    RmpRecord r;
    bool operator==(const Stored&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Stored& s) {
    // std::hex stays in force for all the numbers, and int{} makes the byte fields print as
    // numbers instead of characters.
    return os << std::hex << "[" << s.ch << "][" << s.ce << "][" << s.plane << "] good " << s.r.wGood
              << " bad " << s.r.wBad << " chce " << int{s.r.bChCE} << " plane " << int{s.r.bPlane};
}

// Walks every list, not just the expected one. Comparing the result with a single entry therefore
// also proves that nothing was stored elsewhere, and an empty result proves that the entry was
// dropped.
std::vector<Stored> Remaps(const _VectorInfo& vi) {
    std::vector<Stored> v;
    for (unsigned c = 0; c < kChannels; ++c)
        for (unsigned e = 0; e < kLogicalCEs; ++e)
            for (unsigned p = 0; p < kPlanes; ++p)
                for (const RmpRecord& r : vi.aRemapList[c][e][p])
                    v.push_back({c, e, p, r});
    return v;
}

// These lists have no plane index, so `plane` is set to 0 here; the plane worked out by the parser
// is in the record itself.
std::vector<Stored> VirtRemaps(const _VectorInfo& vi) {
    std::vector<Stored> v;
    for (unsigned c = 0; c < kChannels; ++c)
        for (unsigned e = 0; e < kLogicalCEs; ++e)
            for (const RmpRecord& r : vi.aVirtRemapList[c][e])
                v.push_back({c, e, 0, r});
    return v;
}

// Pages of both channels: the named one marked, the other holding the same
// entries without a marker (never read).
struct Pages {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kPages * kPage, 0);
    // `fill` runs once for each page, so it must write the same entries every time. If a parser
    // read the unmarked page as well, a second record would turn up under the other channel.
    template <class Fill> Pages(unsigned marked, unsigned kind, Fill&& fill) {
        for (unsigned c = 0; c < kPages; ++c) {
            uint8_t* page = &bytes[c * kPage];
            if (c == marked) WriteTableMarker(page, kind, 0, false);
            TablePageWriter w(page, kPage);
            fill(w);
        }
    }
};

// The bad unit decides the LUN, or the replacement where the bad unit is a drive's mark. For
// 0xDD05 with replacement 0x240 at position 1, the replacement is on LUN 1 and becomes 0x40, the
// CE is 0 + 2 = 2, and the mark is kept as it is.
TEST(SuperDieParsers, RemapEntriesGoToTheirChannelCeAndPlane) {
    const PreformatParam p = SuperDieParam();
    const Remap rm(&p);
    struct Case {
        const char* name;
        unsigned page;
        uint16_t ce, plane, bad, good;
        // The record lists the good unit before the bad one, the reverse of the inputs above. Its
        // third value is channel * 32 + CE.
        std::vector<Stored> expect;
    } cases[] = {
        {"LUN 0 through the CE map", 0, 0, 1, 0x0010, 0x0030, {{0, 1, 1, {0x30, 0x10, 0 * 32 + 1, 1}}}},
        {"the second channel's page", 1, 2, 3, 0x0011, 0x0031, {{1, 3, 3, {0x31, 0x11, 1 * 32 + 3, 3}}}},
        {"LUN 1 by the bad unit", 1, 1, 2, 0x0210, 0x0230, {{1, 2, 2, {0x30, 0x10, 1 * 32 + 2, 2}}}},
        {"a unit at the bound is LUN 0", 0, 0, 0, 0x0040, 0x0041, {{0, 1, 0, {0x41, 0x40, 1, 0}}}},
        {"a drive's mark: LUN 1 by the replacement",
         0,
         1,
         0,
         0xDD05,
         0x0240,
         {{0, 2, 0, {0x40, 0xDD05, 2, 0}}}},
        {"a gone replacement of LUN 0", 0, 0, 3, 0xDDDD, 0x0020, {{0, 1, 3, {0x20, 0xDDDD, 1, 3}}}},
        {"LUN 0 of the last CE", 0, 3, 0, 0x0010, 0x0011, {{0, 7, 0, {0x11, 0x10, 7, 0}}}},
        {"LUN 1 beyond the arrays", 0, 3, 0, 0x0210, 0x0211, {}},
        {"a CE beyond the map", 0, 8, 0, 0x0010, 0x0011, {}},
        {"a map entry beyond the arrays", 0, 4, 0, 0x0010, 0x0011, {}},
        {"a plane beyond the arrays", 0, 0, 8, 0x0010, 0x0011, {}},
        {"a reserve entry", 0, 0, 0, ENTRY_RESERVE, 0x0011, {}},
        {"an entry the drive skipped", 0, 0, 0, ENTRY_SKIP, 0x0011, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pages pages(c.page, TABLE_REMAP, [&](TablePageWriter& w) {
            w.Entry(TAG_REMAP_CE, c.ce);
            // The die entry is 0 in the LUN 1 cases too, so the LUN found there can only come from
            // the unit numbers.
            w.Entry(TAG_REMAP_DIE, 0);
            w.Entry(TAG_REMAP_PLANE, c.plane);
            w.Entry(c.bad, c.good);
            w.Entry(TAG_REMAP_END, 0);
            w.Entry(0x0001, 0x0002); // past the end: not read
        });
        _VectorInfo vi;
        rm.vRM_ParseRemapTableMultiLun(pages.bytes.data(), kPages, vi);
        EXPECT_EQ(Remaps(vi), c.expect);
    }
}

// The numbers are blocks here, so the LUN bound is 64 * 4 = 0x100. No plane entry is written: the
// plane is the bad number modulo 4, even for a mark, so 0xDD01 gives plane 1 although its
// replacement 0x840 would give 0.
TEST(SuperDieParsers, VirtualRemapEntriesGoToTheirChannelAndCe) {
    const PreformatParam p = SuperDieParam();
    const Remap rm(&p);
    struct Case {
        const char* name;
        unsigned page;
        uint16_t ce, bad, good;
        std::vector<Stored> expect;
    } cases[] = {
        {"LUN 0 through the CE map", 0, 0, 0x0011, 0x0031, {{0, 1, 0, {0x31, 0x11, 1, 1}}}},
        {"the second channel's page", 1, 2, 0x0012, 0x0032, {{1, 3, 0, {0x32, 0x12, 1 * 32 + 3, 2}}}},
        // Plane of the block as read: 0x813 modulo 4.
        {"LUN 1 by the bad block", 1, 0, 0x0813, 0x0833, {{1, 3, 0, {0x33, 0x13, 1 * 32 + 3, 3}}}},
        {"a block at the bound is LUN 0", 0, 1, 0x0100, 0x0101, {{0, 0, 0, {0x101, 0x100, 0, 0}}}},
        {"a drive's mark: LUN 1 by the replacement", 0, 1, 0xDD01, 0x0840, {{0, 2, 0, {0x40, 0xDD01, 2, 1}}}},
        {"LUN 1 beyond the arrays", 0, 3, 0x0810, 0x0811, {}},
        {"a CE beyond the map", 0, 8, 0x0010, 0x0011, {}},
        {"a map entry beyond the arrays", 0, 4, 0x0010, 0x0011, {}},
        {"a reserve entry", 0, 0, ENTRY_RESERVE, 0x0011, {}},
        {"an entry the drive skipped", 0, 0, ENTRY_SKIP, 0x0011, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pages pages(c.page, TABLE_VREMAP, [&](TablePageWriter& w) {
            w.Entry(TAG_VREMAP_CE, c.ce);
            w.Entry(c.bad, c.good);
            w.Entry(TAG_VREMAP_END, 0);
            w.Entry(0x0001, 0x0002);
        });
        _VectorInfo vi;
        rm.vRM_ParseVirtRemapTableMultiLun(pages.bytes.data(), kPages, vi);
        EXPECT_EQ(VirtRemaps(vi), c.expect);
    }
}

// Each accepted entry has to show up twice, as a word in the flat list and as a record in the list
// of its channel and CE.
TEST(SuperDieParsers, DefectEntriesBecomeEarlyWordsOfTheirDie) {
    const PreformatParam p = SuperDieParam();
    const Remap rm(&p);
    struct Case {
        const char* name;
        unsigned page;
        uint8_t ce;
        uint16_t unit;
        uint8_t mask, byte3;
        // Channel * 32 + CE in the top byte, then 0x20 with the plane mask, then the unit within
        // the LUN. In the first case channel 1 and CE 1 give 0x21, mask 0x0D gives 0x2D and the
        // unit is 0x0010, hence 0x212D0010.
        uint32_t word; // 0: nothing taken
        unsigned ch, listCe;
        uint16_t listUnit;
    } cases[] = {
        // The channel is the entry's, not the page's.
        {"LUN 0 through the CE map", 0, 0, 0x0010, 0x0D, 1, 0x212D0010, 1, 1, 0x10},
        {"LUN 1 by the unit", 1, 1, 0x0210, 0x07, 1, 0x22270010, 1, 2, 0x10},
        {"a unit at the bound is LUN 0", 0, 2, 0x0040, 0x0E, 0, 0x032E0040, 0, 3, 0x40},
        {"the channel from bits 0..2", 0, 1, 0x0011, 0x0B, 0xFA, 0x402B0011, 2, 0, 0x11},
        {"LUN 1 beyond the arrays", 0, 3, 0x0210, 0x0D, 0, 0, 0, 0, 0},
        {"a CE beyond the map", 0, 8, 0x0010, 0x0D, 0, 0, 0, 0, 0},
        {"a map entry beyond the arrays", 0, 4, 0x0010, 0x0D, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pages pages(c.page, TABLE_DEFECT, [&](TablePageWriter& w) {
            w.Entry(TAG_DEFECT_CE, c.ce, 0);
            // The mask goes onto the page encoded, while the word and the record are expected to
            // hold it decoded.
            w.Entry(c.unit, rm.bRM_EncodeGid(c.mask), c.byte3);
            w.Entry(TAG_DEFECT_END, 0, 0);
            w.Entry(0x0001, 0x0F, 0);
        });
        _VectorInfo vi;
        std::vector<uint32_t> list(kDefectListWords, 0);
        const uint16_t n = rm.wRM_ParseDefectTableMultiLun(pages.bytes.data(), kPages, list.data(), vi);
        EXPECT_EQ(n, c.word ? 1 : 0);
        EXPECT_EQ(list[0], c.word) << std::hex << list[0];
        EXPECT_EQ(list[1], 0u);
        // Counted over all lists, so a record filed under a wrong channel or CE is noticed as
        // well.
        unsigned records = 0;
        for (const auto& perCe : vi.aDefectList)
            for (const auto& l : perCe)
                records += static_cast<unsigned>(l.size());
        EXPECT_EQ(records, c.word ? 1u : 0u);
        if (c.word) {
            // Has to stop the test on failure, because the comparison below indexes element 0.
            ASSERT_EQ(vi.aDefectList[c.ch][c.listCe].size(), 1u);
            const MptDefRecord expect{c.listUnit, c.mask, static_cast<uint8_t>(c.ch * 32 + c.listCe), 0};
            EXPECT_EQ(vi.aDefectList[c.ch][c.listCe][0], expect);
        }
    }
}

TEST(SuperDieParsers, LaterBadEntriesNameTheirDieInByteSeven) {
    const PreformatParam p = SuperDieParam();
    const Remap rm(&p);
    struct Case {
        const char* name;
        unsigned page;
        uint16_t unit;
        uint8_t plane, byte7;
        // Built like the early words, but with 0x40 in place of 0x20 and a mask whose clear bit is
        // the bad plane. Plane 2 leaves 0x0B, so channel 1, CE 1 and unit 0x10 give 0x214B0010.
        uint32_t word; // 0: nothing taken
    } cases[] = {
        // Channel in bits 6..7, CE in bits 0..5, no CE map.
        {"channel and CE from byte 7", 0, 0x0010, 2, 1 << 6 | 1, 0x214B0010},
        {"no CE map", 0, 0x0012, 0, 0, 0x004E0012},
        {"LUN 1 by the unit", 1, 0x0210, 0, 2 << 6 | 0, 0x424E0010},
        {"a unit at the bound is LUN 0", 2, 0x0040, 1, 0, 0x004D0040},
        {"the fourth page", 3, 0x0011, 3, 3 << 6 | 3, 0x63470011},
        {"a fifth page is not read", 4, 0x0011, 3, 0, 0},
        {"LUN 1 beyond the arrays", 0, 0x0210, 0, 6, 0},
        {"a CE beyond the arrays", 0, 0x0010, 0, 8, 0},
        {"a plane beyond the part", 0, 0x0010, 4, 0, 0},
    };
    // One page more than the parser reads. The fifth page gets a valid marker and entry in its
    // case, so only its position can keep it out.
    constexpr unsigned kLaterPages = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pages(kLaterPages * kPage, 0);
        uint8_t* page = &pages[c.page * kPage];
        WriteLaterBadMarker(page, 1);
        PutLE16(page + LATER_COUNT_AT, 1);
        uint8_t* e = page + LATER_ENTRY_AT;
        PutLE16(e, c.unit);
        PutLE16(e + 2, 0x30); // the page in the block
        // Byte 5 holds the plane and byte 7 the channel and CE; bytes 4 and 6 stay 0.
        e[5] = c.plane;
        e[7] = c.byte7;
        _VectorInfo vi;
        std::vector<uint32_t> list(kDefectListWords, 0);
        // All five pages are announced, so the limit of four has to come from the parser itself.
        EXPECT_EQ(rm.wRM_ParseLaterBadTableMultiLun(pages.data(), kLaterPages, list.data(), vi),
                  c.word ? 1 : 0);
        EXPECT_EQ(list[0], c.word) << std::hex << list[0];
    }
}

} // namespace
