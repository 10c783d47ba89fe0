// SHA-256 over a span, for the image digest (the crypto library's SHA-256).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qd::image {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);

} // namespace qd::image
