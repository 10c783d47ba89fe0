// Lineforge's readers of drive answers over the bytes a drive really gives:
// short, over-long, all 0xFF, control bytes in a serial number.
#include "lineforge/run/drive_answers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

// Puts the serial number at byte 4, cut to 20 bytes. What follows a shorter one is zero bytes, not
// blanks.
std::vector<uint8_t> IdentifyWithSerial(const char* sn) {
    std::vector<uint8_t> id(4096, 0);
    std::memcpy(id.data() + 4, sn, std::min<size_t>(std::strlen(sn), 20));
    return id;
}

TEST(DriveAnswers, OldSerialNumberIsIdentifysTwentyBytesElseBlanks) {
    std::array<char, 21> sn{};
    OldSnFromIdentify(IdentifyWithSerial("AB12345678901234567890EXTRA"), sn);
    EXPECT_EQ(std::string(sn.data()), "AB123456789012345678");
    const std::vector<uint8_t> id = IdentifyWithSerial("AB1");
    // The field covers bytes 4 to 23, so 24 bytes are needed. With 23 the result is all blanks:
    // neither a partial number nor the text of the call before.
    OldSnFromIdentify(std::span<const uint8_t>(id).first(23), sn); // cut inside the field
    EXPECT_EQ(std::string(sn.data()), std::string(20, ' '));
    std::array<char, 6> small{};
    OldSnFromIdentify(id, small);
    EXPECT_EQ(std::string(small.data()), "AB1") << "never past the field";
}

TEST(DriveAnswers, SltPassesOnlyOnAWholeZeroWord) {
    EXPECT_TRUE(SltResultPassed(std::vector<uint8_t>(1024, 0)));
    EXPECT_FALSE(SltResultPassed(std::vector<uint8_t>(1024, 0xFF)));
    // Only the fourth byte is set, so a test of the first byte alone would pass this.
    EXPECT_FALSE(SltResultPassed(std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_FALSE(SltResultPassed(std::vector<uint8_t>{0, 0, 0}));
}

TEST(DriveAnswers, SanitizeIsDoneOnlyOnAWholeFFFFProgress) {
    EXPECT_TRUE(SanitizeLogDone(std::vector<uint8_t>{0xFF, 0xFF, 0, 0}));
    // The low byte is full but the high one is not: both have to be 0xFF.
    EXPECT_FALSE(SanitizeLogDone(std::vector<uint8_t>{0xFF, 0x7F}));
    EXPECT_FALSE(SanitizeLogDone(std::vector<uint8_t>{0xFF}));
}

// Unit from bit 0, plane mask from bit 16, bank from bit 24, channel from bit 29. A set plane bit
// means good: Entry(3, 0b1110, 2, 1) is 0x220E0003, with plane 0 bad.
uint32_t Entry(uint32_t unit, uint32_t goodPlanes, uint32_t bank, uint32_t ch) {
    return unit | goodPlanes << 16 | bank << 24 | ch << 29;
}

TEST(DriveAnswers, DefectTableCountsBadPlanesOfPresentDiesUpToTheFirstZero) {
    const std::vector<uint32_t> list = {
        Entry(3, 0b1110, 2, 1),  // plane 0 bad
        Entry(1, 0b0101, 1, 0),  // planes 1 and 3 bad
        Entry(1, 0b0000, 1, 0),  // all four bad, same die
        Entry(9, 0, 0, 0),       // unit past the geometry
        Entry(0, 0, 3, 0),       // bank past the geometry
        Entry(0, 0, 0, 2),       // an absent die
        0,
        Entry(0, 0, 0, 0),       // after the end
    };
    DefectGeometry g{.units = 4, .channels = 3, .banks = 3, .planes = 4, .present = {}};
    g.present = [](int c, int b) { return !(c == 2 && b == 0); };
    const DefectCounts n = CountDefectTable(list, g);
    EXPECT_EQ(n[1][2][0], 1);
    EXPECT_EQ(n[1][2][1], 0);
    // Counts are indexed by channel, bank and plane. Two entries name this die: 0b0101 adds planes
    // 1 and 3, 0b0000 adds all four, which gives 1, 2, 1, 2.
    EXPECT_EQ(n[0][1][0], 1);
    EXPECT_EQ(n[0][1][1], 2);
    EXPECT_EQ(n[0][1][3], 2);
    // Unit 9 is outside the four units, so its four clear plane bits add nothing here.
    EXPECT_EQ(n[0][0][0], 0);
    EXPECT_EQ(n[2][0][0], 0);
    // Two planes counted: planes 2 and 3 of a bad entry are not counted.
    g.planes = 2;
    EXPECT_EQ(CountDefectTable(list, g)[0][1][3], 0);
    // A geometry past the table (12 channels, 6 planes) stays inside it.
    const std::vector<uint32_t> ff(1024, 0xFFFFFFFFu);
    g = {.units = 0x10000, .channels = 12, .banks = 12, .planes = 6, .present = {}};
    EXPECT_EQ(CountDefectTable(ff, g)[7][7][0], 0) << "every plane of an all-0xFF entry is good";
}

TEST(DriveAnswers, UidVolumeNeedsThePageToTheLastByteRead) {
    std::vector<uint8_t> uid(0x421, 0);
    uid[0x408] = 5;
    EXPECT_TRUE(UidVolumeOf(uid).DoubleSelected());
    uid[0x408] = 14;
    EXPECT_FALSE(UidVolumeOf(uid).DoubleSelected());
    uid[0x408] = 5;
    // Byte 0x408 is still inside these 0x420 bytes, but the page counts as absent because it ends
    // one byte early.
    EXPECT_FALSE(UidVolumeOf(std::span<const uint8_t>(uid).first(0x420)).present);
}

TEST(DriveAnswers, DeviceInfoFieldsShowControlBytesAndStopAtTheData) {
    std::vector<uint8_t> id = IdentifyWithSerial("  Q1\rX  ");
    EXPECT_EQ(IdentifyField(id, 4, 20), "Q1\\x0DX");
    // Eight bytes leave four of the field, two blanks and Q1; the blanks are trimmed.
    EXPECT_EQ(IdentifyField(std::span<const uint8_t>(id).first(8), 4, 20), "Q1");
    std::vector<uint8_t> module(200, 0xFF);
    // Pairs start at byte 68, CE first and then channel, while the map is indexed by channel and
    // then CE.
    module[68] = 1, module[69] = 2;  // CE 1, channel 2
    module[70] = 4, module[71] = 0;  // CE past the map
    const ModuleFailMap fail = FailMapOfModule(module);
    EXPECT_EQ(fail[2][1], 1);
    EXPECT_EQ(fail[0][0], 0);
    // The cut falls between the CE and its channel, so the half pair marks nothing.
    EXPECT_EQ(FailMapOfModule(std::span<const uint8_t>(module).first(69))[2][1], 0);
    EXPECT_EQ(UidLine(1, 2, 0, std::vector<uint8_t>{0xAB, 0x01}), "ch(1) ce(2) lun(0) ab 1");
}

TEST(DriveAnswers, SpiChunksCoverTheFileInOrder) {
    const std::vector<uint8_t> file(4096 * 2 + 100, 0x41);
    const auto chunks = SpiChunksOf(file, 4096);
    // 8292 bytes make two full chunks and a last one of 100 bytes.
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[2].offset, 8192u);
    EXPECT_EQ(chunks[2].bytes.size(), 100u);
    EXPECT_TRUE(SpiChunksOf({}, 4096).empty());
}

} // namespace
} // namespace qd::lineforge
