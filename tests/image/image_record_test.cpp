/*
 * Checks how a firmware image read from raw bytes is turned into fixed records, and how many
 * copies of it a given geometry allows. The record tests build an image from a spec, read it
 * through Read and pass the result to a fill function, then compare the record with the file's own
 * bytes or with known values. Two records are filled with a marker byte first, so that a field
 * written by the fill can be told from one left alone. Wrong image kinds and copy counts out of
 * range must be refused.
 */
#include "qdlib/image/firmware_image.h"
#include "testdata/imagegen/imagegen.h"
#include "tests/image/image_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace qd::image;
using namespace qd::imagegen;
namespace L = image_layout;

namespace {
// Uses EXPECT because gtest's ASSERT macros need a function that returns void, so after a failed
// read the test goes on with whatever img holds. Some callers pass a temporary file that is gone
// when their statement ends; the returned image must not depend on it.
FirmwareImage Read(const std::vector<uint8_t>& file, ImageKind kind) {
    FirmwareImage img;
    std::string error;
    EXPECT_TRUE(ReadFirmwareImage(file, kind, img, error)) << error;
    return img;
}
} // namespace

TEST(CopyCount, FollowsTheBlockGeometry) {
    struct Case {
        uint32_t slot, pages;
        uint8_t type;
        int expected; // 0: refused
    };
    // The x in a row's note is the page count divided by type + 1: 768 / 2 = 384, 576 / 3 = 192,
    // 1536 / 4 = 384.
    const Case cases[] = {
        {40, 768, 1, 4},   // x 384: C 4, B 7
        {32, 576, 2, 1},   // x 192: C = B = 3
        {20, 1536, 3, 5},  // x 384: C 8, B 14, capped at 5
        {20, 400, 1, 3},   // x 200: C = B = 5, less 2
        {30, 420, 1, 1},   // x 210: C = B = 3, less 2
        {50, 1000, 0, 3},  // other type: C 3, B 18, min(3, 5)
        {100, 300, 0, 1},  // other type: C 1, B 2, B - C = 1 and C = 1
        {10, 400, 1, 0},   // C = B = 10, less 2 = 8: above 7
        {200, 2000, 0, 0}, // C 0, B 9: min(0, 5) = 0
        {0, 768, 1, 0},    // slot of 0 pages
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << " " << c.pages << " " << int(c.type));
        // A value no row expects, so a call that returns true without setting count fails the
        // comparison.
        uint8_t count = 0xEE;
        std::string error;
        const bool ok = ComputeCopyCount(c.slot, c.pages, c.type, count, error);
        if (c.expected == 0) {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(error.empty());
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(count, c.expected);
        }
    }
}

