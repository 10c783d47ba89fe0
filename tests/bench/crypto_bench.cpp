// The vendor-channel cipher over 127 sectors and SHA-256/SM3 over a 1.5 MiB
// image, each next to a straightforward byte-wise implementation of the same
// work (every byte its own integer, field products by GF_Mul). The speed-ups
// are printed as ratios after the runs. The byte-wise versions are checked
// against the library once before timing.
#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/crypto/digest.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// ---- byte-wise AES-128 (FIPS-197 as written) ----

uint32_t Mul(uint32_t a, uint32_t b) {
    // Reduction by 0x11B keeps each product within eight bits: Mul(2, 0x80) gives 0x100 ^ 0x11B =
    // 0x1B.
    return GF_Mul(a, b, 8, 0x11B);
}

// Each entry is the field inverse of its index put through the affine step. Index 1 is its own
// inverse: bit 0 reaches output bits 0 to 4, giving 0x1F, and 0x1F ^ 0x63 = 0x7C.
std::array<uint32_t, 256> MakeSbox() {
    std::array<uint32_t, 256> s{};
    for (uint32_t x = 0; x < 256; ++x) {
        // Zero has no inverse and is mapped to 0, so its entry is the constant 0x63 alone.
        const uint32_t inv = x == 0 ? 0 : GF_Div(1, x, 8, 0x11B);
        uint32_t y = 0;
        for (int i = 0; i < 8; ++i) {
            const uint32_t bit = ((inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^
                                  (inv >> ((i + 6) % 8)) ^ (inv >> ((i + 7) % 8)) ^ (0x63u >> i)) &
                                 1u;
            y |= bit << i;
        }
        s[x] = y;
    }
    return s;
}

// Filled during static initialisation, before main runs, so building the table is never part of a
// timed loop.
const std::array<uint32_t, 256> kSbox = MakeSbox();

struct ByteAes {
    // Eleven round keys of 16 bytes, one byte per integer. Word i of the key schedule occupies w[4
    // * i] to w[4 * i + 3], and round n uses the 16 entries from w[16 * n].
    std::array<uint32_t, 176> w{};

    explicit ByteAes(const uint8_t* key) {
        for (int i = 0; i < 16; ++i)
            w[i] = key[i];
        for (int i = 4; i < 44; ++i) {
            uint32_t t[4];
            for (int j = 0; j < 4; ++j)
                t[j] = w[4 * (i - 1) + j];
            // The first word of each round key gets the extra rotation, substitution and round
            // constant; the other three are plain XORs.
            if (i % 4 == 0) {
                // The loop overwrites t[0] before t[3] is set, so the byte that rotates to the end
                // has to be saved first.
                const uint32_t t0 = t[0];
                for (int j = 0; j < 3; ++j)
                    t[j] = kSbox[t[j + 1]];
                t[3] = kSbox[t0];
                // The round constant is a power of 2 in the field: i = 4 gives 1, i = 32 gives
                // 0x80, and i = 36 wraps to 0x1B.
                t[0] ^= GF_Pow(2, i / 4 - 1, 8, 0x11B);
            }
            for (int j = 0; j < 4; ++j)
                w[4 * i + j] = w[4 * (i - 4) + j] ^ t[j];
        }
    }

    // Encrypts 16 bytes in place. The state is held by columns, so s[4 * c + r] is row r of column
    // c, the same order as the input bytes and the round keys.
    void Encrypt(uint8_t* block) const {
        uint32_t s[16];
        for (int i = 0; i < 16; ++i)
            s[i] = block[i] ^ w[i];
        for (int round = 1; round <= 10; ++round) {
            uint32_t t[16];
            // Substitution and row shift in one pass: row r is taken from r columns further on, so
            // t[1] comes from s[5]. The result needs its own array because later entries still
            // read the old s.
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r)
                    t[4 * c + r] = kSbox[s[4 * ((c + r) % 4) + r]];
            // The tenth round leaves out the column mixing; with it the output would no longer be
            // AES.
            if (round != 10) {
                for (int c = 0; c < 4; ++c) {
                    const uint32_t* a = t + 4 * c;
                    uint32_t m[4];
                    for (int r = 0; r < 4; ++r)
                        m[r] = Mul(2, a[r]) ^ Mul(3, a[(r + 1) % 4]) ^ a[(r + 2) % 4] ^ a[(r + 3) % 4];
                    // Four integers, one whole column, are copied: sizeof m counts 16 bytes here
                    // because each state byte sits in a uint32_t.
                    std::memcpy(s + 4 * c, m, sizeof m);
                }
            } else {
                std::memcpy(s, t, sizeof t);
            }
            for (int i = 0; i < 16; ++i)
                s[i] ^= w[16 * round + i];
        }
        for (int i = 0; i < 16; ++i)
            block[i] = static_cast<uint8_t>(s[i]);
    }
};

