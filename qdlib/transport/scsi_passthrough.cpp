#include "qdlib/transport/scsi_passthrough.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

using qd::platform::DataDirection;
using qd::platform::IoStatus;
using qd::platform::ScsiResult;
using qd::platform::StorageHandle;

namespace {

constexpr uint8_t kSenseKeyRecoveredError = 0x01;

uint8_t SenseKey(const std::vector<uint8_t>& sense) {
    if (sense.size() >= 3 && ((sense[0] & 0x7F) == 0x70 || (sense[0] & 0x7F) == 0x71)) return sense[2] & 0x0F;
    if (sense.size() >= 2 && ((sense[0] & 0x7F) == 0x72 || (sense[0] & 0x7F) == 0x73)) return sense[1] & 0x0F;
    return 0xFF;
}

// The error value traced for a failed request, as the system's last-error
// value would be.
int ErrorValueOf(IoStatus s) {
    switch (s) {
    case IoStatus::Ok:
        return 0;
    case IoStatus::Timeout:
        return ETIMEDOUT;
    case IoStatus::Stopped:
        return ECANCELED;
    case IoStatus::NoDevice:
        return ENODEV;
    case IoStatus::Busy:
        return EBUSY;
    case IoStatus::Unsupported:
        return EOPNOTSUPP;
    default:
        return EIO;
    }
}

const char* NameOf(bool isRead) {
    return isRead ? "ReadSCSICommandWithTimeOutValue" : "WriteSCSICommandWithTimeOutValue";
}

// The pass-through found no handle to send on (bad arguments, or the open
// failed).
[[gnu::noinline, gnu::cold]] int NoHandle(uint8_t port, IoStatus why, bool isRead, const char* path) {
    qd::transport::RecordIoFailure(port, why, 0, {}, NameOf(isRead));
    DebugTrace("%s(INVALID_HANDLE_VALUE) = %s\r\n", NameOf(isRead), path ? path : "(null)");
    return 0;
}

// A command the drive did not finish with good status: 1 when it still counts
// as done (sense key RECOVERED ERROR), else its failure recorded and traced.
[[gnu::noinline, gnu::cold]] int Unfinished(uint8_t port, bool isRead, const ScsiResult& r) {
    if (r.status == IoStatus::CheckCondition && SenseKey(r.sense) == kSenseKeyRecoveredError) {
        qd::transport::NoteAnswered(port);
        return 1;
    }
    const char* name = NameOf(isRead);
    qd::transport::RecordIoFailure(port, r.status, 0, r.sense, name);
    if (r.status == IoStatus::CheckCondition || r.status == IoStatus::DeviceError) {
        DebugTrace("SCSI Status Fail = %d\n", r.scsiStatus);
        DebugTrace("LastError(%s)[0] = %d\n", name, ErrorValueOf(r.status));
        return 0;
    }
    DebugTrace("LastError(%s)[1] = %d\r\n", name, ErrorValueOf(r.status));
    return 0;
}

// Sends one checked CDB on `handle`. `serialise`: take the port's command
// line for this command (a session's handle outside a command sequence).
[[gnu::always_inline]] inline int Send(uint8_t p, bool isRead, StorageHandle& handle, const std::stop_token& stop, bool serialise,
         const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer, uint32_t length, uint32_t* transferred,
         uint32_t timeoutSeconds) {
    // A one-byte transfer travels as two bytes (some bridges refuse odd
    // lengths): a read keeps the first, a write sends the byte and a 0.
    std::array<uint8_t, 2> holder{};
    std::span<uint8_t> data;
    if (length == 1) {
        if (!isRead) holder[0] = buffer[0];
        data = holder;
    } else if (length != 0) {
        data = std::span<uint8_t>(buffer, length);
    }

    qd::platform::ScsiCommand cmd;
    cmd.cdb.Assign(cdb, cdbLength);
    cmd.direction =
        length == 0 && !isRead ? DataDirection::None : (isRead ? DataDirection::In : DataDirection::Out);
    cmd.data = data;
    cmd.timeoutMs = timeoutSeconds * 1000;
    const ScsiResult r = [&] {
        const qd::transport::PortCommandLock serial(p, serialise);
        return handle.Scsi(cmd, stop);
    }();
    qd::transport::NoteUnanswered(p, r.status);

    if (length == 1 && isRead) buffer[0] = holder[0];
    if (transferred) *transferred = std::min(r.transferred, length);
    if (r.status != IoStatus::Ok) return Unfinished(p, isRead, r);
    qd::transport::NoteAnswered(p);
    return 1;
}

// A CDB outside the port's session: on an exclusive open of its own.
[[gnu::noinline]] int SendOnOwnOpen(uint8_t p, bool isRead, const char* path, const std::stop_token& stop,
                                    const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer, uint32_t length,
                                    uint32_t* transferred, uint32_t timeoutSeconds) {
    IoStatus why = IoStatus::NoDevice;
    // Checked against the disk the port was mapped to (a freed name may
    // stand for another disk by now).
    std::unique_ptr<StorageHandle> own = qd::transport::OpenPortNode(
        p, path, qd::platform::OpenMode::Exclusive, kExclusiveOpenTimeoutMs, stop, &why, NameOf(isRead));
    if (!own) return NoHandle(p, why, isRead, path);
    return Send(p, isRead, *own, stop, false, cdb, cdbLength, buffer, length, transferred, timeoutSeconds);
}

// A pass-through on `port`'s node (-1: a path no port names). Inside a session
// of the port the session's open carries the command, one command at a time;
// otherwise an exclusive open of our own.
int PassThrough(int port, bool isRead, const char* path, const uint8_t* cdb, uint8_t cdbLength,
                uint8_t* buffer, uint32_t length, uint32_t* transferred, uint32_t timeoutSeconds) {
    const uint8_t p = port < 0 ? MAX_PORTS : static_cast<uint8_t>(port); // out of range: no context
    if (transferred) *transferred = 0;
    if (!path || !*path || !cdb || cdbLength == 0 || cdbLength > 16 || (length != 0 && !buffer))
        return NoHandle(p, IoStatus::TransportError, isRead, path);

    const qd::transport::CdbRoute route = qd::transport::RouteCdb(p, path);
    if (!route.inSession)
        return SendOnOwnOpen(p, isRead, path, *route.stop, cdb, cdbLength, buffer, length, transferred,
                             timeoutSeconds);
    if (!route.handle) return NoHandle(p, route.why, isRead, path);
    return Send(p, isRead, *route.handle, *route.stop, !route.lineHeld, cdb, cdbLength, buffer, length,
                transferred, timeoutSeconds);
}

} // namespace

