// Address space reserved in one piece: pages are given only when first
// written (no swap reserved), and the whole range goes back in one call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd::platform {

// bytes of zeroed, readable and writable memory; nullptr on failure.
uint8_t* ReserveZeroedPages(std::size_t bytes);
// Gives back a range ReserveZeroedPages returned (same size).
void ReleasePages(uint8_t* base, std::size_t bytes);

} // namespace qd::platform
