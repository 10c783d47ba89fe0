// Small owners and look-ups for the OpenSSL objects the crypto folder uses.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace qd::crypto {

struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// Fetched once per process and kept; nullptr (traced) when the provider
// does not offer the algorithm.
const EVP_CIPHER* FetchCipher(const char* name);
const EVP_MD* FetchDigest(const char* name);

// A cipher context keyed for ECB without padding, or nullptr (traced).
EvpCipherCtxPtr NewCipherCtx(const EVP_CIPHER* cipher, const unsigned char* key, bool encrypt);

} // namespace qd::crypto
