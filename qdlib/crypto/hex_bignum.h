// Big numbers written as hexadecimal texts (most significant digit first,
// read in either case, written in lower case, zero is "0") and a small RSA
// toolkit over them. The arithmetic runs on OpenSSL's BIGNUM; randomness
// comes from OpenSSL's generator. Private values (primes, r, the private
// exponent, search starts) are never traced or printed.
//
// Routines that produce a text return its length, or -1 for an operand that
// is empty, holds a character that is not a hex digit, or exceeds
// HEX_MAX_DIGITS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

constexpr std::size_t HEX_MAX_DIGITS = 4096; // operands
constexpr std::size_t HEX_MAX_PRODUCT_DIGITS = 8192;
constexpr const char* RSA_PUBLIC_EXPONENT = "10001";

int HexDigitValue(char c);   // 0..15, or -1
int HexDigitChar(int value); // '0'..'9', 'a'..'f', or -1 outside 0..15

int HexAdd(std::string_view a, std::string_view b, std::string& out);
// |a - b|; *firstSmaller (when given) tells whether a < b.
int HexSub(std::string_view a, std::string_view b, std::string& out, bool* firstSmaller = nullptr);
int HexMul(std::string_view a, std::string_view b, std::string& out);
// which 0: quotient, 1: remainder. -1 also for a zero divisor.
int HexDivMod(std::string_view a, std::string_view b, std::string& out, int which);
// 4 characters '0'/'1' per digit, least significant bit of each digit first,
// digits from the least significant. Returns the count or -1.
int HexToBitText(std::string_view a, std::string& out);
// a := a x b mod m (also copied to out); work receives a x b.
int HexMulMod(std::string& a, std::string_view b, std::string_view m, std::string& work, std::string& out);
// 1, or -1 for an invalid operand, a zero modulus, or a running value of 0.
int HexModExp(std::string_view base, std::string_view exp, std::string_view mod, std::string& out);
// Length of the inverse of e modulo r, or 0xFFFF (traced) when none exists.
int HexModInverse(std::string_view e, std::string_view r, std::string& out);

// 1 for a probable prime, 0 for a composite (or n below 2, or even n > 2).
int MillerRabinTest(std::string_view n, int rounds);
int MillerRabinMontgomery(std::string_view n, int rounds);

// A random odd number of bits/4 hex digits whose first digit is c..f.
int OddNum(int bits, std::string& out);
// From an OddNum start, steps of 2 until the Montgomery prime test passes
// (rounds, at least 10). -1 when bits/4 < 1 or no prime turns up.
int FindPrime(int bits, int rounds, std::string& out);

// A generated key. The owner wipes the private texts when it goes.
struct RSA_KEY_TEXTS {
    std::string p, q; // private
    std::string N;    // modulus
    std::string d;    // private exponent
    ~RSA_KEY_TEXTS();
};
// Two primes of `bits` bits each; nullopt when a step fails (traced).
std::optional<RSA_KEY_TEXTS> RsaGenerateKey(int bits);

// a x b x 2^-k mod n, radix 2 (n odd, a below 2^k).
int MontgomeryMul(int k, std::string_view a, std::string_view b, std::string_view n, std::string& out);
// msg^exp mod n through the Montgomery domain (n odd). `debug` is accepted
// for the caller's sake; the intermediate values are never shown.
int MontgomeryModExp(std::string_view msg, std::string_view exp, std::string_view n, std::string& out,
                     bool debug);

// Console demonstration: reads one hex word (bounded, checked digit by digit,
// below N), enciphers it with the public exponent, deciphers it with the
// private one. 0 when done, -1 for bad input.
int RsaDemo(std::istream& in, std::ostream& out, const RSA_KEY_TEXTS& key);
int RsaDemoMontgomery(std::istream& in, std::ostream& out, const RSA_KEY_TEXTS& key);

// Byte array as a little-endian number (that is, little-endian 32-bit words,
// least significant word first) to text and back. HexTextToBytes fills
// `capacity` bytes (zero above the number) and returns the bytes the number
// needs, or -1 when it does not fit or is invalid.
int BytesToHexText(const uint8_t* bytes, std::size_t length, std::string& out);
int HexTextToBytes(std::string_view text, uint8_t* bytes, std::size_t capacity);
std::string WordToHex8(uint32_t word); // 8 lower-case digits
int HexBitLength(std::string_view a);  // 0 for "0", -1 invalid
int HexPowerOfTwo(int k, std::string& out);
int HexShiftMod(std::string_view a, int k, std::string_view n, std::string& out); // a x 2^k mod n
