/*
 * Checks arithmetic on numbers held as hex text, and what is built on it: modular exponentiation,
 * inverses, Montgomery products, prime tests, key generation and the two RSA demos. Results come
 * back through a string argument, while the return value is negative on a bad operand. Small cases
 * have results that can be worked out by hand; larger ones compare two independent ways to the
 * same number. Captured trace output shows which values are reported and that private ones are
 * not.
 */
#include "qdlib/crypto/hex_bignum.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Lets a result be compared in one expression; a failed call gives ERR, which no hex result in
// lower case can equal.
std::string Out(int (*f)(std::string_view, std::string_view, std::string&), const char* a, const char* b) {
    std::string s;
    return f(a, b, s) < 0 ? "ERR" : s;
}

TEST(HexBignum, DigitsBothWays) {
    EXPECT_EQ(HexDigitValue('7'), 7);
    EXPECT_EQ(HexDigitValue('b'), 11);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), -1);
    EXPECT_EQ(HexDigitChar(10), 'a');
    EXPECT_EQ(HexDigitChar(16), -1);
    EXPECT_EQ(HexDigitChar(-1), -1);
}

TEST(HexBignum, Arithmetic) {
    std::string s;
    bool smaller = false;
    // The subtraction gives the distance between the operands and reports the sign separately: 1 -
    // 3 yields 2 with the flag set. The equal operands that follow must clear the flag again.
    EXPECT_EQ(HexSub("1", "3", s, &smaller), 1);
    EXPECT_EQ(s, "2");
    EXPECT_TRUE(smaller);
    EXPECT_EQ(HexSub("5", "5", s, &smaller), 1);
    EXPECT_EQ(s, "0");
    EXPECT_FALSE(smaller);
    EXPECT_EQ(Out(HexAdd, "FFFF", "1"), "10000");
    EXPECT_EQ(Out(HexAdd, "00ff", "0"), "ff"); // leading zeros dropped, lower case
    EXPECT_EQ(Out(HexMul, "ffffffffffffffff", "ffffffffffffffff"), "fffffffffffffffe0000000000000001");
    EXPECT_EQ(Out(HexMul, "0", "abc"), "0");
    // The last argument selects the quotient with 0 and the remainder with 1. 255 = 15 x 16 + 15
    // gives f for both, so it is the division of f by 100 that tells them apart, with 0 and f.
    EXPECT_EQ(HexDivMod("ff", "10", s, 0), 1);
    EXPECT_EQ(s, "f");
    EXPECT_EQ(HexDivMod("ff", "10", s, 1), 1);
    EXPECT_EQ(s, "f");
    EXPECT_EQ(HexDivMod("f", "100", s, 0), 1);
    EXPECT_EQ(s, "0");
    EXPECT_EQ(HexDivMod("f", "100", s, 1), 1);
    EXPECT_EQ(s, "f");
}

TEST(HexBignum, InvalidOperandsAndZeroDivisorAreErrors) {
    // The word stays in the string through all the failing calls and is checked at the end, so
    // none of them may write its output before its operands are accepted.
    std::string s = "keep";
    EXPECT_EQ(HexDivMod("ff", "0", s, 0), -1); // no endless loop
    EXPECT_EQ(HexDivMod("ff", "000", s, 1), -1);
    EXPECT_EQ(HexAdd("12g", "1", s), -1);
    EXPECT_EQ(HexAdd("", "1", s), -1);
    EXPECT_EQ(HexAdd("-1", "1", s), -1);
    EXPECT_EQ(HexMul(std::string(HEX_MAX_DIGITS + 1, '1'), "1", s), -1);
    EXPECT_EQ(HexModExp("4", "d", "0", s), -1);
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(HexToBitText("1z", s), -1);
}

TEST(HexBignum, BitTextIsLeastSignificantBitFirst) {
    std::string s;
    // 1a is 0001 1010, read from the right as 0101 1000. Each digit gives four bits, so the
    // leading zeros of the number stand at the end of the text.
    EXPECT_EQ(HexToBitText("1a", s), 8);
    EXPECT_EQ(s, "01011000");
}

