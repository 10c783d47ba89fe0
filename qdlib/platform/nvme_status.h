// The split of an NVMe completion's status field, as the kernel reports it:
// (SCT << 8) | SC in bits 0..10, then CRD (11..12), More (13) and Do Not
// Retry (14). The NVMe backend needs it below the wire layouts that build on
// it (qdlib/records/nvme_wire.h).
#pragma once

#include <cstdint>

namespace qd {

// Status code type and code without CRD, More and DNR.
constexpr uint16_t StatusCodeOf(uint16_t st) {
    return st & 0x7FF;
}
constexpr uint16_t kNvmeDnr = 0x4000;

} // namespace qd
