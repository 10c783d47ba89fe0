// Hex text to bytes and back for the test vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qd::test {

inline std::vector<uint8_t> Bytes(std::string_view hex) {
    std::vector<uint8_t> out;
    // Setting bit 0x20 turns capitals into small letters, so F and f both give 15. Other
    // characters are not rejected, so vectors must hold hex digits only.
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // A last digit without a partner is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
    return out;
}

inline std::string Hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The high half comes first: 0x1a becomes 1a.
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::string Hex(const std::vector<uint8_t>& v) {
    return Hex(v.data(), v.size());
}

} // namespace qd::test
