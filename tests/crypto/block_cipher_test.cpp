/*
 * Checks the ECB call on word buffers, the single-block calls on a cipher context and the Galois
 * field helpers against known answers. Cipher test data is mostly written as hex, turned into
 * big-endian words for the call and back into hex for the comparison, so the expected strings do
 * not depend on the host's byte order. Several tests fill the output with a marker value first, so
 * a buffer the cipher never wrote cannot pass. Where messages matter, a trace capture is opened
 * before the calls and compared afterwards.
 */
#include "qdlib/crypto/block_cipher.h"
#include "qdlib/platform/bytes.h"
#include "tests/crypto/hex_util.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using qd::test::Bytes;
using qd::test::Hex;

namespace {

// Packs four bytes into each word, first byte highest: "00112233" becomes 0x00112233. Bytes beyond
// the last full word are dropped.
std::vector<uint32_t> BeWords(std::string_view hex) {
    auto b = Bytes(hex);
    std::vector<uint32_t> w(b.size() / 4);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = qd::GetBe32(b.data() + 4 * i);
    return w;
}

// The inverse of BeWords. Its result is compared as text, so expected values must use the same
// lower-case digits.
std::string BeHex(const std::vector<uint32_t>& w) {
    std::vector<uint8_t> b(w.size() * 4);
    for (size_t i = 0; i < w.size(); ++i)
        qd::PutBe32(b.data() + 4 * i, w[i]);
    return Hex(b);
}

// One known answer, with key and blocks as hex in byte order. keySize is one of the AES_KEY
// constants; the SM4 entry passes 0.
struct Vector {
    const char* name;
    int alg;
    int keySize;
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendices B and C, GB/T 32907 example 1.
const Vector kVectors[] = {
    {"FIPS197_B", CIPHER_ALG_AES, AES_KEY_128, "2b3f4c92420bce57e3989dce43c2c7c5",
     "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"FIPS197_C1", CIPHER_ALG_AES, AES_KEY_128, "009e604a6e419cd6a010ed980eea3d8a",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS197_C2", CIPHER_ALG_AES, AES_KEY_192, "00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS197_C3", CIPHER_ALG_AES, AES_KEY_256,
     "00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e18191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
    {"SM4_Example1", CIPHER_ALG_SM4, 0, "0123456789abcdeffedcba9876543210",
     "0123456789abcdeffedcba9876543210", "681edf34d206965e86b3e94f536e4246"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Vector.
// Failures then show the vector's name.
void PrintTo(const Vector& v, std::ostream* os) {
    *os << v.name;
}

class BlockCipherVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(BlockCipherVectors, EnciphersAndDeciphersThePublishedBlock) {
    const Vector& v = GetParam();
    auto key = BeWords(v.key);
    auto plain = BeWords(v.plain);
    std::vector<uint32_t> cipher(4, 0xDEADBEEF);
    BlockCipherECB(v.alg, CIPHER_ENCRYPT, plain.data(), cipher.data(), 4, v.keySize, key.data());
    EXPECT_EQ(BeHex(cipher), v.cipher);

    std::vector<uint32_t> back(4, 0xDEADBEEF);
    // The plain buffer stays third and the cipher buffer fourth in both directions, so for
    // decryption the third argument is the one written.
    BlockCipherECB(v.alg, CIPHER_DECRYPT, back.data(), cipher.data(), 4, v.keySize, key.data());
    EXPECT_EQ(BeHex(back), v.plain);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Published, BlockCipherVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockCipher, Sm4MillionTimesGivesTheSecondPublishedExample) {
    auto key = BeWords("0123456789abcdeffedcba9876543210");
    auto block = BeWords("0123456789abcdeffedcba9876543210");
    // One call over many blocks would not chain; iterate block by block on a
    // context of our own to keep the run short.
    CIPHER_CONTEXT ctx;
    ASSERT_TRUE(Cipher_InitContext(ctx, CIPHER_ALG_SM4, 0, key.data(), CIPHER_ENCRYPT, 4));
    // The context works on bytes, so the words are stored highest byte first, as in the published
    // example.
    for (int i = 0; i < 4; ++i)
        qd::PutBe32(ctx.inBlock.data() + 4 * i, block[i]);
    for (int i = 0; i < 1000000; ++i) {
        ASSERT_TRUE(Cipher_CryptBlock(ctx, CIPHER_ALG_SM4, CIPHER_ENCRYPT));
        // Feeding each result back in as the next input makes the million rounds a chain, which
        // the published value requires.
        ctx.inBlock = ctx.outBlock;
    }
    EXPECT_EQ(Hex(ctx.outBlock.data(), 16), "595298c7c6fd271f0402f804c33d3f66");
    Cipher_FreeContext(ctx, CIPHER_ALG_SM4);
    // A freed context must refuse to encipher instead of going on with its old key.
    EXPECT_FALSE(Cipher_CryptBlock(ctx, CIPHER_ALG_SM4, CIPHER_ENCRYPT));
}

// Each call sets up its key once and leaves one line, in call order. The texts are compared
// exactly, spelling included.
TEST(BlockCipher, Sm4KeySetUpGoesToTheTrace) {
    qd::test::TraceCapture trace;
    auto key = BeWords("0123456789abcdeffedcba9876543210");
    std::vector<uint32_t> a(4), b(4);
    BlockCipherECB(CIPHER_ALG_SM4, CIPHER_ENCRYPT, a.data(), b.data(), 4, 0, key.data());
    BlockCipherECB(CIPHER_ALG_SM4, CIPHER_DECRYPT, a.data(), b.data(), 4, 0, key.data());
    EXPECT_EQ(trace.Texts(), (std::vector<std::string>{"Encryp mode\n", "Decode mode\n"}));
}

// The fixed seed makes a failure repeatable. The eight key words are enough for the largest size,
// 256 bits, and 1,024 words are 256 whole blocks.
TEST(BlockCipher, RoundTripOf1024WordsForEveryKeySize) {
    std::mt19937 rng(7);
    std::vector<uint32_t> key(8), plain(1024), cipher(1024), back(1024);
    for (auto& w : key)
        w = rng();
    for (auto& w : plain)
        w = rng();
    // Counting through the sizes relies on the three AES_KEY constants being consecutive.
    for (int ks = AES_KEY_128; ks <= AES_KEY_256; ++ks) {
        BlockCipherECB(CIPHER_ALG_AES, CIPHER_ENCRYPT, plain.data(), cipher.data(), 1024, ks, key.data());
        EXPECT_NE(cipher, plain);
        BlockCipherECB(CIPHER_ALG_AES, CIPHER_DECRYPT, back.data(), cipher.data(), 1024, ks, key.data());
        EXPECT_EQ(back, plain) << "key size " << ks;
    }
}

// Six words are one block of four and two left over. The leftover words are not enciphered, but
// their output must be set to zero, not left at the 0xFFFFFFFF put there before the call.
TEST(BlockCipher, EcbBlocksAreIndependentAndTheTailStaysZero) {
    auto key = BeWords("009e604a6e419cd6a010ed980eea3d8a");
    auto block = BeWords("00112233445566778899aabbccddeeff");
    std::vector<uint32_t> plain = block;
    plain.insert(plain.end(), {1, 2});
    std::vector<uint32_t> cipher(6, 0xFFFFFFFF);
    BlockCipherECB(CIPHER_ALG_AES, CIPHER_ENCRYPT, plain.data(), cipher.data(), 6, AES_KEY_128, key.data());
    EXPECT_EQ(BeHex({cipher.begin(), cipher.begin() + 4}), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(cipher[4], 0u);
    EXPECT_EQ(cipher[5], 0u);

    // The same block twice enciphers the same way twice: no chaining.
    std::vector<uint32_t> two = block;
    two.insert(two.end(), block.begin(), block.end());
    std::vector<uint32_t> out(8);
    BlockCipherECB(CIPHER_ALG_AES, CIPHER_ENCRYPT, two.data(), out.data(), 8, AES_KEY_128, key.data());
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4, out.begin() + 4));
}

// With one buffer as input and output, the cipher must have read a block before it overwrites it.
TEST(BlockCipher, InPlaceGivesTheSameResult) {
    auto key = BeWords("009e604a6e419cd6a010ed980eea3d8a");
    auto buf = BeWords("00112233445566778899aabbccddeeff");
    BlockCipherECB(CIPHER_ALG_AES, CIPHER_ENCRYPT, buf.data(), buf.data(), 4, AES_KEY_128, key.data());
    EXPECT_EQ(BeHex(buf), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// Algorithm 2 and AES key size 3 are both refused. The output, preset to 9, must come back as
// zeros so that a caller does not take old contents for a result.
TEST(BlockCipher, UnknownAlgorithmOrKeySizeClearsTheOutput) {
    qd::test::TraceCapture trace;
    std::vector<uint32_t> key(8, 1), in(4, 5), out(4, 9);
    BlockCipherECB(2, CIPHER_ENCRYPT, in.data(), out.data(), 4, 0, key.data());
    EXPECT_EQ(out, std::vector<uint32_t>(4, 0));
    out.assign(4, 9);
    BlockCipherECB(CIPHER_ALG_AES, CIPHER_ENCRYPT, in.data(), out.data(), 4, 3, key.data());
    EXPECT_EQ(out, std::vector<uint32_t>(4, 0));
    // The capture spans both calls, so this shows that at least one of them was reported, not
    // which.
    EXPECT_TRUE(trace.Contains("not supported"));
}

// 0x11B is the AES reduction polynomial. Addition and subtraction are both XOR, hence 0x57 and
// 0x83 give 0xD4 either way. 0x53 and 0xCA are inverses, which the quotient, the product and the
// power of -1 each confirm.
TEST(GaloisField, ProductsPowersAndQuotientsOfTheAesField) {
    EXPECT_EQ(GF_Mul(0x57, 0x83, 8, 0x11B), 0xC1u);
    EXPECT_EQ(GF_Mul(0x57, 0x13, 8, 0x11B), 0xFEu);
    EXPECT_EQ(GF_Pow(2, 9, 8, 0x11B), 0x36u);
    EXPECT_EQ(GF_Div(1, 0x53, 8, 0x11B), 0xCAu);
    EXPECT_EQ(GF_Mul(0x53, 0xCA, 8, 0x11B), 1u);
    EXPECT_EQ(GF_Pow(0x53, -1, 8, 0x11B), 0xCAu);
    EXPECT_EQ(GF_Pow(7, 255, 8, 0x11B), 1u); // exponent reduced modulo 255
    EXPECT_EQ(GF_Add(0x57, 0x83, 8), 0xD4u);
    EXPECT_EQ(GF_Sub(0x57, 0x83, 8), 0xD4u);
    // Powers of two double up to 0x80; the next doubling gives 0x100, which is reduced by 0x11B to
    // 0x1B, and then comes 0x36.
    const uint32_t rcon[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(GF_Pow(2, i, 8, 0x11B), rcon[i]) << i;
}

TEST(GaloisField, BadOperandsAreTracedAndGiveZero) {
    struct Case {
        uint32_t (*call)();
        const char* text;
    };
    // 0x100 and 0x1FF need nine bits, one too many for this field. Of the polynomials, 0x11A has
    // no constant term and 0x31B has degree 9 instead of 8. The lambdas capture nothing, so they
    // convert to the plain function pointer in Case.
    const Case cases[] = {
        {[] { return GF_Add(0x100, 1, 8); }, "[GF-ADD]WRONG NUMBER FOR GF(2^8)! \n"},
        {[] { return GF_Sub(1, 0x1FF, 8); }, "[GF-SUB]WRONG NUMBER FOR GF(2^8)! \n"},
        {[] { return GF_Mul(0x100, 3, 8, 0x11B); }, "[GF-MUL]WRONG NUMBER FOR GF(2^8)! \n"},
        {[] { return GF_Mul(3, 3, 8, 0x11A); }, "[GF-MUL]WRONG PRIMITIVE POLYNOMIAL FOR GF(2^8)! \n"},
        {[] { return GF_Mul(3, 3, 8, 0x31B); }, "[GF-MUL]WRONG PRIMITIVE POLYNOMIAL FOR GF(2^8)! \n"},
        {[] {
             uint8_t bits[8];
             return Num2Bin(0x100, 8, bits) ? 1u : 0u;
         },
         "[Num2Bin]WRONG NUMBER FOR GF(2^8)! \n"},
    };
    for (const auto& c : cases) {
        // A new capture for each case means All() holds that call's message alone.
        qd::test::TraceCapture trace;
        EXPECT_EQ(c.call(), 0u) << c.text;
        EXPECT_EQ(trace.All(), c.text);
    }
}

// 0xB4 is 1011 0100, so the array starts with its lowest bits: 0, 0, 1, 0. Reading the same array
// highest bit first gives 0010 1101, which is 0x2D.
TEST(GaloisField, BitArraysRoundTrip) {
    uint8_t bits[8];
    ASSERT_TRUE(Num2Bin(0xB4, 8, bits));
    const uint8_t lsbFirst[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    EXPECT_TRUE(std::equal(bits, bits + 8, lsbFirst));
    EXPECT_EQ(BitsToNumLsbFirst(bits, 8), 0xB4u);
    EXPECT_EQ(BitsToNumMsbFirst(bits, 8), 0x2Du);
}

} // namespace
