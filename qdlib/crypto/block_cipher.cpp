/*
 * Enciphers and deciphers arrays of 32-bit words in ECB mode through OpenSSL, and does arithmetic
 * in GF(2^m). BlockCipherECB handles a whole array: it builds a context, passes the words through
 * a byte buffer in chunks, and releases the context. A caller working block by block sets up a
 * CIPHER_CONTEXT first, then uses Cipher_CryptBlock, which checks the algorithm and direction
 * recorded at set-up. The GF routines stand apart from the cipher path; division rests on GF_Pow,
 * and that on GF_Mul.
 */
#include "qdlib/crypto/block_cipher.h"

#include "qdlib/crypto/evp_util.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

struct CipherEvpState {
    qd::crypto::EvpCipherCtxPtr ctx;
};

// Constructor and destructor are defined here because the unique_ptr member needs the complete
// CipherEvpState, which the header only declares.
CIPHER_CONTEXT::CIPHER_CONTEXT() = default;
CIPHER_CONTEXT::~CIPHER_CONTEXT() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to
    // die.
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(inBlock.data(), inBlock.size());
    OPENSSL_cleanse(outBlock.data(), outBlock.size());
}

namespace {

// Each cipher is fetched once per process; later calls take no lock.
const EVP_CIPHER* CipherFor(int alg, int keySize) {
    using qd::crypto::FetchCipher;
    if (alg == CIPHER_ALG_SM4) {
        static const EVP_CIPHER* const sm4 = FetchCipher("SM4-ECB");
        return sm4;
    }
    switch (keySize) {
    case AES_KEY_128: {
        static const EVP_CIPHER* const aes128 = FetchCipher("AES-128-ECB");
        return aes128;
    }
    case AES_KEY_192: {
        static const EVP_CIPHER* const aes192 = FetchCipher("AES-192-ECB");
        return aes192;
    }
    case AES_KEY_256: {
        static const EVP_CIPHER* const aes256 = FetchCipher("AES-256-ECB");
        return aes256;
    }
    // Not reached from AES_InitContext, which checks the range before it asks.
    default:
        return nullptr;
    }
}

// Any dir other than CIPHER_ENCRYPT sets up deciphering, so the direction must be checked before
// this, as Cipher_InitContext does. The new state is handed to ctx only once OpenSSL has accepted
// the key.
bool StartCipher(CIPHER_CONTEXT& ctx, const EVP_CIPHER* cipher, const uint8_t* keyBytes, int dir) {
    auto state = std::make_unique<CipherEvpState>();
    state->ctx = qd::crypto::NewCipherCtx(cipher, keyBytes, dir == CIPHER_ENCRYPT);
    if (!state->ctx) return false;
    ctx.evp = std::move(state);
    ctx.dir = dir;
    return true;
}

// One pass of whole blocks through an initialised context.
bool RunBlocks(CIPHER_CONTEXT& ctx, const uint8_t* in, uint8_t* out, int length) {
    // length must be a multiple of 16. OpenSSL may report fewer bytes than it was given, for
    // example when deciphering with padding on holds back the last block; the comparison turns
    // that into a failure.
    int outLen = 0;
    return EVP_CipherUpdate(ctx.evp->ctx.get(), out, &outLen, in, length) == 1 && outLen == length;
}

} // namespace

// keyBytes must hold Nk * 4 bytes. keySize indexes both tables, so its range is checked first:
// AES_KEY_256 (2) gives Nk 8, Nr 14 and a copy of 32 bytes.
bool AES_InitContext(CIPHER_CONTEXT& ctx, int keySize, const uint8_t* keyBytes, int dir) {
    static constexpr int kNk[] = {4, 6, 8};
    static constexpr int kNr[] = {10, 12, 14};
    if (keySize < AES_KEY_128 || keySize > AES_KEY_256) {
        DebugTrace("[ERROR]AES key size %d is not supported\n", keySize);
        return false;
    }
    ctx.m = 8;
    ctx.polynomial = 0x11B;
    ctx.Nk = kNk[keySize];
    ctx.Nb = 4;
    ctx.Nr = kNr[keySize];
    ctx.alg = CIPHER_ALG_AES;
    std::copy_n(keyBytes, ctx.Nk * 4, ctx.key.begin());
    return StartCipher(ctx, CipherFor(CIPHER_ALG_AES, keySize), ctx.key.data(), dir);
}

bool SM4_InitContext(CIPHER_CONTEXT& ctx, const uint8_t* keyBytes, int dir) {
    DebugTrace(dir == CIPHER_ENCRYPT ? "Encryp mode\n" : "Decode mode\n");
    ctx.alg = CIPHER_ALG_SM4;
    ctx.Nk = 4;
    ctx.Nb = 4;
    ctx.Nr = 32;
    // SM4 has a single key length of 16 bytes, which is why no key size is passed in.
    std::copy_n(keyBytes, 16, ctx.key.begin());
    return StartCipher(ctx, CipherFor(CIPHER_ALG_SM4, 0), ctx.key.data(), dir);
}

