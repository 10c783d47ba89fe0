/*
 * Sends SCSI commands through SG_IO and folds the host, driver and SCSI status of each reply into
 * one IoStatus. LinuxSgStorageIo opens the node, waiting a limited time while it is busy, and
 * gives the descriptor and a copy of the installed system calls to an SgHandle. The handle builds
 * a fresh request header for each command and leaves the reply to MapSgResult. NVMe commands and
 * raw reads and writes are refused on these handles. IdentityOfDescriptor also serves the NVMe
 * handle.
 */
#include "qdlib/platform/linux_sg.h"

#include "qdlib/platform/clock.h"
#include "qdlib/platform/linux_errno.h"
#include "qdlib/platform/linux_sysfs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace qd::platform {

namespace {

// Host and driver codes of the SCSI mid-layer (not exported to user space).
constexpr uint16_t kDidOk = 0x00;
constexpr uint16_t kDidNoConnect = 0x01;
constexpr uint16_t kDidTimeOut = 0x03;
constexpr uint16_t kDriverMask = 0x0F;
constexpr uint16_t kDriverTimeout = 0x06;
// Says only that sense data came back, so MapSgResult does not count it as a driver error.
constexpr uint16_t kDriverSense = 0x08;

// SAM status codes.
constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
// A success status, returned by commands such as PRE-FETCH.
constexpr uint8_t kStatusConditionMet = 0x04;
// The command did complete, with the drive's own recovery, so its data counts.
constexpr int kSenseRecoveredError = 0x01;

// Sense key of fixed (0x70/0x71) or descriptor (0x72/0x73) sense data; -1 when none.
int SenseKeyOf(const std::vector<uint8_t>& s) {
    if (s.empty()) return -1;
    // Bit 7 is a flag and not part of the format code: 0xF0 is fixed format 0x70, with the key in
    // the low half of byte 2. Descriptor format has it in byte 1, so {0x72, 0x01} gives 1.
    const uint8_t code = s[0] & 0x7F;
    if ((code == 0x70 || code == 0x71) && s.size() > 2) return s[2] & 0x0F;
    if ((code == 0x72 || code == 0x73) && s.size() > 1) return s[1] & 0x0F;
    return -1;
}

std::mutex g_callsMu;

SgSystemCalls& Calls() {
    static SgSystemCalls calls = RealSgSystemCalls();
    return calls;
}

// Copied under the lock; an open handle therefore keeps its calls when others are installed.
SgSystemCalls CurrentCalls() {
    std::lock_guard lock(g_callsMu);
    return Calls();
}

class SgHandle final : public StorageHandle {
  public:
    SgHandle(SgSystemCalls calls, int fd, std::string root)
        : calls_(std::move(calls)), fd_(fd), root_(std::move(root)) {}
    ~SgHandle() override { calls_.close(fd_); }
    SgHandle(const SgHandle&) = delete;
    SgHandle& operator=(const SgHandle&) = delete;

    // Runs one command and blocks until it ends or its own time-out expires. A stop request before
    // the start means nothing is sent, and an empty command block is refused.
    ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token& stop) override {
        ScsiResult r;
        if (stop.stop_requested()) {
            r.status = IoStatus::Stopped;
            return r;
        }
        if (cmd.cdb.empty()) {
            r.status = IoStatus::TransportError;
            return r;
        }
        // The request takes a writable pointer; the kernel only reads the block.
        std::array<uint8_t, Cdb::kMaxBytes> cdb{};
        // The command block must fit Cdb::kMaxBytes; the array has no room beyond that.
        std::copy(cmd.cdb.begin(), cmd.cdb.end(), cdb.begin());
        std::array<uint8_t, kSgSenseBytes> sense{};
        sg_io_hdr_t hdr{};
        hdr.interface_id = 'S';
        hdr.cmd_len = static_cast<unsigned char>(cmd.cdb.size());
        hdr.cmdp = cdb.data();
        hdr.mx_sb_len = kSgSenseBytes;
        hdr.sbp = sense.data();
        hdr.timeout = cmd.timeoutMs;
        // A missing buffer or direction None makes it a command without data; length and pointer
        // then stay 0 from the initialisation.
        if (cmd.data.empty() || cmd.direction == DataDirection::None) {
            hdr.dxfer_direction = SG_DXFER_NONE;
        } else {
            hdr.dxfer_direction = cmd.direction == DataDirection::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
            hdr.dxfer_len = static_cast<unsigned int>(cmd.data.size());
            hdr.dxferp = cmd.data.data();
        }
        int rc;
        // A signal alone repeats the call; a signal together with a stop request ends the loop.
        do {
            rc = calls_.sgIo(fd_, &hdr);
        } while (rc < 0 && errno == EINTR && !stop.stop_requested());
        if (rc < 0) {
            // EINTR can only get here when the loop ended on a stop request, hence Stopped.
            r.status = errno == EINTR ? IoStatus::Stopped : StatusOfErrno(errno);
            return r;
        }
        // A successful ioctl says only that the request was carried out; whether the command
        // worked is in the header.
        return MapSgResult(hdr);
    }

    // The NVMe ioctls come with the native transport.
    NvmeResult NvmeAdmin(const NvmeCommand&, const std::stop_token&) override {
        return {IoStatus::Unsupported, 0, 0};
    }
    NvmeResult NvmeIo(const NvmeCommand&, const std::stop_token&) override { return {IoStatus::Unsupported, 0, 0}; }
    bool Read(uint64_t, std::span<uint8_t>, const std::stop_token&) override { return false; }
    bool Write(uint64_t, std::span<const uint8_t>, const std::stop_token&) override { return false; }
    bool Identity(DiskIdentity& out) override { return IdentityOfDescriptor(calls_.fstat, fd_, root_, out); }

