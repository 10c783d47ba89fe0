/*
 * Computes a namespace's size from its Identify data, falling back to 512-byte blocks where the
 * format is unusable.
 */
#include "qdlib/transport/namespace_format.h"

#include "qdlib/platform/bytes.h"

#include <limits>

namespace {

constexpr uint32_t kDefaultBlock = 512;
constexpr size_t kNlbaf = 25, kFlbas = 26, kLbaFormats = 128;

} // namespace

uint32_t NamespaceBlockSize(const uint8_t* id) {
    if (!id) return kDefaultBlock;
    // Bits 0..3 pick the format; bits 5..6 extend the index past 16 formats.
    const uint32_t index = (id[kFlbas] & 0x0F) | ((id[kFlbas] >> 5 & 0x03) << 4);
    // NLBAF is zero-based, so an index equal to it is still valid.
    if (index > id[kNlbaf]) return kDefaultBlock;
    const uint8_t lbads = id[kLbaFormats + 4 * index + 2];
    if (lbads < 9 || lbads > 16) return kDefaultBlock;
    return uint32_t{1} << lbads;
}

uint64_t NamespaceBlocks(const uint8_t* id) {
    return id ? qd::GetLe64(id) : 0;
}

uint64_t NamespaceBytes(const uint8_t* id) {
    const uint64_t blocks = NamespaceBlocks(id);
    const uint32_t block = NamespaceBlockSize(id);
    // Dividing first detects overflow without causing it; the block size is at least 512, never
    // zero.
    if (blocks > std::numeric_limits<uint64_t>::max() / block) return std::numeric_limits<uint64_t>::max();
    return blocks * block;
}
