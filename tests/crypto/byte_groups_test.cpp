/*
 * Checks the byte-group reversal, the vendor channel's key and mode choice, the XOR descrambling
 * and the vendor channel cipher. Fast forms are held against slow ones written out here: a plain
 * group loop stands for the reversal, and a step-by-step composition of reversals and word cipher
 * stands for the channel cipher. Known vectors then pin both to fixed bytes. Random data comes
 * from generators with fixed seeds, so a failure repeats on the next run. Buffers are compared
 * whole where possible, so a write outside the requested range also fails.
 */
#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "tests/crypto/hex_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

using qd::test::Bytes;
using qd::test::Hex;

namespace {

// Reversal works inside each whole group, and bytes after the last whole group stay put. With 00
// to 05 in groups of 4, the first four become 03 02 01 00, while 04 05 are too few for a group and
// remain.
TEST(ReverseByteGroups, ReversesWholeGroupsAndLeavesTheTail) {
    struct Case {
        const char* in;
        uint8_t n;
        uint16_t length;
        const char* out;
    };
    const Case cases[] = {
        {"000102030405", 4, 6, "030201000405"},
        {"000102030405", 2, 6, "010003020504"},
        {"000102030405", 4, 3, "000102030405"}, // no whole group
        {"000102030405", 0, 6, "000102030405"}, // group size 0 changes nothing
        {"000102030405", 1, 6, "000102030405"},
        {"000102030405", 4, 0, "000102030405"},
        {"000102030405060708090a0b0c0d0e0f", 16, 16, "0f0e0d0c0b0a09080706050403020100"},
    };
    for (const auto& c : cases) {
        auto b = Bytes(c.in);
        ReverseByteGroups(b.data(), c.n, c.length);
        EXPECT_EQ(Hex(b), c.out) << c.in << " n=" << int(c.n) << " len=" << c.length;
    }
}

// The group reversal as first written, one group at a time.
void ReverseGroupsByLoop(uint8_t* buffer, uint8_t groupSize, uint16_t length) {
    // Size 0 must leave here, because the loop below would add 0 to its index and never end. Size
    // 1 has nothing to reverse.
    if (groupSize < 2) return;
    // The index is 32 bits wide, so adding the group size cannot wrap near the largest 16-bit
    // length. For length 6 and groups of 4, 0 + 4 fits and 4 + 4 does not, so one group is
    // reversed.
    for (uint32_t i = 0; i + groupSize <= length; i += groupSize)
        std::reverse(buffer + i, buffer + i + groupSize);
}

// Random bytes at every start offset within a 16-byte line, every group size
// the channel uses and some it does not, lengths around each group boundary.
TEST(ReverseByteGroups, MatchesTheGroupLoopAtEveryLengthAndAlignment) {
    std::mt19937 rng(19);
    // The furthest access is offset 15 plus length 4096, which is 4111 and inside the 4160 bytes.
    // The bytes beyond it show any write past the end.
    std::vector<uint8_t> base(4096 + 64);
    for (auto& b : base)
        b = static_cast<uint8_t>(rng());
    std::vector<uint16_t> lengths;
    // Every length up to 80 takes even the 32-byte group through zero, one and two whole groups,
    // with a tail of up to 16 bytes after the second.
    for (uint16_t n = 0; n <= 80; ++n)
        lengths.push_back(n);
    for (uint16_t n : {511, 512, 513, 4095, 4096})
        lengths.push_back(n);
    for (uint8_t group : {2, 3, 4, 5, 7, 8, 15, 16, 17, 32})
        for (size_t offset = 0; offset < 16; ++offset)
            for (uint16_t n : lengths) {
                // Both copies start from the same bytes and are compared in full, so touching a
                // byte before the offset or after the length fails too.
                auto mine = base, theirs = base;
                ReverseByteGroups(mine.data() + offset, group, n);
                ReverseGroupsByLoop(theirs.data() + offset, group, n);
                ASSERT_EQ(mine, theirs) << "group " << int(group) << " offset " << offset << " length " << n;
            }
}

// Calls each 16-byte form directly instead of through ReverseByteGroups, so the portable form is
// tested even on a machine that has the vector instructions. The count is in groups here, not
// bytes.
TEST(ReverseByteGroups, PortableAndShuffleFormsAgree) {
    std::mt19937 rng(23);
    std::vector<uint8_t> base(16 * 70 + 16);
    for (auto& b : base)
        b = static_cast<uint8_t>(rng());
    // Offsets 0 to 15 cover each misalignment against a 16-byte boundary. The counts include odd
    // ones such as 3 and 69, which leave a single group over when groups are taken in pairs.
    for (size_t offset = 0; offset < 16; ++offset)
        for (size_t groups : {0, 1, 2, 3, 4, 69}) {
            auto loop = base, portable = base, shuffle = base, wide = base;
            ReverseGroupsByLoop(loop.data() + offset, 16, static_cast<uint16_t>(groups * 16));
            qd::crypto::detail::ReverseGroups16Portable(portable.data() + offset, groups);
            EXPECT_EQ(portable, loop) << offset << " " << groups;
            // The return value tells whether the form ran. On false the buffer must still hold its
            // first content, so that a caller can go on to another form.
            if (qd::crypto::detail::ReverseGroups16Ssse3(shuffle.data() + offset, groups))
                EXPECT_EQ(shuffle, loop) << offset << " " << groups;
            else
                EXPECT_EQ(shuffle, base); // no SSSE3: nothing done
            if (qd::crypto::detail::ReverseGroups16Avx2(wide.data() + offset, groups))
                EXPECT_EQ(wide, loop) << offset << " " << groups;
            else
                EXPECT_EQ(wide, base); // no AVX2: nothing done
        }
}

// The length parameter has 16 bits, so 65542 arrives as 65542 - 65536 = 6. One group of 4 is
// reversed, and everything from index 4 to the end of the buffer must be as before.
TEST(ReverseByteGroups, LengthWrapsAt16Bits) {
    std::vector<uint8_t> b(65536 + 8);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i);
    const auto before = b;
    const uint32_t length = 65536 + 6; // the argument keeps 6
    ReverseByteGroups(b.data(), 4, static_cast<uint16_t>(length));
    EXPECT_EQ(Hex(b.data(), 6), "030201000405");
    EXPECT_TRUE(std::equal(b.begin() + 4, b.end(), before.begin() + 4));
}

