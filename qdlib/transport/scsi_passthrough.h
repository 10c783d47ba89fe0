// SCSI pass-through: one CDB with its data to a drive's SCSI node, and the
// per-port dispatcher every bridge command goes through.
//
// Every pass-through opens the node exclusively, so that no other process
// slips its commands in. A bridge operation spans several CDBs that the chip
// keeps state between; the port's `ExclusiveDeviceSession` (port_context.h)
// holds one exclusive open for all of them (and the vendor transaction holds
// one across both of its phases).
#pragma once

#include "qdlib/platform/storage_io.h"
#include "qdlib/transport/port_context.h"

#include <cstdint>

// Time-out of every CDB the dispatcher sends.
constexpr uint32_t kScsiCdbTimeoutSeconds = 10;

// Data-in pass-through. Returns 1 on success, else 0; *transferred receives
// the bytes moved. A CHECK CONDITION fails unless its sense key is RECOVERED
// ERROR; CONDITION MET is good. A path that is a port's node goes through the
// port's context (its stop token, session, unanswered count and last error);
// any other path is opened on its own, with nothing to stop it.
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
