// The sparse byte space behind a simulated drive's namespace, RAM and NAND:
// writes, reads and discards at any alignment, in memory and in a file,
// against a plain vector holding what the bytes must be.
#include "sim/sparse_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <unistd.h>

using qd::sim::SparseStore;

namespace {

constexpr uint64_t kPage = 4096;

// Six pages and a bit: the end is not on a page edge.
constexpr uint64_t kSize = 6 * kPage + 300;

std::unique_ptr<SparseStore> Make(bool inFile, uint64_t size) {
    if (!inFile) return SparseStore::InMemory(size);
    const auto path = std::filesystem::temp_directory_path() /
                      ("qd_sparse_" + std::to_string(::getpid()) + "_" + std::to_string(size));
    std::filesystem::remove(path);
    std::string error;
    auto s = SparseStore::InFile(path.string(), size, error);
    std::filesystem::remove(path); // the open descriptor keeps it
    EXPECT_TRUE(s) << error;
    return s;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>((seed * 131 + i * 7) | 1); // never 0: zeros stand out
    return v;
}

void ExpectContents(SparseStore& s, const std::vector<uint8_t>& want, const std::string& after) {
    std::vector<uint8_t> got(want.size(), 0xEE);
    ASSERT_TRUE(s.Read(0, got)) << after;
    for (size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i]) {
            ADD_FAILURE() << after << ": byte " << i << " is " << int(got[i]) << ", want " << int(want[i]);
            return;
        }
}

class SparseStoreKinds : public ::testing::TestWithParam<bool> {};

// Ranges chosen at the page edges: inside one page, ending or starting on an
// edge, spanning two and several pages with partial ends, the whole store.
TEST_P(SparseStoreKinds, WritesAndDiscardsAtAnyAlignmentMatchAPlainVector) {
    auto s = Make(GetParam(), kSize);
    ASSERT_TRUE(s);
    std::vector<uint8_t> ref(kSize, 0);
    ExpectContents(*s, ref, "fresh");

    struct Op {
        bool discard;
        uint64_t offset, length;
    };
    const Op ops[] = {
        {false, 100, 200},                     // inside page 0
        {false, kPage - 10, 20},               // across the first edge
        {false, 2 * kPage, kPage},             // exactly page 2
        {false, kPage + 1, 3 * kPage - 2},     // pages 1..3, partial ends over written ones
        {false, 5 * kPage, kSize - 5 * kPage}, // the last page and the short tail
        {true, kPage + 50, 10},                // a hole inside a page
        {true, kPage - 1, kPage + 2},          // a whole page and a byte either side
        {false, 3 * kPage + 17, 2 * kPage},    // a new page written in part
        {true, 3 * kPage + 20, 1},             // one byte
        {true, 2 * kPage + 7, 3 * kPage},      // two partial ends, whole pages between
        {false, 0, kSize},                     // everything
        {true, 1, kSize - 2},                  // all but the first and last byte
        {false, 4 * kPage, kPage},             // a page again after its discard
        {true, 0, kSize},                      // everything
    };
    uint32_t seed = 1;
    for (const auto& op : ops) {
        const std::string what = (op.discard ? "discard " : "write ") + std::to_string(op.offset) + "+" +
                                 std::to_string(op.length);
        if (op.discard) {
            ASSERT_TRUE(s->Discard(op.offset, op.length)) << what;
            std::fill_n(ref.begin() + static_cast<std::ptrdiff_t>(op.offset), op.length, 0);
        } else {
            const auto data = Pattern(op.length, seed++);
            ASSERT_TRUE(s->Write(op.offset, data)) << what;
            std::copy(data.begin(), data.end(), ref.begin() + static_cast<std::ptrdiff_t>(op.offset));
        }
        ExpectContents(*s, ref, what);
        // A read that starts and ends inside pages.
        std::vector<uint8_t> part(2 * kPage + 10);
        ASSERT_TRUE(s->Read(kPage - 5, part));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), ref.begin() + kPage - 5)) << what;
    }
}

TEST_P(SparseStoreKinds, RandomWritesAndDiscardsMatchAPlainVector) {
    auto s = Make(GetParam(), kSize);
    ASSERT_TRUE(s);
    std::vector<uint8_t> ref(kSize, 0);
    std::mt19937 rng(19);
    for (int i = 0; i < 300; ++i) {
        const uint64_t offset = rng() % kSize;
        const uint64_t length = rng() % (kSize - offset + 1);
        if (rng() % 3 == 0) {
            ASSERT_TRUE(s->Discard(offset, length));
            std::fill_n(ref.begin() + static_cast<std::ptrdiff_t>(offset), length, 0);
        } else {
            const auto data = Pattern(length, static_cast<uint32_t>(i));
            ASSERT_TRUE(s->Write(offset, data));
            std::copy(data.begin(), data.end(), ref.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        ExpectContents(*s, ref, "step " + std::to_string(i));
        if (HasFailure()) return;
    }
}

TEST_P(SparseStoreKinds, RequestsPastTheEndFailAndTouchNothing) {
    auto s = Make(GetParam(), kSize);
    ASSERT_TRUE(s);
    const auto data = Pattern(kSize, 3);
    ASSERT_TRUE(s->Write(0, data));
    const std::vector<uint8_t> two(2, 0x55);
    EXPECT_FALSE(s->Write(kSize - 1, two));
    EXPECT_FALSE(s->Discard(kSize - 1, 2));
    EXPECT_FALSE(s->Discard(UINT64_MAX, 2));
    std::vector<uint8_t> out(2, 0x77);
    EXPECT_FALSE(s->Read(kSize - 1, out));
    EXPECT_EQ(out, std::vector<uint8_t>(2, 0x77));
    ExpectContents(*s, data, "after the refusals");
}

INSTANTIATE_TEST_SUITE_P(Sim, SparseStoreKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InFile" : "InMemory"; });

// A discard much wider than what the store keeps (a whole-namespace
// sanitize) drops what lies inside and keeps what lies outside.
TEST(SimSparseStore, AWideDiscardOfAHugeSpaceKeepsWhatLiesOutside) {
    const uint64_t size = 1ull << 40;
    auto s = SparseStore::InMemory(size);
    const uint64_t at[] = {0, 5 * kPage + 3, (1ull << 30) + 11, size - kPage - 9};
    for (size_t i = 0; i < std::size(at); ++i)
        ASSERT_TRUE(s->Write(at[i], Pattern(kPage, static_cast<uint32_t>(i))));
    // Drops the two in the middle; the ends of the range cut into no written page.
    ASSERT_TRUE(s->Discard(kPage, size - 3 * kPage));
    for (size_t i = 0; i < std::size(at); ++i) {
        std::vector<uint8_t> got(kPage);
        ASSERT_TRUE(s->Read(at[i], got));
        const bool kept = i == 0 || i == 3;
        EXPECT_EQ(got, kept ? Pattern(kPage, static_cast<uint32_t>(i)) : std::vector<uint8_t>(kPage, 0))
            << "write " << i;
    }
    ASSERT_TRUE(s->Discard(0, size));
    std::vector<uint8_t> got(kPage, 0xEE);
    ASSERT_TRUE(s->Read(size - kPage - 9, got));
    EXPECT_EQ(got, std::vector<uint8_t>(kPage, 0));
}

} // namespace
