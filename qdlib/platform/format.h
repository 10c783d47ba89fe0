// printf into a std::string, cut at a limit as the fixed buffers of the
// design's texts cut them (each caller keeps its own limit).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace qd {

// At most limit characters of the formatted text; empty on a format error.
std::string VFormatText(std::size_t limit, const char* format, va_list args);
std::string FormatText(std::size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace qd
