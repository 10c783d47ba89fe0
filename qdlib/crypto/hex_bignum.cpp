/*
 * Computes on numbers held as hexadecimal texts by parsing them into BIGNUMs, working there and
 * rendering the result as text again. Exponentiation and prime testing each come in a plain and a
 * Montgomery form. Key making runs from OddNum through FindPrime, with its Montgomery prime test,
 * to HexModInverse, and the demonstration then uses the key's modulus and private exponent. The
 * arithmetic routines parse their operands first and write their output last, so a refused operand
 * leaves the output text as it was.
 */
#include "qdlib/crypto/hex_bignum.h"

#include "qdlib/platform/trace.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iomanip>
#include <istream>
#include <memory>
#include <ostream>

namespace {

// Clears the number's memory before freeing it, since primes and private exponents pass through
// these objects.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct MontFree {
    void operator()(BN_MONT_CTX* m) const { BN_MONT_CTX_free(m); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn NewBn() {
    return Bn(BN_new());
}

// Strict parse: non-empty, hex digits only, at most maxDigits.
Bn Parse(std::string_view text, std::size_t maxDigits = HEX_MAX_DIGITS) {
    if (text.empty() || text.size() > maxDigits) return nullptr;
    // BN_hex2bn alone would accept a leading minus sign and stop quietly at the first other
    // character, so every character is checked beforehand.
    for (char c : text)
        if (HexDigitValue(c) < 0) return nullptr;
    BIGNUM* raw = nullptr;
    const std::string s(text);
    if (BN_hex2bn(&raw, s.c_str()) != static_cast<int>(s.size())) {
        BN_clear_free(raw);
        return nullptr;
    }
    return Bn(raw);
}

// Writes the shortest text, without leading zeros. For 0x1a3 the 9 bits give (9 + 3) / 4 = 3
// digits; i = 0 gathers bits 3 to 0 into the digit 3 and stores it last. Zero has no bits and is
// given one digit by hand.
int Emit(const BIGNUM* v, std::string& out) {
    const int bits = BN_num_bits(v);
    const int digits = bits == 0 ? 1 : (bits + 3) / 4;
    out.assign(static_cast<std::size_t>(digits), '0');
    for (int i = 0; i < digits; ++i) {
        int nib = 0;
        for (int b = 3; b >= 0; --b)
            nib = nib << 1 | BN_is_bit_set(v, 4 * i + b);
        out[static_cast<std::size_t>(digits - 1 - i)] = static_cast<char>(HexDigitChar(nib));
    }
    return digits;
}

bool RandomBytes(uint8_t* p, int n) {
    return RAND_bytes(p, n) == 1;
}

// The Part's witness: 4 random hex digits, a zero digit taken as f.
Bn Witness() {
    std::array<uint8_t, 2> r{};
    if (!RandomBytes(r.data(), 2)) return nullptr;
    unsigned w = 0;
    for (int i = 0; i < 4; ++i) {
        // Takes the low half of each byte before the high half: bytes 0a 3c give the digits a, 0,
        // c, 3, and so the witness afc3.
        unsigned d = (r[i / 2] >> (4 * (i & 1))) & 15u;
        w = w << 4 | (d == 0 ? 15u : d);
    }
    Bn b = NewBn();
    if (!b || BN_set_word(b.get(), w) != 1) return nullptr;
    return b;
}

// Square-and-multiply over the bits of n - 1 from the top; composite on a
// non-trivial square root of 1 or a final value other than 1. `mul` works in
// whichever domain `one` and `minusOne` are given in.
template <class Mul>
int ProbablePrime(const BIGNUM* n, int rounds, const BIGNUM* one, const BIGNUM* minusOne, Mul mul,
                  const std::function<bool(BIGNUM*)>& toDomain) {
    // The answer 0 also covers a failed allocation, random draw or BIGNUM operation, so it does
    // not prove n composite. With rounds at 0 or below no round runs and the answer is 1;
    // FindPrime passes at least 10.
    BnCtx ctx(BN_CTX_new());
    Bn nm1 = NewBn(), x = NewBn(), y = NewBn();
    if (!ctx || !nm1 || !x || !y || !BN_sub(nm1.get(), n, BN_value_one())) return 0;
    for (int round = 0; round < rounds; ++round) {
        Bn w = Witness();
        if (!w || !BN_nnmod(w.get(), w.get(), n, ctx.get())) return 0;
        if (BN_is_zero(w.get()) && !BN_copy(w.get(), nm1.get())) return 0;
        if (!toDomain(w.get()) || !BN_copy(x.get(), one)) return 0;
        for (int bit = BN_num_bits(nm1.get()) - 1; bit >= 0; --bit) {
            // The square goes to y so that x is still there to be judged as its root. With n = 561
            // and a witness that reduces to 2, x reaches 67 and 67 x 67 = 4489 = 8 x 561 + 1. As
            // 67 is neither 1 nor 560, n is composite, although the final power would have come
            // out as 1.
            if (!mul(y.get(), x.get(), x.get())) return 0;
            if (BN_cmp(y.get(), one) == 0 && BN_cmp(x.get(), one) != 0 && BN_cmp(x.get(), minusOne) != 0)
                return 0;
            std::swap(x, y);
            if (BN_is_bit_set(nm1.get(), bit) && !mul(x.get(), x.get(), w.get())) return 0;
        }
        if (BN_cmp(x.get(), one) != 0) return 0;
    }
    return 1;
}

// Common screening of a prime-test candidate: -1 to go on, else the answer.
int Screen(const BIGNUM* n) {
    // What passes with -1 is odd and at least 3, which the Montgomery set-up and the n - 1
    // substitution in ProbablePrime rely on.
    if (BN_is_word(n, 2)) return 1;
    if (BN_cmp(n, BN_value_one()) <= 0 || !BN_is_odd(n)) return 0;
    return -1;
}

// Radix-2 Montgomery product over k bits of a, reduced below n.
bool MontMulBn(BIGNUM* out, int k, const BIGNUM* a, const BIGNUM* b, const BIGNUM* n, BN_CTX* ctx) {
    // Builds the product in a number of its own, so out may be the same object as a or b, as the
    // squarings in ModExpMontgomery need.
    Bn t = NewBn();
    if (!t) return false;
    BN_zero(t.get());
    for (int i = 0; i < k; ++i) {
        if (BN_is_bit_set(a, i) && !BN_add(t.get(), t.get(), b)) return false;
        // Adding the odd n makes an odd t even without changing it modulo n, so the halving is
        // exact. For k = 4, a = 5, b = 6, n = 7, t runs 3, 5, 9, 8 and reduces to 1, which is 30 /
        // 16 modulo 7. Bits of a from k upwards are not read.
        if (BN_is_odd(t.get()) && !BN_add(t.get(), t.get(), n)) return false;
        if (!BN_rshift1(t.get(), t.get())) return false;
    }
    return BN_nnmod(out, t.get(), n, ctx) == 1;
}

// Square-and-multiply from the top bit of the exponent: 3^5 mod 7 has exponent bits 101 and runs
// 3, then 2, then 4 x 3 = 5. Success is 1, not a text length.
int ModExpPlain(const BIGNUM* base, const BIGNUM* exp, const BIGNUM* mod, BIGNUM* result, BN_CTX* ctx) {
    if (BN_is_zero(mod)) return -1;
    Bn b = NewBn();
    if (!b || !BN_nnmod(b.get(), base, mod, ctx) || !BN_one(result)) return -1;
    for (int bit = BN_num_bits(exp) - 1; bit >= 0; --bit) {
        if (!BN_mod_mul(result, result, result, mod, ctx)) return -1;
        if (BN_is_bit_set(exp, bit) && !BN_mod_mul(result, result, b.get(), mod, ctx)) return -1;
        // A running value of 0 can never leave 0 again, so the loop stops here. It arises when the
        // modulus divides the base, but also for 6^2 mod 12.
        if (BN_is_zero(result)) return -1;
    }
    // With exponent 0 the loop does not run and the result is still an unreduced 1; modulus 1
    // turns it into 0, which is refused.
    if (BN_num_bits(exp) == 0 && !BN_nnmod(result, result, mod, ctx)) return -1;
    return BN_is_zero(result) ? -1 : 1;
}

int ModExpMontgomery(const BIGNUM* msg, const BIGNUM* exp, const BIGNUM* n, BIGNUM* result, BN_CTX* ctx) {
    if (BN_is_zero(n) || !BN_is_odd(n)) return -1;
    // Both factors of each product stay below n, hence below 2^k, as MontMulBn needs. For n = 7, k
    // is 5, r2 is 1024 mod 7 = 2, and the message 3 becomes 3 x 32 mod 7 = 5 in the domain.
    const int k = BN_num_bits(n) + 2;
    Bn r2 = NewBn(), m = NewBn(), mBar = NewBn(), x = NewBn(), one = NewBn();
    if (!r2 || !m || !mBar || !x || !one || !BN_one(one.get())) return -1;
    // 2^(2k) mod n moves a value into the domain with one product.
    if (!BN_set_bit(r2.get(), 2 * k) || !BN_nnmod(r2.get(), r2.get(), n, ctx)) return -1;
    if (!BN_nnmod(m.get(), msg, n, ctx)) return -1;
    if (!MontMulBn(mBar.get(), k, m.get(), r2.get(), n, ctx)) return -1;
    // The running value starts as 1 in domain form, that is 2^k mod n.
    if (!MontMulBn(x.get(), k, one.get(), r2.get(), n, ctx)) return -1;
    for (int bit = BN_num_bits(exp) - 1; bit >= 0; --bit) {
        if (!MontMulBn(x.get(), k, x.get(), x.get(), n, ctx)) return -1;
        if (BN_is_bit_set(exp, bit) && !MontMulBn(x.get(), k, x.get(), mBar.get(), n, ctx)) return -1;
    }
    // A product with plain 1 divides by 2^k and so leaves the domain. Unlike ModExpPlain, a result
    // of 0 counts as success here.
    if (!MontMulBn(result, k, x.get(), one.get(), n, ctx)) return -1;
    return 1;
}

} // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int HexDigitChar(int value) {
    if (value < 0 || value > 15) return -1;
    return "0123456789abcdef"[value];
}