TEST(HexBignum, ModularExponentiationAndInverse) {
    std::string s;
    EXPECT_EQ(HexModExp("4", "d", "1f1", s), 1);
    EXPECT_EQ(s, "1bd");                        // 4^13 mod 497 = 445
    EXPECT_EQ(HexModExp("6", "5", "3", s), -1); // the running value becomes 0
    // The inverse is 193, or c1, because 65537 x 193 = 12648641 = 13630 x 928 + 1. The product
    // below confirms it, and also shows that HexMulMod changes its first argument.
    EXPECT_EQ(HexModInverse("10001", "3a0", s), 2);
    std::string work, a = s;
    EXPECT_EQ(HexMulMod(a, "10001", "3a0", work, s), 1);
    EXPECT_EQ(s, "1");
    EXPECT_EQ(a, "1");
    qd::test::TraceCapture trace;
    // 6 and 9 share the factor 3, so no inverse exists. This is reported by 0xFFFF, not by a
    // negative value.
    EXPECT_EQ(HexModInverse("6", "9", s), 0xFFFF);
    EXPECT_EQ(trace.All(), "[PK-Fail]: This Public Key is Fail, Please try again\n");
}

TEST(HexBignum, PrimeTests) {
    struct Case {
        const char* n;
        int prime;
    };
    // 100040003 is 10001 x 10003, both primes from this table, so it has no small factor to give
    // it away. c0000001 is 3 x 2^30 + 1, which makes the run of squarings long.
    const Case cases[] = {
        {"2", 1},
        {"3", 1},
        {"10001", 1},
        {"10003", 1},
        {"10005", 0},
        {"1", 0},
        {"0", 0},
        {"4", 0},
        {"ffff", 0},
        {"fffffffb", 1},
        {"c0000001", 1},
        {"100040003", 0},
        {"100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000000000001",
         0}};
    for (const auto& c : cases) {
        EXPECT_EQ(MillerRabinTest(c.n, 20), c.prime) << c.n;
        EXPECT_EQ(MillerRabinMontgomery(c.n, 20), c.prime) << c.n;
    }
    // 2^127 - 1 (Mersenne prime) and a Carmichael number (561 = 3 x 11 x 17).
    EXPECT_EQ(MillerRabinMontgomery("7fffffffffffffffffffffffffffffff", 10), 1);
    // A Carmichael number passes the plain Fermat test for every base that shares no factor with
    // it, so only the check on the square roots of 1 rejects it.
    EXPECT_EQ(MillerRabinTest("231", 20), 0);
}

TEST(HexBignum, MontgomeryProductAndExponentiation) {
    // a x b x 2^-k mod n, checked by multiplying back by 2^k.
    std::string m, back, plain;
    // 291 x 421 mod 497 is 249, and multiplying the Montgomery product by 2^11 must lead back to
    // it. The first factor is copied to a variable because HexMulMod overwrites it.
    ASSERT_GE(MontgomeryMul(11, "123", "1a5", "1f1", m), 1);
    ASSERT_GE(HexShiftMod(m, 11, "1f1", back), 1);
    std::string work, a = "123";
    ASSERT_GE(HexMulMod(a, "1a5", "1f1", work, plain), 1);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(MontgomeryMul(4, "123", "1", "1f1", m), -1); // a wider than k bits
    // Two has no inverse modulo an even number, so the factor 2^-k does not exist.
    EXPECT_EQ(MontgomeryMul(11, "1", "1", "1f0", m), -1);  // even modulus

    EXPECT_EQ(MontgomeryModExp("4", "d", "1f1", m, true), 3);
    EXPECT_EQ(m, "1bd");
    const char* n = "c5a3b4e7d9f10b2e4a6c8e0f13579bdf";
    std::string viaPlain;
    ASSERT_EQ(HexModExp("123456789abcdef", "fedcba987654321", n, viaPlain), 1);
    ASSERT_GE(MontgomeryModExp("123456789abcdef", "fedcba987654321", n, m, false), 1);
    EXPECT_EQ(m, viaPlain);
}

