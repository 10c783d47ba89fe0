/*
 * Wraps OpenSSL's EVP digests as two sets of Init, Update and Final calls that share three
 * helpers. StartDigest makes the context, Feed adds data and Finish writes the result and frees
 * the context. The context pointer doubles as the error flag: a failed step leaves it null, later
 * updates then return at once, and Finish reports the failure.
 */
#include "qdlib/crypto/digest.h"

#include "qdlib/platform/trace.h"

#include <cstring>

namespace {

qd::crypto::EvpMdCtxPtr StartDigest(const char* name) {
    const EVP_MD* md = qd::crypto::FetchDigest(name);
    if (md == nullptr) return nullptr;
    qd::crypto::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) {
        DebugTrace("[ERROR]%s set-up failed\n", name);
        return nullptr;
    }
    return ctx;
}

void Feed(qd::crypto::EvpMdCtxPtr& md, const uint8_t* data, uint32_t length) {
    if (!md || length == 0) return;
    if (data == nullptr || EVP_DigestUpdate(md.get(), data, length) != 1) {
        DebugTrace("[ERROR]digest update failed\n");
        md.reset(); // Final then reports the failure instead of a wrong digest
    }
}

// The length check holds the result to the 32 bytes that callers provide. Any failure zeroes the
// digest, so a partial value cannot pass for a result.
bool Finish(qd::crypto::EvpMdCtxPtr& md, uint8_t* digest) {
    unsigned int n = 0;
    const bool ok = md && EVP_DigestFinal_ex(md.get(), digest, &n) == 1 && n == DIGEST_SIZE;
    if (!ok) {
        std::memset(digest, 0, DIGEST_SIZE);
        DebugTrace("[ERROR]digest failed\n");
    }
    md.reset();
    return ok;
}

} // namespace

void SHA256_Init(SHA256_CONTEXT& ctx) {
    ctx.md = StartDigest("SHA2-256");
}
void SHA256_Update(SHA256_CONTEXT& ctx, const uint8_t* data, uint32_t length) {
    Feed(ctx.md, data, length);
}
bool SHA256_Final(SHA256_CONTEXT& ctx, uint8_t* digest) {
    return Finish(ctx.md, digest);
}

void SM3_Init(SM3_CONTEXT& ctx) {
    ctx.md = StartDigest("SM3");
}
void SM3_Update(SM3_CONTEXT& ctx, const uint8_t* data, uint32_t length) {
    Feed(ctx.md, data, length);
}
bool SM3_Final(SM3_CONTEXT& ctx, uint8_t* digest) {
    return Finish(ctx.md, digest);
}

bool SM3_Hash(const uint8_t* data, uint32_t length, uint8_t* digest) {
    SM3_CONTEXT ctx;
    SM3_Init(ctx);
    SM3_Update(ctx, data, length);
    return SM3_Final(ctx, digest);
}