int HexAdd(std::string_view a, std::string_view b, std::string& out) {
    Bn x = Parse(a), y = Parse(b), r = NewBn();
    if (!x || !y || !r || !BN_add(r.get(), x.get(), y.get())) return -1;
    return Emit(r.get(), out);
}

// The flag carries the sign that the text cannot: 5 and 8 give "3" with firstSmaller true. It is
// left unset when an operand is refused.
int HexSub(std::string_view a, std::string_view b, std::string& out, bool* firstSmaller) {
    Bn x = Parse(a), y = Parse(b), r = NewBn();
    if (!x || !y || !r) return -1;
    const bool smaller = BN_cmp(x.get(), y.get()) < 0;
    if (firstSmaller) *firstSmaller = smaller;
    if (!(smaller ? BN_sub(r.get(), y.get(), x.get()) : BN_sub(r.get(), x.get(), y.get()))) return -1;
    return Emit(r.get(), out);
}

// Two operands of full length can give 8192 digits, which Parse refuses if the product is passed
// on as an operand.
int HexMul(std::string_view a, std::string_view b, std::string& out) {
    BnCtx ctx(BN_CTX_new());
    Bn x = Parse(a), y = Parse(b), r = NewBn();
    if (!ctx || !x || !y || !r || !BN_mul(r.get(), x.get(), y.get(), ctx.get())) return -1;
    return Emit(r.get(), out);
}

