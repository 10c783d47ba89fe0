// The simulated drive's SPI flash on its own: erased bytes, writes across
// sectors, erase, and the end of the part.
#include "sim/drive_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using qd::sim::SpiFlash;

// A run of bytes counting up from first, wrapping to 0 after 0xFF. Neighbours differ, so data
// landing one byte off shows up.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<uint8_t> ReadBack(const SpiFlash& spi, uint64_t offset, size_t n) {
    // Filled with 0x00 and not 0xFF, so that erased bytes seen by a test must have been written by
    // Read.
    std::vector<uint8_t> v(n, 0x00);
    EXPECT_TRUE(spi.Read(offset, v));
    return v;
}

TEST(SpiFlash, AFreshPartReadsErasedAndHoldsNothing) {
    SpiFlash spi;
    EXPECT_EQ(spi.Size(), 16u << 20);
    EXPECT_EQ(ReadBack(spi, 0, spi.Size()), std::vector<uint8_t>(spi.Size(), 0xFF));
    EXPECT_EQ(spi.At(0), 0xFF);
    EXPECT_EQ(spi.At(spi.Size() - 1), 0xFF);
    EXPECT_EQ(spi.SectorsHeld(), 0u);
}

TEST(SpiFlash, WritesAcrossASectorEdgeReadBackAmongErasedBytes) {
    SpiFlash spi;
    const auto data = Bytes(20, 0x10);
    // The 20 bytes start at 4088: 8 go into the first sector and 12 into the second, so two
    // sectors are held.
    ASSERT_TRUE(spi.Write(4096 - 8, data));
    EXPECT_EQ(spi.SectorsHeld(), 2u);
    // The window runs from 4 bytes before the data to 4 bytes after it, so stray writes on either
    // side would show.
    std::vector<uint8_t> want(4, 0xFF);
    want.insert(want.end(), data.begin(), data.end());
    want.insert(want.end(), 4, 0xFF);
    EXPECT_EQ(ReadBack(spi, 4096 - 12, want.size()), want);
    EXPECT_EQ(spi.At(4096 - 8), 0x10);
    // 4096 is the ninth byte of the data: 0x10 + 8 = 0x18.
    EXPECT_EQ(spi.At(4096), 0x18);
    // A later write over part of it keeps the rest.
    ASSERT_TRUE(spi.Write(4096 - 1, std::vector<uint8_t>{0x00, 0x00}));
    // The window starts at 4084, so offsets 4095 and 4096 are its bytes 11 and 12.
    want[4 + 7] = want[4 + 8] = 0x00;
    EXPECT_EQ(ReadBack(spi, 4096 - 12, want.size()), want);
    // A write spanning many sectors.
    const auto big = Bytes(3 * 4096 + 5, 0x33);
    ASSERT_TRUE(spi.Write(5 * 4096 + 100, big));
    EXPECT_EQ(ReadBack(spi, 5 * 4096 + 100, big.size()), big);
    // The large write begins 100 bytes into sector 5 and needs 100 + 12293 = 12393 bytes from
    // there, just over three sectors, so it touches sectors 5 to 8.
    EXPECT_EQ(spi.SectorsHeld(), 2u + 4u);
}

TEST(SpiFlash, EraseReadsErasedAgainAndLetsTheSectorsGo) {
    SpiFlash spi;
    ASSERT_TRUE(spi.Write(100, Bytes(5000, 1)));
    ASSERT_TRUE(spi.Write(spi.Size() - 1, std::vector<uint8_t>{0x00}));
    spi.Erase();
    EXPECT_EQ(spi.SectorsHeld(), 0u);
    EXPECT_EQ(ReadBack(spi, 0, 8192), std::vector<uint8_t>(8192, 0xFF));
    EXPECT_EQ(spi.At(spi.Size() - 1), 0xFF);
    // Written again after the erase, a sector starts from erased bytes.
    ASSERT_TRUE(spi.Write(101, std::vector<uint8_t>{0x42}));
    EXPECT_EQ(ReadBack(spi, 99, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0x42, 0xFF}));
}

TEST(SpiFlash, RangesPastTheEndFailAndTouchNothing) {
    struct Case {
        uint64_t offset;
        size_t length;
        bool fits;
    };
    const uint64_t end = SpiFlash::kBytes;
    // An empty range fits at the very end but not one past it. For UINT64_MAX - 2 with length 4 a
    // plain 64-bit sum would wrap to 1 and seem to fit, so the range check has to allow for
    // overflow.
    const Case cases[] = {{end - 4, 4, true},        {end - 4, 5, false}, {end, 0, true},
                          {end + 1, 0, false},       {end, 1, false},     {UINT64_MAX, 1, false},
                          {UINT64_MAX - 2, 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
        // Each case gets a new part, so the sector count speaks for that case alone.
        SpiFlash spi;
        EXPECT_EQ(spi.Write(c.offset, std::vector<uint8_t>(c.length, 0x00)), c.fits);
        if (!c.fits) {
            EXPECT_EQ(spi.SectorsHeld(), 0u);
            EXPECT_EQ(spi.At(end - 1), 0xFF);
        } else if (c.length) {
            EXPECT_EQ(spi.At(end - 1), 0x00);
        }
        std::vector<uint8_t> out(c.length, 0x5A);
        EXPECT_EQ(spi.Read(c.offset, out), c.fits);
        if (!c.fits) {
            EXPECT_EQ(out, std::vector<uint8_t>(c.length, 0x5A));
        }
    }
    SpiFlash spi;
    // At has no way to report failure; past the end it gives the erased value.
    EXPECT_EQ(spi.At(end), 0xFF);
    EXPECT_EQ(spi.At(UINT64_MAX), 0xFF);
}

} // namespace
