// Byte-order helpers for explicit serialisers, and bounded copies into fixed
// character fields. Every read and write names its offset; none copies a
// struct over a wire or file layout.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace qd {

inline uint16_t GetLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLe64(const uint8_t* p) {
    return GetLe32(p) | (static_cast<uint64_t>(GetLe32(p + 4)) << 32);
}
inline uint16_t GetBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t GetBe64(const uint8_t* p) {
    return (static_cast<uint64_t>(GetBe32(p)) << 32) | GetBe32(p + 4);
}

// The writers store the value in the named byte order with one move (a byte
// swap where the host's order differs), not byte by byte: command blocks and
// submission entries are built per command.
namespace bytes_detail {
template <typename T> T InOrder(T v, std::endian order) {
    if (order == std::endian::native) return v;
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(v));
}
template <typename T> void Put(uint8_t* p, T v, std::endian order) {
    static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
    const T ordered = InOrder(v, order);
    std::memcpy(p, &ordered, sizeof ordered);
}
} // namespace bytes_detail

inline void PutLe16(uint8_t* p, uint16_t v) {
    bytes_detail::Put(p, v, std::endian::little);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    bytes_detail::Put(p, v, std::endian::little);
}
inline void PutLe64(uint8_t* p, uint64_t v) {
    bytes_detail::Put(p, v, std::endian::little);
}
inline void PutBe16(uint8_t* p, uint16_t v) {
    bytes_detail::Put(p, v, std::endian::big);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
    bytes_detail::Put(p, v, std::endian::big);
}

// Copies text into a fixed character field of N bytes: at most N - 1
// characters, always terminated, the rest of the field zeroed.
template <std::size_t N> void CopyText(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

// Reads a fixed character field as text: up to the first NUL or the field's end.
template <std::size_t N> std::string_view TextOf(const char (&field)[N]) {
    const void* nul = std::memchr(field, 0, N);
    return std::string_view(field, nul ? static_cast<const char*>(nul) - field : N);
}

} // namespace qd