// Encrypts every 16-byte block on its own, with no chaining. The length must be a multiple of 16,
// since each step reads and writes a full block; the 127 sectors make 4,064 blocks.
void ByteWiseVendorEncrypt(uint8_t* data, size_t length, const uint8_t* aAESKey) {
    uint8_t key[16];
    // Reverses the key bytes inside each group of four: key[0] comes from aAESKey[3] and key[5]
    // from aAESKey[6].
    for (int i = 0; i < 16; ++i)
        key[i] = aAESKey[(i & ~3) + 3 - (i & 3)];
    const ByteAes aes(key);
    for (size_t i = 0; i < length; i += 16) {
        // The block is reversed as a whole, all 16 bytes, unlike the key. Both reversals are
        // needed for the result to match VendorChannelCipher.
        std::reverse(data + i, data + i + 16);
        aes.Encrypt(data + i);
        std::reverse(data + i, data + i + 16);
    }
}

// ---- byte-wise SHA-256 and SM3 ----

uint32_t Rotr(uint32_t x, int n) {
    // n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined. The callers
    // pass fixed amounts from 2 to 25.
    return (x >> n) | (x << (32 - n));
}
uint32_t Rotl(uint32_t x, int n) {
    // Zero does occur here: the SM3 rounds rotate by j % 32, which is 0 at j = 0 and j = 32, and x
    // >> 32 would be undefined.
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}

// Padding shared by both: 0x80, zeros, the bit length big-endian.
std::vector<uint8_t> Pad(const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> m = msg;
    const uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
    m.push_back(0x80);
    // Leaves exactly eight bytes for the length. A 55-byte message fills one block with no zeros
    // added, while a 56-byte one spills over and pads to 128 bytes.
    while (m.size() % 64 != 56)
        m.push_back(0);
    for (int i = 7; i >= 0; --i)
        m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return m;
}

uint32_t Be(const uint8_t* p) {
    // The casts come before the shifts because a byte promotes to signed int, where a value of
    // 0x80 or more shifted by 24 would not fit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Writes eight words most significant byte first, so h must point to at least eight. Byte 5, for
// example, is word 1 shifted right by 16.
std::array<uint8_t, 32> Out(const uint32_t* h) {
    std::array<uint8_t, 32> d{};
    for (int i = 0; i < 32; ++i)
        d[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return d;
}

std::array<uint8_t, 32> ByteWiseSha256(const std::vector<uint8_t>& msg) {
    // The round constants are the first 32 fraction bits of the cube roots of the first 64 primes.
    // Being static, they are computed on the first call only, which main makes through
    // ReferencesAgree before timing starts.
    static const auto k = [] {
        std::array<uint32_t, 64> v{};
        int n = 0;
        for (int p = 2; n < 64; ++p) {
            bool prime = true;
            for (int d = 2; d * d <= p; ++d)
                prime = prime && p % d != 0;
            if (!prime) continue;
            const long double c = std::cbrt(static_cast<long double>(p));
            v[n++] = static_cast<uint32_t>((c - std::floor(c)) * 4294967296.0L);
        }
        return v;
    }();
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto m = Pad(msg);
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; ++t)
            w[t] = Be(&m[off + 4 * t]);
        for (int t = 16; t < 64; ++t) {
            const uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 64; ++t) {
            const uint32_t t1 =
                hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
            const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable is copied onward before it is overwritten, and e
            // takes the old d before d receives c.
            hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    return Out(h);
}

std::array<uint8_t, 32> ByteWiseSm3(const std::vector<uint8_t>& msg) {
    uint32_t v[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                     0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    auto p0 = [](uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); };
    auto p1 = [](uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); };
    const auto m = Pad(msg);
    for (size_t off = 0; off < m.size(); off += 64) {
        // w has four words more than there are rounds because w1[j] reads w[j + 4], up to w[67].
        uint32_t w[68], w1[64];
        for (int j = 0; j < 16; ++j)
            w[j] = Be(&m[off + 4 * j]);
        for (int j = 16; j < 68; ++j)
            w[j] = p1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
        for (int j = 0; j < 64; ++j)
            w1[j] = w[j] ^ w[j + 4];
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
        for (int j = 0; j < 64; ++j) {
            // The constant changes after round 15, together with the two Boolean functions below,
            // which go from plain XOR to majority and choice.
            const uint32_t tj = j < 16 ? 0x79cc4519u : 0x7a879d8au;
            const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(tj, j % 32), 7);
            const uint32_t ss2 = ss1 ^ Rotl(a, 12);
            const uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
            const uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
            const uint32_t tt1 = ff + d + ss2 + w1[j];
            const uint32_t tt2 = gg + h + ss1 + w[j];
            // As in SHA-256, old values must move on before they are replaced; here b and f are
            // also rotated on the way.
            d = c, c = Rotl(b, 9), b = a, a = tt1, h = g, g = Rotl(f, 19), f = e, e = p0(tt2);
        }
        // SM3 folds the block into the chaining value by XOR, where SHA-256 adds.
        v[0] ^= a, v[1] ^= b, v[2] ^= c, v[3] ^= d, v[4] ^= e, v[5] ^= f, v[6] ^= g, v[7] ^= h;
    }
    return Out(v);
}