TEST(ApBins, SystemImageFillsEveryCopyAndKeepsThePageFields) {
    ImageSpec spec = DefaultSpec(ImageKind::System);
    spec.wHeader34 = 0x1111;
    const std::vector<uint8_t> file = BuildImage(spec);
    const FirmwareImage img = Read(file, ImageKind::System);

    auto bins = std::make_unique<AP_BINS>();
    std::memset(bins.get(), 0x77, sizeof *bins); // an earlier image's leftovers
    std::string error;
    ASSERT_TRUE(FillApBins(img, 4, *bins, error)) << error;

    EXPECT_EQ(bins->ucCodeCnt, 4);
    EXPECT_EQ(bins->wCertLength, 3072);
    EXPECT_EQ(bins->ucHeader32, 0x5A);
    EXPECT_EQ(bins->ucHeader33, 0xA5);
    EXPECT_EQ(bins->wHeader36, 0x1234);
    EXPECT_EQ(bins->wHeader38, 0x5678);
    EXPECT_EQ(bins->dwHeader40, 0x9ABCDEF0u);
    // Runs to MAX_BIN_CODES and not to the 4 copies asked for: every row of the record must
    // describe the same codes.
    for (int c = 0; c < MAX_BIN_CODES; ++c) {
        EXPECT_EQ(bins->ucPartCnt[c], 4);
        EXPECT_EQ(bins->ucPart2Cnt[c], 0);
        EXPECT_EQ(bins->ucEntryCnt[c], 3);
        for (int j = 0; j < 4; ++j) {
            // Entries are 16 bytes apart. For j = 2 the entry starts 32 bytes into the table, with
            // its length at 36, its offset at 40, and the two 16-bit fields at 44 and 46, low byte
            // first.
            const uint8_t* e = &file[L::CODE_ENTRIES + 16 * j];
            EXPECT_EQ(bins->dwCodeBinOffset[c][j], qd::test::Le32(file, L::CODE_BIN_OFFSETS + 4 * j));
            EXPECT_EQ(bins->dwCodeLength[c][j], qd::test::Le32(file, L::CODE_ENTRIES + 16 * j + 4));
            EXPECT_EQ(bins->dwCodeOffset[c][j], qd::test::Le32(file, L::CODE_ENTRIES + 16 * j + 8));
            EXPECT_EQ(bins->wEnable[c][j], e[12] | (e[13] << 8));
            EXPECT_EQ(bins->wCheckSum[c][j], e[14] | (e[15] << 8));
            // 0x7777 is the 0x77 fill read as a 16-bit word, so these fields must not be written
            // or cleared.
            EXPECT_EQ(bins->wStartPageNo[c][j], 0x7777) << "left to the download procedures";
            EXPECT_EQ(bins->wPageLength[c][j], 0x7777);
        }
        // Index 4 is the first place behind the four codes. It must be zero while the page fields
        // keep their fill, so clearing the whole record would break this test as surely as
        // clearing nothing.
        EXPECT_EQ(bins->dwCodeLength[c][4], 0u) << "nothing of the earlier image remains";
    }
    EXPECT_EQ(0, std::memcmp(bins->aFwCertBlock, &file[1024], 3072));
    EXPECT_EQ(0, std::memcmp(bins->aDigest1, &file[624], 32));
    EXPECT_EQ(0, std::memcmp(bins->aDigest2, &file[784], 32));
    // These 768 bytes, 1280 to 2047, lie inside the block of 3072 that starts at 1024, so the
    // record holds them twice.
    EXPECT_EQ(0, std::memcmp(bins->aFwSecBlock, &file[1280], 768));
    EXPECT_EQ(0, std::memcmp(bins->sBinFile, std::string(260, 0x77).data(), 260)) << "paths are the caller's";
}

TEST(ApBins, CopyCountOutsideOneToSevenIsRefused) {
    const FirmwareImage img = Read(BuildImage(DefaultSpec(ImageKind::System)), ImageKind::System);
    auto bins = std::make_unique<AP_BINS>();
    std::string error;
    EXPECT_FALSE(FillApBins(img, 0, *bins, error));
    EXPECT_FALSE(FillApBins(img, 8, *bins, error));
    EXPECT_TRUE(FillApBins(img, 7, *bins, error));
}

TEST(ApBins, SortingImageHasOneCopyWithTheAddedCodeAndItsParameters) {
    const std::vector<uint8_t> file = BuildImage(DefaultSpec(ImageKind::Sorting));
    const FirmwareImage img = Read(file, ImageKind::Sorting);
    auto bins = std::make_unique<AP_BINS>();
    std::string error;
    // Two copies are within the general range of 1 to 7, so this refusal comes from the image
    // kind.
    EXPECT_FALSE(FillApBins(img, 2, *bins, error));
    ASSERT_TRUE(FillApBins(img, 1, *bins, error)) << error;
    EXPECT_EQ(bins->ucCodeCnt, 1);
    EXPECT_EQ(bins->ucPartCnt[0], 3);  // N1 2 and the added code
    EXPECT_EQ(bins->ucEntryCnt[0], 3); // 0xA1, 1 and the added code's 3
    // The added code follows the two counted ones, at index 2. Its row is the only one in use, so
    // row 1 has no parts, unlike a system image.
    EXPECT_EQ(bins->dwCodeBinOffset[0][2], 0x1900u);
    EXPECT_EQ(bins->ucPartCnt[1], 0);
    for (int i = 0; i < SORT_PARA_COUNT; ++i)
        EXPECT_EQ(bins->dwSortPara[i], qd::test::Le32(file, L::SORT_PARA_MAP + 4 * i)) << i;
}

