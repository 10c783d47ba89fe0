// SCSI pass-through: one CDB with its data to a drive's SCSI node, and the
// per-port dispatcher every bridge command goes through.
//
// Every pass-through opens the node exclusively, so that no other process
// slips its commands in. A bridge operation spans several CDBs that the chip
// keeps state between; `ExclusiveDeviceSession` holds one exclusive open for
// all of them (and the vendor transaction holds one across both of its
// phases). Sessions nest per thread: an inner one on the same node reuses the
// outer open.
#pragma once

#include "qdlib/platform/storage_io.h"

#include <cstdint>
#include <stop_token>
#include <string>

// How long an open waits for a node another process holds exclusively.
constexpr uint32_t kExclusiveOpenTimeoutMs = 5000;
// Time-out of every CDB the dispatcher sends.
constexpr uint32_t kScsiCdbTimeoutSeconds = 10;

namespace qd::transport {

// The stop token the transport honours on this thread: opens stop waiting and
// commands are not sent once it fires. The port worker installs its own for
// the life of its run; without one nothing stops the transport early.
class ScopedTransportStop {
  public:
    explicit ScopedTransportStop(std::stop_token stop);
    ~ScopedTransportStop();
    ScopedTransportStop(const ScopedTransportStop&) = delete;
    ScopedTransportStop& operator=(const ScopedTransportStop&) = delete;

  private:
    std::stop_token previous_;
};
std::stop_token TransportStopToken();

// Commands on this thread that ended without an answer (time-out or stop)
// since the last reset: a drive that let a command time out is gone, and a
// search over many copies stops there instead of waiting out every one.
void NoteUnanswered(platform::IoStatus status);
uint32_t UnansweredCount();

// Holds `path` open exclusively on this thread for the life of the object.
// A null or empty path holds nothing. When the open fails, every pass-through
// to the path inside the session fails at once (no second wait).
class ExclusiveDeviceSession {
  public:
    explicit ExclusiveDeviceSession(const char* path);
    // The port's pDevicePath.
    explicit ExclusiveDeviceSession(uint8_t port);
    ~ExclusiveDeviceSession();
    ExclusiveDeviceSession(const ExclusiveDeviceSession&) = delete;
    ExclusiveDeviceSession& operator=(const ExclusiveDeviceSession&) = delete;

    // The node is open (by this session or an outer one).
    bool Held() const;

  private:
    std::string path_;
    bool entered_ = false;
};

} // namespace qd::transport

// Data-in pass-through. Returns 1 on success, else 0; *transferred receives
// the bytes moved. A CHECK CONDITION fails unless its sense key is RECOVERED
// ERROR; CONDITION MET is good.
int ReadSCSICommandWithTimeOutValue(const char* path, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                                    uint32_t length, uint32_t* transferred, uint32_t timeoutSeconds);
// Data-out (or, with length 0, no-data) pass-through; same contract.
int WriteSCSICommandWithTimeOutValue(const char* path, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                                     uint32_t length, uint32_t* transferred, uint32_t timeoutSeconds);

// One CDB to the port's drive with the 10-second time-out. 1 on success, -1
// when the port has no device path, -2 when the pass-through failed.
// *transferred (when given) receives the bytes the drive moved.
int ScsiCdbPassThrough(uint8_t port, uint8_t isRead, const uint8_t* cdb, uint8_t cdbLength, uint8_t* buffer,
                       uint32_t length, uint32_t unused = 0, uint32_t* transferred = nullptr);
