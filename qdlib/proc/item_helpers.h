// Small helpers the production items share.
#pragma once

#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/scsi_passthrough.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qd::proc::items {

inline bool Fits(std::span<uint8_t> buffer, size_t need, const char* who) {
    if (buffer.size() >= need) return true;
    DebugTrace("######### - %s - buffer of %zu bytes is too small\n", who, buffer.size());
    return false;
}

// The port's encrypt mode for page reads, 0 without encryption.
inline uint8_t EncryptModeOf(uint8_t port) {
    return AP_Instance[port].bEncryptionMode ? AP_Instance[port].ucEncryptMode : 0;
}

// True when a command on the port since `mark` went unanswered: the drive is gone and
// the next die or block would only wait out another time-out.
inline bool DriveGone(uint8_t port, uint32_t mark) {
    return qd::transport::UnansweredCount(port) != mark;
}

} // namespace qd::proc::items