bool Cipher_InitContext(CIPHER_CONTEXT& ctx, int alg, int keySize, const uint32_t* key, int dir,
                        int /*count*/) {
    // Direction, algorithm and key size are all checked before key is read or ctx is changed.
    if (dir != CIPHER_ENCRYPT && dir != CIPHER_DECRYPT) {
        DebugTrace("[ERROR]cipher direction %d is not supported\n", dir);
        return false;
    }
    int words = 0;
    if (alg == CIPHER_ALG_AES) {
        if (keySize < AES_KEY_128 || keySize > AES_KEY_256) {
            DebugTrace("[ERROR]AES key size %d is not supported\n", keySize);
            return false;
        }
        // Key sizes 0, 1 and 2 give 4, 6 and 8 words.
        words = 4 + 2 * keySize;
    } else if (alg == CIPHER_ALG_SM4) {
        words = 4;
    } else {
        DebugTrace("[ERROR]cipher algorithm %d is not supported\n", alg);
        return false;
    }
    // Key byte 4i + j is bits 31-8j..24-8j of key word i.
    std::array<uint8_t, 32> keyBytes{};
    // A key word 0x00112233 becomes the bytes 00 11 22 33 whatever the host's byte order.
    for (int i = 0; i < words; ++i)
        qd::PutBe32(keyBytes.data() + 4 * i, key[i]);
    const bool ok = alg == CIPHER_ALG_AES ? AES_InitContext(ctx, keySize, keyBytes.data(), dir)
                                          : SM4_InitContext(ctx, keyBytes.data(), dir);
    // Wiped whether or not the set-up worked; the context keeps its own copy of the key.
    OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
    return ok;
}

bool Cipher_CryptBlock(CIPHER_CONTEXT& ctx, int alg, int dir) {
    // The evp test covers a context that was not set up or has been freed. ECB carries nothing
    // from block to block, so one context serves any number of calls.
    if (!ctx.evp || ctx.alg != alg || ctx.dir != dir) return false;
    if (dir == CIPHER_ENCRYPT) return RunBlocks(ctx, ctx.inBlock.data(), ctx.outBlock.data(), 16);
    return RunBlocks(ctx, ctx.outBlock.data(), ctx.inBlock.data(), 16);
}

void Cipher_FreeContext(CIPHER_CONTEXT& ctx, int /*alg*/) {
    // With evp gone and alg and dir at -1, Cipher_CryptBlock refuses the context until it is set
    // up again. The block buffers are left for the destructor to wipe.
    ctx.evp.reset();
    OPENSSL_cleanse(ctx.key.data(), ctx.key.size());
    ctx.alg = -1;
    ctx.dir = -1;
}

void BlockCipherECB(int alg, int dir, uint32_t* plain, uint32_t* cipher, int count, int keySize,
                    const uint32_t* key) {
    if (count <= 0 || plain == nullptr || cipher == nullptr || key == nullptr) return;
    const uint32_t* input = dir == CIPHER_ENCRYPT ? plain : cipher;
    uint32_t* output = dir == CIPHER_ENCRYPT ? cipher : plain;

    CIPHER_CONTEXT ctx;
    if (!Cipher_InitContext(ctx, alg, keySize, key, dir, count)) {
        // There is no return value, so a failed set-up shows only as an all-zero output and a
        // trace line.
        std::fill_n(output, count, 0u);
        return;
    }

    // Whole blocks go through the cipher a chunk at a time; each word enters
    // and leaves most significant byte first.
    constexpr int kChunkWords = 1024;
    // 1024 words are 256 blocks, so a chunk boundary does not split a block.
    std::array<uint8_t, kChunkWords * 4> buf;
    // With count 2050 this is 2048: two chunks are run and the last two words come back zero.
    const int wholeWords = count / 4 * 4;
    bool ok = true;
    for (int w = 0; w < wholeWords && ok; w += kChunkWords) {
        const int n = std::min(kChunkWords, wholeWords - w);
        // The chunk is read completely before any of its output is written, which is what lets
        // input and output be the same array.
        for (int i = 0; i < n; ++i)
            qd::PutBe32(buf.data() + 4 * i, input[w + i]);
        ok = RunBlocks(ctx, buf.data(), buf.data(), n * 4);
        for (int i = 0; i < n; ++i)
            output[w + i] = ok ? qd::GetBe32(buf.data() + 4 * i) : 0;
    }
    // Chunks finished before the failure are cleared too, so no partial result remains.
    if (!ok) {
        DebugTrace("[ERROR]block cipher failed\n");
        std::fill_n(output, wholeWords, 0u);
    }
    // Done after the loop, because in place these words belong to the input as well.
    std::fill(output + wholeWords, output + count, 0u);
    OPENSSL_cleanse(buf.data(), buf.size());
    Cipher_FreeContext(ctx, alg);
}

// ---- GF(2^m) ----

