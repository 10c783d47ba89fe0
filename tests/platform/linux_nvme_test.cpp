// The Linux NVMe backend through replaced system calls: what reaches the
// ioctl, how its answers map, how nodes are opened, and raw O_DIRECT I/O.
#include "qdlib/platform/linux_nvme.h"

#include "qdlib/platform/clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/ioctl.h>

using namespace qd::platform;

namespace {

struct FakeNode {
    int openFlags = -1;
    int openErrno = 0; // open fails with this when not 0
    int busyOpens = 0; // EBUSY this many times first
    int opens = 0;
    int closes = 0;
    unsigned long request = 0;
    nvme_passthru_cmd seen{};
    std::vector<uint8_t> seenData;
    int ret = 0;
    int err = 0;
    uint32_t dw0 = 0;
    std::vector<uint8_t> answer; // copied into read commands
    std::vector<uint8_t> disk = std::vector<uint8_t>(1 << 16, 0);
    std::vector<uintptr_t> ioAddresses; // buffers pread/pwrite were given
    size_t maxStep = SIZE_MAX;          // short transfers
};

class FakeCalls {
  public:
    explicit FakeCalls(FakeNode& n) : previous_(SetNvmeSystemCalls(Make(n))) {}
    ~FakeCalls() { SetNvmeSystemCalls(previous_); }

  private:
    static NvmeSystemCalls Make(FakeNode& n) {
        NvmeSystemCalls c;
        c.open = [&n](const char*, int flags) {
            ++n.opens;
            n.openFlags = flags;
            if (n.busyOpens > 0) {
                --n.busyOpens;
                errno = EBUSY;
                return -1;
            }
            if (n.openErrno) {
                errno = n.openErrno;
                return -1;
            }
            return 42;
        };
        c.nvmeIoctl = [&n](int, unsigned long request, nvme_passthru_cmd* cmd) {
            n.request = request;
            n.seen = *cmd;
            auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(cmd->addr));
            n.seenData.assign(p, p + cmd->data_len);
            if (!n.answer.empty())
                std::copy_n(n.answer.begin(), std::min<size_t>(n.answer.size(), cmd->data_len), p);
            cmd->result = n.dw0;
            errno = n.err;
            return n.ret;
        };
        c.pread = [&n](int, void* buf, size_t len, off_t off) -> ssize_t {
            n.ioAddresses.push_back(reinterpret_cast<uintptr_t>(buf));
            const size_t k = std::min(len, n.maxStep);
            if (static_cast<size_t>(off) + k > n.disk.size()) return 0;
            std::copy_n(n.disk.begin() + off, k, static_cast<uint8_t*>(buf));
            return static_cast<ssize_t>(k);
        };
        c.pwrite = [&n](int, const void* buf, size_t len, off_t off) -> ssize_t {
            n.ioAddresses.push_back(reinterpret_cast<uintptr_t>(buf));
            const size_t k = std::min(len, n.maxStep);
            if (static_cast<size_t>(off) + k > n.disk.size()) {
                errno = ENOSPC;
                return -1;
            }
            std::copy_n(static_cast<const uint8_t*>(buf), k, n.disk.begin() + off);
            return static_cast<ssize_t>(k);
        };
        c.close = [&n](int) {
            ++n.closes;
            return 0;
        };
        return c;
    }
    NvmeSystemCalls previous_;
};

} // namespace

TEST(LinuxNvme, NodeNames) {
    struct {
        const char* path;
        bool ok;
        int number;
        bool ns;
    } cases[] = {
        {"/dev/nvme0", true, 0, false},
        {"/dev/nvme12n3", true, 12, true},
        {"nvme1n1", true, 1, true},
        {"/dev/nvme0n1p1", false, 0, false},
        {"/dev/sda", false, 0, false},
        {"/dev/nvme", false, 0, false},
        {"/dev/nvmexn1", false, 0, false},
        {"/dev/nvme0n", false, 0, false},
        {"/dev/nvme-fabrics", false, 0, false},
    };
    for (const auto& c : cases) {
        int n = -1;
        bool ns = false;
        EXPECT_EQ(ParseNvmeNodeName(c.path, &n, &ns), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(n, c.number) << c.path;
            EXPECT_EQ(ns, c.ns) << c.path;
        }
    }
}

TEST(LinuxNvme, CommandFieldsReachTheIoctl) {
    FakeNode node;
    FakeCalls calls(node);
    auto h = OpenLinuxNvmeNode("/dev/nvme0", OpenMode::Shared, 0, {}, nullptr);
    ASSERT_TRUE(h);
    EXPECT_EQ(node.openFlags & O_DIRECT, 0) << "the controller node has no block mapping";
    std::vector<uint8_t> data(512, 0x3C);
    NvmeCommand c;
    c.opcode = 0xC1;
    c.nsid = 7;
    c.cdw10 = 128, c.cdw11 = 11, c.cdw12 = 12, c.cdw13 = 13, c.cdw14 = 0x5A3CFF, c.cdw15 = 1;
    c.data = data;
    c.direction = DataDirection::Out;
    c.timeoutMs = 40000;
    node.dw0 = 0xABCD;
    auto r = h->NvmeAdmin(c, {});
    EXPECT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.result, 0xABCDu);
    EXPECT_EQ(node.request, static_cast<unsigned long>(NVME_IOCTL_ADMIN_CMD));
    EXPECT_EQ(node.seen.opcode, 0xC1);
    EXPECT_EQ(node.seen.nsid, 7u);
    EXPECT_EQ(node.seen.cdw10, 128u);
    EXPECT_EQ(node.seen.cdw13, 13u);
    EXPECT_EQ(node.seen.cdw14, 0x5A3CFFu);
    EXPECT_EQ(node.seen.cdw15, 1u);
    EXPECT_EQ(node.seen.timeout_ms, 40000u);
    EXPECT_EQ(node.seenData, data);

    c.direction = DataDirection::None;
    h->NvmeIo(c, {});
    EXPECT_EQ(node.request, static_cast<unsigned long>(NVME_IOCTL_IO_CMD));
    EXPECT_EQ(node.seen.data_len, 0u);
    EXPECT_EQ(node.seen.addr, 0u);

    std::stop_source stop;
    stop.request_stop();
    node.request = 0;
    EXPECT_EQ(h->NvmeAdmin(c, stop.get_token()).status, IoStatus::Stopped);
    EXPECT_EQ(node.request, 0u) << "nothing sent after a stop";
    EXPECT_EQ(h->Scsi({}, {}).status, IoStatus::Unsupported);
    h.reset();
    EXPECT_EQ(node.closes, 1);
}

