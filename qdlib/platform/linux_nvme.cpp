/*
 * Opens NVMe controller and namespace nodes and carries passthrough commands and raw block
 * transfers on them. OpenLinuxNvmeNode checks the name, opens the node through a copy of the
 * installed system calls and hands that copy, with the descriptor, to the handle. Passthrough
 * replies become an NvmeResult in MapNvmeIoctlResult; raw transfers are checked first, then moved
 * in chunks, with the last error kept in the handle. The installed calls are shared and guarded by
 * a mutex, whereas a handle's own state has no lock.
 */
#include "qdlib/platform/linux_nvme.h"

#include "qdlib/platform/clock.h"
#include "qdlib/platform/linux_errno.h"
#include "qdlib/platform/linux_sg.h"
#include "qdlib/platform/nvme_status.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qd::platform {

namespace {

// Guards the object InstalledCalls returns; hold it around every use of that reference.
std::mutex gCallsMu;

// Built at first use, so it does not depend on the initialisation order of other static objects.
NvmeSystemCalls& InstalledCalls() {
    static NvmeSystemCalls calls = RealNvmeSystemCalls();
    return calls;
}

// Hands out a copy, so the lock is not held while a system call runs.
NvmeSystemCalls CurrentCalls() {
    std::lock_guard lock(gCallsMu);
    return InstalledCalls();
}

// Six characters at most keep the value well inside an int. The whole text must be used up: "1p1"
// stops at the 'p' and is refused, which is what keeps partition nodes out.
bool ParseNumber(std::string_view s, int& out) {
    if (s.empty() || s.size() > 6) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// The calling thread's bounce buffer for raw transfers from or to memory the
// kernel cannot take directly: kNvmeDirectAlign-aligned, kept and grown, never
// made per transfer.
uint8_t* ThreadBounce(size_t n) {
    // Memory from aligned_alloc has to go back through std::free, not delete.
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    thread_local std::unique_ptr<uint8_t, Free> buffer;
    thread_local size_t capacity = 0;
    if (capacity < n) {
        // Rounded up because aligned_alloc wants a multiple of the alignment: 5000 becomes (5000 +
        // 4095) / 4096 = 2 units, 8192 bytes. Old contents are not carried over when the buffer
        // grows.
        const size_t size = (n + kNvmeDirectAlign - 1) / kNvmeDirectAlign * kNvmeDirectAlign;
        buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(kNvmeDirectAlign, size)));
        // After a failed allocation the capacity is 0, so the next call tries again instead of
        // returning a stale size.
        capacity = buffer ? size : 0;
    }
    return buffer.get();
}

// Bounce-buffer size of one raw transfer step.
constexpr size_t kDirectChunk = 1u << 20;

// Owns the descriptor and closes it through the same set of calls that opened it.
class LinuxNvmeHandle final : public StorageHandle {
  public:
    LinuxNvmeHandle(NvmeSystemCalls calls, int fd, bool isNamespace, std::string root)
        : calls_(std::move(calls)), fd_(fd), isNamespace_(isNamespace), root_(std::move(root)) {}
    ~LinuxNvmeHandle() override { calls_.close(fd_); }
    LinuxNvmeHandle(const LinuxNvmeHandle&) = delete;
    LinuxNvmeHandle& operator=(const LinuxNvmeHandle&) = delete;

