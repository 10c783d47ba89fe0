// How the Linux backends report a failed system call.
#pragma once

#include "qdlib/platform/storage_io.h"

#include <cerrno>

namespace qd::platform {

inline IoStatus StatusOfErrno(int err) {
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return IoStatus::NoDevice;
    case EBUSY:
        return IoStatus::Busy;
    case ETIMEDOUT:
        return IoStatus::Timeout;
    case ENOTTY:
    case EOPNOTSUPP:
        return IoStatus::Unsupported;
    default:
        return IoStatus::TransportError;
    }
}

} // namespace qd::platform
