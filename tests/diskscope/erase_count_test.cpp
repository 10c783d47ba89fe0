#include "diskscope/erase_count.h"

#include "qdlib/platform/bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint8_t> Counts(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b;
    for (uint32_t w : words) {
        uint8_t e[4];
        qd::PutLe32(e, w);
        b.insert(b.end(), e, e + 4);
    }
    return b;
}

} // namespace

TEST(EraseCount, HeaderRunsChannelsInsideCes) {
    const auto c = Counts({5});
    const Lines l = EraseCountLines(c, {8, 2, 4, 2, 2}, nullptr); // 8 / 2 / 4 = 1 unit
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "CH/CE\t[0]/[0]\t[1]/[0]\t[0]/[1]\t[1]/[1]\t[0]/[2]\t[1]/[2]\t[0]/[3]\t[1]/[3]\t");
    EXPECT_EQ(l[1], "0000\t5\t5\t5\t5\t5\t5\t5\t5\t");
}

TEST(EraseCount, MarksBracketsNoneCountIsXAndCountsAreUnsigned) {
    std::vector<uint16_t> map(8 * 8 * 4096, 0);
    map[1 * 32768 + 0 * 4096 + 0] = 1; // channel 1, CE 0, unit 0
    map[0 * 32768 + 1 * 4096 + 1] = 1; // unit 1 is X: no brackets
    map[0 * 32768 + 1 * 4096 + 2] = 2; // only 1 marks
    const auto c = Counts({7, 0xFFFFFFFF, 3000000000u});
    const Lines l = EraseCountLines(c, {3, 1, 1, 2, 2}, map.data());
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[1], "0000\t7\t[7]\t7\t7\t");
    EXPECT_EQ(l[2], "0001\tX\tX\tX\tX\t");
    EXPECT_EQ(l[3], "0002\t3000000000\t3000000000\t3000000000\t3000000000\t");
}

TEST(EraseCount, LinesStopAtTheCountsReadAndZeroGeometryGivesNone) {
    const auto c = Counts({1, 2});
    // 2000 / 2 / 4 = 250 units, but only two counts were read.
    const Lines l = EraseCountLines(c, {2000, 2, 4, 1, 1}, nullptr);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2], "0001\t2\t2\t"); // two CE columns: 2 dies x 1 bank
    for (const EraseCountGeometry g : {EraseCountGeometry{8, 0, 1, 1, 1}, EraseCountGeometry{8, 1, 0, 1, 1},
                                       EraseCountGeometry{8, 1, 1, 1, 0}})
        EXPECT_TRUE(EraseCountLines(c, g, nullptr).empty());
    // Line numbers follow the unit count of the geometry.
    std::vector<uint8_t> many(250 * 4, 0);
    const Lines all = EraseCountLines(many, {2000, 2, 4, 1, 1}, nullptr);
    ASSERT_EQ(all.size(), 251u);
    EXPECT_EQ(all.back().substr(0, 5), "0249\t");
}

TEST(EraseCount, MapIsReadOnlyInsideItsEightChannelsAndCes) {
    // 9 channels x 9 CEs: columns past the map are never bracketed (and never read).
    std::vector<uint16_t> map(8 * 8 * 4096, 1);
    const auto c = Counts({4});
    const Lines l = EraseCountLines(c, {1, 1, 1, 9, 9}, map.data());
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].substr(0, 8), "0000\t[4]");
    EXPECT_NE(l[1].find("\t4\t"), std::string::npos);
}