    ScsiResult Scsi(const ScsiCommand&, const std::stop_token&) override {
        ScsiResult r;
        r.status = IoStatus::Unsupported;
        return r;
    }
    NvmeResult NvmeAdmin(const NvmeCommand& cmd, const std::stop_token& stop) override {
        return Pass(NVME_IOCTL_ADMIN_CMD, cmd, stop);
    }
    NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token& stop) override {
        return Pass(NVME_IOCTL_IO_CMD, cmd, stop);
    }

    // 0 stands for "no NSID": a controller node, a call that is not installed, or a failed ioctl.
    uint32_t NamespaceId() override {
        if (!isNamespace_ || !calls_.namespaceId) return 0;
        errno = 0;
        const int id = calls_.namespaceId(fd_);
        return id > 0 ? static_cast<uint32_t>(id) : 0;
    }
    // Asked once and then cached, the 512 fallback included; a controller node gets 512 too. Only
    // powers of two from 512 to 65536 pass: 4096 & 4095 is 0, but 520 & 519 is 512, so 520 is
    // refused.
    uint32_t BlockSize() override {
        if (blockSize_ == 0) {
            int size = 0;
            const bool ok = isNamespace_ && calls_.blockSize && calls_.blockSize(fd_, &size) == 0;
            // A size the kernel cannot give (or a nonsense one) keeps 512.
            blockSize_ = ok && size >= 512 && size <= 65536 && (size & (size - 1)) == 0
                             ? static_cast<uint32_t>(size)
                             : 512;
        }
        return blockSize_;
    }
    int LastError() const override { return lastError_; }

    // The caller's memory goes to the kernel as it is when it starts on a
    // block boundary; other memory moves through the thread's bounce buffer.
    bool Read(uint64_t offset, std::span<uint8_t> data, const std::stop_token& stop) override {
        if (!DirectOk(offset, data.size())) return false;
        uint8_t* bounce = Bounce(data.data(), data.size());
        // A null bounce means either memory that needs none or a failed allocation; testing the
        // alignment again tells the two apart.
        if (!bounce && !Direct(data.data())) return false;
        for (size_t done = 0; done < data.size();) {
            // Stop requests are seen between chunks, so a chunk under way is finished first and
            // earlier chunks stay in the caller's memory.
            if (stop.stop_requested()) {
                lastError_ = ECANCELED;
                return false;
            }
            // 2.5 MiB goes as 1, 1 and 0.5 MiB. The chunk size is a multiple of every block size
            // BlockSize can return, so both the offset and the caller's pointer stay aligned from
            // one chunk to the next.
            const size_t n = std::min(kDirectChunk, data.size() - done);
            uint8_t* to = bounce ? bounce : data.data() + done;
            if (!Whole(n, [&](size_t at, size_t left) {
                    return calls_.pread(fd_, to + at, left, static_cast<off_t>(offset + done + at));
                }))
                return false;
            // Copied only once the whole chunk has arrived, so a failed chunk does not touch its
            // part of data when bounced.
            if (bounce) std::memcpy(data.data() + done, bounce, n);
            done += n;
        }
        return true;
    }
    // Mirrors Read with the same checks and chunks. False does not mean that nothing was written:
    // chunks before the failure or stop, and part of the current one, may already be on the drive.
    bool Write(uint64_t offset, std::span<const uint8_t> data, const std::stop_token& stop) override {
        if (!DirectOk(offset, data.size())) return false;
        uint8_t* bounce = Bounce(data.data(), data.size());
        if (!bounce && !Direct(data.data())) return false;
        for (size_t done = 0; done < data.size();) {
            if (stop.stop_requested()) {
                lastError_ = ECANCELED;
                return false;
            }
            const size_t n = std::min(kDirectChunk, data.size() - done);
            const uint8_t* from = data.data() + done;
            if (bounce) {
                // The buffer holds one chunk, so it is refilled on every pass before the write.
                std::memcpy(bounce, from, n);
                from = bounce;
            }
            if (!Whole(n, [&](size_t at, size_t left) {
                    return calls_.pwrite(fd_, from + at, left, static_cast<off_t>(offset + done + at));
                }))
                return false;
            done += n;
        }
        return true;
    }

    bool Identity(DiskIdentity& out) override { return IdentityOfDescriptor(calls_.fstat, fd_, root_, out); }

  private:
    // Common path of admin and I/O commands; only the request code differs. A stop is looked at
    // before the ioctl and not during it, so the command's own time-out bounds the wait.
    NvmeResult Pass(unsigned long request, const NvmeCommand& cmd, const std::stop_token& stop) {
        NvmeResult r;
        if (stop.stop_requested()) {
            r.status = IoStatus::Stopped;
            return r;
        }
        nvme_passthru_cmd pt{};
        pt.opcode = cmd.opcode;
        pt.flags = cmd.flags;
        pt.nsid = cmd.nsid;
        pt.cdw2 = cmd.cdw2;
        pt.cdw3 = cmd.cdw3;
        pt.cdw10 = cmd.cdw10;
        pt.cdw11 = cmd.cdw11;
        pt.cdw12 = cmd.cdw12;
        pt.cdw13 = cmd.cdw13;
        pt.cdw14 = cmd.cdw14;
        pt.cdw15 = cmd.cdw15;
        pt.timeout_ms = cmd.timeoutMs;
        // The request has no direction field, as the kernel takes the direction from the opcode.
        // Here it only decides whether a buffer is passed; otherwise address and length stay 0.
        if (cmd.direction != DataDirection::None && !cmd.data.empty()) {
            pt.addr = reinterpret_cast<uintptr_t>(cmd.data.data());
            pt.data_len = static_cast<uint32_t>(cmd.data.size());
        }
        errno = 0;
        const int ret = calls_.nvmeIoctl(fd_, request, &pt);
        return MapNvmeIoctlResult(ret, errno, pt.result);
    }

    // Tests the memory address, not the disk offset, against the block size.
    bool Direct(const void* p) { return reinterpret_cast<uintptr_t>(p) % BlockSize() == 0; }
    // The bounce buffer for memory the kernel cannot take directly, nullptr
    // for memory it can (and when none could be had: lastError_ says so).
    uint8_t* Bounce(const void* p, size_t n) {
        if (Direct(p)) return nullptr;
        // Capped at one chunk, so a thread keeps no more than 1 MiB however long the transfer is.
        uint8_t* b = ThreadBounce(std::min(n, kDirectChunk));
        if (!b) lastError_ = ENOMEM;
        return b;
    }

    // Raw access needs a namespace node and whole blocks of the namespace.
    bool DirectOk(uint64_t offset, size_t n) {
        // Set first so that each early return below reports EINVAL, then cleared for the transfer.
        // With 4096-byte blocks, offset 8192 and length 512 are refused for the length.
        lastError_ = EINVAL;
        if (!isNamespace_ || n == 0) return false;
        const uint32_t block = BlockSize();
        if (offset % block != 0 || n % block != 0) return false;
        lastError_ = 0;
        return true;
    }

    // Repeats a short transfer until n bytes moved; false on error or end
    // (the error kept for LastError).
    template <class Step> bool Whole(size_t n, Step step) {
        for (size_t at = 0; at < n;) {
            // Cleared so that a call failing without setting errno is reported as EIO and not as
            // some older error.
            errno = 0;
            const ssize_t got = step(at, n - at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                lastError_ = errno ? errno : EIO;
                return false;
            }
            // Must end the loop: at would not move, and the same step would repeat for ever.
            if (got == 0) {
                lastError_ = ENOSPC; // the end of the namespace
                return false;
            }
            at += static_cast<size_t>(got);
        }
        return true;
    }

    NvmeSystemCalls calls_;
    int fd_;
    bool isNamespace_;
    std::string root_;
    // 0 until BlockSize has asked the kernel.
    uint32_t blockSize_ = 0;
    // An errno value; raw transfers set it, passthrough commands leave it alone.
    int lastError_ = 0;
};

} // namespace