int HexDivMod(std::string_view a, std::string_view b, std::string& out, int which) {
    BnCtx ctx(BN_CTX_new());
    Bn x = Parse(a), y = Parse(b), q = NewBn(), rem = NewBn();
    if (!ctx || !x || !y || !q || !rem || BN_is_zero(y.get()) || (which != 0 && which != 1)) return -1;
    if (!BN_div(q.get(), rem.get(), x.get(), y.get(), ctx.get())) return -1;
    return Emit(which == 0 ? q.get() : rem.get(), out);
}

int HexToBitText(std::string_view a, std::string& out) {
    if (a.empty() || a.size() > HEX_MAX_DIGITS) return -1;
    std::string bits;
    bits.reserve(a.size() * 4);
    // Works on the characters rather than a BIGNUM, so leading zero digits keep their four places.
    // "1a" yields 0101 for the a and then 1000 for the 1, together "01011000".
    for (auto it = a.rbegin(); it != a.rend(); ++it) {
        const int v = HexDigitValue(*it);
        if (v < 0) return -1;
        for (int b = 0; b < 4; ++b)
            bits += (v >> b & 1) ? '1' : '0';
    }
    out = std::move(bits);
    return static_cast<int>(out.size());
}

int HexMulMod(std::string& a, std::string_view b, std::string_view m, std::string& work, std::string& out) {
    BnCtx ctx(BN_CTX_new());
    Bn x = Parse(a), y = Parse(b), mod = Parse(m), prod = NewBn(), r = NewBn();
    if (!ctx || !x || !y || !mod || !prod || !r || BN_is_zero(mod.get())) return -1;
    if (!BN_mul(prod.get(), x.get(), y.get(), ctx.get()) ||
        !BN_nnmod(r.get(), prod.get(), mod.get(), ctx.get()))
        return -1;
    Emit(prod.get(), work);
    const int n = Emit(r.get(), out);
    // The residue replaces the first factor last of all, so repeated calls form a running product
    // and a failed call leaves a unchanged.
    a = out;
    return n;
}

