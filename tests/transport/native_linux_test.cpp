// The native routines over the Linux NVMe backend with its system calls
// replaced: the namespace a node stands for, and namespaces of 4,096-byte
// blocks.
#include "qdlib/platform/backend.h"
#include "qdlib/platform/linux_nvme.h"
#include "qdlib/transport/native_nvme.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

using namespace qd::platform;

namespace {

// One namespace node: its NSID, block size and contents.
struct FakeNamespace {
    int nsid = 2;
    int blockSize = 4096;
    std::vector<uint8_t> disk = std::vector<uint8_t>(1 << 16, 0);
    int preadErrno = 0;
    std::vector<nvme_passthru_cmd> commands;
    std::vector<std::pair<off_t, size_t>> reads;
};

class LinuxNative : public ::testing::Test {
  protected:
    void SetUp() override {
        InstallBackend(MakeLinuxBackend("/nonexistent-root"));
        NvmeSystemCalls c;
        c.open = [](const char* path, int) {
            // fd 1: a namespace node, fd 2: the controller node.
            return std::strchr(path + 9, 'n') ? 1 : 2;
        };
        c.nvmeIoctl = [this](int, unsigned long, nvme_passthru_cmd* cmd) {
            ns.commands.push_back(*cmd);
            return 0;
        };
        c.namespaceId = [this](int fd) {
            if (fd != 1) {
                errno = ENOTTY;
                return -1;
            }
            return ns.nsid;
        };
        c.blockSize = [this](int, int* size) {
            *size = ns.blockSize;
            return 0;
        };
        c.pread = [this](int, void* buf, size_t n, off_t off) -> ssize_t {
            ns.reads.emplace_back(off, n);
            if (ns.preadErrno) {
                errno = ns.preadErrno;
                return -1;
            }
            std::memcpy(buf, ns.disk.data() + off, n);
            return static_cast<ssize_t>(n);
        };
        c.pwrite = [this](int, const void* buf, size_t n, off_t off) -> ssize_t {
            std::memcpy(ns.disk.data() + off, buf, n);
            return static_cast<ssize_t>(n);
        };
        c.close = [](int) { return 0; };
        previous_ = SetNvmeSystemCalls(c);
    }
    void TearDown() override { SetNvmeSystemCalls(previous_); }

    FakeNamespace ns;
    NvmeSystemCalls previous_;
};

} // namespace

TEST_F(LinuxNative, IdentifyNamespaceAsksTheNodesOwnNamespace) {
    std::vector<uint8_t> buf(4096);
    ASSERT_TRUE(Windows10NVMeIdentify("/dev/nvme1n2", buf.data(), 0));
    ASSERT_EQ(ns.commands.size(), 1u);
    EXPECT_EQ(ns.commands[0].opcode, 0x06);
    EXPECT_EQ(ns.commands[0].nsid, 2u) << "the NSID the kernel gives the node";
    EXPECT_EQ(ns.commands[0].cdw10, 0u);

    ns.nsid = 7;
    ASSERT_TRUE(Windows10NVMeIdentify("/dev/nvme1n2", buf.data(), 1));
    EXPECT_EQ(ns.commands.back().nsid, 0u) << "Identify Controller names no namespace";
    ASSERT_TRUE(Windows10NVMeIdentify("/dev/nvme1n2", buf.data(), 0));
    EXPECT_EQ(ns.commands.back().nsid, 7u);
    // The Intel RST/VMD form on the same node asks the same namespace.
    ASSERT_EQ(DoIdentifyDeviceNVMeIntelRst(-1, 0, buf.data()), 0) << "no drive -1";
    // A controller node cannot tell: namespace 1, as the design asked.
    ASSERT_TRUE(Windows10NVMeIdentify("/dev/nvme1", buf.data(), 0));
    EXPECT_EQ(ns.commands.back().nsid, 1u);
}

TEST_F(LinuxNative, SectorIoOnAFourKibNamespaceNeedsWholeBlocks) {
    struct Case {
        uint64_t lba;
        uint32_t sectors;
        bool ok;
    };
    const Case cases[] = {
        {0, 8, true}, {8, 16, true}, {1, 8, false}, {8, 1, false}, {4, 4, false}, {16, 7, false},
    };
    std::vector<uint8_t> buf(16 * 512);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = static_cast<uint8_t>(i * 13 + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "LBA " << c.lba << " + " << c.sectors);
        qd::test::TraceCapture trace;
        const size_t before = ns.reads.size();
        EXPECT_EQ(NVMeDiskWrite("/dev/nvme1n2", c.lba, buf.data(), c.sectors), c.ok);
        std::vector<uint8_t> back(c.sectors * 512, 0);
        EXPECT_EQ(NVMeDiskRead("/dev/nvme1n2", c.lba, back.data(), c.sectors), c.ok);
        if (c.ok) {
            EXPECT_TRUE(std::equal(back.begin(), back.end(), buf.begin()));
            EXPECT_EQ(ns.reads.back().first, static_cast<off_t>(c.lba * 512));
        } else {
            EXPECT_EQ(ns.reads.size(), before) << "refused before anything is read";
            EXPECT_TRUE(trace.Contains("has 4096-byte blocks")) << trace.All();
            EXPECT_TRUE(trace.Contains("nvme-cmd NVMeDiskWrite failed:22\n")) << trace.All();
            EXPECT_TRUE(trace.Contains("nvme-cmd NVMeDiskRead failed:22\n")) << trace.All();
        }
    }
    // 512-byte namespaces take any sector.
    ns.blockSize = 512;
    EXPECT_TRUE(NVMeDiskRead("/dev/nvme1n2", 3, buf.data(), 1));
}

TEST_F(LinuxNative, AFailedSectorReadTracesTheSystemsError) {
    ns.preadErrno = ENXIO;
    std::vector<uint8_t> buf(4096);
    qd::test::TraceCapture trace;
    EXPECT_FALSE(NVMeDiskRead("/dev/nvme1n2", 0, buf.data(), 8));
    EXPECT_TRUE(trace.Contains("nvme-cmd NVMeDiskRead failed:6\n")) << trace.All();
}
