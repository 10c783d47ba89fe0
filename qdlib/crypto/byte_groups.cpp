/*
 * Reverses groups of bytes in place, derives a port's channel mode and key from its identify data,
 * and runs AES-128-ECB over blocks that are byte-reversed before and after the cipher. The 16-byte
 * reversal has three implementations that must give identical bytes; ReverseGroups16 takes the
 * widest one the processor supports. VendorChannelCipher gets its keyed OpenSSL context from
 * ChannelContextFor, which keeps one per thread and direction and sets the key again only when it
 * differs from the last.
 */
#include "qdlib/crypto/byte_groups.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/evp_util.h"
#include "qdlib/platform/trace.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Covers the AVX2 path as well as the SSSE3 one; without it both entry points just return false.
#define QD_HAVE_SSSE3_PATH 1
#endif

namespace qd::crypto::detail {

void ReverseGroups16Portable(uint8_t* p, std::size_t groups) {
    for (std::size_t g = 0; g < groups; ++g, p += 16) {
        // Swapping the bytes within each half and then exchanging the halves reverses all 16. Both
        // halves are loaded before either is stored because the work is in place; memcpy allows p
        // to be unaligned.
        uint64_t lo, hi;
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, p + 8, 8);
        lo = __builtin_bswap64(lo);
        hi = __builtin_bswap64(hi);
        std::memcpy(p, &hi, 8);
        std::memcpy(p + 8, &lo, 8);
    }
}

#ifdef QD_HAVE_SSSE3_PATH
// The target attribute lets this one function use SSSE3 without a build flag for the whole file,
// so it may run only after the processor check.
__attribute__((target("ssse3"))) static void ReverseGroups16Shuffle(uint8_t* p, std::size_t groups) {
    // Entry i names the source byte for output byte i, so output byte 0 comes from byte 15.
    const __m128i mask = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    for (std::size_t g = 0; g < groups; ++g, p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_shuffle_epi8(v, mask));
    }
}
#endif

#ifdef QD_HAVE_SSSE3_PATH
// Two groups per shuffle (the 256-bit shuffle works within each 128-bit
// lane, which is exactly one group); an odd last group takes the SSSE3 step.
__attribute__((target("avx2"))) static void ReverseGroups16Wide(uint8_t* p, std::size_t groups) {
    const __m256i mask = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13,
                                          12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    std::size_t g = 0;
    // Five groups take two rounds, leaving g at 4 and p 64 bytes on, where the last group is done
    // singly.
    for (; g + 2 <= groups; g += 2, p += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_shuffle_epi8(v, mask));
    }
    if (g < groups) ReverseGroups16Shuffle(p, 1);
}
#endif

// False means the buffer was not touched, so the caller can go on to the next implementation. The
// processor is asked once and the answer kept.
bool ReverseGroups16Avx2([[maybe_unused]] uint8_t* p, [[maybe_unused]] std::size_t groups) {
#ifdef QD_HAVE_SSSE3_PATH
    static const bool have = __builtin_cpu_supports("avx2");
    if (!have) return false;
    ReverseGroups16Wide(p, groups);
    return true;
#else
    return false;
#endif
}

bool ReverseGroups16Ssse3([[maybe_unused]] uint8_t* p, [[maybe_unused]] std::size_t groups) {
#ifdef QD_HAVE_SSSE3_PATH
    static const bool have = __builtin_cpu_supports("ssse3");
    if (!have) return false;
    ReverseGroups16Shuffle(p, groups);
    return true;
#else
    return false;
#endif
}

} // namespace qd::crypto::detail

namespace {

void ReverseGroups16(uint8_t* p, std::size_t groups) {
    if (!qd::crypto::detail::ReverseGroups16Avx2(p, groups) &&
        !qd::crypto::detail::ReverseGroups16Ssse3(p, groups))
        qd::crypto::detail::ReverseGroups16Portable(p, groups);
}

} // namespace

void ReverseByteGroups(uint8_t* buffer, uint8_t groupSize, uint16_t length) {
    // Groups of one byte have nothing to reverse, and a size of 0 would divide by zero below.
    if (buffer == nullptr || groupSize < 2) return;
    // Bytes past the last whole group stay as they are: length 10 with groups of 4 leaves bytes 8
    // and 9 alone.
    const uint32_t groups = length / groupSize;
    if (groupSize == 16) {
        ReverseGroups16(buffer, groups);
    } else if (groupSize == 4) {
        for (uint32_t g = 0; g < groups; ++g) {
            uint32_t w;
            std::memcpy(&w, buffer + 4 * g, 4);
            w = __builtin_bswap32(w);
            std::memcpy(buffer + 4 * g, &w, 4);
        }
    } else {
        for (uint32_t i = 0; i < groups * groupSize; i += groupSize)
            std::reverse(buffer + i, buffer + i + groupSize);
    }
}

