// The generator's images read byte by byte at the offsets a drive uses,
// without the reader.
#include "testdata/imagegen/imagegen.h"
#include "tests/image/image_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qd::imagegen;

namespace {
std::string At(const std::vector<uint8_t>& b, std::size_t at, std::size_t n) {
    // The explicit length keeps zero bytes in the string; at + n must not go past the end of b.
    return std::string(reinterpret_cast<const char*>(&b[at]), n);
}
} // namespace

TEST(ImageGen, CodeAreaStartsWithTheSignatureOfTheKind) {
    struct Case {
        ImageKind kind;
        std::size_t at;
        const char* sig;
    };
    for (const Case& c :
         {Case{ImageKind::System, 4096 + 192, "ROZOV"}, Case{ImageKind::Sorting, 4096 + 448, "QDRDT"},
          Case{ImageKind::Gdp, 4096 + 448, "QDGDP"}, Case{ImageKind::Slt, 4096 + 448, "QDSLT"}}) {
        const std::vector<uint8_t> b = BuildImage(DefaultSpec(c.kind));
        EXPECT_EQ(At(b, c.at, 5), c.sig);
        EXPECT_EQ(qd::test::Le32(b, 656), 4096u) << "code 0 starts the code area";
        // Offset 112 + 4 is the length in the first code entry. The record is taken as 64 bytes
        // from its signature, so code 0 needs at least 192 + 64 = 256 bytes for a system image and
        // 448 + 64 = 512 for the others.
        EXPECT_GE(qd::test::Le32(b, 112 + 4), c.at + 64 - 4096) << "code 0 covers the record";
    }
}

TEST(ImageGen, SystemBinInfoFieldsAtTheirOffsets) {
    ImageSpec spec = DefaultSpec(ImageKind::System);
    spec.binInfo.sBinName = "ABCD1234";
    spec.binInfo.aCustomerId = {1, 2, 3, 4};
    const std::vector<uint8_t> b = BuildImage(spec);
    EXPECT_EQ(At(b, 0, 16), "ZEP47_FWTAG_V001");
    EXPECT_EQ(At(b, 4288 + 6, 3), "102");
    EXPECT_EQ(At(b, 4288 + 20, 4), "0607");
    EXPECT_EQ(At(b, 4288 + 46, 7), "QRT8204");
    EXPECT_EQ(At(b, 4288 + 54, 8), "ABCD1234");
    // The customer bytes 1, 2, 3, 4 sit 64 bytes into the record at 4288, and read low byte first
    // they give 0x04030201.
    EXPECT_EQ(qd::test::Le32(b, 4352), 0x04030201u);
}

TEST(ImageGen, CodesDoNotOverlapAndSortingKeepsTheAddedCodeFree) {
    for (ImageKind kind : {ImageKind::System, ImageKind::Sorting, ImageKind::Gdp, ImageKind::Slt}) {
        const std::vector<uint8_t> b = BuildImage(DefaultSpec(kind));
        const uint16_t n = b[18] | (b[19] << 8);
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        for (int j = 0; j < n; ++j)
            spans.push_back({qd::test::Le32(b, 656 + 4 * j), qd::test::Le32(b, 112 + 16 * j + 4)});
        // The added code is not part of the count at bytes 18 and 19, so its range, 0x1900 up to
        // 0xC900, is put in by hand.
        if (kind == ImageKind::Sorting) spans.push_back({0x1900, 0xB000});
        for (std::size_t i = 0; i < spans.size(); ++i) {
            // Added in 64 bits, so a large offset plus length cannot wrap round and pass as small.
            EXPECT_LE(uint64_t{spans[i].first} + spans[i].second, b.size());
            for (std::size_t k = i + 1; k < spans.size(); ++k)
                EXPECT_TRUE(spans[i].first + spans[i].second <= spans[k].first ||
                            spans[k].first + spans[k].second <= spans[i].first)
                    << i << " and " << k;
        }
    }
}

TEST(ImageGen, PackageSlotsCarryTheirLengthWord) {
    const std::vector<uint8_t> a(100, 1), b(200, 2);
    // No override gives the first slot its real length, 100. The second gets 0x17FFFD as it
    // stands, although its image has 200 bytes, which lets other tests build packages with a false
    // length.
    const std::vector<uint8_t> pkg = BuildPackageFile({a, b}, {std::nullopt, 0x17FFFD});
    ASSERT_EQ(pkg.size(), 2u * 0x180000);
    EXPECT_EQ(qd::test::Le32(pkg, 0x17FFFC), 100u);
    EXPECT_EQ(qd::test::Le32(pkg, 0x180000 + 0x17FFFC), 0x17FFFDu);
    EXPECT_EQ(pkg[0x180000 + 199], 2);
    EXPECT_EQ(pkg[0x180000 + 200], 0);
}