namespace {

// The upper bound keeps 1u << m and 2u << m well inside 32 bits.
bool FieldOk(uint32_t m) {
    return m >= 1 && m <= 16;
}
// FieldOk comes first so that the shift is not evaluated for an m of 32 or more, which would be
// undefined.
bool InField(uint32_t a, uint32_t m) {
    return FieldOk(m) && a < (1u << m);
}
// Asks for degree exactly m and a constant term of 1: for m = 8, 0x11B has bits 8 and 0 set and is
// below 0x200. Irreducibility is not tested; that is up to the caller.
bool PolynomialOk(uint32_t p, uint32_t m) {
    return FieldOk(m) && (p & (1u << m)) != 0 && (p & 1u) != 0 && p < (2u << m);
}

} // namespace

uint32_t GF_Add(uint32_t a, uint32_t b, uint32_t m) {
    if (!InField(a, m) || !InField(b, m)) {
        DebugTrace("[GF-ADD]WRONG NUMBER FOR GF(2^%u)! \n", m);
        return 0;
    }
    return a ^ b;
}

uint32_t GF_Sub(uint32_t a, uint32_t b, uint32_t m) {
    if (!InField(a, m) || !InField(b, m)) {
        DebugTrace("[GF-SUB]WRONG NUMBER FOR GF(2^%u)! \n", m);
        return 0;
    }
    // Each element is its own negative in GF(2^m), so subtraction is the same XOR as addition.
    return a ^ b;
}

uint32_t GF_Mul(uint32_t a, uint32_t b, uint32_t m, uint32_t polynomial) {
    if (!InField(a, m) || !InField(b, m)) {
        DebugTrace("[GF-MUL]WRONG NUMBER FOR GF(2^%u)! \n", m);
        return 0;
    }
    if (!PolynomialOk(polynomial, m)) {
        DebugTrace("[GF-MUL]WRONG PRIMITIVE POLYNOMIAL FOR GF(2^%u)! \n", m);
        return 0;
    }
    const uint32_t top = 1u << m;
    const uint32_t low = polynomial & (top - 1);
    uint32_t result = 0;
    // Takes the bits of b from the top down: double the result, reduce it, then add a if the bit
    // is set. For 0x80 times 2 with 0x11B, bit 1 makes the result 0x80, the next doubling gives
    // 0x100, and the reduction leaves 0x1B.
    for (uint32_t i = 0; i < m; ++i) {
        result <<= 1;
        if (result & top) result = (result & ~top) ^ low;
        if (b & (1u << (m - 1 - i))) result ^= a;
    }
    return result;
}

uint32_t GF_Pow(uint32_t a, int e, uint32_t m, uint32_t polynomial) {
    if (!FieldOk(m)) {
        DebugTrace("[GF-MUL]WRONG NUMBER FOR GF(2^%u)! \n", m);
        return 0;
    }
    if (!InField(a, m)) {
        DebugTrace("[GF-MUL]WRONG NUMBER FOR GF(2^%u)! \n", m);
        return 0;
    }
    // Nonzero elements of the field satisfy a^(2^m - 1) = 1, so the exponent can be taken modulo
    // that order. C++ keeps the sign in %, hence the correction: for m = 8, e = -1 becomes 254,
    // the exponent of the inverse.
    const int order = static_cast<int>((1u << m) - 1);
    e %= order;
    if (e < 0) e += order;
    uint32_t result = 1;
    for (int i = 0; i < e; ++i)
        result = GF_Mul(result, a, m, polynomial);
    return result;
}

uint32_t GF_Div(uint32_t a, uint32_t b, uint32_t m, uint32_t polynomial) {
    // For m above 1 a zero b has the power 0 here, so dividing by zero yields 0 without a trace.
    return GF_Mul(a, GF_Pow(b, -1, m, polynomial), m, polynomial);
}

bool Num2Bin(uint32_t a, uint32_t m, uint8_t* bits) {
    if (!InField(a, m)) {
        DebugTrace("[Num2Bin]WRONG NUMBER FOR GF(2^%u)! \n", m);
        return false;
    }
    // bits needs room for m bytes, one per bit: 6 with m = 4 gives 0, 1, 1, 0.
    for (uint32_t i = 0; i < m; ++i)
        bits[i] = static_cast<uint8_t>((a >> i) & 1u);
    return true;
}

// Only bit 0 of each byte counts, and reading stops after 32 of them. The bytes 1, 0, 0, 0 give 8
// here and 1 in BitsToNumLsbFirst, which is the one that undoes Num2Bin.
uint32_t BitsToNumMsbFirst(const uint8_t* bits, uint32_t m) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < m && i < 32; ++i)
        v = (v << 1) | (bits[i] & 1u);
    return v;
}

uint32_t BitsToNumLsbFirst(const uint8_t* bits, uint32_t m) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < m && i < 32; ++i)
        v |= static_cast<uint32_t>(bits[i] & 1u) << i;
    return v;
}