// Running it twice with the same table restores the data, and out may equal in. The table starts
// over at each call, so data split across calls must be cut at multiples of 16.
void XorDescramble(uint8_t* out, const uint8_t* in, int length, const std::array<uint8_t, 16>& table) {
    if (out == nullptr || in == nullptr) return;
    for (int i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(in[i] ^ table[i % 16]);
}

// Together the two reversals turn round the order of the four words but keep the bytes within
// each: bytes 0..15 end up as 12 13 14 15, 8 9 10 11, 4 5 6 7, 0 1 2 3.
void VendorKeyFromIdentify(const uint8_t* identifyKey, uint8_t* aAESKey) {
    std::copy_n(identifyKey, 16, aAESKey);
    ReverseByteGroups(aAESKey, 16, 16);
    ReverseByteGroups(aAESKey, 4, 16);
}

IdentifyChannel ChannelOfIdentify(std::span<const uint8_t> identify, std::span<const uint8_t> scrambleMarker) {
    constexpr size_t kAt = VC_KEY_OFFSET, kLength = VC_KEY_LENGTH;
    IdentifyChannel c;
    // Must precede subspan, which is undefined past the end; data that is too short gives the
    // default channel.
    if (identify.size() < kAt + kLength) return c;
    const auto key = identify.subspan(kAt, kLength);
    // The marker is tested before the any-nonzero test, which a marker with a nonzero byte would
    // also pass. A marker of another length matches nothing.
    if (scrambleMarker.size() == kLength && std::equal(key.begin(), key.end(), scrambleMarker.begin())) {
        c.mode = AES_MODE_SCRAMBLE;
        std::copy(key.begin(), key.end(), c.portKey.begin());
    } else if (std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; })) {
        c.mode = AES_MODE_DEVICE_KEY;
        VendorKeyFromIdentify(key.data(), c.portKey.data());
    }
    return c;
}

namespace {

// A keyed AES-128-ECB context per thread and direction, keyed again only when
// another port key comes: a worker thread serves one port, so its context is
// set up once, and no lock is shared between threads.
struct ChannelContext {
    qd::crypto::EvpCipherCtxPtr ctx;
    std::array<uint8_t, 16> aAESKey{};
    // aAESKey may be compared only while this is true; before the first set-up, or after a failed
    // one, it does not describe the context.
    bool keyed = false;
    ~ChannelContext() { OPENSSL_cleanse(aAESKey.data(), aAESKey.size()); }
};

// The returned context belongs to the calling thread and must not be freed or handed to another.
// Keeping one per direction means alternating between the two does not force the key to be set
// again.
EVP_CIPHER_CTX* ChannelContextFor(const uint8_t* aAESKey, int dir) {
    static const EVP_CIPHER* const cipher = qd::crypto::FetchCipher("AES-128-ECB");
    thread_local ChannelContext contexts[2];
    const bool encrypt = dir == CIPHER_ENCRYPT;
    ChannelContext& c = contexts[encrypt ? 0 : 1];
    if (c.keyed && std::memcmp(c.aAESKey.data(), aAESKey, 16) == 0) return c.ctx.get();
    // Cleared before the attempt, so a failure cannot leave the old key looking current.
    c.keyed = false;
    // The word cipher takes each little-endian key word most significant
    // byte first, which turns every 4 bytes of aAESKey around.
    std::array<uint8_t, 16> key;
    // Bytes 4 to 7 are taken from 7, 6, 5, 4. For a key from VendorKeyFromIdentify, the result is
    // the identify bytes in fully reversed order.
    for (int i = 0; i < 16; ++i)
        key[i] = aAESKey[(i & ~3) + 3 - (i & 3)];
    if (!c.ctx) {
        c.ctx = qd::crypto::NewCipherCtx(cipher, key.data(), encrypt);
    } else if (EVP_CipherInit_ex2(c.ctx.get(), nullptr, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
        DebugTrace("[ERROR]cipher set-up failed\n");
        c.ctx.reset();
    }
    OPENSSL_cleanse(key.data(), key.size());
    if (!c.ctx) return nullptr;
    std::copy_n(aAESKey, 16, c.aAESKey.begin());
    c.keyed = true;
    return c.ctx.get();
}

} // namespace

bool VendorChannelCipher(uint8_t* data, uint32_t length, const uint8_t* aAESKey, int dir) {
    // Null data is accepted only with length 0. The upper limit also keeps the loop's offset from
    // wrapping in 32 bits.
    if (length % 16 != 0 || length > 0x7FFFFFF0u || (length != 0 && data == nullptr) || aAESKey == nullptr ||
        (dir != CIPHER_ENCRYPT && dir != CIPHER_DECRYPT))
        return false;
    EVP_CIPHER_CTX* ctx = ChannelContextFor(aAESKey, dir);
    if (!ctx) return false;
    // Chunks small enough to stay in the first-level cache between the
    // reversal, the cipher and the reversal back.
    constexpr uint32_t kChunk = 4096;
    bool ok = true;
    // A length of 10000 runs as 4096, 4096 and 1808 bytes; ECB needs nothing carried between them.
    // After a failure the earlier chunks stay converted, so the caller must not use the buffer
    // when false comes back.
    for (uint32_t at = 0; ok && at < length; at += kChunk) {
        const uint32_t n = std::min(kChunk, length - at);
        uint8_t* p = data + at;
        ReverseGroups16(p, n / 16);
        int outLen = 0;
        ok = EVP_CipherUpdate(ctx, p, &outLen, p, static_cast<int>(n)) == 1 &&
             static_cast<uint32_t>(outLen) == n;
        ReverseGroups16(p, n / 16);
    }
    if (!ok) DebugTrace("[ERROR]vendor channel cipher failed\n");
    return ok;
}
