/*
 * Gives the kernel tests a view of the VM that does not pass through the library under test. The
 * expected values come from environment variables; the nodes to test are found in sysfs by
 * matching serials and USB names against them, and the rest reads and writes sectors, unpacks
 * sense data, runs programs and sets up loop devices with plain system calls. Functions that take
 * their values from the environment record a test failure and carry on; the others report a
 * failure through their result.
 */
#include "tests/kernel/vm_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <memory>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qd::kt {

namespace fs = std::filesystem;

// An empty value counts as missing. The failure is recorded without ending the test, and the
// caller goes on with an empty string.
std::string Topology(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    EXPECT_TRUE(v && *v) << name << " not set: run these tests through tests/kernel/run.sh";
    return v ? v : "";
}

uint64_t TopologyNumber(const std::string& name) {
    const std::string v = Topology(name);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be digits: "64M" stops at the M, is reported, and still returns 64.
    EXPECT_TRUE(ec == std::errc() && end == v.data() + v.size()) << name << "=" << v;
    return n;
}

namespace {

bool WaitUntil(bool wantExists, const std::string& path, uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::error_code ec;
        // Looks before checking the clock, so a time-out of 0 still gets one try. An error from
        // exists counts as absent.
        if (fs::exists(path, ec) == wantExists) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string FirstLine(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n'))
        s.pop_back();
    return s;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// O_DIRECT wants buffers aligned to the logical block.
struct AlignedBuffer {
    // std::align skips at most 4095 bytes to reach a multiple of 4096, so the extra 4096 leave
    // room for n bytes wherever the vector begins.
    explicit AlignedBuffer(size_t n) : storage(n + 4096) {
        void* p = storage.data();
        size_t space = storage.size();
        data = static_cast<uint8_t*>(std::align(4096, n, p, space));
    }
    std::vector<uint8_t> storage;
    uint8_t* data = nullptr;
};

} // namespace

bool WaitForPath(const std::string& path, uint32_t timeoutMs) {
    return WaitUntil(true, path, timeoutMs);
}
bool WaitForPathGone(const std::string& path, uint32_t timeoutMs) {
    return WaitUntil(false, path, timeoutMs);
}

// Returns the program's exit code, 127 if it could not be started, and -1 for an empty argv, a
// failed fork or wait, or death by a signal.
int RunProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Quiet: the console carries the test report.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, STDOUT_FILENO);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool KernelDevNumber(const std::string& node, bool& isBlock, uint32_t& packed) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return false;
    isBlock = S_ISBLK(st.st_mode);
    // Node 8:16 gives 8 << 20 | 16, or 8388624.
    packed = (major(st.st_rdev) << 20) | minor(st.st_rdev);
    return isBlock || S_ISCHR(st.st_mode);
}

UsbDiskNodes FindUsbDisk(const std::string& prefix) {
    UsbDiskNodes out;
    const std::string serial = Topology(prefix + "_SERIAL");
    const std::string usbId = Topology(prefix + "_ID");
    // The USB device's serial, then the disk below it.
    EXPECT_EQ(FirstLine("/sys/bus/usb/devices/" + usbId + "/serial"), serial);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("sd", 0) != 0 || fs::exists(e.path() / "partition")) continue;
        // Entries in /sys/class/block are links; resolved, the path names the devices above the
        // disk. The slashes in the search below keep "1-1.1" from matching "1-1.10".
        const std::string real = fs::canonical(e.path(), ec).string();
        if (real.find("/" + usbId + "/") == std::string::npos) continue;
        out.block = "/dev/" + name;
        for (const auto& g : fs::directory_iterator(e.path() / "device" / "scsi_generic", ec))
            out.sg = "/dev/" + g.path().filename().string();
    }
    EXPECT_FALSE(out.block.empty()) << "no disk below USB device " << usbId;
    EXPECT_FALSE(out.sg.empty()) << "no sg node for " << out.block;
    return out;
}

