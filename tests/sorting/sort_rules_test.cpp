// The sorting views' rules: verdict, code texts, die panels, lights and the
// time cell.
#include "sorting/sort_rules.h"

#include "tests/sorting/sort_result_fixture.h"

#include <gtest/gtest.h>

namespace qd::test {
namespace {

// Feeds fixed values to the sorting rules and compares exact texts, colours, verdicts and bytes,
// with no port or flash involved. The tests share no state and can run in any order. Most walk a
// table of inputs and expected results, and stream the inputs so that a failing row can be found.
// The header test instead packs a record into bytes, checks single offsets and unpacks it again.
// Legend order is not bit order: 0x29 is 0x20 + 0x08 + 0x01, where 0x08 gives R01, 0x01 gives R02
// and 0x20 gives R06.
TEST(SortRules, CodeTextListsTheBitsInLegendOrder) {
    struct Case {
        uint8_t flags;
        const char* text;
    } cases[] = {
        {0x00, "[R00]"},
        {0x29, "[R01][R02][R06]"},
        {0x08, "[R01]"},
        {0x01, "[R02]"},
        {0x04, "[R03]"},
        {0x02, "[R04]"},
        {0x10, "[R05]"},
        {0x20, "[R06]"},
        {0x40, "[R07]"},
        {0x80, "[R09]"},
        {0xFF, "[R01][R02][R03][R04][R05][R06][R07][R09]"},
    };
    // The int conversion makes a failure print the flags as a number; a uint8_t would be streamed
    // as a character.
    for (const Case& c : cases) EXPECT_EQ(rdt::RdtCodeText(c.flags), c.text) << int{c.flags};
}

TEST(SortRules, CodeLinesOfADieResultFile) {
    EXPECT_EQ(rdt::RdtCodeLines(0), "[R00] Pass\r\n");
    EXPECT_EQ(rdt::RdtCodeLines(0x20), "[R06] DataPathFail\r\n");
    // 0x96 is 0x80 + 0x10 + 0x04 + 0x02. With 0x20 above and 0x49 below, each of the eight bits is
    // covered exactly once.
    EXPECT_EQ(rdt::RdtCodeLines(0x96), "[R03] ProgramFail\r\n[R04] EraseFail\r\n[R05] NandCheckTimeFail\r\n"
                                       "[R09] PerPlaneFail\r\n");
    EXPECT_EQ(rdt::RdtCodeLines(0x49), "[R01] EccFail\r\n[R02] BadBlock\r\n[R07] SLC2TLC\r\n");
    // A die without a usable result.
    EXPECT_EQ(rdt::RdtCodeLines(rdt::DIE_NO_RESULT), "[R08] NotFinish\r\n");
}

TEST(SortRules, DiePanelState) {
    EXPECT_EQ(rdt::DiePanelState(0), rdt::DiePanel::Passed);
    EXPECT_EQ(rdt::DiePanelState(0x40), rdt::DiePanel::Failed);
    EXPECT_EQ(rdt::DiePanelState(0x7F), rdt::DiePanel::Failed);
    // All eight bits set means no result, not a die with every failure, so this value has to be
    // told apart before the nonzero check.
    EXPECT_EQ(rdt::DiePanelState(0xFF), rdt::DiePanel::NoResult);
}

// Red is decided first, at bad >= yellow, then green at bad < green, and yellow is what remains.
// So 25 with limits 20 and 30 is red although it is below the green limit. As a signed 16-bit
// value 40000 would be -25536 and would wrongly come out green.
TEST(SortRules, LightColourComparesUnsigned16Bit) {
    struct Case {
        uint16_t bad, yellow, green;
        uint32_t colour;
    } cases[] = {
        {9, 20, 10, rdt::COLOUR_GREEN},      {10, 20, 10, rdt::COLOUR_YELLOW},
        {19, 20, 10, rdt::COLOUR_YELLOW},    {20, 20, 10, rdt::COLOUR_RED},
        {25, 20, 30, rdt::COLOUR_RED},       {15, 20, 30, rdt::COLOUR_GREEN},
        {40000, 20, 10, rdt::COLOUR_RED},    {20, 40000, 30000, rdt::COLOUR_GREEN},
        {35000, 40000, 30000, rdt::COLOUR_YELLOW},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rdt::LightColour(c.bad, c.yellow, c.green), c.colour) << c.bad << " " << c.yellow << " " << c.green;
}

TEST(SortRules, TimeCellBoundsComeFromTheRunSettings) {
    // All eight bounds differ, so a bound taken from the wrong setting shows up here.
    const rdt::TimeBounds b = rdt::TimeBoundsOf(DistinctRunSetting());
    EXPECT_EQ(b.slcProgUpper, 1200);
    EXPECT_EQ(b.slcProgLower, 100);
    EXPECT_EQ(b.progUpper, 2400);
    EXPECT_EQ(b.progLower, 200);
    EXPECT_EQ(b.slcReadUpper, 900);
    EXPECT_EQ(b.slcReadLower, 30);
    EXPECT_EQ(b.readUpper, 950);
    EXPECT_EQ(b.readLower, 40);
    // progSlc, prog, readSlc, read: inside passes; each on a bound fails.
    struct Case {
        uint16_t progSlc, prog, readSlc, read;
        const char* cell;
    } cases[] = {
        {500, 1000, 500, 500, "Pass"}, {101, 201, 31, 41, "Pass"},     {1199, 2399, 899, 949, "Pass"},
        {100, 1000, 500, 500, "Fail"}, {1200, 1000, 500, 500, "Fail"}, {500, 200, 500, 500, "Fail"},
        {500, 2400, 500, 500, "Fail"}, {500, 1000, 30, 500, "Fail"},   {500, 1000, 900, 500, "Fail"},
        {500, 1000, 500, 40, "Fail"},  {500, 1000, 500, 950, "Fail"},  {500, 1000, 920, 500, "Fail"},
        {500, 1000, 500, 35, "Fail"},
    };
    // The rows with 920 and 35 catch swapped read pairs: 920 exceeds the SLC limit of 900 but
    // would fit below 950, and 35 is under the limit of 40 but would fit above 30.
    for (const Case& c : cases)
        EXPECT_STREQ(rdt::TimeCell(b, c.progSlc, c.prog, c.readSlc, c.read), c.cell)
            << c.progSlc << " " << c.prog << " " << c.readSlc << " " << c.read;
    // Unset bounds (all 0) fail every row.
    EXPECT_STREQ(rdt::TimeCell(rdt::TimeBounds{}, 1, 1, 1, 1), "Fail");
}

TEST(SortRules, GradeAndVerdictFollowOneRule) {
    struct Case {
        rdt::DieTally t;
        bool advance;
        SortResultCode code;
    } cases[] = {
        {{0, 3, 0, false}, false, SORT_RESULT_NONE},   {{4, 0, 0, false}, false, SORT_RESULT_PASS},
        {{4, 1, 0, false}, false, SORT_RESULT_DIE_MISSING}, {{4, 0, 1, true}, false, SORT_RESULT_DIE_MISSING},
        {{4, 0, 0, true}, true, SORT_RESULT_FLAGGED},  {{4, 0, 0, false}, true, SORT_RESULT_ADVANCE_TH},
    };
    // The rows fix the precedence: a missing die outranks a flagged one, and a flagged one
    // outranks the advance threshold.
    for (const Case& c : cases) {
        EXPECT_EQ(rdt::GradeDies(c.t, c.advance), c.code);
        // DriveFails takes no advance argument, so a drive graded ADVANCE_TH can still count as
        // not failing.
        EXPECT_EQ(rdt::DriveFails(c.t), rdt::GradeDies(c.t, false) != SORT_RESULT_PASS);
    }
    // The loop only shows that the two functions agree; these two lines pin the actual answers,
    // including that an empty tally fails.
    EXPECT_FALSE(rdt::DriveFails({4, 0, 0, false}));
    EXPECT_TRUE(rdt::DriveFails({0, 0, 0, false}));
}

TEST(SortRules, ErrorTypeNamesAndActions) {
    struct Case {
        uint8_t type;
        const char* name;
        const char* action;
    } cases[] = {
        {0xF7, "DELTA_F", "Page Read"}, {0xF9, "EMPTY_PAGE", "Page Read"}, {0xFA, "ECC_F", "Page Read"},
        {0xFB, "UNC", "Page Read"},     {0xFC, "PROGRAM", "Program"},      {0xFD, "ERASE", "Erase"},
        {0xF8, "Undefine Type", ""},    {0x00, "Undefine Type", ""},       {0xFE, "Undefine Type", ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(rdt::ErrorTypeName(c.type), c.name) << int{c.type};
        // An unknown type must give an empty string, since EXPECT_STREQ treats null as different.
        // 0xF8 lies between known types, so a plain range check would not do.
        EXPECT_STREQ(rdt::ErrorTypeAction(c.type), c.action) << int{c.type};
    }
}

TEST(SortRules, RawHeaderKeepsNinetyFourBytesAtTheirOffsets) {
    rdt::RDT_RAW_HEADER h;
    h.ucChannel = 1;
    h.ucBankLun = 2;
    h.ucLun = 3;
    h.wTotalBad = 0x0405;
    h.wEraseFail = 0x0607;
    h.wProgramFail = 0x0809;
    h.wEccFail = 0x0A0B;
    h.wFactoryBad = 0x0C0D;
    // Plane p lands at offset 13 + 2p, low byte first: plane 7 holds 0x1007, so byte 27 is 0x07.
    for (int p = 0; p < 8; ++p) h.wPlaneBad[p] = static_cast<uint16_t>(0x1000 + p);
    h.ucFailFlags = 0x21;
    h.ucEraseSLC = 0x22;
    h.ucErase = 0x23;
    h.wProgSLC = 0x2425;
    h.wReadSLC = 0x2627;
    h.wProg = 0x2829;
    h.wRead = 0x2A2B;
    std::memcpy(h.sSN.data(), "SN-RAW", 6);
    h.dwRetryCount = 77; // not in the file
    std::array<uint8_t, rdt::RAW_HEADER_BYTES> b{};
    // The single-byte checks are needed besides the round trip, which would still pass if writer
    // and reader shared the same wrong offset.
    rdt::PutRawHeader(h, b);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 2);
    EXPECT_EQ(b[2], 3);
    EXPECT_EQ(b[3], 0x05);
    EXPECT_EQ(b[4], 0x04);
    EXPECT_EQ(b[11], 0x0D);
    EXPECT_EQ(b[13], 0x00);
    EXPECT_EQ(b[14], 0x10);
    EXPECT_EQ(b[27], 0x07);
    EXPECT_EQ(b[29], 0x21);
    EXPECT_EQ(b[30], 0x22);
    EXPECT_EQ(b[31], 0x23);
    EXPECT_EQ(b[32], 0x25);
    EXPECT_EQ(b[38], 0x2B);
    EXPECT_EQ(b[40], 'S');
    rdt::RDT_RAW_HEADER back = rdt::GetRawHeader(b);
    EXPECT_EQ(back.dwRetryCount, 0u);
    // The count is not stored and reads back as 0, so it is restored before the whole records are
    // compared.
    back.dwRetryCount = 77;
    EXPECT_EQ(back, h);
    EXPECT_EQ(rdt::RawHeaderSn(back), "SN-RAW");
    // A serial text of all 54 bytes ends there.
    std::fill(b.begin() + 40, b.end(), 'Z');
    // With no zero byte in the field, only its length, 94 - 40 = 54, can end the text.
    EXPECT_EQ(rdt::RawHeaderSn(rdt::GetRawHeader(b)), std::string(54, 'Z'));
}

} // namespace
} // namespace qd::test
