// The "ECC Info" figures of one die and the three threshold filters.
#include "sorting/ecc_figures.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

namespace qd::test {
namespace {

// The histogram of the built element holds countSeed + v at value v, so an expected count such as
// 600 + 247 shows both which element it was copied from and which value it was read at.
rdt::_ECCErrorBitMessage Element(uint8_t ch, uint8_t bank, uint8_t lun, std::array<uint8_t, 8> bits,
                                 uint16_t countSeed) {
    rdt::_ECCErrorBitMessage m;
    m.ucChannel = ch;
    m.ucBank = bank;
    m.ucLun = lun;
    m.aMaxErrBit = bits;
    for (int v = 0; v < rdt::ECC_VALUES; ++v) m.awErrBitCount[v] = static_cast<uint16_t>(countSeed + v);
    return m;
}

// The die asked for is channel 0, bank 1, LUN 0. Each decoy differs from it in a single
// coordinate, so dropping any one comparison would let values of 200 and up into the result. The
// 99s sit in units 4 to 7, which a four-plane call must not read.
TEST(EccFigures, CollectsThePlanesOfEveryMatchingElement) {
    const std::vector<rdt::_ECCErrorBitMessage> list = {
        Element(0, 1, 0, {3, 9, 4, 6, 99, 99, 99, 99}, 100),
        Element(0, 1, 1, {200, 200, 200, 200, 0, 0, 0, 0}, 300), // other LUN
        Element(1, 1, 0, {201, 201, 201, 201, 0, 0, 0, 0}, 400), // other channel
        Element(0, 0, 0, {202, 202, 202, 202, 0, 0, 0, 0}, 500), // other bank
        Element(0, 1, 0, {7, 250, 8, 247, 99, 99, 99, 99}, 600),
    };
    const rdt::EccDieFigures f = rdt::EccFiguresOf(list, 4, 0, 1, 0);
    EXPECT_EQ(f.values, (std::vector<uint8_t>{3, 9, 4, 6, 7, 250, 8, 247}));
    EXPECT_EQ(f.maxErrorBit, 247); // 250 never becomes the maximum
    EXPECT_EQ(f.histogram, list[4].awErrBitCount); // the last matching element's
    // The count is looked up at the maximum in the kept histogram: the last match was seeded with
    // 600, which gives 847 at value 247.
    EXPECT_EQ(f.maxErrorBitCount, 600 + 247);
    EXPECT_FALSE(f.cut);
    // Two planes take units 0 and 1 only.
    EXPECT_EQ(rdt::EccFiguresOf(list, 2, 0, 1, 0).values, (std::vector<uint8_t>{3, 9, 7, 250}));
}

// With every value at 248 or above the maximum keeps its start value 0, so the count comes from
// histogram[0], here the seed 1. Asking for channel 3 matches nothing and must give empty values
// and zero counts.
TEST(EccFigures, NoMatchClearsAndValuesFrom248NeverLead) {
    const std::vector<rdt::_ECCErrorBitMessage> list = {Element(0, 0, 0, {255, 248, 255, 255, 0, 0, 0, 0}, 1)};
    const rdt::EccDieFigures all255 = rdt::EccFiguresOf(list, 4, 0, 0, 0);
    EXPECT_EQ(all255.maxErrorBit, 0);
    EXPECT_EQ(all255.maxErrorBitCount, 1); // histogram[0] of the element
    const rdt::EccDieFigures none = rdt::EccFiguresOf(list, 4, 3, 0, 0);
    EXPECT_TRUE(none.values.empty());
    EXPECT_EQ(none.histogram, (std::array<uint16_t, rdt::ECC_VALUES>{}));
    EXPECT_EQ(none.maxErrorBitCount, 0);
}

TEST(EccFigures, CollectionStopsAt8192Values) {
    // 2049 elements of four planes offer 8196 values, four more than the limit, so exactly the
    // last element falls outside the collection.
    std::vector<rdt::_ECCErrorBitMessage> list(2049, Element(0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 0));
    list.back().aMaxErrBit = {240, 240, 240, 240, 0, 0, 0, 0}; // past the limit: not collected, still counted
    TraceCapture trace;
    const rdt::EccDieFigures f = rdt::EccFiguresOf(list, 4, 0, 0, 0);
    EXPECT_EQ(f.values.size(), rdt::ECC_COLLECTION_MAX);
    EXPECT_TRUE(f.cut);
    EXPECT_EQ(f.maxErrorBit, 240);
    EXPECT_TRUE(trace.Contains("collection full at 8192 values"));
}

// The index is (lun * banks + bank) * channels + channel, so the two valid cases give 7 and 10.
TEST(EccFigures, DieIndexKeepsLunsApart) {
    rdt::SortGeometry g;
    g.channels = 4;
    g.banks = 2;
    g.lunsPerCe = 2;
    EXPECT_EQ(rdt::EccDieIndex(g, 3, 1, 0), (0 * 2 + 1) * 4 + 3);
    EXPECT_EQ(rdt::EccDieIndex(g, 2, 0, 1), (1 * 2 + 0) * 4 + 2);
    // Each bad call uses the first coordinate past its range. Unchecked, channel 4 of bank 0 would
    // give index 4, which belongs to channel 0 of bank 1; 255 marks no die instead.
    EXPECT_EQ(rdt::EccDieIndex(g, 4, 0, 0), 255);
    EXPECT_EQ(rdt::EccDieIndex(g, 0, 2, 0), 255);
    EXPECT_EQ(rdt::EccDieIndex(g, 0, 0, 2), 255);
}

// Blanks around the number and a plus sign are accepted. Empty text, trailing letters and values
// outside the range give no threshold rather than a clamped or wrapped one.
TEST(EccFigures, ThresholdIsAnIntegerFrom0To255) {
    struct Case {
        const char* text;
        std::optional<uint8_t> value;
    } cases[] = {
        {"100", 100}, {"0", 0}, {"255", 255}, {" 7 ", 7}, {"+9", 9},  {"256", std::nullopt},
        {"-1", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {"12x", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rdt::EccThreshold(c.text), c.value) << c.text;
}

TEST(EccFigures, FiltersCountTheDiesRow) {
    std::array<std::array<uint16_t, rdt::ECC_VALUES>, 64> table{};
    auto& row = table[5];
    // The counts are distinct powers of two, so a sum tells which cells were added: Greater than
    // 10 is 8 + 16 = 24, Less than 10 is 1 + 2 = 3.
    row[0] = 1;
    row[9] = 2;
    row[10] = 4;
    row[11] = 8;
    row[254] = 16;
    table[6][0] = 1000; // another die, right after the row in memory
    table[6][10] = 1000;
    using rdt::EccFilter;
    struct Case {
        EccFilter f;
        uint8_t t;
        uint16_t count;
    } cases[] = {
        {EccFilter::Greater, 10, 24}, {EccFilter::Greater, 253, 16}, {EccFilter::Greater, 254, 0},
        {EccFilter::Greater, 255, 0}, {EccFilter::Less, 10, 3},      {EccFilter::Less, 0, 0},
        {EccFilter::Less, 255, 31},   {EccFilter::Equal, 10, 4},     {EccFilter::Equal, 254, 16},
        {EccFilter::Equal, 255, 0},   {EccFilter::Equal, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rdt::EccFilterCount(table, 5, c.f, c.t), c.count) << int(c.f) << " " << int{c.t};
    // Die 64 is one past the 64 rows, and the count is 0 without a row being read.
    EXPECT_EQ(rdt::EccFilterCount(table, 64, EccFilter::Less, 255), 0);
}

// The percentage is taken of one LUN's blocks, 16 / 2 = 8. Three blocks are 37.5 percent, cut to
// 37 before the five decimals are printed. The text is compared exactly, including the space that
// only the Greater line has after the LUN.
TEST(EccFigures, FilterLinesShowTheIntegerPercentage) {
    rdt::SortGeometry g;
    g.blocks = 16;
    g.lunsPerCe = 2;
    EXPECT_EQ(rdt::EccFilterLine(rdt::EccFilter::Greater, 1, 2, 3, 0x64, 3, g),
              "ChNo 1 ,BankNo 2, lun 3, Greater then Error Bit(0x64) have 3 block, 37.00000%  \n");
    EXPECT_EQ(rdt::EccFilterLine(rdt::EccFilter::Less, 0, 1, 0, 0x0A, 8, g),
              "ChNo 0 ,BankNo 1, lun 0,Less then Error Bit(0x0A) have 8 block, 100.00000%  \n");
    EXPECT_EQ(rdt::EccFilterLine(rdt::EccFilter::Equal, 2, 0, 1, 0xFF, 0, g),
              "ChNo 2 ,BankNo 0, lun 1,Equal to Error Bit(0xFF) have 0 block, 0.00000%  \n");
}

} // namespace
} // namespace qd::test