int HexModExp(std::string_view base, std::string_view exp, std::string_view mod, std::string& out) {
    BnCtx ctx(BN_CTX_new());
    Bn b = Parse(base), e = Parse(exp), m = Parse(mod), r = NewBn();
    if (!ctx || !b || !e || !m || !r) return -1;
    const int rc = ModExpPlain(b.get(), e.get(), m.get(), r.get(), ctx.get());
    if (rc == 1) Emit(r.get(), out);
    return rc;
}

int HexModInverse(std::string_view e, std::string_view r, std::string& out) {
    BnCtx ctx(BN_CTX_new());
    Bn x = Parse(e), m = Parse(r), inv = NewBn();
    // Invalid operands and a zero modulus end here too. The failure value is positive, so callers
    // must compare with 0xFFFF instead of testing for a negative; a real length is at most 4096.
    if (!ctx || !x || !m || !inv || BN_is_zero(m.get()) ||
        BN_mod_inverse(inv.get(), x.get(), m.get(), ctx.get()) == nullptr) {
        DebugTrace("[PK-Fail]: This Public Key is Fail, Please try again\n");
        return 0xFFFF;
    }
    return Emit(inv.get(), out);
}

int MillerRabinTest(std::string_view n, int rounds) {
    Bn v = Parse(n), one = NewBn(), minusOne = NewBn();
    if (!v || !one || !minusOne) return 0;
    if (int s = Screen(v.get()); s >= 0) return s;
    BnCtx ctx(BN_CTX_new());
    if (!ctx || !BN_one(one.get()) || !BN_sub(minusOne.get(), v.get(), one.get())) return 0;
    auto mul = [&](BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
        return BN_mod_mul(r, a, b, v.get(), ctx.get()) == 1;
    };
    // Works on ordinary residues, so the conversion of the witness has nothing to do.
    return ProbablePrime(v.get(), rounds, one.get(), minusOne.get(), mul, [](BIGNUM*) { return true; });
}

