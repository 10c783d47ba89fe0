/*
 * Builds firmware images in memory, spoils some of them on purpose, and checks what the reader
 * accepts, refuses and reports. A test takes the default spec of an image kind, changes it, has
 * BuildImage turn it into bytes and passes these to MustRead or ReadError, which hold the checks
 * common to acceptance and refusal. A refusal must give a reason and leave the result alone, while
 * a wrong digest only clears a flag in an image that still reads. The digest tests work on
 * hand-made bytes first, so that coverage and byte order are settled before whole images rely on
 * them.
 */
#include "qdlib/image/bin_info.h"
#include "qdlib/image/digest.h"
#include "qdlib/image/firmware_image.h"
#include "testdata/imagegen/imagegen.h"
#include "tests/image/image_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

using namespace qd::image;
using namespace qd::imagegen;
namespace L = image_layout;

namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed read
// the caller therefore goes on with whatever img holds, and a test that indexes codes should first
// assert their count.
FirmwareImage MustRead(const std::vector<uint8_t>& file, ImageKind kind) {
    FirmwareImage img;
    std::string error;
    EXPECT_TRUE(ReadFirmwareImage(file, kind, img, error)) << error;
    return img;
}

// Returns the reason so that the caller can search it for the expected words. The marker in wN1
// shows whether the reader wrote to the caller's image before it had finished checking.
std::string ReadError(const std::vector<uint8_t>& file, ImageKind kind) {
    FirmwareImage img;
    img.wN1 = 0xBEEF; // must survive a refusal
    std::string error;
    EXPECT_FALSE(ReadFirmwareImage(file, kind, img, error));
    EXPECT_EQ(img.wN1, 0xBEEF) << "a refused image must leave the result untouched";
    return error;
}

// Stops at the first zero byte, so it suits plain text only.
std::vector<uint8_t> Bytes(const char* s) {
    return std::vector<uint8_t>(s, s + std::strlen(s));
}

} // namespace

