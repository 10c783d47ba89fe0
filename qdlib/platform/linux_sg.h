// The Linux storage I/O backend for SCSI: SG_IO on a bridge's /dev/sgN (any
// SCSI node works). An exclusive open uses O_EXCL, which the sg driver honours
// among its own opens only: it keeps other users of /dev/sgN out, not users of
// the block node /dev/sdX.
#pragma once

#include "qdlib/platform/storage_io.h"

#include <functional>
#include <memory>
#include <scsi/sg.h>
#include <string>
#include <sys/stat.h>

namespace qd::platform {

// The system calls under the backend. Tests replace them; each sets errno on
// failure as the real call does.
struct SgSystemCalls {
    std::function<int(const char* path, int flags)> open;
    std::function<int(int fd, sg_io_hdr_t* hdr)> sgIo; // ioctl(fd, SG_IO, hdr)
    std::function<int(int fd)> close;
    // fstat(fd, st): what the open descriptor is (its device number). Unset:
    // the descriptor's disk is not known.
    std::function<int(int fd, struct stat* st)> fstat;
};

// The real calls.
SgSystemCalls RealSgSystemCalls();
// Installs other calls (tests); returns those installed before.
SgSystemCalls SetSgSystemCalls(SgSystemCalls calls);

// Pause between two tries of an open that finds the node busy.
constexpr uint32_t kSgBusyRetryMs = 10;
// Sense bytes asked for with every command.
constexpr uint8_t kSgSenseBytes = 64;

// Judges a completed SG_IO request: host and driver failures first, then the
// SCSI status (GOOD and CONDITION MET are good); the transferred length is the
// requested length less the residue.
ScsiResult MapSgResult(const sg_io_hdr_t& hdr);

// sysfsRoot: where the kernel's device model is read for a handle's identity.
std::shared_ptr<StorageIo> MakeLinuxSgStorageIo(const std::string& sysfsRoot = "/");

// The disk an open descriptor reaches, from its fstat answer and the device
// model below sysfsRoot; false for anything but a disk's block, SCSI generic
// or NVMe node.
bool IdentityOfDescriptor(const std::function<int(int, struct stat*)>& fstat, int fd,
                          const std::string& sysfsRoot, DiskIdentity& out);

} // namespace qd::platform