TEST(LinuxNvme, IoctlResultsMap) {
    struct {
        int ret, err;
        IoStatus status;
        uint16_t nvme;
    } cases[] = {
        {0, 0, IoStatus::Ok, 0},
        {0x0002, 0, IoStatus::DeviceError, 0x0002},
        {0x4106, 0, IoStatus::DeviceError, 0x0106}, // DNR dropped, SCT and SC kept
        {-1, ETIMEDOUT, IoStatus::Timeout, 0},
        {-1, ENODEV, IoStatus::NoDevice, 0},
        {-1, ENOTTY, IoStatus::Unsupported, 0},
        {-1, EIO, IoStatus::TransportError, 0},
    };
    for (const auto& c : cases) {
        auto r = MapNvmeIoctlResult(c.ret, c.err, 0);
        EXPECT_EQ(r.status, c.status) << c.ret << " " << c.err;
        EXPECT_EQ(r.nvmeStatus, c.nvme) << c.ret;
    }
}

TEST(LinuxNvme, DoNotRetryTravelsBesideTheStatus) {
    for (auto [ret, dnr] : {std::pair{0x4106, true}, {0x0106, false}, {0x6002, true}, {0x2002, false}}) {
        auto r = MapNvmeIoctlResult(ret, 0, 0);
        EXPECT_EQ(r.doNotRetry, dnr) << ret;
        EXPECT_EQ(r.nvmeStatus, ret & 0x7FF) << "SCT and SC only";
    }
    EXPECT_FALSE(MapNvmeIoctlResult(-1, EIO, 0).doNotRetry);
}

TEST(LinuxNvme, OpensRetryBusyOnlyWhenExclusive) {
    VirtualClock clock;
    SetClock(&clock);
    FakeNode node;
    FakeCalls calls(node);
    IoStatus why = IoStatus::Ok;
    node.busyOpens = 3;
    auto h = OpenLinuxNvmeNode("/dev/nvme1n1", OpenMode::Exclusive, 1000, {}, &why);
    ASSERT_TRUE(h);
    EXPECT_EQ(node.opens, 4);
    EXPECT_NE(node.openFlags & O_EXCL, 0);
    EXPECT_NE(node.openFlags & O_DIRECT, 0);
    node.busyOpens = 1000;
    EXPECT_FALSE(OpenLinuxNvmeNode("/dev/nvme1n1", OpenMode::Exclusive, 100, {}, &why));
    EXPECT_EQ(why, IoStatus::Busy);
    node.busyOpens = 1;
    EXPECT_FALSE(OpenLinuxNvmeNode("/dev/nvme1n1", OpenMode::Shared, 1000, {}, &why));
    EXPECT_EQ(why, IoStatus::Busy) << "a shared open does not wait";
    node.busyOpens = 0;
    node.openErrno = ENOENT;
    EXPECT_FALSE(OpenLinuxNvmeNode("/dev/nvme1n1", OpenMode::Shared, 0, {}, &why));
    EXPECT_EQ(why, IoStatus::NoDevice);
    EXPECT_FALSE(OpenLinuxNvmeNode("/dev/sda", OpenMode::Shared, 0, {}, &why));
    EXPECT_EQ(why, IoStatus::Unsupported);
    SetClock(nullptr);
}

TEST(LinuxNvme, RawIoGoesThroughAlignedBuffersInWholeSectors) {
    FakeNode node;
    FakeCalls calls(node);
    auto h = OpenLinuxNvmeNode("/dev/nvme0n1", OpenMode::Shared, 0, {}, nullptr);
    ASSERT_TRUE(h);
    std::vector<uint8_t> data(3 * 512 + 1);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // An unaligned caller buffer, short transfers on the way.
    node.maxStep = 700;
    std::span<const uint8_t> out(data.data() + 1, 3 * 512);
    ASSERT_TRUE(h->Write(1024, out, {}));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), node.disk.begin() + 1024));
    std::vector<uint8_t> back(3 * 512 + 1, 0);
    std::span<uint8_t> in(back.data() + 1, 3 * 512);
    ASSERT_TRUE(h->Read(1024, in, {}));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    ASSERT_FALSE(node.ioAddresses.empty());
    EXPECT_EQ(node.ioAddresses.front() % kNvmeDirectAlign, 0u) << "O_DIRECT needs an aligned buffer";

    EXPECT_FALSE(h->Read(100, in, {})) << "offset not on a sector";
    EXPECT_FALSE(h->Read(0, std::span<uint8_t>(back.data(), 100), {})) << "not whole sectors";
    EXPECT_FALSE(h->Write(node.disk.size(), out, {})) << "write past the end fails";
    auto ctrl = OpenLinuxNvmeNode("/dev/nvme0", OpenMode::Shared, 0, {}, nullptr);
    EXPECT_FALSE(ctrl->Read(0, in, {})) << "raw I/O needs a namespace node";
}
