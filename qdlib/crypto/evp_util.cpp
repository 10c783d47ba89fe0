/*
 * Looks up OpenSSL algorithms by name and prepares ECB cipher contexts. Both look-ups keep what
 * they fetch in a static map that owns it, so callers borrow the pointers and must not free them.
 */
#include "qdlib/crypto/evp_util.h"

#include "qdlib/platform/trace.h"

#include <map>
#include <mutex>
#include <string>

namespace qd::crypto {

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct DigestFree {
    void operator()(EVP_MD* d) const { EVP_MD_free(d); }
};

// One lock guards both maps, because look-ups may insert.
std::mutex g_mu;

} // namespace

const EVP_CIPHER* FetchCipher(const char* name) {
    static std::map<std::string, std::unique_ptr<EVP_CIPHER, CipherFree>> cache;
    std::lock_guard lock(g_mu);
    // A failed fetch leaves the slot empty, so the next call with that name tries again.
    auto& slot = cache[name];
    if (!slot) {
        slot.reset(EVP_CIPHER_fetch(nullptr, name, nullptr));
        if (!slot) DebugTrace("[ERROR]cipher %s is not available\n", name);
    }
    return slot.get();
}

const EVP_MD* FetchDigest(const char* name) {
    static std::map<std::string, std::unique_ptr<EVP_MD, DigestFree>> cache;
    std::lock_guard lock(g_mu);
    auto& slot = cache[name];
    if (!slot) {
        slot.reset(EVP_MD_fetch(nullptr, name, nullptr));
        if (!slot) DebugTrace("[ERROR]digest %s is not available\n", name);
    }
    return slot.get();
}

EvpCipherCtxPtr NewCipherCtx(const EVP_CIPHER* cipher, const unsigned char* key, bool encrypt) {
    if (cipher == nullptr) return nullptr;
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Padding is switched off after the init, once the context has its cipher; data must then come
    // in whole blocks.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        DebugTrace("[ERROR]cipher set-up failed\n");
        return nullptr;
    }
    return ctx;
}

} // namespace qd::crypto
