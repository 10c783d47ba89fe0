// Byte routines of the vendor channel: the group reversal around the
// word-oriented cipher, the scramble-mode de-scrambler, the vendor
// channel's AES-128 composition, and the channel's security read from a
// drive's Identify, shared by the library, the programs' scans and the
// simulated drive.
#pragma once

#include "qdlib/records/types.h"
#include "qdlib/records/vendor_wire.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Reverses the byte order inside every whole group of `groupSize` bytes of
// the first `length` bytes; the length mod groupSize bytes at the end stay.
// A group size of 0 or 1 changes nothing.
void ReverseByteGroups(uint8_t* buffer, uint8_t groupSize, uint16_t length);

// out[i] = in[i] XOR table[i mod 16]; out and in may be the same. The table
// is the vendor channel's VC_DESCRAMBLE_TABLE (the one the drive firmware
// scrambles with) unless a caller passes a replacement. Scrambling and
// de-scrambling are the same operation.
void XorDescramble(uint8_t* out, const uint8_t* in, int length,
                   const std::array<uint8_t, 16>& table = VC_DESCRAMBLE_TABLE);

// The port's AES key (AP_INSTANCE aAESKey) from Identify Controller bytes
// 3072..3087: reversed in groups of 16, then of 4.
void VendorKeyFromIdentify(const uint8_t* identifyKey, uint8_t* aAESKey);

// The vendor channel's security as Identify Controller's key bytes
// (3072..3087) decide it: the scramble marker (the port key is the marker),
// a device key (the port key is VendorKeyFromIdentify of it), or zeros (off,
// the port key zeros). Identify data too short to hold the key is off; a
// marker of other than 16 bytes matches nothing. Identify comes from the
// drive, so any bytes may arrive (tests/fuzz/lineforge_answers_fuzz.cpp).
struct IdentifyChannel {
    AES_MODE mode = AES_MODE_OFF;
    std::array<uint8_t, 16> portKey{}; // the port's aAESKey
};
IdentifyChannel ChannelOfIdentify(std::span<const uint8_t> identify, std::span<const uint8_t> scrambleMarker);

// The vendor channel's protection in AES_MODE_DEVICE_KEY, in place: every
// 16-byte group G becomes R(AES-128(R(G))) under K, where R turns 16 bytes
// end for end and K is the Identify key end for end; ECB, no chaining. The
// key is the port's aAESKey (VendorKeyFromIdentify). `dir` is CIPHER_ENCRYPT
// or CIPHER_DECRYPT. False (buffer untouched) when length is not a multiple
// of 16 or the cipher cannot run.
bool VendorChannelCipher(uint8_t* data, uint32_t length, const uint8_t* aAESKey, int dir);

namespace qd::crypto::detail {

// Turns each of `groups` 16-byte groups end for end, in one pass. The
// portable form swaps byte-swapped 64-bit halves; the SSSE3 form shuffles a
// group per instruction, the AVX2 form two; each of those answers false
// (nothing done) where the processor lacks its instructions.
// ReverseByteGroups takes the widest the processor has; tests compare all.
void ReverseGroups16Portable(uint8_t* p, std::size_t groups);
bool ReverseGroups16Ssse3(uint8_t* p, std::size_t groups);
bool ReverseGroups16Avx2(uint8_t* p, std::size_t groups);

} // namespace qd::crypto::detail
