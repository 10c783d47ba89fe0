// SHA-256 for the image digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qd::image {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);

} // namespace qd::image