  private:
    SgSystemCalls calls_;
    int fd_;
    std::string root_;
};

class LinuxSgStorageIo final : public StorageIo {
  public:
    explicit LinuxSgStorageIo(std::string root) : root_(std::move(root)) {}
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        const std::stop_token& stop, IoStatus* why) override {
        // One copy serves all tries and then the handle, so open and close come from the same set.
        const SgSystemCalls calls = CurrentCalls();
        // O_NONBLOCK makes a busy node answer EBUSY at once (SG_IO itself
        // still blocks); the wait for it is ours and bounded.
        int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
        if (mode == OpenMode::Exclusive) flags |= O_EXCL;
        const uint64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            if (stop.stop_requested()) {
                if (why) *why = IoStatus::Stopped;
                return nullptr;
            }
            const int fd = calls.open(path.c_str(), flags);
            if (fd >= 0) return std::make_unique<SgHandle>(calls, fd, root_);
            const int err = errno;
            // An interrupted open is tried again without a pause, after another look at the stop
            // request.
            if (err == EINTR) continue;
            // Only a busy node is worth waiting for, in shared mode as well. With a time-out of 0
            // the first EBUSY is final.
            if (err != EBUSY || NowMs() >= deadline) {
                if (why) *why = StatusOfErrno(err);
                return nullptr;
            }
            const uint64_t left = deadline - NowMs();
            // The pause is cut to the time left, so the wait does not run a full interval past the
            // deadline.
            if (!SleepMs(std::min<uint64_t>(kSgBusyRetryMs, left), stop)) {
                if (why) *why = IoStatus::Stopped;
                return nullptr;
            }
        }
    }

  private:
    std::string root_;
};

} // namespace

SgSystemCalls RealSgSystemCalls() {
    SgSystemCalls c;
    c.open = [](const char* path, int flags) { return ::open(path, flags); };
    c.sgIo = [](int fd, sg_io_hdr_t* hdr) { return ::ioctl(fd, SG_IO, hdr); };
    c.close = [](int fd) { return ::close(fd); };
    c.fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); };
    return c;
}

// Returns the former set so that it can be put back; handles already open are not affected.
SgSystemCalls SetSgSystemCalls(SgSystemCalls calls) {
    std::lock_guard lock(g_callsMu);
    SgSystemCalls previous = std::move(Calls());
    Calls() = std::move(calls);
    return previous;
}

// Works on the header alone, without a system call, so any filled header can be mapped.
ScsiResult MapSgResult(const sg_io_hdr_t& hdr) {
    ScsiResult r;
    r.scsiStatus = hdr.status;
    const uint32_t requested = hdr.dxfer_direction == SG_DXFER_NONE ? 0 : hdr.dxfer_len;
    const uint32_t resid = hdr.resid <= 0 ? 0u : static_cast<uint32_t>(hdr.resid);
    // 4096 requested with a residue of 512 gives 3584. A negative residue counts as 0, and one
    // above the request gives 0 instead of wrapping round.
    r.transferred = requested - std::min(resid, requested);
    // Limited to the buffer size, so a larger reported length cannot read past the sense buffer.
    const unsigned senseLen = std::min<unsigned>(hdr.sb_len_wr, hdr.mx_sb_len);
    if (hdr.sbp && senseLen) r.sense.assign(hdr.sbp, hdr.sbp + senseLen);

    const uint16_t driver = hdr.driver_status & kDriverMask;
    // Transport results come before the SCSI status: when the command never reached the drive or
    // timed out, that status may still be 0 and would pass for success.
    if (hdr.host_status == kDidTimeOut || driver == kDriverTimeout) {
        r.status = IoStatus::Timeout;
    } else if (hdr.host_status == kDidNoConnect) {
        r.status = IoStatus::NoDevice;
    } else if (hdr.host_status != kDidOk || (driver != 0 && driver != kDriverSense)) {
        r.status = IoStatus::TransportError;
    } else if (hdr.status == kStatusGood || hdr.status == kStatusConditionMet) {
        r.status = IoStatus::Ok;
    } else if (hdr.status == kStatusCheckCondition) {
        r.status = IoStatus::CheckCondition;
    } else {
        r.status = IoStatus::DeviceError;
    }
    // A failed command moved nothing unless the driver reports a residue:
    // an aborted or refused command comes back with resid 0, which would
    // otherwise read as the whole length. A recovered error is no failure.
    const bool recovered =
        r.status == IoStatus::CheckCondition && SenseKeyOf(r.sense) == kSenseRecoveredError;
    // For 4096 bytes and residue 0, a check condition with sense key 5 gives 0 transferred, while
    // key 1 keeps 4096.
    if (r.status != IoStatus::Ok && !recovered && resid == 0) r.transferred = 0;
    return r;
}

std::shared_ptr<StorageIo> MakeLinuxSgStorageIo(const std::string& sysfsRoot) {
    return std::make_shared<LinuxSgStorageIo>(sysfsRoot);
}

// Goes by the open descriptor and not the path, so the identity belongs to the node actually held.
// False for anything but a character or block device.
bool IdentityOfDescriptor(const std::function<int(int, struct stat*)>& fstat, int fd, const std::string& sysfsRoot,
                          DiskIdentity& out) {
    struct stat st {};
    if (!fstat || fstat(fd, &st) != 0 || (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))) return false;
    // The node type is passed along because a character and a block device can share the same
    // major and minor numbers.
    return linux_sysfs::Sysfs(sysfsRoot).IdentityOfDevice(S_ISCHR(st.st_mode), ::major(st.st_rdev),
                                                          ::minor(st.st_rdev), out);
}

} // namespace qd::platform