// O_DIRECT passes the page cache by, so the test sees what the disk holds; length and offset must
// be whole logical blocks. A short read fails and leaves data as it was.
bool ReadSectors(const std::string& block, uint64_t lba, std::span<uint8_t> data) {
    Fd f{::open(block.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC)};
    AlignedBuffer buf(data.size());
    if (f.fd < 0 || !buf.data) return false;
    if (::pread(f.fd, buf.data, data.size(), static_cast<off_t>(lba * 512)) !=
        static_cast<ssize_t>(data.size()))
        return false;
    std::copy(buf.data, buf.data + data.size(), data.begin());
    return true;
}

bool WriteSectors(const std::string& block, uint64_t lba, std::span<const uint8_t> data) {
    Fd f{::open(block.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC)};
    AlignedBuffer buf(data.size());
    if (f.fd < 0 || !buf.data) return false;
    std::copy(data.begin(), data.end(), buf.data);
    // fsync also has the disk empty its own write cache, which O_DIRECT does not do.
    return ::pwrite(f.fd, buf.data, data.size(), static_cast<off_t>(lba * 512)) ==
               static_cast<ssize_t>(data.size()) &&
           ::fsync(f.fd) == 0;
}

int SenseKey(const std::vector<uint8_t>& sense) {
    if (sense.size() < 3) return -1;
    // The top bit is a flag, so 0xF0 is format 0x70. Formats 0x70 and 0x71 keep the key in byte 2,
    // the descriptor formats 0x72 and 0x73 in byte 1.
    const uint8_t code = sense[0] & 0x7F;
    if (code == 0x70 || code == 0x71) return sense[2] & 0x0F;
    if (code == 0x72 || code == 0x73) return sense[1] & 0x0F;
    return -1;
}

int SenseAsc(const std::vector<uint8_t>& sense) {
    if (sense.size() < 3) return -1;
    const uint8_t code = sense[0] & 0x7F;
    // Fixed-format sense shorter than 13 bytes has no code to give and ends in -1.
    if ((code == 0x70 || code == 0x71) && sense.size() > 12) return sense[12];
    if (code == 0x72 || code == 0x73) return sense[2];
    return -1;
}

bool IsMounted(const std::string& mountPoint) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string id, parent, dev, root, mp;
        if (ls >> id >> parent >> dev >> root >> mp && mp == mountPoint) return true;
    }
    return false;
}

std::string NvmeControllerNode(const std::string& serial) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/nvme", ec))
        if (FirstLine(e.path() / "serial") == serial) return "/dev/" + e.path().filename().string();
    return {};
}

std::string NvmeNamespaceNode(const std::string& serial, uint32_t nsid) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) {
        const std::string name = e.path().filename().string();
        // A 'c' marks the per-path entries of a multipath namespace, such as nvme0c0n1, which have
        // no node in /dev.
        if (name.rfind("nvme", 0) != 0 || name.find('c') != std::string::npos ||
            fs::exists(e.path() / "partition") || FirstLine(e.path() / "nsid") != std::to_string(nsid))
            continue;
        // The controller, or the subsystem of a multipath namespace: both
        // carry the serial.
        const fs::path parent = fs::canonical(e.path() / "device", ec);
        if (!ec && FirstLine(parent / "serial") == serial) return "/dev/" + name;
    }
    return {};
}

std::string AttachLoop(const std::string& backing) {
    Fd ctl{::open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
    if (ctl.fd < 0) return {};
    const int n = ::ioctl(ctl.fd, LOOP_CTL_GET_FREE);
    if (n < 0) return {};
    const std::string loop = "/dev/loop" + std::to_string(n);
    // The request above may create the device, whose node can appear a little later.
    if (!WaitForPath(loop, 5000)) return {};
    Fd dev{::open(loop.c_str(), O_RDWR | O_CLOEXEC)};
    Fd file{::open(backing.c_str(), O_RDWR | O_CLOEXEC)};
    // The loop device keeps its own hold on the file, so both descriptors may close on return.
    if (dev.fd < 0 || file.fd < 0 || ::ioctl(dev.fd, LOOP_SET_FD, file.fd) != 0) return {};
    return loop;
}

bool DetachLoop(const std::string& loop) {
    Fd dev{::open(loop.c_str(), O_RDWR | O_CLOEXEC)};
    return dev.fd >= 0 && ::ioctl(dev.fd, LOOP_CLR_FD) == 0;
}

} // namespace qd::kt
