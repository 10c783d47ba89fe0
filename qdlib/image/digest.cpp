#include "qdlib/image/digest.h"

#include <openssl/sha.h>

namespace qd::image {

namespace {
// Stand-in until the crypto library's SHA-256 is available.
std::array<uint8_t, 32> Sha256ViaOpenSsl(std::span<const uint8_t> data)
{
    std::array<uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}
} // namespace

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) { return Sha256ViaOpenSsl(data); }

} // namespace qd::image
