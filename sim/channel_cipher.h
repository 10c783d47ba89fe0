// The drive's side of the vendor channel's protection.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qd::sim {

// AES-128 device-key mode. `identifyKey` is what the drive reports in
// Identify Controller bytes 3072..3087; the cipher key is those bytes end for
// end. Every whole 16-byte group G of the data becomes R(AES(R(G))), R
// turning the group end for end (ECB, no chaining); a tail under 16 bytes
// stays as it is.
void ChannelEncipher(const std::array<uint8_t, 16>& identifyKey, std::span<uint8_t> data);
void ChannelDecipher(const std::array<uint8_t, 16>& identifyKey, std::span<uint8_t> data);

// Scramble mode: XOR with the shared table; its own inverse.
void ChannelScramble(std::span<uint8_t> data);

} // namespace qd::sim