TEST(Sha256, KnownAnswer) {
    // The hash is compared here in its normal byte order; the image digests below hold the same
    // bytes reversed.
    const auto d = Sha256(Bytes("abc"));
    const uint8_t expected[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                  0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                  0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_TRUE(std::equal(d.begin(), d.end(), expected));
}

TEST(ImageDigest, CoversTheVerifiedCodesInEntryOrderReversed) {
    // "abc" verified (0xA1), "xy" the parameter part (3), "zz" never
    // verified (0), "def" verified (0x1A3: the low byte counts), and a
    // verified code that runs past the file's end.
    std::vector<uint8_t> file(4096, 0x33);
    // Offsets behind the 4096 header bytes: def at 0, xy at 3, zz at 5, abc at 7, Q at 10; the
    // file ends at 11.
    for (char c : std::string("defxyzzabcQ"))
        file.push_back(static_cast<uint8_t>(c));
    const auto code = [](uint32_t at, uint32_t length, uint16_t enable) {
        CodeEntry c;
        c.dwCodeBinOffset = 4096 + at;
        c.dwCodeLength = length;
        c.wEnable = enable;
        return c;
    };
    // The hash follows the order of this list, not of the file, so abc at 7 comes before def at 0.
    // The entry at 10 asks for 99 bytes and gets the one that is left, Q; the entry at 11 starts
    // at the end and adds nothing.
    const std::vector<CodeEntry> codes = {code(7, 3, 0xA1), code(3, 2, 3),     code(5, 2, 0),
                                          code(0, 3, 0x1A3), code(10, 99, 0xA3), code(11, 5, 0xA1)};
    EXPECT_EQ(VerifiedCodeBytes(file, codes), Bytes("abcdefQ"));
    auto expected = Sha256(Bytes("abcdefQ"));
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(VerifiedCodeDigest(file, codes), expected);
    // The header, the parameter part and the unverified code are not covered.
    for (std::size_t at : {std::size_t{100}, std::size_t{4096 + 3}, std::size_t{4096 + 5}}) {
        auto changed = file;
        changed[at] ^= 0x44;
        EXPECT_EQ(VerifiedCodeDigest(changed, codes), expected) << at;
    }
    // Offset 8 is the b of abc, a covered byte, so this change must show.
    file[4096 + 8] ^= 0x44;
    EXPECT_NE(VerifiedCodeDigest(file, codes), expected);
}

TEST(ImageDigest, OlderFormCoversBytesFrom4096ReversedAndIgnoresTheHeader) {
    std::vector<uint8_t> file(4096, 0x33);
    for (char c : std::string("abc"))
        file.push_back(static_cast<uint8_t>(c));
    // The older form needs no code table: it hashes everything from byte 4096 to the end, whatever
    // the codes' flags are.
    auto expected = Sha256(Bytes("abc"));
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(StoredImageDigest(file), expected);
    file[100] = 0x44;
    EXPECT_EQ(StoredImageDigest(file), expected);
}

TEST(ImageDigest, EitherFormReadsAsIntactAndADamagedCodeAsDamaged) {
    // The generated system image carries a parameter part and an unverified
    // code behind its verified codes, so the two forms differ.
    std::vector<uint8_t> file = BuildImage(DefaultSpec(ImageKind::System));
    const FirmwareImage parsed = MustRead(file, ImageKind::System);
    // Without this difference the check after the copy would pass even if the reader knew only one
    // form.
    ASSERT_NE(VerifiedCodeDigest(file, parsed.codes), StoredImageDigest(file));
    EXPECT_TRUE(parsed.bDigestMatches);
    const Digest older = StoredImageDigest(file);
    std::copy(older.begin(), older.end(), file.begin() + L::DIGEST1);
    EXPECT_TRUE(MustRead(file, ImageKind::System).bDigestMatches);
    // The first code is covered by both forms, so neither can match any more.
    file[parsed.codes[0].dwCodeBinOffset + 1] ^= 0x01;
    EXPECT_FALSE(MustRead(file, ImageKind::System).bDigestMatches);
}

class EveryKind : public ::testing::TestWithParam<ImageKind> {};

TEST_P(EveryKind, GeneratedImageReadsWithItsCodesAndDigest) {
    const ImageSpec spec = DefaultSpec(GetParam());
    const std::vector<uint8_t> file = BuildImage(spec);
    const FirmwareImage img = MustRead(file, GetParam());
    EXPECT_TRUE(img.bDigestMatches);
    ASSERT_EQ(img.wN1, spec.table1.size());
    // At least, not exactly: a sorting image gets one more code behind those of its table.
    ASSERT_GE(img.codes.size(), spec.table1.size());
    EXPECT_EQ(img.codes[0].dwCodeBinOffset, static_cast<uint32_t>(L::CODE_AREA));
    for (std::size_t j = 0; j < spec.table1.size(); ++j) {
        EXPECT_EQ(img.codes[j].dwCodeLength, spec.table1[j].dwLength) << j;
        EXPECT_EQ(img.codes[j].dwCodeOffset, spec.table1[j].dwLoadOffset) << j;
        // It wraps at 65536, so a sum of 0x10005 is stored as 0x0005.
        EXPECT_EQ(img.codes[j].wEnable, spec.table1[j].wEnable) << j;
        // The checksum is the 16-bit byte sum of the code in the file.
        uint16_t sum = 0;
        for (uint32_t i = 0; i < img.codes[j].dwCodeLength; ++i)
            sum = static_cast<uint16_t>(sum + file[img.codes[j].dwCodeBinOffset + i]);
        EXPECT_EQ(img.codes[j].wCheckSum, sum) << j;
    }
    std::string error;
    EXPECT_TRUE(std::equal(img.aCertBlock.begin(), img.aCertBlock.end(), file.begin() + L::CERT_BLOCK));
    EXPECT_TRUE(std::equal(img.aDigest2.begin(), img.aDigest2.end(), file.begin() + L::DIGEST2));
    // The three blocks start at 1280, 1536 and 1792.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(
            std::equal(img.SecBlock(i).begin(), img.SecBlock(i).end(), file.begin() + 1280 + 256 * i));
}

