/*
 * Checks the text counters, bit and byte helpers and page templates against tables of expected
 * results. Counter cases go through Counted, which hands the helper a terminated copy, while
 * unterminated fields are passed to it directly as spans. Template cases go through Template,
 * which fills a page from a type number and decodes it into 16-bit entries. The tests keep no
 * state between them, so their order does not matter.
 */
#include "qdlib/platform/bytes.h"
#include "qdlib/transport/small_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

enum class Op { IncHex, IncDec, DecHex, DecDec };

// Runs one counter on a private copy of the text. The terminator is part of the buffer the helper
// sees, so the check on the last byte catches a carry or a write that runs past the text.
std::string Counted(Op op, std::string text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    switch (op) {
    case Op::IncHex:
        IncreaseHexString(buf);
        break;
    case Op::IncDec:
        IncreaseDecString(buf);
        break;
    case Op::DecHex:
        DecreaseHexString(buf);
        break;
    case Op::DecDec:
        DecreaseDecString(buf);
        break;
    }
    EXPECT_EQ(buf.back(), '\0');
    // The result is cut by buffer size, not at a terminator, so bytes after a newline are compared
    // too.
    return std::string(buf.data(), buf.size() - 1);
}

TEST(SerialCounters, CountInPlaceWithoutGrowing) {
    struct Case {
        Op op;
        const char* in;
        const char* out;
    };
    // A carry or borrow moves left from the last character. A non-digit it reaches becomes '0' and
    // absorbs it: "12x9" turns 9 into 0, then x into 0, and the 2 stays. In "12x4" the x is not
    // reached and survives. Rewritten hex digits are upper case, while untouched ones keep their
    // case.
    const Case cases[] = {
        {Op::IncHex, "A0F", "A10"},
        {Op::IncHex, "a0f", "a10"},
        {Op::IncHex, "FFF", "000"},
        {Op::IncHex, "19", "1A"},
        {Op::IncHex, "1e", "1F"},
        {Op::IncHex, "12G", "120"},
        {Op::IncHex, "", ""},
        {Op::DecHex, "0", "F"},
        {Op::DecHex, "1A0", "19F"},
        {Op::DecHex, "B", "A"},
        {Op::DecHex, "A", "9"},
        {Op::DecHex, "x0", "0F"},
        {Op::DecHex, "000", "FFF"},
        {Op::IncDec, "999", "000"},
        {Op::IncDec, "12x4", "12x5"},
        {Op::IncDec, "12x9", "1200"},
        {Op::IncDec, "1a", "10"},
        {Op::DecDec, "12x0", "1209"},
        {Op::DecDec, "100", "099"},
        {Op::DecDec, "000", "999"},
        {Op::DecDec, "", ""},
        // The text ends at the first newline.
        {Op::IncDec, "129\n999", "130\n999"},
        {Op::DecHex, "\nFF", "\nFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Counted(c.op, c.in), c.out) << int(c.op) << " " << c.in;
}

TEST(SerialCounters, AnUnterminatedFieldEndsAtItsSize) {
    // The span covers just the three nines. The '\0' and '7' behind it are guards that show the
    // overflow from 999 to 000 stays inside the span.
    std::array<char, 5> field = {'9', '9', '9', '\0', '7'};
    IncreaseDecString(std::span<char>(field.data(), 3));
    // The literal is split because "\07" would be read as one octal escape. The explicit length
    // keeps the embedded terminator in the comparison.
    EXPECT_EQ(std::string(field.data(), 5), std::string("000\0"
                                                        "7",
                                                        5));
    char whole[3] = {'F', 'F', 'F'};
    IncreaseHexString(whole);
    EXPECT_EQ(std::string(whole, 3), "000");
    EXPECT_EQ(SnTextLength(std::span<const char>(whole, 3)), 3u);
    EXPECT_EQ(SnTextLength(std::span<const char>("12\n4", 4)), 2u);
}

TEST(SmallUtils, PowersOfTwo) {
    struct Case {
        uint32_t value;
        bool power;
        uint8_t log2;
    };
    // The log2 result is rounded down and is delivered for non-powers too: 12 gives false with 3.
    // Zero has no logarithm and gives false with 0.
    const Case cases[] = {{8, true, 3},
                          {12, false, 3},
                          {1, true, 0},
                          {2, true, 1},
                          {3, false, 1},
                          {0x80000000u, true, 31},
                          {0xFFFFFFFFu, false, 31},
                          {0, false, 0}};
    for (const auto& c : cases) {
        // The preset 0xAA matches no expected value, so a call that returned false without writing
        // its output would fail.
        uint8_t log2 = 0xAA;
        EXPECT_EQ(IsPowerOfTwoLog2(c.value, &log2), c.power) << c.value;
        EXPECT_EQ(log2, c.log2) << c.value;
    }
}

TEST(SmallUtils, BytesAndCharacters) {
    uint8_t b[] = {1, 2, 3, 4, 5};
    // With an odd length the last byte has no partner and stays in place.
    SwapBytePairs(b, 5);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{2, 1, 4, 3, 5}));
    EXPECT_EQ(BoundedStrLen("abcdef", 4), 4u);
    EXPECT_EQ(BoundedStrLen("ab", 4), 2u);
    EXPECT_EQ(HexCharToValue('7'), 7);
    EXPECT_EQ(HexCharToValue('c'), 12);
    EXPECT_EQ(HexCharToValue('F'), 15);
    // Characters that are not hex digits are not rejected. These two give their code minus '0' as
    // a byte: 'G' is 71 - 48 = 23, and a space is 32 - 48 = -16, which wraps to 240.
    EXPECT_EQ(HexCharToValue('G'), 23);
    EXPECT_EQ(HexCharToValue(' '), 240);
    // The high nibble is ignored, so 0x1B converts as 0xB.
    EXPECT_EQ(NibbleToHexChar(0x1B), 'B');
    EXPECT_EQ(NibbleToHexChar(0x05), '5');
}