int MillerRabinMontgomery(std::string_view n, int rounds) {
    Bn v = Parse(n), one = NewBn(), minusOne = NewBn();
    if (!v || !one || !minusOne) return 0;
    if (int s = Screen(v.get()); s >= 0) return s;
    BnCtx ctx(BN_CTX_new());
    std::unique_ptr<BN_MONT_CTX, MontFree> mont(BN_MONT_CTX_new());
    if (!ctx || !mont || !BN_MONT_CTX_set(mont.get(), v.get(), ctx.get())) return 0;
    // ProbablePrime compares running values with these two, so they must be in the same Montgomery
    // form as its products. minusOne is computed as n - 1 first and then converted in place.
    if (!BN_sub(minusOne.get(), v.get(), BN_value_one()) ||
        !BN_to_montgomery(one.get(), BN_value_one(), mont.get(), ctx.get()) ||
        !BN_to_montgomery(minusOne.get(), minusOne.get(), mont.get(), ctx.get()))
        return 0;
    auto mul = [&](BIGNUM* r, const BIGNUM* a, const BIGNUM* b) {
        return BN_mod_mul_montgomery(r, a, b, mont.get(), ctx.get()) == 1;
    };
    auto toDomain = [&](BIGNUM* w) { return BN_to_montgomery(w, w, mont.get(), ctx.get()) == 1; };
    return ProbablePrime(v.get(), rounds, one.get(), minusOne.get(), mul, toDomain);
}

int OddNum(int bits, std::string& out) {
    const int digits = bits / 4;
    if (digits < 1 || static_cast<std::size_t>(digits) > HEX_MAX_DIGITS) return -1;
    std::string s(static_cast<std::size_t>(digits), '0');
    std::string rnd(static_cast<std::size_t>(digits), '\0');
    if (!RandomBytes(reinterpret_cast<uint8_t*>(rnd.data()), digits)) return -1;
    for (int i = 0; i < digits; ++i) {
        int d = static_cast<uint8_t>(rnd[static_cast<std::size_t>(i)]) & 15;
        // The first digit becomes c to f, for instance 6 gives 12 + 2 = e. With the top two bits
        // set, two such numbers multiply to full length: even c x c is 0x90, all 8 bits. The last
        // digit is made odd, and a single digit gets both rules.
        if (i == 0) d = 12 + (d & 3);
        if (i == digits - 1) d |= 1;
        s[static_cast<std::size_t>(i)] = static_cast<char>(HexDigitChar(d));
    }
    OPENSSL_cleanse(rnd.data(), rnd.size());
    out = std::move(s);
    return digits;
}

int FindPrime(int bits, int rounds, std::string& out) {
    constexpr int kMaxSteps = 1000000;
    std::string start;
    if (OddNum(bits, start) < 0) return -1;
    Bn n = Parse(start);
    OPENSSL_cleanse(start.data(), start.size());
    if (!n) return -1;
    std::string text;
    // Steps of 2 keep the candidate odd. The search can run past the length of its start: from f
    // (15) on to 17 it returns "11", two digits for 4 bits.
    for (int step = 0; step < kMaxSteps; ++step) {
        Emit(n.get(), text);
        if (MillerRabinMontgomery(text, rounds < 10 ? 10 : rounds) == 1) {
            out = std::move(text);
            return static_cast<int>(out.size());
        }
        if (!BN_add_word(n.get(), 2)) break;
    }
    // The last candidate lies near the secret search start, so it is wiped as the start was.
    OPENSSL_cleanse(text.data(), text.size());
    DebugTrace("[ERROR]FindPrime: no prime found\n");
    return -1;
}

// N is public and is left alone.
RSA_KEY_TEXTS::~RSA_KEY_TEXTS() {
    for (std::string* s : {&p, &q, &d})
        OPENSSL_cleanse(s->data(), s->size());
}

