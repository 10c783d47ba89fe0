// The block cipher library: one ECB entry point over arrays of 32-bit words,
// AES (128/192/256-bit keys) and SM4 behind it, and the GF(2^m) arithmetic
// the AES round constants and field examples are defined by. The block
// primitives come from OpenSSL libcrypto; the word packing is ours.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

enum CIPHER_ALG : int {
    CIPHER_ALG_AES = 0,
    CIPHER_ALG_SM4 = 1,
};

enum CIPHER_DIR : int {
    CIPHER_ENCRYPT = 0,
    CIPHER_DECRYPT = 1,
};

enum AES_KEY_SIZE : int {
    AES_KEY_128 = 0,
    AES_KEY_192 = 1,
    AES_KEY_256 = 2,
};

struct CipherEvpState; // OpenSSL cipher context, owned by the context below

// One cipher set-up: sizes, key bytes and the block buffers. Enciphering runs
// from inBlock to outBlock, deciphering from outBlock back to inBlock.
struct CIPHER_CONTEXT {
    uint32_t m = 8; // degree of GF(2^m)
    uint32_t polynomial = 0x11B;
    int Nk = 0; // key words (AES)
    int Nb = 4; // block words
    int Nr = 0; // rounds (AES)
    int alg = -1;
    int dir = -1;
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> inBlock{};
    std::array<uint8_t, 16> outBlock{};
    std::unique_ptr<CipherEvpState> evp;

    CIPHER_CONTEXT();
    ~CIPHER_CONTEXT();
    CIPHER_CONTEXT(const CIPHER_CONTEXT&) = delete;
    CIPHER_CONTEXT& operator=(const CIPHER_CONTEXT&) = delete;
};

// ECB over `count` words, 4 words per block; each word is taken most
// significant byte first, and so is each key word (4, 6 or 8 words for AES by
// keySize, 4 for SM4). Enciphering reads plain and writes cipher, deciphering
// the reverse. The output is cleared first, so the count mod 4 words past the
// last whole block come back zero. The input is read before the output is
// written, so plain and cipher may be the same array.
void BlockCipherECB(int alg, int dir, uint32_t* plain, uint32_t* cipher, int count, int keySize,
                    const uint32_t* key);

// Builds a context; false (traced) for an unknown algorithm or key size, or
// when the cipher cannot be set up.
bool Cipher_InitContext(CIPHER_CONTEXT& ctx, int alg, int keySize, const uint32_t* key, int dir, int count);
bool AES_InitContext(CIPHER_CONTEXT& ctx, int keySize, const uint8_t* keyBytes, int dir);
bool SM4_InitContext(CIPHER_CONTEXT& ctx, const uint8_t* keyBytes, int dir);
// Runs one block (inBlock -> outBlock enciphering, outBlock -> inBlock
// deciphering). False when the context was not set up for alg and dir.
bool Cipher_CryptBlock(CIPHER_CONTEXT& ctx, int alg, int dir);
// Releases the cipher and wipes the key material.
void Cipher_FreeContext(CIPHER_CONTEXT& ctx, int alg);

// GF(2^m) arithmetic over unsigned values, m and the reduction polynomial
// given. m must lie in 1..16. An operand of 2^m or more (or an unusable
// polynomial) is traced with the routine's message and gives 0.
uint32_t GF_Add(uint32_t a, uint32_t b, uint32_t m);
uint32_t GF_Sub(uint32_t a, uint32_t b, uint32_t m);
uint32_t GF_Mul(uint32_t a, uint32_t b, uint32_t m, uint32_t polynomial);
uint32_t GF_Pow(uint32_t a, int e, uint32_t m, uint32_t polynomial);
uint32_t GF_Div(uint32_t a, uint32_t b, uint32_t m, uint32_t polynomial);
// The element as m bit values, least significant first; false (nothing
// written) for an element of 2^m or more.
bool Num2Bin(uint32_t a, uint32_t m, uint8_t* bits);
uint32_t BitsToNumMsbFirst(const uint8_t* bits, uint32_t m);
uint32_t BitsToNumLsbFirst(const uint8_t* bits, uint32_t m);