TEST(ApBins, RamBinsDoNotFillTheFirmwareRecord) {
    const FirmwareImage img = Read(BuildImage(DefaultSpec(ImageKind::Gdp)), ImageKind::Gdp);
    auto bins = std::make_unique<AP_BINS>();
    std::string error;
    // A copy count of 1 is valid in itself; only the kind is wrong here.
    EXPECT_FALSE(FillApBins(img, 1, *bins, error));
}

TEST(RdtParaMap, AllSixtyBytesAreRead) {
    ImageSpec spec = DefaultSpec(ImageKind::Sorting);
    // Each word tells its own position: word 0 is 0x10AB and word 14 is 0xF0AB. A field read from
    // the wrong place, or cut to fewer bytes, shows at once.
    for (int i = 0; i < 15; ++i)
        spec.aSortParaMap[i] = 0x1000u * (i + 1) + 0xAB;
    const FirmwareImage img = Read(BuildImage(spec), ImageKind::Sorting);
    RDT_PARA_MAP map{};
    std::string error;
    ASSERT_TRUE(FillRdtParaMap(img, map, error));
    EXPECT_EQ(map.dwDecodeLDPCOffset, 0x10ABu);
    EXPECT_EQ(map.dwDecodeLDPCLength, 0x20ABu);
    EXPECT_EQ(map.dwEncodeLDPCOffset, 0x30ABu);
    EXPECT_EQ(map.dwPara12, 0x40ABu);
    // The four parts take words 4 to 11 in pairs of offset and length. Part 3 uses words 10 and
    // 11, which hold 0xB0AB and 0xC0AB.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(map.aUcodePart[i].dwOffset, 0x1000u * (5 + 2 * i) + 0xAB);
        EXPECT_EQ(map.aUcodePart[i].dwLength, 0x1000u * (6 + 2 * i) + 0xAB);
    }
    EXPECT_EQ(map.dwDPDOffset, 0xD0ABu);
    EXPECT_EQ(map.dwPara52, 0xE0ABu);
    EXPECT_EQ(map.dwPara56, 0xF0ABu) << "the last four of the 60 bytes";

    const FirmwareImage sys = Read(BuildImage(DefaultSpec(ImageKind::System)), ImageKind::System);
    EXPECT_FALSE(FillRdtParaMap(sys, map, error));
}

TEST(RamBinInfo, GdpImageFillsOneGroup) {
    const std::vector<uint8_t> file = BuildImage(DefaultSpec(ImageKind::Gdp));
    const FirmwareImage img = Read(file, ImageKind::Gdp);
    auto info = std::make_unique<RAM_BIN_INFO>();
    std::memset(info.get(), 0x55, sizeof *info);
    FillRamBinInfo(img, *info);
    EXPECT_EQ(info->ucGroupCnt, 1);
    EXPECT_EQ(info->aPartCnt[0], 2);
    EXPECT_EQ(info->adwBinOffset[0][0], 4096u);
    EXPECT_EQ(info->adwLength[0][1], 0x2000u);
    EXPECT_EQ(info->adwRamAddr[0][1], 0x8000u);
    // The image has two parts, so index 2 must have been cleared of the 0x55 fill.
    EXPECT_EQ(info->adwLength[0][2], 0u);
    EXPECT_EQ(0, std::memcmp(info->aRsaBlock, &file[1024], 3072));
    EXPECT_EQ(static_cast<uint8_t>(info->sPath[0]), 0x55) << "the path is the caller's";
}