std::optional<RSA_KEY_TEXTS> RsaGenerateKey(int bits) {
    // Each prime may have at most half of HEX_MAX_DIGITS, so that N still parses as an operand.
    // bits must also be a multiple of 4: 10 gives two-digit starts, whose products fall short of
    // the 20 bits demanded below.
    if (bits < 8 || static_cast<std::size_t>(bits) / 4 > HEX_MAX_DIGITS / 2) return std::nullopt;
    RSA_KEY_TEXTS key;
    const auto t0 = std::chrono::steady_clock::now();
    std::string n, pm1, qm1, r, one = "1";
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (FindPrime(bits, 10, key.p) < 0 || FindPrime(bits, 10, key.q) < 0) return std::nullopt;
        if (key.p == key.q) continue;
        if (HexMul(key.p, key.q, n) < 0) return std::nullopt;
        if (HexBitLength(n) == 2 * bits) break;
        // n stays non-empty only for an accepted pair, which is how the check after the loop tells
        // success from 100 used-up attempts.
        n.clear();
    }
    if (n.empty()) return std::nullopt;
    HexSub(key.p, one, pm1);
    HexSub(key.q, one, qm1);
    HexMul(pm1, qm1, r);
    // The private exponent is the inverse of the public one modulo (p - 1)(q - 1). None exists
    // when that product is a multiple of 65537, and then the whole generation fails; the helpers
    // are wiped before this is tested.
    const int rc = HexModInverse(RSA_PUBLIC_EXPONENT, r, key.d);
    for (std::string* s : {&pm1, &qm1, &r})
        OPENSSL_cleanse(s->data(), s->size());
    if (rc == 0xFFFF) return std::nullopt;
    key.N = n;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    DebugTrace("Step1: Initial Time: %d s\n", static_cast<int>(secs.count()));
    DebugTrace("N: %s\n", key.N.c_str());
    // The struct declares a destructor and so has no implicit move: the texts are copied into the
    // result, and the local key wipes its own when it goes.
    return key;
}

int MontgomeryMul(int k, std::string_view a, std::string_view b, std::string_view n, std::string& out) {
    BnCtx ctx(BN_CTX_new());
    Bn x = Parse(a), y = Parse(b), m = Parse(n), r = NewBn();
    // The bits of a beyond k would be ignored by MontMulBn, and an even n could not make t even,
    // so both are refused.
    if (!ctx || !x || !y || !m || !r || k < 1 || !BN_is_odd(m.get()) || BN_num_bits(x.get()) > k) return -1;
    if (!MontMulBn(r.get(), k, x.get(), y.get(), m.get(), ctx.get())) return -1;
    return Emit(r.get(), out);
}

// Returns the length of the text, where HexModExp returns 1, and gives "0" for a zero result.
int MontgomeryModExp(std::string_view msg, std::string_view exp, std::string_view n, std::string& out,
                     bool /*debug*/) {
    BnCtx ctx(BN_CTX_new());
    Bn x = Parse(msg), e = Parse(exp), m = Parse(n), r = NewBn();
    if (!ctx || !x || !e || !m || !r) return -1;
    if (ModExpMontgomery(x.get(), e.get(), m.get(), r.get(), ctx.get()) < 0) return -1;
    return Emit(r.get(), out);
}

namespace {

int Demo(std::istream& in, std::ostream& out, const RSA_KEY_TEXTS& key, bool montgomery) {
    out << "Please Input Hex Data: \n";
    std::string word;
    in >> std::setw(static_cast<int>(HEX_MAX_DIGITS) + 1) >> word;
    // At most 4097 characters are extracted, one more than allowed, so an overlong word shows by
    // its size without being read whole.
    bool ok = !word.empty() && word.size() <= HEX_MAX_DIGITS;
    for (char c : word)
        ok = ok && HexDigitValue(c) >= 0;
    std::string tmp;
    // The message must lie below N to come back.
    if (ok && (HexDivMod(word, key.N, tmp, 0) < 0 || tmp != "0")) ok = false;
    if (!ok) {
        out << "Invalid Hex Data!\n";
        return -1;
    }
    // Zero enciphers to zero; the exponentiation itself refuses a zero value.
    auto run = [&](std::string_view m, std::string_view e, std::string& res) {
        if (HexBitLength(m) == 0) {
            res.assign(1, '0');
            return true;
        }
        // The two forms report success differently, as a length or as 1, and the test for 0 or
        // more covers both.
        return (montgomery ? MontgomeryModExp(m, e, key.N, res, false) : HexModExp(m, e, key.N, res)) >= 0;
    };
    std::string cipher, plain;
    const auto t0 = std::chrono::steady_clock::now();
    const bool enc = run(word, RSA_PUBLIC_EXPONENT, cipher);
    const auto t1 = std::chrono::steady_clock::now();
    const bool dec = enc && run(cipher, key.d, plain);
    const auto t2 = std::chrono::steady_clock::now();
    if (!dec) return -1;
    auto secs = [](auto d) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    char line[64];
    std::snprintf(line, sizeof line, "Crypt time %d s\n", secs(t1 - t0));
    out << line;
    std::snprintf(line, sizeof line, "Decode time %d s\n", secs(t2 - t1));
    out << line << "Plaintext: \n"
        << plain << "\n"
        << "Ciphertext:\n"
        << cipher << "\n";
    return 0;
}

} // namespace

