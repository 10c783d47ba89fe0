/*
 * Maps private anonymous memory straight from the kernel and unmaps it, turning mmap's MAP_FAILED
 * into a null pointer for callers.
 */
#include "qdlib/platform/memory.h"

#include <sys/mman.h>

namespace qd::platform {

uint8_t* ReserveZeroedPages(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void ReleasePages(uint8_t* base, std::size_t bytes) {
    if (base) ::munmap(base, bytes);
}

} // namespace qd::platform
