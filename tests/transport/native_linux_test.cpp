// The native routines over the Linux NVMe backend with its system calls
// replaced: the namespace a node stands for, and namespaces of 4,096-byte
// blocks.
#include "qdlib/platform/backend.h"
#include "qdlib/platform/linux_nvme.h"
#include "qdlib/transport/native_nvme.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    std::vector<const void*> ioBuffers; // the memory each pread/pwrite was given
    std::vector<uint8_t> lastPayload;   // the data of the last command, as sent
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
            const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(cmd->addr));
            ns.lastPayload.assign(p, p + (p ? cmd->data_len : 0));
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
            ns.ioBuffers.push_back(buf);
            if (ns.preadErrno) {
                errno = ns.preadErrno;
                return -1;
            }
            std::memcpy(buf, ns.disk.data() + off, n);
            return static_cast<ssize_t>(n);
        };
        c.pwrite = [this](int, const void* buf, size_t n, off_t off) -> ssize_t {
            ns.ioBuffers.push_back(buf);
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

namespace {

struct FreeAligned {
    void operator()(uint8_t* p) const { std::free(p); }
};

std::unique_ptr<uint8_t, FreeAligned> AlignedBytes(size_t n) {
    return std::unique_ptr<uint8_t, FreeAligned>(static_cast<uint8_t*>(std::aligned_alloc(4096, n)));
}

} // namespace

// A 512 KiB vendor transaction goes to the kernel from and to the caller's
// own memory: no payload-sized buffer between.
TEST_F(LinuxNative, VendorPayloadsMoveTheCallersMemory) {
    constexpr uint32_t kSectors = 1024; // 512 KiB
    constexpr size_t kBytes = kSectors * 512;
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    std::array<uint8_t, 16> block{};
    ASSERT_TRUE(NVMeVendorCmdWrite_VMD("/dev/nvme1n2", block.data(), 16, data.data(), kSectors, 0x87));
    ASSERT_EQ(ns.commands.size(), 1u);
    EXPECT_EQ(ns.commands[0].addr, reinterpret_cast<uintptr_t>(data.data()));
    EXPECT_EQ(ns.commands[0].data_len, kBytes);
    EXPECT_EQ(ns.commands[0].cdw10, kSectors * 128);
    EXPECT_EQ(ns.lastPayload, data);

    std::vector<uint8_t> in(kBytes, 0);
    ASSERT_TRUE(NVMeVendorCmdRead_VMD("/dev/nvme1n2", nullptr, 0, in.data(), kSectors, 0x87));
    EXPECT_EQ(ns.commands.back().addr, reinterpret_cast<uintptr_t>(in.data()));
    EXPECT_EQ(ns.commands.back().data_len, kBytes);

    // The block phase sends one sector: the block's head, zeros after it,
    // staged in the same place every time.
    std::array<uint8_t, 4096> big{};
    big.fill(0xA5);
    ASSERT_TRUE(NVMeVendorCmdWrite_VMD("/dev/nvme1n2", big.data(), 16, nullptr, 1, 0xFF));
    const uint64_t staged = ns.commands.back().addr;
    EXPECT_NE(staged, reinterpret_cast<uintptr_t>(big.data()));
    EXPECT_EQ(ns.lastPayload.size(), 512u);
    EXPECT_TRUE(std::all_of(ns.lastPayload.begin(), ns.lastPayload.begin() + 16,
                            [](uint8_t b) { return b == 0xA5; }));
    EXPECT_TRUE(
        std::all_of(ns.lastPayload.begin() + 16, ns.lastPayload.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(NVMeVendorCmdWrite_VMD("/dev/nvme1n2", big.data(), 4096, nullptr, 1, 0xFF));
    EXPECT_EQ(ns.commands.back().addr, staged);
    EXPECT_EQ(ns.lastPayload, std::vector<uint8_t>(512, 0xA5)) << "the first sector of a longer block";
    // The enable's zero area, after the block was staged there.
    ASSERT_TRUE(NVMeEnableVendorCmd_VMD("/dev/nvme1n2", 0));
    EXPECT_EQ(ns.lastPayload, std::vector<uint8_t>(512, 0));
}

// Raw sectors: memory on a block boundary goes to the kernel as it is;
// other memory moves through one bounce buffer that the thread keeps.
TEST_F(LinuxNative, SectorIoMovesAlignedMemoryDirectlyAndBouncesTheRest) {
    constexpr uint32_t kSectors = 1024; // 512 KiB
    constexpr size_t kBytes = kSectors * 512;
    ns.disk.assign(2 * kBytes, 0);
    auto mem = AlignedBytes(kBytes + 4096);
    uint8_t* aligned = mem.get();
    for (size_t i = 0; i < kBytes + 4096; ++i)
        aligned[i] = static_cast<uint8_t>(i * 13 + 3);

    ASSERT_TRUE(NVMeDiskWrite("/dev/nvme1n2", 8, aligned, kSectors));
    ASSERT_EQ(ns.ioBuffers.size(), 1u);
    EXPECT_EQ(ns.ioBuffers[0], aligned);
    EXPECT_TRUE(std::equal(aligned, aligned + kBytes, ns.disk.begin() + 8 * 512));
    std::vector<uint8_t> expect(aligned, aligned + kBytes);
    std::memset(aligned, 0, kBytes);
    ASSERT_TRUE(NVMeDiskRead("/dev/nvme1n2", 8, aligned, kSectors));
    EXPECT_EQ(ns.ioBuffers.back(), aligned);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), aligned));

    // Not on a 4,096-byte boundary: bounced, the same bytes on the disk.
    uint8_t* off = aligned + 512;
    for (size_t i = 0; i < kBytes; ++i)
        off[i] = static_cast<uint8_t>(i * 5 + 1);
    expect.assign(off, off + kBytes);
    ns.ioBuffers.clear();
    ASSERT_TRUE(NVMeDiskWrite("/dev/nvme1n2", 16, off, kSectors));
    std::memset(off, 0, kBytes);
    ASSERT_TRUE(NVMeDiskRead("/dev/nvme1n2", 16, off, kSectors));
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), off));
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), ns.disk.begin() + 16 * 512));
    ASSERT_EQ(ns.ioBuffers.size(), 2u);
    EXPECT_NE(ns.ioBuffers[0], off);
    EXPECT_EQ(ns.ioBuffers[0], ns.ioBuffers[1]) << "one bounce buffer, kept";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ns.ioBuffers[0]) % 4096, 0u);

    // On a namespace of 512-byte blocks, 512-byte aligned memory goes directly.
    ns.blockSize = 512;
    ns.ioBuffers.clear();
    ASSERT_TRUE(NVMeDiskRead("/dev/nvme1n2", 3, off, 8));
    EXPECT_EQ(ns.ioBuffers.back(), off);
}
