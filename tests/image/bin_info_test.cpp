/*
 * Cuts a 68-byte build record into text fields, a firmware major and a customer id, and lays out a
 * version text for display. Tests that alter the record start from a fresh copy of one good
 * record, so a failing check points at the changed bytes.
 */
#include "qdlib/image/bin_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace qd::image;

namespace {
std::vector<uint8_t> Record() {
    std::vector<uint8_t> r(68, 0);
    // Copies no terminator, so neighbours such as "06" at 20 and "07" at 22 touch; only the zero
    // fill ends a text.
    auto put = [&](int at, const char* s) { std::memcpy(&r[at], s, std::strlen(s)); };
    put(0, "ROZOV_10300300400005");
    put(20, "06");
    put(22, "07");
    put(46, "QRT8204");
    put(54, "QRTS1000");
    r[64] = 0x51, r[65] = 0x44, r[66] = 0x00, r[67] = 0x01;
    return r;
}
} // namespace

TEST(BinInfo, FieldsAtTheirOffsets) {
    BinInfoFields f;
    ASSERT_TRUE(ParseBinInfo(Record(), f));
    EXPECT_EQ(FieldText(f.sBinName), "QRTS1000");
    EXPECT_EQ(FieldText(f.sFwVerMajor), "103");
    EXPECT_EQ(FieldText(f.sInterfaceVer), "06");
    EXPECT_EQ(FieldText(f.sInterfaceVerTwo), "07");
    EXPECT_EQ(FieldText(f.sChip), "QRT8204");
    EXPECT_EQ(f.aCustomerId, (std::array<uint8_t, 4>{0x51, 0x44, 0x00, 0x01}));
}

TEST(BinInfo, AnotherCustomerIsAnotherBuild) {
    BinInfoFields a, b;
    std::vector<uint8_t> other = Record();
    other[67] = 0x02;
    ASSERT_TRUE(ParseBinInfo(Record(), a));
    ASSERT_TRUE(ParseBinInfo(other, b));
    EXPECT_FALSE(a == b);
    // Parsing into the used b must replace all that the other customer's record left there.
    ASSERT_TRUE(ParseBinInfo(Record(), b));
    EXPECT_TRUE(a == b);
}

TEST(BinInfo, ShortRecordIsRefused) {
    BinInfoFields f;
    EXPECT_FALSE(ParseBinInfo(std::vector<uint8_t>(67, '1'), f));
}

TEST(BinInfo, FirmwareMajorMarksTheNewGeneration) {
    struct Case {
        const char* digits;
        int major;
        bool newFormat;
    };
    // 102 is the lowest new major tested, 101 is still old; "09x" stops at the x and gives 9.
    for (const Case& c : {Case{"102", 102, true}, Case{"101", 101, false}, Case{"999", 999, true},
                          Case{"09x", 9, false}, Case{"abc", 0, false}}) {
        std::vector<uint8_t> r = Record();
        std::memcpy(&r[6], c.digits, 3);
        EXPECT_EQ(FirmwareMajor(r), c.major) << c.digits;
        EXPECT_EQ(IsNewFirmwareFormat(r), c.newFormat) << c.digits;
    }
    // Of the digits at 6 to 8, seven bytes hold only the first.
    EXPECT_EQ(FirmwareMajor(std::vector<uint8_t>(7, '1')), 1) << "bounded by the record";
}

TEST(VersionDisplay, PicksThePositionsCountedFromOne) {
    // The groups are positions 7, 8-9, 10-12, 13-15, 16-20, 21-22 and 23-24; the trailing "91" is
    // dropped.
    EXPECT_EQ(VersionDisplay("QDGDP_A0102030405060708091"), "(A.01.020.304.05060.70.80)");
    // Missing positions leave their group empty but keep its dot.
    EXPECT_EQ(VersionDisplay("QDGDP_A01"), "(A.01.....)");
    EXPECT_EQ(VersionDisplay(""), "(......)");
}
