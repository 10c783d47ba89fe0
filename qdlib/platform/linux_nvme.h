// The Linux storage I/O backend for native NVMe nodes: the controller node
// /dev/nvmeN and its namespaces /dev/nvmeNnM. Admin and I/O commands go
// through NVME_IOCTL_ADMIN_CMD / NVME_IOCTL_IO_CMD (both nodes take them);
// raw reads and writes go to a namespace node opened with O_DIRECT, in whole
// logical blocks of the namespace (512 or 4,096 bytes, BLKSSZGET), straight
// from the caller's memory when it starts on a block boundary, else through
// the calling thread's aligned bounce buffer (kept, not made per transfer). A namespace node knows its NSID
// (NVME_IOCTL_ID). SCSI requests are not carried.
#pragma once

#include "qdlib/platform/storage_io.h"

#include <functional>
#include <linux/nvme_ioctl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace qd::platform {

// The system calls under the backend. Tests replace them; each sets errno on
// failure as the real call does. nvmeIoctl is ioctl(fd, request, cmd): the
// NVMe status (> 0) when the drive failed the command, -1 with errno when
// the request could not be made.
struct NvmeSystemCalls {
    std::function<int(const char* path, int flags)> open;
    std::function<int(int fd, unsigned long request, nvme_passthru_cmd* cmd)> nvmeIoctl;
    std::function<ssize_t(int fd, void* buf, size_t n, off_t offset)> pread;
    std::function<ssize_t(int fd, const void* buf, size_t n, off_t offset)> pwrite;
    std::function<int(int fd)> close;
    // ioctl(fd, NVME_IOCTL_ID): the namespace's NSID, -1 with errno.
    std::function<int(int fd)> namespaceId;
    // ioctl(fd, BLKSSZGET, size): 0, or -1 with errno.
    std::function<int(int fd, int* size)> blockSize;
    // fstat(fd, st): the open node's device number, for its identity.
    std::function<int(int fd, struct stat* st)> fstat;
};

NvmeSystemCalls RealNvmeSystemCalls();
// Installs other calls (tests); returns those installed before. Handles keep
// the calls that were installed when they were opened.
NvmeSystemCalls SetNvmeSystemCalls(NvmeSystemCalls calls);

// Pause between two tries of an exclusive open that finds the node busy.
constexpr uint32_t kNvmeBusyRetryMs = 10;
// Alignment and granularity of O_DIRECT transfers.
constexpr uint32_t kNvmeDirectAlign = 4096;

// Node names this backend serves: "nvme<N>" (controller) and "nvme<N>n<M>"
// (namespace), in any folder. *number receives N, *isNamespace whether it is
// a namespace node. Partitions ("nvme0n1p1") are not served.
bool ParseNvmeNodeName(std::string_view path, int* number = nullptr, bool* isNamespace = nullptr);

// Maps what the ioctl gave: ret > 0 the NVMe status (SC bits 0..7, SCT bits
// 8..10 kept; More and DNR dropped), ret 0 success, ret < 0 the errno `err`.
NvmeResult MapNvmeIoctlResult(int ret, int err, uint32_t dw0);

// Opens a node ParseNvmeNodeName accepts; nullptr with *why set otherwise.
// sysfsRoot: where the device model is read for the handle's identity.
std::unique_ptr<StorageHandle> OpenLinuxNvmeNode(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                                 const std::stop_token& stop, IoStatus* why,
                                                 const std::string& sysfsRoot = "/");

} // namespace qd::platform
