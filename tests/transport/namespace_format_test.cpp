// Namespace sizes from Identify Namespace: NSZE in the blocks of the
// formatted LBA format.
#include "qdlib/transport/namespace_format.h"

#include "qdlib/platform/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

struct Case {
    const char* what;
    uint8_t nlbaf;
    // Bits 0 to 3 are the low part of the format index and bits 5 and 6 the high part, so 0x21
    // gives 1 + 16 = 17; bit 4 concerns metadata.
    uint8_t flbas;
    uint8_t lbads[20]; // LBADS of formats 0..19 (0: not filled)
    uint64_t nsze;
    uint32_t block;
};

} // namespace

TEST(NamespaceFormat, BlockSizeIsTheFormattedFormatsLbads) {
    const Case cases[] = {
        {"512-byte format 0", 0, 0x00, {9}, 131072, 512},
        {"4 KiB format 1 of 2", 1, 0x01, {9, 12}, 16384, 4096},
        {"metadata bit does not pick the format", 1, 0x11, {9, 12}, 16384, 4096},
        {"4 KiB format 0", 0, 0x00, {12}, 16384, 4096},
        {"format 17 through the high index bits",
         17,
         0x21,
         {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 12},
         16384,
         4096},
        {"index past NLBAF", 0, 0x01, {9, 12}, 1000, 512},
        {"LBADS below 512 bytes", 0, 0x00, {0}, 1000, 512},
        {"LBADS above 64 KiB", 0, 0x00, {17}, 1000, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<uint8_t, kIdentifyNamespaceBytes> id{};
        qd::PutLe64(id.data(), c.nsze);
        // Zero-based: 1 means two formats. An index beyond it, or an LBADS outside 9 to 16, falls
        // back to 512 bytes.
        id[25] = c.nlbaf;
        id[26] = c.flbas;
        // Format entries start at byte 128, four bytes each, with LBADS as a power of two in the
        // third: format 17 has it at byte 198, and 12 gives 4096.
        for (size_t i = 0; i < std::size(c.lbads); ++i)
            id[128 + 4 * i + 2] = c.lbads[i];
        EXPECT_EQ(NamespaceBlockSize(id.data()), c.block);
        EXPECT_EQ(NamespaceBlocks(id.data()), c.nsze);
        EXPECT_EQ(NamespaceBytes(id.data()), c.nsze * c.block);
    }
    EXPECT_EQ(NamespaceBlockSize(nullptr), 512u);
    EXPECT_EQ(NamespaceBytes(nullptr), 0u);
}

TEST(NamespaceFormat, BytesSaturateInsteadOfWrapping) {
    std::array<uint8_t, kIdentifyNamespaceBytes> id{};
    // Times 4096 this is nearly four times what 64 bits hold, so a plain product would wrap.
    qd::PutLe64(id.data(), UINT64_MAX / 1024);
    id[130] = 12;
    EXPECT_EQ(NamespaceBytes(id.data()), UINT64_MAX);
}
