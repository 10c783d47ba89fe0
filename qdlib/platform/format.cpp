/*
 * Formats printf arguments into a string cut at the caller's limit.
 */
#include "qdlib/platform/format.h"

#include <algorithm>
#include <cstdio>

namespace qd {

std::string VFormatText(std::size_t limit, const char* format, va_list args) {
    std::string text(limit + 1, '\0');
    const int n = std::vsnprintf(text.data(), text.size(), format, args);
    // vsnprintf returns the uncut length: with limit 4, "abcdef" gives 6 and four characters stay.
    text.resize(n > 0 ? std::min(static_cast<std::size_t>(n), limit) : 0);
    return text;
}

std::string FormatText(std::size_t limit, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = VFormatText(limit, format, args);
    va_end(args);
    return text;
}

} // namespace qd
