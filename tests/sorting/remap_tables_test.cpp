// Table page markers, the plane-group encoding and the bounded page writer.
#include "sorting/remap_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace remap;

// Each row gives the 16 marker bytes for a table kind, a name set and the partial flag. The
// partial flag changes the marker of TABLE_VREMAP; the TABLE_REMAP row sets it too and still
// expects an ordinary marker.
TEST(TablePages, MarkersOfBothNameSets) {
    struct Case {
        unsigned kind;
        uint8_t set;
        bool partial;
        std::string bytes;
    } cases[] = {
        {TABLE_DEFECT, 0, false, std::string("\xE9\x86\xAA\x55ZEP47A0V000\0", 16)},
        {TABLE_EARLY, 1, false,
         std::string("\x45\x79\xAA\x55"
                     "abLDBK0V000\0",
                     16)},
        {TABLE_REMAP, 0, true, std::string("\x9E\x68\x55\xAAZEP47A0V000\0", 16)},
        {TABLE_VREMAP, 0, false, std::string("\x41\x56\xAA\x55ZEP47A0V000\0", 16)},
        {TABLE_VREMAP, 1, true, "abLDBKX_PAR_V000"},
        {TABLE_VREMAP, 0, true, "ZEP470X_PAR_V000"},
        {TABLE_SYSTEM, 1, false, std::string("SYSPabLDBK0V000\0", 16)},
    };
    for (const Case& c : cases) {
        uint8_t page[32] = {};
        WriteTableMarker(page, c.kind, c.set, c.partial);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(page), 16), c.bytes) << c.kind;
        // The page starts zeroed, so a nonzero byte 16 would mean the marker ran past its 16
        // bytes.
        EXPECT_EQ(page[16], 0);
        // A partial marker must not pass as a full virtual remap table, or a reader would take one
        // layout for the other.
        if (c.kind == TABLE_VREMAP && c.partial) {
            EXPECT_TRUE(IsPartialMarker(page));
            EXPECT_FALSE(IsTableMarker(page, TABLE_VREMAP));
        } else {
            EXPECT_TRUE(IsTableMarker(page, c.kind));
            // A reader takes either name, whatever set is in use.
            std::memcpy(page + 4, c.set ? "ZEP47A0V000" : "abLDBK0V000", 12);
            EXPECT_TRUE(IsTableMarker(page, c.kind));
            // One flipped bit in the name must be enough to reject the marker, even though the
            // first four bytes still match.
            page[5] ^= 1;
            EXPECT_FALSE(IsTableMarker(page, c.kind));
        }
    }
    uint8_t page[16] = {};
    WriteTableMarker(page, 5, 0, false); // no such kind: nothing written
    EXPECT_EQ(std::vector<uint8_t>(page, page + 16), std::vector<uint8_t>(16, 0));
    WriteLaterBadMarker(page, 1);
    EXPECT_TRUE(IsLaterBadMarker(page));
    EXPECT_FALSE(IsTableMarker(page, TABLE_REMAP));
}

TEST(TablePages, PlaneGroupEncoding) {
    struct Case {
        unsigned planes;
        uint8_t mask, gid;
    } cases[] = {
        {2, 0x01, 0x00}, {2, 0x02, 0x01}, {2, 0x00, 0x02},
        {2, 0x03, 0x03}, {2, 0x21, 0x20}, // the high nibble stays
        {4, 0x0D, 0x0D}, {8, 0x7F, 0x7F},
    };
    // With two planes the low bits are recoded: mask 1 becomes 0, 2 becomes 1, 0 becomes 2, and 3
    // stays 3. The four- and eight-plane rows pass through unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeGid(c.mask, c.planes), c.gid) << int(c.mask);
        // The way back is checked for masks without high-nibble bits, which leaves out 0x21 and
        // 0x7F.
        if (c.mask < 0x10) {
            EXPECT_EQ(DecodeGid(c.gid, c.planes), c.mask) << int(c.mask);
        }
    }
}

TEST(TablePages, WriterNeverPassesThePageEnd) {
    // The four extra bytes behind the 32-byte limit are a guard that shows a write past the end.
    std::vector<uint8_t> page(32 + 4, 0xCC);
    TablePageWriter w(page.data(), 32);
    for (int i = 0; i < 4; ++i)
        w.Entry(0x1234, 0x5678);
    EXPECT_FALSE(w.Overflowed()); // exactly full
    // Entries start at byte 16 and take 4 bytes each, so four fill the page to 32. The fifth is
    // dropped but still counted, which makes Needed 16 + 5 * 4 = 36.
    w.Entry(0x1234, 0x5678);
    EXPECT_TRUE(w.Overflowed());
    EXPECT_EQ(w.Needed(), 36u);
    EXPECT_EQ(page[16], 0x34);
    EXPECT_EQ(page[28], 0x34);
    EXPECT_EQ(page[32], 0xCC); // ... not here
    std::fill(page.begin(), page.end(), 0xCC);
    TablePageWriter v(page.data(), 20);
    v.Word(1);
    v.Word(2);
    v.Word(3);
    // Words land at 16 and 18; the third would need bytes 20 and 21, so it is counted but not
    // stored.
    EXPECT_EQ(v.Needed(), 22u);
    EXPECT_EQ(page[18], 2);
    EXPECT_EQ(page[20], 0xCC);
}

// The values fit 32 bytes plus 4 per entry, rounded up to a multiple of 64: 9 entries give 68 and
// so 128, while 440 give exactly 1792.
TEST(TablePages, PartialGoodBitmapOffset) {
    EXPECT_EQ(PgBitmapOffset(0), 64u);
    EXPECT_EQ(PgBitmapOffset(440), 1792u);
    EXPECT_EQ(PgBitmapOffset(1), 64u);
    EXPECT_EQ(PgBitmapOffset(9), 128u);
}
