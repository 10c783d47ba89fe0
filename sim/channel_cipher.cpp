/*
 * Applies the vendor channel's cipher or scramble to a buffer in place, building the key anew from
 * the identify bytes on each cipher call.
 */
#include "sim/channel_cipher.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/byte_groups.h"
#include "qdlib/records/vendor_wire.h"

#include <cstdlib>

namespace qd::sim {

namespace {

void Channel(const std::array<uint8_t, 16>& identifyKey, std::span<uint8_t> data, int dir) {
    // The same composition the host runs, over the whole 16-byte groups.
    std::array<uint8_t, 16> aesKey;
    VendorKeyFromIdentify(identifyKey.data(), aesKey.data());
    // Rounds down to whole groups: 40 bytes give 32.
    const uint32_t whole = static_cast<uint32_t>(data.size() / 16 * 16);
    // A cipher failure ends the program, so callers never go on with unprocessed data.
    if (!VendorChannelCipher(data.data(), whole, aesKey.data(), dir)) std::abort();
}

} // namespace

void ChannelEncipher(const std::array<uint8_t, 16>& identifyKey, std::span<uint8_t> data) {
    Channel(identifyKey, data, CIPHER_ENCRYPT);
}

void ChannelDecipher(const std::array<uint8_t, 16>& identifyKey, std::span<uint8_t> data) {
    Channel(identifyKey, data, CIPHER_DECRYPT);
}

void ChannelScramble(std::span<uint8_t> data) {
    XorDescramble(data.data(), data.data(), static_cast<int>(data.size()));
}

} // namespace qd::sim