TEST_P(EveryKind, SignatureLiesInsideTheFirstCode) {
    const FirmwareImage img = MustRead(BuildImage(DefaultSpec(GetParam())), GetParam());
    const CodeEntry& first = img.codes[0];
    // The text sits at a different place in a system image than in the other kinds. The 64 bytes
    // from there must all lie in the first code, or a change of that code's length would cut the
    // text off.
    const uint32_t at = GetParam() == ImageKind::System ? L::BIN_INFO : L::VERSION_TEXT;
    EXPECT_LE(first.dwCodeBinOffset, at);
    EXPECT_GE(first.dwCodeBinOffset + first.dwCodeLength, at + 64u);
    if (GetParam() == ImageKind::Slt) return; // its version text is not read
    const char* sig = GetParam() == ImageKind::System    ? L::SIG_SYSTEM
                      : GetParam() == ImageKind::Sorting ? L::SIG_RDT
                                                         : L::SIG_GDP;
    // rfind with position 0 tests only the start of the text, so a signature further in does not
    // count.
    EXPECT_EQ(img.sVersionText.rfind(sig, 0), 0u) << img.sVersionText;
    EXPECT_EQ(VersionDisplay(img.sVersionText), "(1.02.003.004.00005.06.07)");
}

TEST_P(EveryKind, FileShorterThanItsFixedFieldsIsRefused) {
    std::vector<uint8_t> file = BuildImage(DefaultSpec(GetParam()));
    // One byte below the minimum, which depends on the kind, is the tightest case that must fail.
    file.resize(MinimumImageSize(GetParam()) - 1);
    EXPECT_NE(ReadError(file, GetParam()).find("too short"), std::string::npos);
}

TEST_P(EveryKind, CorruptDigestIsReportedNotRefused) {
    ImageSpec spec = DefaultSpec(GetParam());
    spec.bCorruptDigest = true;
    // The read succeeds, so a caller that cares about damage has to look at bDigestMatches itself.
    const FirmwareImage img = MustRead(BuildImage(spec), GetParam());
    EXPECT_FALSE(img.bDigestMatches);
}

// The kind's name becomes part of the test name, where gtest allows only letters, digits and
// underscores, and no name twice.
INSTANTIATE_TEST_SUITE_P(Image, EveryKind,
                         ::testing::Values(ImageKind::System, ImageKind::Sorting, ImageKind::Gdp,
                                           ImageKind::Slt),
                         [](const auto& info) { return std::string(KindName(info.param)); });

TEST(SystemImage, SlotPagesAndEnabledCountOfOneTable) {
    const FirmwareImage img = MustRead(BuildImage(DefaultSpec(ImageKind::System)), ImageKind::System);
    // The pages of the four codes add up to 24, the base that the second-table test builds on.
    EXPECT_EQ(img.dwSlotPages, 4u + 2 + 16 + 2);
    EXPECT_EQ(img.ucEnabledCount, 3); // flags 0xA1, 3, 0xA1, 0: bit 0
    EXPECT_EQ(img.wN2, 0);
    BinInfoFields f;
    ASSERT_TRUE(ParseBinInfo(img.aBinInfo, f));
    EXPECT_EQ(FieldText(f.sBinName), "QRTS1000");
    EXPECT_TRUE(IsNewFirmwareFormat(img.aBinInfo));
}

TEST(SystemImage, SecondTableCountsOnlyItsOwnEnabledEntries) {
    ImageSpec spec = DefaultSpec(ImageKind::System);
    CodeSpec a;
    a.wEnable = 0xA0; // bit 0 clear
    a.wPages = 3;
    CodeSpec b;
    b.wEnable = 1;
    b.wPages = 5;
    spec.table2 = {a, b};
    const FirmwareImage img = MustRead(BuildImage(spec), ImageKind::System);
    EXPECT_EQ(img.wN1, 4);
    EXPECT_EQ(img.wN2, 2);
    EXPECT_EQ(img.codes.size(), 6u);
    // Only b counts. The three enabled entries of the first table drop out once a second table
    // exists, while the slot pages still add up both tables: 24 + 3 + 5 = 32.
    EXPECT_EQ(img.ucEnabledCount, 1);
    EXPECT_EQ(img.dwSlotPages, 24u + 3 + 5);
}

