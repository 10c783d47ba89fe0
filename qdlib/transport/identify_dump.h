// Raw dumps of Identify Controller data. The data holds the drive's AES key
// (bytes 3072..3087); every dump of it goes through this helper, which writes
// a copy with those bytes replaced by a visible filler (not zeros, which would
// read as "no key").
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr std::array<uint8_t, 16> kRedactedKeyFiller = {'[', 'A', 'E', 'S', ' ', 'K', 'E', 'Y',
                                                               ' ', 'H', 'I', 'D', 'D', 'E', 'N', ']'};

// Writes the raw dump fileName (see WriteRawDump) of `length` Identify bytes
// with the key bytes redacted; the caller's buffer is not changed.
void WriteIdentifyRawDump(std::string_view fileName, const uint8_t* identify, uint32_t length);
