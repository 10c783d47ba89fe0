// The size of a namespace from its Identify Namespace data (NVMe layout):
// NSZE (bytes 0..7) counts logical blocks of the LBA format FLBAS selects
// (byte 26), whose LBADS (byte 2 of the 4-byte format at 128 + 4 x index)
// is the block size as a power of two. A drive formatted with 4,096-byte
// blocks holds 8 times what its NSZE x 512 would say.
#pragma once

#include <cstdint>

constexpr uint32_t kIdentifyNamespaceBytes = 4096;

// Logical block size of the formatted LBA format; 512 when the data names
// no usable one (an index past NLBAF, LBADS below 9 or above 16).
uint32_t NamespaceBlockSize(const uint8_t* identifyNamespace);
// NSZE (in logical blocks).
uint64_t NamespaceBlocks(const uint8_t* identifyNamespace);
// NSZE x the block size, in bytes (saturating at UINT64_MAX).
uint64_t NamespaceBytes(const uint8_t* identifyNamespace);