// Non-zero entries of a template: count and a few named entries, worked out
// from the table by hand.
struct TemplateCase {
    int type;
    int nonZero;
    // Pairs of 16-bit entry index and expected value; the byte offset is twice the index.
    std::vector<std::pair<int, uint16_t>> entries;
};

// Returns the page as little-endian entries, entry i coming from bytes 2i and 2i + 1.
std::vector<uint16_t> Template(int type) {
    std::vector<uint8_t> page(TABLE_PAGE_SIZE, 0);
    CopyTablePageTemplate(page.data(), type);
    std::vector<uint16_t> e(TABLE_PAGE_SIZE / 2);
    for (size_t i = 0; i < e.size(); ++i)
        e[i] = qd::GetLe16(page.data() + 2 * i);
    return e;
}

TEST(TablePageTemplates, EveryTypeHoldsItsEntries) {
    const TemplateCase cases[] = {
        {0,
         64,
         {{0, 4},
          {1, 5},
          {2, 8},
          {3, 9},
          {58, 64},
          {62, 0x43},
          {63, 0x44},
          {66, 72},
          {122, 0x7E},
          {123, 0x7F},
          {124, 0}}},
        {1, 64, {{0, 0}, {2, 0x1000}, {3, 0}, {126, 0x1000}, {127, 0x1000}, {128, 0}}},
        {2, 62, {{2, 6}, {3, 7}, {4, 10}, {5, 11}, {76, 82}, {77, 0x54}, {120, 126}, {121, 127}, {124, 0}}},
        {3,
         128,
         {{4, 0x1000},
          {5, 0x1000},
          {6, 0},
          {252, 0x1000},
          {253, 0x1000},
          {254, 0x1000},
          {255, 0x1000},
          {256, 0}}},
        {4, 128, {{2, 0x1000}, {254, 0x1000}, {255, 0x1000}, {253, 0}, {256, 0}}},
        {5, 124, {{6, 0x1007}, {7, 0x1000}, {250, 0x10FB}, {251, 0x1000}, {254, 0}}},
        {6, 252, {{6, 0x1007}, {7, 0x1000}, {506, 0x11FB}, {507, 0x1000}, {510, 0}}},
        {9,
         252,
         {{6, 0x1000},
          {9, 0x1000},
          {12, 0x100D},
          {13, 0x1000},
          {504, 0x11F9},
          {505, 0x1000},
          {508, 0x1000},
          {511, 0x1000},
          {8, 0}}},
        {10, 248, {{6, 0}, {9, 0}, {12, 0x100D}, {13, 0x1000}, {504, 0x11F9}, {508, 0}, {511, 0}}},
        {11,
         480,
         {{62, 0},
          {64, 0x1020},
          {126, 0x103F},
          {128, 0x1041},
          {1022, 0x13BF},
          {1023, 0},
          {1024, 0},
          {65, 0}}},
        {12, 0, {}},
    };
    for (const auto& c : cases) {
        auto t = Template(c.type);
        int nonZero = 0;
        for (uint16_t v : t)
            nonZero += v != 0;
        // The count catches stray values at positions that the case does not name.
        EXPECT_EQ(nonZero, c.nonZero) << "type " << c.type;
        for (auto [i, v] : c.entries)
            EXPECT_EQ(t[i], v) << "type " << c.type << " entry " << i;
    }
    // These type numbers are aliases: each pair must yield identical pages.
    EXPECT_EQ(Template(5), Template(8));
    EXPECT_EQ(Template(6), Template(7));
}

TEST(TablePageTemplates, OtherTypesCopyNothing) {
    for (int type : {13, -1, 255}) {
        // A non-zero fill tells "nothing copied" apart from "zeros copied", which a cleared page
        // could not.
        std::vector<uint8_t> page(TABLE_PAGE_SIZE, 0xA5);
        CopyTablePageTemplate(page.data(), type);
        EXPECT_EQ(page, std::vector<uint8_t>(TABLE_PAGE_SIZE, 0xA5)) << type;
    }
    std::vector<uint8_t> page(TABLE_PAGE_SIZE, 0xA5);
    CopyTablePageTemplate(page.data(), 12); // type 12 clears the whole page
    EXPECT_EQ(page, std::vector<uint8_t>(TABLE_PAGE_SIZE, 0));
}

} // namespace