int RsaDemo(std::istream& in, std::ostream& out, const RSA_KEY_TEXTS& key) {
    return Demo(in, out, key, false);
}
int RsaDemoMontgomery(std::istream& in, std::ostream& out, const RSA_KEY_TEXTS& key) {
    return Demo(in, out, key, true);
}

// The first byte is the least significant: 34 12 gives "1234". Zero bytes at the top vanish, so 34
// 12 00 00 gives the same text, and a length of 0 gives "0".
int BytesToHexText(const uint8_t* bytes, std::size_t length, std::string& out) {
    if (length > HEX_MAX_DIGITS / 2 || (length && bytes == nullptr)) return -1;
    Bn v(BN_lebin2bn(bytes, static_cast<int>(length), nullptr));
    if (!v) return -1;
    return Emit(v.get(), out);
}

int HexTextToBytes(std::string_view text, uint8_t* bytes, std::size_t capacity) {
    Bn v = Parse(text);
    if (!v || bytes == nullptr) return -1;
    const int need = BN_num_bytes(v.get());
    // Checked before anything is written, so a number that does not fit leaves the buffer alone.
    // "1234" into 4 bytes gives 34 12 00 00 and returns 2; "0" returns 0, which is success.
    if (static_cast<std::size_t>(need) > capacity) return -1;
    if (BN_bn2lebinpad(v.get(), bytes, static_cast<int>(capacity)) < 0) return -1;
    return need;
}

// Fills from the right and keeps leading zeros, unlike Emit: 0xab becomes "000000ab".
std::string WordToHex8(uint32_t word) {
    std::string s(8, '0');
    for (int i = 7; i >= 0; --i, word >>= 4)
        s[static_cast<std::size_t>(i)] = static_cast<char>(HexDigitChar(word & 15));
    return s;
}

// Counts from the highest set bit, so "00f" gives 4.
int HexBitLength(std::string_view a) {
    Bn v = Parse(a);
    return v ? BN_num_bits(v.get()) : -1;
}

int HexPowerOfTwo(int k, std::string& out) {
    Bn v = NewBn();
    // The bound keeps the result within 8192 digits. From k = 16384 on it has more than 4096 and
    // can no longer be used as an operand.
    if (!v || k < 0 || static_cast<std::size_t>(k) >= HEX_MAX_PRODUCT_DIGITS * 4) return -1;
    BN_zero(v.get());
    if (!BN_set_bit(v.get(), k)) return -1;
    return Emit(v.get(), out);
}

int HexShiftMod(std::string_view a, int k, std::string_view n, std::string& out) {
    BnCtx ctx(BN_CTX_new());
    Bn x = Parse(a), m = Parse(n);
    if (!ctx || !x || !m || k < 0 || static_cast<std::size_t>(k) >= HEX_MAX_PRODUCT_DIGITS * 4 ||
        BN_is_zero(m.get()))
        return -1;
    // Shifts in full and reduces once, so the bound on k also limits the intermediate size: 3 with
    // k = 4 and n = 7 gives 48 mod 7 = 6. With the same k and n this is the domain form that
    // MontgomeryMul works on.
    if (!BN_lshift(x.get(), x.get(), k) || !BN_nnmod(x.get(), x.get(), m.get(), ctx.get())) return -1;
    return Emit(x.get(), out);
}
