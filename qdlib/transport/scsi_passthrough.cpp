#include "qdlib/transport/scsi_passthrough.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_records.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

using qd::platform::DataDirection;
using qd::platform::IoStatus;
using qd::platform::ScsiResult;
using qd::platform::StorageHandle;

namespace qd::transport {

namespace {

thread_local std::stop_token t_stop;

struct SessionEntry {
    std::string path;
    std::unique_ptr<StorageHandle> handle; // null: the open failed
    int depth = 0;
};
thread_local std::vector<SessionEntry> t_sessions;

SessionEntry* FindSession(const std::string& path) {
    for (auto& e : t_sessions)
        if (e.path == path) return &e;
    return nullptr;
}

std::unique_ptr<StorageHandle> OpenExclusive(const std::string& path) {
    auto storage = platform::GetBackend().storage;
    if (!storage) return nullptr;
    return storage->Open(path, platform::OpenMode::Exclusive, kExclusiveOpenTimeoutMs, TransportStopToken());
}

} // namespace

ScopedTransportStop::ScopedTransportStop(std::stop_token stop) : previous_(t_stop) {
    t_stop = std::move(stop);
}
ScopedTransportStop::~ScopedTransportStop() {
    t_stop = previous_;
}
std::stop_token TransportStopToken() {
    return t_stop;
}

namespace {
thread_local uint32_t t_unanswered = 0;
}

void NoteUnanswered(platform::IoStatus status) {
    if (status == platform::IoStatus::Timeout || status == platform::IoStatus::Stopped) ++t_unanswered;
}
uint32_t UnansweredCount() {
    return t_unanswered;
}

ExclusiveDeviceSession::ExclusiveDeviceSession(const char* path) {
    if (!path || !*path) return;
    path_ = path;
    entered_ = true;
    if (SessionEntry* e = FindSession(path_)) {
        ++e->depth;
        return;
    }
    t_sessions.push_back({path_, OpenExclusive(path_), 1});
}

ExclusiveDeviceSession::ExclusiveDeviceSession(uint8_t port)
    : ExclusiveDeviceSession(port < MAX_PORTS ? AP_Instance[port].pDevicePath : nullptr) {}

ExclusiveDeviceSession::~ExclusiveDeviceSession() {
    if (!entered_) return;
    for (auto it = t_sessions.begin(); it != t_sessions.end(); ++it) {
        if (it->path != path_) continue;
        if (--it->depth == 0) t_sessions.erase(it);
        return;
    }
}

bool ExclusiveDeviceSession::Held() const {
    if (!entered_) return false;
    const SessionEntry* e = FindSession(path_);
    return e && e->handle;
}

} // namespace qd::transport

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

int PassThrough(bool isRead, const char* path, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                uint32_t length, uint32_t* transferred, uint32_t timeoutSeconds) {
    const char* name = isRead ? "ReadSCSICommandWithTimeOutValue" : "WriteSCSICommandWithTimeOutValue";
    if (transferred) *transferred = 0;
    if (!path || !*path || !cdb || cdbLength == 0 || cdbLength > 16 || (length != 0 && !buffer)) {
        DebugTrace("%s(INVALID_HANDLE_VALUE) = %s\r\n", name, path ? path : "(null)");
        return 0;
    }

    // Our own open unless a session on this thread holds the node.
    std::unique_ptr<StorageHandle> own;
    StorageHandle* handle = nullptr;
    bool inSession = false;
    for (auto& e : qd::transport::t_sessions) {
        if (e.path == path) {
            handle = e.handle.get();
            inSession = true;
            break;
        }
    }
    if (!inSession) {
        own = qd::transport::OpenExclusive(path);
        handle = own.get();
    }
    if (!handle) {
        DebugTrace("%s(INVALID_HANDLE_VALUE) = %s\r\n", name, path);
        return 0;
    }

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
    const ScsiResult r = handle->Scsi(cmd, qd::transport::TransportStopToken());
    qd::transport::NoteUnanswered(r.status);

    if (length == 1 && isRead) buffer[0] = holder[0];
    if (transferred) *transferred = std::min(r.transferred, length);

    const bool recovered =
        r.status == IoStatus::CheckCondition && SenseKey(r.sense) == kSenseKeyRecoveredError;
    if (r.status == IoStatus::Ok || recovered) return 1;
    if (r.status == IoStatus::CheckCondition || r.status == IoStatus::DeviceError) {
        DebugTrace("SCSI Status Fail = %d\n", r.scsiStatus);
        DebugTrace("LastError(%s)[0] = %d\n", name, ErrorValueOf(r.status));
        return 0;
    }
    DebugTrace("LastError(%s)[1] = %d\r\n", name, ErrorValueOf(r.status));
    return 0;
}

} // namespace

int ReadSCSICommandWithTimeOutValue(const char* path, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                                    uint32_t length, uint32_t* transferred, uint32_t timeoutSeconds) {
    return PassThrough(true, path, cdb, cdbLength, buffer, length, transferred, timeoutSeconds);
}

int WriteSCSICommandWithTimeOutValue(const char* path, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                                     uint32_t length, uint32_t* transferred, uint32_t timeoutSeconds) {
    return PassThrough(false, path, cdb, cdbLength, buffer, length, transferred, timeoutSeconds);
}

int ScsiCdbPassThrough(uint8_t port, uint8_t isRead, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                       uint32_t length, uint32_t, uint32_t* moved) {
    if (moved) *moved = 0;
    const char* path = port < MAX_PORTS ? AP_Instance[port].pDevicePath : nullptr;
    if (!path || !*path) {
        DebugTrace("ScsiCdbPassThrough 0 \r\n");
        return -1;
    }
    uint32_t transferred = 0;
    const int ok = isRead ? ReadSCSICommandWithTimeOutValue(path, cdb, cdbLength, buffer, length,
                                                            &transferred, kScsiCdbTimeoutSeconds)
                          : WriteSCSICommandWithTimeOutValue(path, cdb, cdbLength, buffer, length,
                                                             &transferred, kScsiCdbTimeoutSeconds);
    if (moved) *moved = transferred;
    if (ok == 0) {
        DebugTrace("ScsiCdbPassThrough -2 \r\n");
        return -2;
    }
    return 1;
}