// ---- inputs ----

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    // The generator is seeded with a fixed number, so every run measures and checks the same
    // bytes.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

const std::vector<uint8_t> kSectors = RandomBytes(127 * 512, 1);
const std::vector<uint8_t> kImage = RandomBytes(1536 * 1024, 2);
const std::vector<uint8_t> kKey = RandomBytes(16, 3);

// The size is narrowed to 32 bits, which the 1.5 MiB image fits easily; a message of 4 GiB or more
// would be cut short.
std::array<uint8_t, 32> LibSha256(const std::vector<uint8_t>& m) {
    SHA256_CONTEXT c;
    SHA256_Init(c);
    SHA256_Update(c, m.data(), static_cast<uint32_t>(m.size()));
    std::array<uint8_t, 32> d{};
    SHA256_Final(c, d.data());
    return d;
}

std::array<uint8_t, 32> LibSm3(const std::vector<uint8_t>& m) {
    std::array<uint8_t, 32> d{};
    SM3_Hash(m.data(), static_cast<uint32_t>(m.size()), d.data());
    return d;
}

void VendorCipher_Library(benchmark::State& state) {
    // Copied once, outside the loop. Each iteration encrypts the previous iteration's output in
    // place, so no copying is timed.
    auto buf = kSectors;
    for (auto _ : state) {
        VendorChannelCipher(buf.data(), static_cast<uint32_t>(buf.size()), kKey.data(), CIPHER_ENCRYPT);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
void VendorCipher_ByteWise(benchmark::State& state) {
    auto buf = kSectors;
    for (auto _ : state) {
        ByteWiseVendorEncrypt(buf.data(), buf.size(), kKey.data());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
void Sha256_Library(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(LibSha256(kImage));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage.size()));
}
void Sha256_ByteWise(benchmark::State& state) {
    // The timed work includes Pad's copy of the whole image, which is part of the byte-wise
    // version's cost.
    for (auto _ : state)
        benchmark::DoNotOptimize(ByteWiseSha256(kImage));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage.size()));
}
void Sm3_Library(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(LibSm3(kImage));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage.size()));
}
void Sm3_ByteWise(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ByteWiseSm3(kImage));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImage.size()));
}

// RatioReporter finds the pairs by name, so both functions must keep the _Library and _ByteWise
// endings. Both must also share a time unit, because the reporter divides times already scaled to
// it.
BENCHMARK(VendorCipher_Library)->Unit(benchmark::kMicrosecond);
BENCHMARK(VendorCipher_ByteWise)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sha256_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256_ByteWise)->Unit(benchmark::kMillisecond);
BENCHMARK(Sm3_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(Sm3_ByteWise)->Unit(benchmark::kMillisecond);

// Prints each pair's ratio after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // The base call still prints the table. Times are kept by benchmark name, and a later run of
    // the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* pair : {"VendorCipher", "Sha256", "Sm3"}) {
            const std::string p(pair);
            // A benchmark filter can leave out half of a pair, so both names must be present. The
            // test for a positive time prevents division by zero.
            if (times_.count(p + "_Library") && times_.count(p + "_ByteWise") && times_[p + "_Library"] > 0)
                std::printf("%-13s speed-up over byte-wise: %.1fx\n", pair,
                            times_[p + "_ByteWise"] / times_[p + "_Library"]);
        }
    }

  private:
    std::map<std::string, double> times_;
};

// The cipher works in place, so each version gets its own copy of the sectors. The hashes are
// compared on 100,000 bytes, which end 32 bytes into a block, so padding of a partial block is
// checked too.
bool ReferencesAgree() {
    auto a = kSectors, b = kSectors;
    VendorChannelCipher(a.data(), static_cast<uint32_t>(a.size()), kKey.data(), CIPHER_ENCRYPT);
    ByteWiseVendorEncrypt(b.data(), b.size(), kKey.data());
    const std::vector<uint8_t> small(kImage.begin(), kImage.begin() + 100000);
    return a == b && LibSha256(small) == ByteWiseSha256(small) && LibSm3(small) == ByteWiseSm3(small);
}

} // namespace

int main(int argc, char** argv) {
    // Runs before any timing: a speed-up would mean nothing if the two sides computed different
    // results.
    if (!ReferencesAgree()) {
        std::fprintf(stderr, "byte-wise references disagree with the library\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
