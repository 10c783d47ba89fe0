/*
 * Checks SHA-256 and SM3 against published digests and checks that splitting the input does not
 * change the result. Contexts go through Init, any number of Updates and one Final, which gives
 * the digest; SM3 can also be computed in a single call. The helpers turn a text into the hex of
 * its digest, so the expected values can be written as strings.
 */
#include "qdlib/crypto/digest.h"
#include "tests/crypto/hex_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qd::test::Hex;

namespace {

std::string Sha256Of(const std::string& text) {
    SHA256_CONTEXT ctx;
    SHA256_Init(ctx);
    SHA256_Update(ctx, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    uint8_t d[DIGEST_SIZE];
    // A function that returns a value cannot use ASSERT_TRUE, so a failure is recorded here and
    // the test goes on.
    EXPECT_TRUE(SHA256_Final(ctx, d));
    return Hex(d, DIGEST_SIZE);
}

std::string Sm3Of(const std::string& text) {
    uint8_t d[DIGEST_SIZE];
    EXPECT_TRUE(
        SM3_Hash(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()), d));
    return Hex(d, DIGEST_SIZE);
}

// Gives 64 bytes, exactly one SM3 block, so the padding has to go into a second block of its own.
std::string Abcd16() {
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += "abcd";
    return s;
}

TEST(Sha256, PublishedDigests) {
    EXPECT_EQ(Sha256Of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // This text has 56 bytes. The padding mark and the 8-byte length no longer fit into the first
    // 64-byte block, so a second one is needed.
    EXPECT_EQ(Sha256Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Sha256Of(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sm3, PublishedDigests) {
    EXPECT_EQ(Sm3Of("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    EXPECT_EQ(Sm3Of(Abcd16()), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
    EXPECT_EQ(Sm3Of(""), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
}

// Feeding a long input in pieces of any size gives the digest of one piece.
TEST(Digests, PiecesGiveTheSameDigestAsOnePiece) {
    std::vector<uint8_t> data(1000000);
    // The product alone repeats every 256 bytes. The shifted term changes the pattern every 512
    // bytes, so lost or swapped blocks change the digest.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    uint8_t whole256[DIGEST_SIZE], wholeSm3[DIGEST_SIZE];
    {
        SHA256_CONTEXT c;
        SHA256_Init(c);
        SHA256_Update(c, data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_TRUE(SHA256_Final(c, whole256));
        ASSERT_TRUE(SM3_Hash(data.data(), static_cast<uint32_t>(data.size()), wholeSm3));
    }
    // The sizes fall below a block, exactly on it and across many. With 63, each update ends at a
    // different place in the block, and the last piece is a single byte.
    for (uint32_t piece : {1u, 63u, 64u, 4096u}) {
        SHA256_CONTEXT a;
        SM3_CONTEXT b;
        SHA256_Init(a);
        SM3_Init(b);
        for (size_t off = 0; off < data.size(); off += piece) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - off));
            SHA256_Update(a, data.data() + off, n);
            SM3_Update(b, data.data() + off, n);
        }
        uint8_t d1[DIGEST_SIZE], d2[DIGEST_SIZE];
        ASSERT_TRUE(SHA256_Final(a, d1));
        ASSERT_TRUE(SM3_Final(b, d2));
        EXPECT_EQ(Hex(d1, DIGEST_SIZE), Hex(whole256, DIGEST_SIZE)) << piece;
        EXPECT_EQ(Hex(d2, DIGEST_SIZE), Hex(wholeSm3, DIGEST_SIZE)) << piece;
    }
}

TEST(Sm3, FinalClearsTheContextAndInitStartsAgain) {
    SM3_CONTEXT c;
    SM3_Init(c);
    SM3_Update(c, reinterpret_cast<const uint8_t*>("abc"), 3);
    uint8_t d[DIGEST_SIZE];
    ASSERT_TRUE(SM3_Final(c, d));
    // Final gives up the digest state, so a second Final must fail and zero the output instead of
    // leaving the earlier digest there. Another Init makes the same context usable again.
    EXPECT_EQ(c.md, nullptr);
    EXPECT_FALSE(SM3_Final(c, d)); // no silent digest of nothing
    EXPECT_EQ(Hex(d, DIGEST_SIZE), std::string(64, '0'));
    SM3_Init(c);
    SM3_Update(c, reinterpret_cast<const uint8_t*>("abc"), 3);
    ASSERT_TRUE(SM3_Final(c, d));
    EXPECT_EQ(Hex(d, DIGEST_SIZE), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

} // namespace
