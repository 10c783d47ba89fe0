// SHA-256 and SM3 over a span, for the image digest (the crypto library's).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qd::image {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);
// SM3, the digest of drives that run the SM3/SM4 security; a failed digest
// is all zero.
std::array<uint8_t, 32> Sm3(std::span<const uint8_t> data);

} // namespace qd::image