// Reversing all 16 bytes gives 0f 0e down to 00, and reversing each four then restores the order
// inside the words. What remains is the last word first: 0c0d0e0f, 08090a0b, 04050607, 00010203.
TEST(ReverseByteGroups, SixteenThenFourPutsTheKeyWordsInReverseOrder) {
    uint8_t identify[16], key[16];
    for (int i = 0; i < 16; ++i)
        identify[i] = static_cast<uint8_t>(i);
    VendorKeyFromIdentify(identify, key);
    EXPECT_EQ(Hex(key, 16), "0c0d0e0f08090a0b0405060700010203");
}

// Identify as drives give it: the marker, a key, zeros, cut inside the key,
// over-long, all 0xFF. The marker is checked before the key, so a marker of
// zeros makes a zero key scramble.
TEST(ChannelOfIdentify, TheKeyBytesDecideTheChannel) {
    std::array<uint8_t, 16> marker{};
    for (size_t i = 0; i < marker.size(); ++i)
        marker[i] = static_cast<uint8_t>(0xA0 + i);
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i);
    const std::array<uint8_t, 16> zeros{};
    // Builds an Identify block of the given size filled with one byte. The key goes to offsets
    // 3072 to 3087, and only when the block holds all 16 of them; a shorter block keeps the fill
    // byte throughout.
    auto identify = [](size_t size, const std::array<uint8_t, 16>& k, uint8_t fill = 0x5A) {
        std::vector<uint8_t> id(size, fill);
        if (size >= 3088) std::copy(k.begin(), k.end(), id.begin() + 3072);
        return id;
    };
    std::array<uint8_t, 16> ff;
    ff.fill(0xFF);
    struct Case {
        const char* what;
        std::vector<uint8_t> id;
        std::array<uint8_t, 16> marker;
        AES_MODE mode;
        std::string portKey;
    };
    const std::string none = Hex(zeros.data(), 16);
    // A matching marker is expected back in its own byte order, while a device key comes back with
    // its words reversed. The block of 3087 bytes is filled with 0xFF, so its 15 key bytes are not
    // zero: the mode must be off because the key is incomplete, not because of its value.
    const std::vector<Case> cases = {
        {"the marker", identify(4096, marker), marker, AES_MODE_SCRAMBLE, Hex(marker.data(), 16)},
        {"a key", identify(4096, key), marker, AES_MODE_DEVICE_KEY, "0c0d0e0f08090a0b0405060700010203"},
        {"zeros", identify(4096, zeros), marker, AES_MODE_OFF, none},
        {"zeros, marker of zeros", identify(4096, zeros), zeros, AES_MODE_SCRAMBLE, none},
        {"all 0xFF", identify(4096, ff, 0xFF), marker, AES_MODE_DEVICE_KEY, Hex(ff.data(), 16)},
        {"just the key", identify(3088, key), marker, AES_MODE_DEVICE_KEY, "0c0d0e0f08090a0b0405060700010203"},
        {"over-long", identify(9000, key), marker, AES_MODE_DEVICE_KEY, "0c0d0e0f08090a0b0405060700010203"},
        {"cut inside the key", identify(3087, key, 0xFF), marker, AES_MODE_OFF, none},
        {"cut before it, marker of zeros", identify(3072, zeros), zeros, AES_MODE_OFF, none},
        {"empty", {}, marker, AES_MODE_OFF, none},
    };
    for (const Case& c : cases) {
        const IdentifyChannel got = ChannelOfIdentify(c.id, c.marker);
        EXPECT_EQ(got.mode, c.mode) << c.what;
        EXPECT_EQ(Hex(got.portKey.data(), 16), c.portKey) << c.what;
    }
    // A marker of another length (settings that held too few bytes) matches
    // nothing: the marker's first 15 bytes are a device key.
    const std::vector<uint8_t> id = identify(4096, marker);
    EXPECT_EQ(ChannelOfIdentify(id, std::span<const uint8_t>(marker).first(15)).mode, AES_MODE_DEVICE_KEY);
    EXPECT_EQ(ChannelOfIdentify(id, {}).mode, AES_MODE_DEVICE_KEY);
}

