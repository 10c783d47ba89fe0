// SHA-256 (FIPS 180-4) and SM3 (GB/T 32905) in the Init/Update/Final form the
// loader-block code uses. The digests come from OpenSSL libcrypto.
#pragma once

#include "qdlib/crypto/evp_util.h"

#include <cstdint>

constexpr uint32_t DIGEST_SIZE = 32;

struct SHA256_CONTEXT {
    qd::crypto::EvpMdCtxPtr md;
};

struct SM3_CONTEXT {
    qd::crypto::EvpMdCtxPtr md;
};

// Update and Final on a context whose Init failed (traced) do nothing, and
// Final then returns false with a zero digest; the digest is written in its
// standard byte order.
void SHA256_Init(SHA256_CONTEXT& ctx);
void SHA256_Update(SHA256_CONTEXT& ctx, const uint8_t* data, uint32_t length);
bool SHA256_Final(SHA256_CONTEXT& ctx, uint8_t* digest);

void SM3_Init(SM3_CONTEXT& ctx);
void SM3_Update(SM3_CONTEXT& ctx, const uint8_t* data, uint32_t length);
// Also clears the context; Init starts it again.
bool SM3_Final(SM3_CONTEXT& ctx, uint8_t* digest);
bool SM3_Hash(const uint8_t* data, uint32_t length, uint8_t* digest);