int ReadSCSICommandWithTimeOutValue(const char* path, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                                    uint32_t length, uint32_t* transferred, uint32_t timeoutSeconds) {
    return PassThrough(qd::transport::PortOfNode(path), true, path, cdb, cdbLength, buffer, length,
                       transferred, timeoutSeconds);
}

int WriteSCSICommandWithTimeOutValue(const char* path, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                                     uint32_t length, uint32_t* transferred, uint32_t timeoutSeconds) {
    return PassThrough(qd::transport::PortOfNode(path), false, path, cdb, cdbLength, buffer, length,
                       transferred, timeoutSeconds);
}

int ScsiCdbPassThrough(uint8_t port, uint8_t isRead, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                       uint32_t length, uint32_t, uint32_t* moved) {
    if (moved) *moved = 0;
    const char* path = port < MAX_PORTS ? AP_Instance[port].pDevicePath : nullptr;
    if (!path || !*path) {
        qd::transport::RecordIoFailure(port, IoStatus::NoDevice, 0, {}, "ScsiCdbPassThrough");
        DebugTrace("ScsiCdbPassThrough 0 \r\n");
        return -1;
    }
    uint32_t transferred = 0;
    const int ok = PassThrough(port, isRead != 0, path, cdb, cdbLength, buffer, length, &transferred,
                               kScsiCdbTimeoutSeconds);
    if (moved) *moved = transferred;
    if (ok == 0) {
        DebugTrace("ScsiCdbPassThrough -2 \r\n");
        return -2;
    }
    return 1;
}