NvmeSystemCalls RealNvmeSystemCalls() {
    NvmeSystemCalls c;
    // O_CLOEXEC is added here so that programs started by this process do not inherit the node.
    c.open = [](const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); };
    c.nvmeIoctl = [](int fd, unsigned long request, nvme_passthru_cmd* cmd) {
        return ::ioctl(fd, request, cmd);
    };
    c.pread = [](int fd, void* buf, size_t n, off_t off) { return ::pread(fd, buf, n, off); };
    c.pwrite = [](int fd, const void* buf, size_t n, off_t off) { return ::pwrite(fd, buf, n, off); };
    c.close = [](int fd) { return ::close(fd); };
    c.namespaceId = [](int fd) { return ::ioctl(fd, NVME_IOCTL_ID); };
    c.blockSize = [](int fd, int* size) { return ::ioctl(fd, BLKSSZGET, size); };
    c.fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); };
    return c;
}

// Exchanges the set under one lock; the returned set can be installed again to restore the former
// state.
NvmeSystemCalls SetNvmeSystemCalls(NvmeSystemCalls calls) {
    std::lock_guard lock(gCallsMu);
    NvmeSystemCalls old = std::move(InstalledCalls());
    InstalledCalls() = std::move(calls);
    return old;
}

// "/dev/nvme0n1" is cut to "0n1": the 'n' at index 1 separates controller 0 from namespace 1.
// "nvme0" has no second 'n', so the whole rest is the controller number. The outputs are written
// only on success and may be null.
bool ParseNvmeNodeName(std::string_view path, int* number, bool* isNamespace) {
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.substr(0, 4) != "nvme") return false;
    name.remove_prefix(4);
    const size_t n = name.find('n');
    int controller = 0, ns = 0;
    if (!ParseNumber(name.substr(0, n), controller)) return false;
    if (n != std::string_view::npos && !ParseNumber(name.substr(n + 1), ns)) return false;
    if (number) *number = controller;
    if (isNamespace) *isNamespace = n != std::string_view::npos;
    return true;
}