TEST(HexBignum, Conversions) {
    std::string s;
    // The bytes are least significant first, so 78 56 34 12 01 reads as 112345678 and the zero
    // bytes at the top vanish. On the way back, nine digits need 5 bytes and the other three must
    // be set to zero; a 4-byte buffer is refused.
    const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(BytesToHexText(bytes, 8, s), 9);
    EXPECT_EQ(s, "112345678");
    uint8_t back[8];
    EXPECT_EQ(HexTextToBytes(s, back, 8), 5);
    EXPECT_TRUE(std::equal(back, back + 8, bytes));
    EXPECT_EQ(HexTextToBytes("112345678", back, 4), -1);
    EXPECT_EQ(WordToHex8(0xABC), "00000abc");
    EXPECT_EQ(HexBitLength("0"), 0);
    EXPECT_EQ(HexBitLength("10001"), 17);
    EXPECT_EQ(HexPowerOfTwo(9, s), 3);
    EXPECT_EQ(s, "200");
    EXPECT_EQ(HexShiftMod("3", 4, "7", s), 1);
    EXPECT_EQ(s, "6"); // 48 mod 7
}

TEST(HexBignum, OddNumAndFindPrimeKeepTheirShape) {
    qd::test::TraceCapture trace;
    std::string s;
    for (int i = 0; i < 20; ++i) {
        // A first digit of at least 12 means that the top two bits are set. Two such 64-bit
        // numbers multiply to at least 9 x 2^124, which is above 2^127, so the product has the
        // full 128 bits.
        ASSERT_EQ(OddNum(64, s), 16);
        EXPECT_GE(HexDigitValue(s.front()), 12);
        EXPECT_EQ(HexDigitValue(s.back()) & 1, 1);
    }
    EXPECT_EQ(OddNum(3, s), -1);
    ASSERT_GE(FindPrime(64, 10, s), 16);
    EXPECT_EQ(MillerRabinTest(s, 20), 1);
    EXPECT_EQ(trace.All(), ""); // neither the start nor the step count is traced
}

TEST(HexBignum, GeneratedKeyRoundTripsThroughBothDemos) {
    qd::test::TraceCapture trace;
    auto key = RsaGenerateKey(128);
    ASSERT_TRUE(key);
    EXPECT_EQ(HexBitLength(key->N), 256);
    EXPECT_FALSE(trace.Contains(key->p));
    EXPECT_FALSE(trace.Contains(key->q));
    EXPECT_FALSE(trace.Contains(key->d));
    EXPECT_TRUE(trace.Contains("N: " + key->N));

    for (auto demo : {RsaDemo, RsaDemoMontgomery}) {
        // The input has a leading zero and mixed case, while the demo must print the plaintext in
        // its normal form, without the zero and in lower case.
        std::istringstream in("0123456789ABCDEFfedcba\n");
        std::ostringstream out;
        ASSERT_EQ(demo(in, out, *key), 0);
        const std::string text = out.str();
        EXPECT_EQ(text.rfind("Please Input Hex Data: \n", 0), 0u);
        EXPECT_NE(text.find("Plaintext: \n123456789abcdeffedcba\n"), std::string::npos) << text;
        std::string expected;
        ASSERT_EQ(HexModExp("0123456789ABCDEFfedcba", RSA_PUBLIC_EXPONENT, key->N, expected), 1);
        EXPECT_NE(text.find("Ciphertext:\n" + expected + "\n"), std::string::npos);
    }
}

TEST(HexBignum, DemoRefusesBadInput) {
    RSA_KEY_TEXTS key;
    key.N = "c5a3b4e7d9f10b2e4a6c8e0f13579bdf";
    key.d = "3";
    // The last input is the modulus plus 1. A message has to be smaller than the modulus, or
    // decryption could not give it back.
    for (const char* input : {"12x4", "", "-5", "c5a3b4e7d9f10b2e4a6c8e0f13579be0"}) {
        std::istringstream in(input);
        std::ostringstream out;
        EXPECT_EQ(RsaDemo(in, out, key), -1) << input;
        EXPECT_NE(out.str().find("Invalid Hex Data!"), std::string::npos);
    }
    std::istringstream in(std::string(HEX_MAX_DIGITS + 10, 'a'));
    std::ostringstream out;
    EXPECT_EQ(RsaDemo(in, out, key), -1);
}

} // namespace