TEST(SystemImage, SecondCountFFFFMeansNoSecondTable) {
    ImageSpec spec = DefaultSpec(ImageKind::System);
    spec.bNoSecondTableAsFFFF = true;
    const std::vector<uint8_t> file = BuildImage(spec);
    // Makes sure the generator wrote the marker and not a plain zero count, which would read the
    // same.
    ASSERT_EQ(file[L::SECOND_CODE_COUNT], 0xFF);
    const FirmwareImage img = MustRead(file, ImageKind::System);
    EXPECT_EQ(img.wN2, 0);
    EXPECT_EQ(img.codes.size(), 4u);
}

TEST(SystemImage, ThirtyTwoEntriesFitThirtyThreeDoNot) {
    ImageSpec spec = DefaultSpec(ImageKind::System);
    // The limit is on both tables together: 16 + 16 = 32 reads, 16 + 17 = 33 is refused.
    spec.table1.resize(16, spec.table1.back());
    spec.table2.resize(16, spec.table1.back());
    EXPECT_EQ(MustRead(BuildImage(spec), ImageKind::System).codes.size(), 32u);
    spec.table2.resize(17, spec.table1.back());
    EXPECT_NE(ReadError(BuildImage(spec), ImageKind::System).find("too many code entries"),
              std::string::npos);
}

TEST(SortingImage, AddedCodeFollowsTheEntries) {
    ImageSpec spec = DefaultSpec(ImageKind::Sorting);
    CodeSpec c;
    spec.table1.resize(5, c);
    const FirmwareImage img = MustRead(BuildImage(spec), ImageKind::Sorting);
    ASSERT_EQ(img.codes.size(), 6u);
    // The reader adds this code itself, behind the five of the table. Its file offset is its load
    // offset plus 0x1000 (0x900 gives 0x1900), and it ends at 0xC900, so the file must reach that
    // far.
    const CodeEntry& added = img.codes[5];
    EXPECT_EQ(added.dwCodeOffset, 0x900u);
    EXPECT_EQ(added.dwCodeLength, 0xB000u);
    EXPECT_EQ(added.dwCodeBinOffset, 0x1900u);
    EXPECT_EQ(added.wEnable, 3);
}

TEST(SortingImage, EnabledFlagsAreTheFourValues) {
    ImageSpec spec = DefaultSpec(ImageKind::Sorting);
    spec.table1.resize(1);
    // The whole word is compared: 5 and 0x1A1 have bit 0 set and still do not count, unlike in a
    // system image, where bit 0 decides.
    for (uint16_t flags : {0xA1, 0xA3, 1, 3, 0, 2, 0xA2, 0x1A1, 5}) {
        CodeSpec c;
        c.wEnable = flags;
        spec.table1.push_back(c);
    }
    // 0xA1 of code 0, four of the nine, and the added code.
    EXPECT_EQ(MustRead(BuildImage(spec), ImageKind::Sorting).ucEnabledCount, 1 + 4 + 1);
}

TEST(SortingImage, ThirtyOneEntriesFitThirtyTwoDoNot) {
    ImageSpec spec = DefaultSpec(ImageKind::Sorting);
    spec.table1.resize(31, spec.table1.back());
    // The added code takes the last of the 32 places, which leaves 31 for the table. The "at most
    // 31" refusal is checked with the hostile images below.
    EXPECT_EQ(MustRead(BuildImage(spec), ImageKind::Sorting).codes.size(), 32u);
}

