/*
 * Computes SHA-256 and SM3 digests of bytes in memory, with a fresh context per call that is
 * initialised, fed in chunks and finished.
 */
#include "qdlib/image/digest.h"

#include "qdlib/crypto/digest.h"

#include <algorithm>

namespace qd::image {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
    static_assert(DIGEST_SIZE == 32);
    SHA256_CONTEXT ctx;
    SHA256_Init(ctx);
    // The context takes 32-bit lengths.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    // Chunks of 1 GiB keep the cast below from cutting a length: 2.5 GiB goes in as 1, 1 and 0.5
    // GiB. Empty data skips the loop and gives the digest of the empty message.
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, data.size() - at);
        SHA256_Update(ctx, data.data() + at, static_cast<uint32_t>(n));
    }
    std::array<uint8_t, 32> out{};
    // A failed digest stays zero and so never matches a stored one.
    if (!SHA256_Final(ctx, out.data())) out.fill(0);
    return out;
}

std::array<uint8_t, 32> Sm3(std::span<const uint8_t> data) {
    SM3_CONTEXT ctx;
    SM3_Init(ctx);
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, data.size() - at);
        SM3_Update(ctx, data.data() + at, static_cast<uint32_t>(n));
    }
    std::array<uint8_t, 32> out{};
    // Cleared again after a failure, whatever SM3_Final has left in the array.
    if (!SM3_Final(ctx, out.data())) out.fill(0);
    return out;
}

} // namespace qd::image
