/*
 * Checks the conversions between what the settings pages show (texts, item indexes) and the packed
 * numbers the records hold. A case converts one way, compares the stored value and, where a way
 * back exists, converts it again, so wrapping and cutting show on the round trip. Text that is no
 * number gives 0 in some fields and throws ui::ConvertError in others; the tests keep the two
 * apart.
 */
#include "lineforge/settings_pages/flash_part.h"
#include "lineforge/settings_pages/setting_kinds.h"
#include "qdui/convert.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qd::lineforge {
namespace {

// The parser puts "0x" in front itself, so the pages take bare digits. Bad text ends in a number
// here, not in an exception. The cut to 13 characters comes before parsing, so leading zeros can
// push real digits out.
TEST(SettingKinds, Hex16ParsesAfterThePrefix) {
    struct Case {
        const char* text;
        uint16_t value;
    } cases[] = {
        {"10ab", 0x10AB},
        {"10AB", 0x10AB},
        {"0x10AB", 0},     // "0x0x10AB": parsing stops after the first 0
        {"12345", 0x2345}, // low 16 bits
        {"", 0},
        {"zz", 0},
        {"1g2", 1}, // stops at the first non-digit
        {"FFFFFFFF", 0xFFFF},
        {"100000000", 0xFFFF},    // beyond 32 bits saturates
        {"0000000000001F", 0x01}, // cut to 13 characters: "0000000000001"
    };
    for (const Case& c : cases)
        EXPECT_EQ(Hex16FromText(QString::fromLatin1(c.text)), c.value) << c.text;
    EXPECT_EQ(Hex16Text(0x00AB), QStringLiteral("00AB"));
    EXPECT_EQ(Hex16Text(0xbeef), QStringLiteral("BEEF"));
}

// TempDiff adds 128 to the magnitude as a sign, so -5 is 0x85; MinThermal is two's complement, so
// -5 is 0xFB. Both wrap: for -200, 128 + 200 = 328 leaves 72 in a byte, two's complement leaves
// 56, and both read back as positive.
TEST(SettingKinds, SignedThermalFields) {
    struct Case {
        const char* text;
        uint8_t tempDiff;
        const char* tempDiffBack;
        uint8_t minThermal;
        const char* minThermalBack;
    } cases[] = {
        {"-5", 0x85, "-5", 0xFB, "-5"},
        {"5", 5, "5", 5, "5"},
        {"-200", 72, "72", 56, "56"},
        {"0", 0, "0", 0, "0"},
    };
    for (const Case& c : cases) {
        const QString t = QString::fromLatin1(c.text);
        EXPECT_EQ(TempDiffFromText(t), c.tempDiff) << c.text;
        EXPECT_EQ(TempDiffText(c.tempDiff), QString::fromLatin1(c.tempDiffBack)) << c.text;
        EXPECT_EQ(MinThermalFromText(t), c.minThermal) << c.text;
        EXPECT_EQ(MinThermalText(c.minThermal), QString::fromLatin1(c.minThermalBack)) << c.text;
    }
    EXPECT_THROW(TempDiffFromText(QStringLiteral("-")), ui::ConvertError);
    EXPECT_THROW(MinThermalFromText(QStringLiteral("-")), ui::ConvertError);
    EXPECT_THROW(TempDiffFromText(QString()), ui::ConvertError);
}

// The high nibble is the generation item plus one; the low nibble is the lane count, 1 for item 0
// and 4 for item 2. Starting from 0xFF shows that the old nibble is cleared first: 0xFF, 0x4F,
// 0x41.
TEST(SettingKinds, PcieSpeedNibbles) {
    // Gen3 (item 2) with X4 (item 2).
    EXPECT_EQ(WithLaneNibble(WithGenerationNibble(0, 2), 2), 0x34);
    // Gen4 with X1, from the quality-check page.
    EXPECT_EQ(WithLaneNibble(WithGenerationNibble(0xFF, 3), 0), 0x41);
    // Other indexes: generation 3, lanes 4; each nibble keeps the other.
    EXPECT_EQ(WithGenerationNibble(0x02, -1), 0x32);
    EXPECT_EQ(WithLaneNibble(0x10, 7), 0x14);
    EXPECT_EQ(GenerationIndex(0x34), 2);
    EXPECT_EQ(LaneIndex(0x34), 2);
    EXPECT_EQ(GenerationIndex(0x21), 1);
    EXPECT_EQ(LaneIndex(0x21), 0);
}

TEST(SettingKinds, DramSizeTable) {
    const std::pair<uint32_t, std::vector<int>> table[] = {
        {128, {0, 1, 9, 17, 49, 255, -1}},
        {256, {2, 3, 10, 11, 18, 19, 25, 33, 41}},
        {512, {4, 5, 12, 13, 20, 21, 26, 27, 34, 35, 42, 43}},
        {1024, {6, 7, 14, 15, 22, 23, 28, 29, 36, 37, 44, 45}},
        {2048, {8, 16, 24, 30, 31, 38, 39, 46, 47}},
        {4096, {32, 40, 48}},
    };
    // Counts real combo items only; 49, 255 and -1 test the fallback to 128 and must not stand in
    // for a forgotten item.
    int covered = 0;
    for (const auto& [size, indexes] : table)
        for (int i : indexes) {
            EXPECT_EQ(DramSizeForIndex(i), size) << i;
            if (i >= 0 && i < 49) ++covered;
        }
    EXPECT_EQ(covered, 49); // every item of the combo is in the table once
}

// Three two-bit fields hold the button index plus one, 0 meaning none; bit 7 is the setting. Here
// 3 + (1 << 2) + (2 << 4) + 128 = 167.
TEST(SettingKinds, LedFeatureBits) {
    // Running blinking, pass light, fail dark, setting on.
    EXPECT_EQ(PackLedFeature(2, 0, 1, true), 167);
    EXPECT_EQ(LedButtonOf(167, 0), 2);
    EXPECT_EQ(LedButtonOf(167, 1), 0);
    EXPECT_EQ(LedButtonOf(167, 2), 1);
    EXPECT_EQ(PackLedFeature(-1, -1, -1, false), 0);
    EXPECT_EQ(LedButtonOf(0, 1), -1);
    EXPECT_EQ(PackLedFeature(1, 2, 0, false), 2 + 12 + 16);
}

// Units are hundredths in 16 bits. As a double, 0.29 * 100 falls just below 29, so plain
// truncation would store 28, yet 0.295 must be cut to 29. 655.36 would be 65536 and wraps to 0.
TEST(SettingKinds, LightTimesKeepTheirDecimalValue) {
    struct Case {
        const char* text;
        uint16_t units;
        const char* back;
    } cases[] = {
        {"0.25", 25, "0.25"}, {"0.29", 29, "0.29"}, {"0.295", 29, "0.29"}, {"", 0, "0"},
        {"1", 100, "1"},      {"2.5", 250, "2.5"},  {"655.36", 0, "0"},    {"2.9e-1", 29, "0.29"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LightTimeFromText(QString::fromLatin1(c.text)), c.units) << c.text;
        EXPECT_EQ(LightTimeText(c.units), QString::fromLatin1(c.back)) << c.text;
    }
    EXPECT_THROW(LightTimeFromText(QStringLiteral("x")), ui::ConvertError);
}

TEST(SettingKinds, SmallRules) {
    EXPECT_EQ(SpecialTestCase(0, 0, 9), 0);
    EXPECT_EQ(SpecialTestCase(1, 0, 9), 1);
    EXPECT_EQ(SpecialTestCase(0, 1, 9), 2);
    EXPECT_EQ(SpecialTestCase(1, 1, 9), 3);
    // The two flags count as bits worth 1 and 2. A flag of 2 is neither off nor on, so the third
    // argument comes back.
    EXPECT_EQ(SpecialTestCase(2, 1, 9), 9);
    EXPECT_EQ(AdvanceFromText(QString()), 0);
    EXPECT_EQ(AdvanceFromText(QStringLiteral("-1")), 0xFFFF);
    EXPECT_EQ(AdvanceText(0xFFFF), QStringLiteral("-1"));
    EXPECT_THROW(AdvanceFromText(QStringLiteral("a")), ui::ConvertError);
    EXPECT_EQ(SectorsFromText(QString()), 0u);
    EXPECT_EQ(SectorsFromText(QStringLiteral("x1")), 0u);
    EXPECT_EQ(SectorsFromText(QStringLiteral("1000215216")), 1000215216u);
    EXPECT_EQ(OneBinName(QStringLiteral("B47R_512G")), QStringLiteral("B47R.bin"));
    EXPECT_EQ(OneBinName(QStringLiteral("B4")), QStringLiteral("B4.bin"));
    // The clock list is the flash part selector's.
    EXPECT_EQ(ClockItem(333), 4);
    EXPECT_EQ(ClockItem(450), 0);
    EXPECT_EQ(ClockItem(1400), 16);
}

TEST(SettingKinds, InformationNames) {
    EXPECT_EQ(CellTypeName(2), QStringLiteral("TLC"));
    EXPECT_EQ(CellTypeName(4), QStringLiteral("Unknown (4)"));
    EXPECT_EQ(LdpcModeName(7), QStringLiteral("Rate 7"));
    EXPECT_EQ(LdpcModeName(8), QStringLiteral("Unknown (8)"));
    struct Case {
        int type;
        const char* code;
        const char* name;
    } cases[] = {
        {11, "B47R", "Legacy to Toggle 2.0"},
        {12, "B47R", "ONFI 4.0"},
        {13, "X397AB", "ONFI 5.0"},
        {13, "X367", "ONFI 5.0"},
        {13, "X496", "ONFI 5.1"},
        {13, "X497", "ONFI 5.1"},
        {13, "B47R", "ONFI 4.0"},
        {10, "N58R", "ONFI 5.0"},
        {10, "B47R", "ONFI 4.0"},
        {1, "", "Toggle 2.0"},
        {8, "", "ONFI 3.0"},
        {14, "", "Unknown (14)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InterfaceName(c.type, c.code), QString::fromLatin1(c.name)) << c.type << c.code;
}

// Seven characters and the terminating zero fill the 8 bytes. The 'x' filling makes a missing
// terminator visible.
TEST(SettingKinds, TextCopiesStayInsideTheirField) {
    char field[8];
    std::memset(field, 'x', sizeof field);
    CopyBounded(field, sizeof field, QStringLiteral("0123456789"));
    EXPECT_STREQ(field, "0123456");
    CopyBounded(field, sizeof field, QStringLiteral("ab"));
    EXPECT_STREQ(field, "ab");
    EXPECT_EQ(FieldText(field, sizeof field), QStringLiteral("ab"));
}

} // namespace
} // namespace qd::lineforge