TEST(XorDescramble, TwiceReturnsTheInputAndWorksInPlace) {
    std::vector<uint8_t> in(100);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> out(100), back(100);
    XorDescramble(out.data(), in.data(), 100);
    // The table repeats every 16 bytes. 100 bytes are six full turns and 4 more, so the short end
    // is checked as well.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(out[i], in[i] ^ VC_DESCRAMBLE_TABLE[i % 16]);
    XorDescramble(back.data(), out.data(), 100);
    EXPECT_EQ(back, in);
    // Source and destination are the same buffer, so each byte must be read before it is
    // overwritten.
    XorDescramble(out.data(), out.data(), 100);
    EXPECT_EQ(out, in);
    XorDescramble(out.data(), out.data(), 0); // nothing
    EXPECT_EQ(out, in);
}

// The vendor channel's composition, step for step as the transaction does it
// on this (little-endian) machine: reverse in 16s and 4s, the word cipher
// over the buffer's words with the port key's words, reverse in 4s and 16s.
std::vector<uint8_t> LiteralComposition(std::vector<uint8_t> data, const uint8_t* aAESKey, int dir) {
    // The reversal takes a 16-bit length, so this reference works only below 65536 bytes. 127
    // sectors are 65024 bytes and fit; 128 would become 0 and nothing would be reversed.
    const auto n = static_cast<uint16_t>(data.size());
    // The data must be whole 16-byte groups: a size that is no multiple of 4 would make the copies
    // below run past the word buffers.
    std::vector<uint32_t> words(data.size() / 4), out(words.size());
    uint32_t key[4];
    std::memcpy(key, aAESKey, 16);
    if (dir == CIPHER_ENCRYPT) {
        ReverseByteGroups(data.data(), 16, n);
        ReverseByteGroups(data.data(), 4, n);
    } else {
        ReverseByteGroups(data.data(), 4, n);
        ReverseByteGroups(data.data(), 16, n);
    }
    std::memcpy(words.data(), data.data(), data.size());
    // The plaintext side is always the third argument and the ciphertext side the fourth, so
    // decryption swaps the two buffers. The length is counted in words, not bytes.
    if (dir == CIPHER_ENCRYPT)
        BlockCipherECB(CIPHER_ALG_AES, dir, words.data(), out.data(), int(words.size()), AES_KEY_128, key);
    else
        BlockCipherECB(CIPHER_ALG_AES, dir, out.data(), words.data(), int(words.size()), AES_KEY_128, key);
    std::memcpy(data.data(), out.data(), data.size());
    if (dir == CIPHER_ENCRYPT) {
        ReverseByteGroups(data.data(), 4, n);
        ReverseByteGroups(data.data(), 16, n);
    } else {
        ReverseByteGroups(data.data(), 16, n);
        ReverseByteGroups(data.data(), 4, n);
    }
    return data;
}