NvmeResult MapNvmeIoctlResult(int ret, int err, uint32_t dw0) {
    NvmeResult r;
    r.result = dw0;
    if (ret == 0) {
        r.status = IoStatus::Ok;
    } else if (ret > 0) {
        r.status = IoStatus::DeviceError;
        r.nvmeStatus = qd::StatusCodeOf(static_cast<uint16_t>(ret));
        // Taken from the raw value, since the status code kept above no longer has this bit.
        r.doNotRetry = (ret & qd::kNvmeDnr) != 0;
    } else {
        r.status = StatusOfErrno(err);
    }
    return r;
}

// Waits only for an exclusive open of a busy node; every other error returns at once. A time-out
// of 0 means a single try.
std::unique_ptr<StorageHandle> OpenLinuxNvmeNode(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                                 const std::stop_token& stop, IoStatus* why,
                                                 const std::string& sysfsRoot) {
    auto fail = [&](IoStatus s) -> std::unique_ptr<StorageHandle> {
        if (why) *why = s;
        return nullptr;
    };
    bool isNamespace = false;
    if (!ParseNvmeNodeName(path, nullptr, &isNamespace)) return fail(IoStatus::Unsupported);
    NvmeSystemCalls calls = CurrentCalls();
    // O_DIRECT only where the node has a block mapping; O_EXCL keeps other
    // exclusive openers of a namespace out (the controller node ignores it).
    int flags = O_RDWR | (isNamespace ? O_DIRECT : 0) | (mode == OpenMode::Exclusive ? O_EXCL : 0);
    const uint64_t start = NowMs();
    for (;;) {
        if (stop.stop_requested()) return fail(IoStatus::Stopped);
        errno = 0;
        const int fd = calls.open(path.c_str(), flags);
        if (fd >= 0) return std::make_unique<LinuxNvmeHandle>(std::move(calls), fd, isNamespace, sysfsRoot);
        // Saved before NowMs or anything else can change errno.
        const int err = errno;
        // With a limit of 25 ms and pauses of 10, tries fall at about 0, 10, 20 and 30 ms, and the
        // last one returns Busy.
        if (err != EBUSY || mode != OpenMode::Exclusive || NowMs() - start >= timeoutMs)
            return fail(StatusOfErrno(err));
        // A stop during the pause is picked up by the check at the top of the loop.
        SleepMs(kNvmeBusyRetryMs, stop);
    }
}

} // namespace qd::platform