TEST(Tag, BothTagsAcceptedForTaggedKindsAndUntestedForRamBins) {
    for (ImageKind kind : {ImageKind::System, ImageKind::Sorting}) {
        ImageSpec spec = DefaultSpec(kind);
        spec.sTag = L::TAG_LDBK;
        MustRead(BuildImage(spec), kind);
        // 15 characters where the tag has 16.
        spec.sTag = "abLDBKFWTAG_V00"; // one character short
        EXPECT_NE(ReadError(BuildImage(spec), kind).find("tag"), std::string::npos);
    }
    for (ImageKind kind : {ImageKind::Gdp, ImageKind::Slt}) {
        ImageSpec spec = DefaultSpec(kind);
        spec.sTag = "anything at all!";
        MustRead(BuildImage(spec), kind);
    }
}

TEST(Hostile, EveryGeneratedHostileImageIsRefusedWithItsReason) {
    // Each text is a part of the message, enough to tell one refusal from another; an image
    // refused for the wrong reason fails too. A new Hostile kind that gets a case needs an entry
    // here, because at() throws for a missing key.
    const std::map<Hostile, std::string> reason = {
        {Hostile::BadTag, "tag"},
        {Hostile::ShortFile, "too short"},
        {Hostile::NoEntries, "no code entries"},
        {Hostile::TooManyEntries, "too many code entries"},
        {Hostile::SortingTooMany, "at most 31"},
        {Hostile::CodePastEnd, "code 3: file offset"},
        {Hostile::OffsetPastEnd, "code 1: file offset 0x7FFFFFF0"},
        {Hostile::OffsetWraps, "runs past the end"},
        {Hostile::ReversedPages, "code 1: last page 5 below first page 9"},
        {Hostile::SortingWithoutAddedCode, "too short"},
    };
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.name);
        const std::string error = ReadError(BuildHostile(c.kind), c.imageKind);
        EXPECT_NE(error.find(reason.at(c.kind)), std::string::npos) << error;
    }
}

TEST(Hostile, RandomCorruptionsNeverReadOutsideTheFile) {
    // Under the sanitizers this catches any read past the buffer.
    std::mt19937 rng(20240611);
    // The fixed seed repeats the same 1200 files on every run, so a failure can be reproduced.
    for (ImageKind kind : {ImageKind::System, ImageKind::Sorting, ImageKind::Gdp, ImageKind::Slt}) {
        const std::vector<uint8_t> good = BuildImage(DefaultSpec(kind));
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> file = good;
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips; ++f)
                file[rng() % 1024] = static_cast<uint8_t>(rng());
            // About one file in four is also cut, possibly to nothing. The cut comes after the
            // byte changes, which index up to 1023 and need the full length.
            if (rng() % 4 == 0) file.resize(rng() % file.size());
            FirmwareImage img;
            std::string error;
            // Refusal is a fine outcome here; only an accepted image has to prove its codes'
            // bounds.
            if (!ReadFirmwareImage(file, kind, img, error)) continue;
            for (const CodeEntry& c : img.codes) {
                // Added in 64 bits because a 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would give
                // 0x10 and pass.
                EXPECT_LE(uint64_t{c.dwCodeBinOffset} + c.dwCodeLength, file.size());
            }
        }
    }
}

TEST(ImageFile, ReadsFromDiskAndNamesThePathOnRefusal) {
    qd::test::TempDir dir;
    FirmwareImage img;
    std::string error;
    const std::string good = dir.File("GDP.bin", BuildImage(DefaultSpec(ImageKind::Gdp)));
    EXPECT_TRUE(ReadFirmwareImageFile(good, ImageKind::Gdp, img, error)) << error;
    const std::string bad = dir.File("bad.bin", BuildHostile(Hostile::BadTag));
    EXPECT_FALSE(ReadFirmwareImageFile(bad, ImageKind::System, img, error));
    // The path is in the message so that the user can tell which of several files was refused.
    EXPECT_NE(error.find(bad), std::string::npos);
    EXPECT_FALSE(ReadFirmwareImageFile(dir.Path("missing.bin"), ImageKind::System, img, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
    std::vector<uint8_t> data;
    // The last argument is the size limit in bytes; the GDP image that read well above is larger
    // than 1000.
    EXPECT_FALSE(LoadFile(good, data, error, 1000));
    EXPECT_NE(error.find("too large"), std::string::npos);
}