TEST(VendorChannelCipher, EveryGroupBecomesReversedAesOfTheReversedGroup) {
    // K = Identify key end for end = FIPS-197 C.1 key; R(G) = C.1 plaintext.
    auto identify = Bytes("0f0e0d0c0b0a09080706050403020100");
    uint8_t key[16];
    VendorKeyFromIdentify(identify.data(), key);
    auto g = Bytes("ffeeddccbbaa99887766554433221100");
    // Two equal groups must give two equal results, which shows that no group depends on its
    // position or on the one before it.
    std::vector<uint8_t> data = g;
    data.insert(data.end(), g.begin(), g.end());
    ASSERT_TRUE(VendorChannelCipher(data.data(), 32, key, CIPHER_ENCRYPT));
    const std::string rc = "5ac5b47080b7cdd830047b6ad8e0c469"; // C.1 ciphertext end for end
    EXPECT_EQ(Hex(data), rc + rc);
    ASSERT_TRUE(VendorChannelCipher(data.data(), 32, key, CIPHER_DECRYPT));
    EXPECT_EQ(Hex(data), Hex(g) + Hex(g));
}

TEST(VendorChannelCipher, MatchesTheLiteralCompositionOver127Sectors) {
    std::mt19937 rng(11);
    std::vector<uint8_t> data(127 * 512);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    uint8_t identify[16], key[16];
    for (auto& b : identify)
        b = static_cast<uint8_t>(rng());
    VendorKeyFromIdentify(identify, key);

    // Each direction is checked against the composition, not just against its own inverse: a round
    // trip alone would also pass if both directions shared the same mistake.
    auto mine = data;
    ASSERT_TRUE(VendorChannelCipher(mine.data(), uint32_t(mine.size()), key, CIPHER_ENCRYPT));
    EXPECT_EQ(mine, LiteralComposition(data, key, CIPHER_ENCRYPT));
    auto back = mine;
    ASSERT_TRUE(VendorChannelCipher(back.data(), uint32_t(back.size()), key, CIPHER_DECRYPT));
    EXPECT_EQ(back, data);
    EXPECT_EQ(LiteralComposition(mine, key, CIPHER_DECRYPT), data);
}

// Contexts are kept per thread and key: alternating keys on one thread and
// several threads at once must each get their own key's result.
TEST(VendorChannelCipher, AlternatingKeysAndThreadsEachGetTheirOwnKey) {
    std::mt19937 rng(5);
    // 12336 bytes are 771 whole groups but no multiple of 4096, so a remainder is left if the work
    // is done in larger blocks.
    std::vector<uint8_t> data(3 * 4096 + 48);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    uint8_t keys[4][16];
    for (auto& k : keys)
        for (auto& b : k)
            b = static_cast<uint8_t>(rng());
    std::vector<std::vector<uint8_t>> expected;
    for (auto& k : keys)
        expected.push_back(LiteralComposition(data, k, CIPHER_ENCRYPT));
    // Later rounds return to each key after the three others have been used, which would expose a
    // context kept under the wrong key.
    for (int round = 0; round < 3; ++round)
        for (int k = 0; k < 4; ++k) {
            auto mine = data;
            ASSERT_TRUE(VendorChannelCipher(mine.data(), uint32_t(mine.size()), keys[k], CIPHER_ENCRYPT));
            ASSERT_EQ(mine, expected[k]) << "key " << k << " round " << round;
            ASSERT_TRUE(VendorChannelCipher(mine.data(), uint32_t(mine.size()), keys[k], CIPHER_DECRYPT));
            ASSERT_EQ(mine, data);
        }
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Thread t starts with key t % 4 and moves to the next key on each pass, so threads use
    // different keys at the same moment and each thread keeps changing its own. The index is
    // captured by value because the loop goes on changing it.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                auto mine = data;
                const int k = (t + i) % 4;
                if (!VendorChannelCipher(mine.data(), uint32_t(mine.size()), keys[k], CIPHER_ENCRYPT) ||
                    mine != expected[k])
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// 20 bytes are one whole group and 4 more. The call must refuse before it changes anything,
// including the group that is complete. A direction of 5 is refused even with a valid length,
// while a length of 0 succeeds with nothing to do.
TEST(VendorChannelCipher, RefusesPartialGroupsAndLeavesTheBuffer) {
    uint8_t key[16] = {1};
    std::vector<uint8_t> data(20, 0x33);
    EXPECT_FALSE(VendorChannelCipher(data.data(), 20, key, CIPHER_ENCRYPT));
    EXPECT_EQ(data, std::vector<uint8_t>(20, 0x33));
    EXPECT_FALSE(VendorChannelCipher(data.data(), 16, key, 5));
    EXPECT_TRUE(VendorChannelCipher(data.data(), 0, key, CIPHER_ENCRYPT));
}

} // namespace
