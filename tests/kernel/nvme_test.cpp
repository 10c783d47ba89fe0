// The NVMe controller of the VM (QEMU's) on the real kernel: its namespace
// in the disk listing, the NVMe admin and I/O ioctls (Identify, Get Log Page,
// Get Features, Read, Write), raw sector I/O, and vendor opcodes, which this
// controller refuses.
#include "tests/kernel/vm_env.h"

#include "tests/kernel/native_port.h"

#include "qdlib/discovery/storage_enum.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/types.h"
#include "qdlib/records/vendor_wire.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/std_commands.h"
#include "qdlib/transport/vendor_cmd.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

using namespace qd::platform;

namespace {

class Nvme : public ::testing::Test {
  protected:
    void SetUp() override { InstallBackend(MakeLinuxBackend("/")); }
};

} // namespace

TEST_F(Nvme, NamespaceIsListedWithItsControllerAndNumbered) {
    const std::string ctrl = qd::kt::NvmeControllerNode(qd::kt::Topology("QD_KT_NVME_SERIAL"));
    const std::string node = qd::kt::NvmeNamespaceNode(qd::kt::Topology("QD_KT_NVME_SERIAL"), 1);
    ASSERT_FALSE(ctrl.empty());
    ASSERT_EQ(node, ctrl + "n1") << "a controller outside a subsystem names its namespace";

    std::vector<DiskNode> disks;
    ASSERT_TRUE(GetBackend().tree->ListDisks(disks));
    const DiskNode* ns = nullptr;
    for (const auto& d : disks)
        if (d.blockPath == node) ns = &d;
    ASSERT_NE(ns, nullptr) << node << " missing from the disk listing";
    EXPECT_EQ(ns->controllerPath, ctrl);
    EXPECT_EQ(ns->driver, "nvme");
    // "/dev/nvme" is nine characters long, so substr(9) leaves the controller's index:
    // "/dev/nvme0" gives 0.
    EXPECT_EQ(ns->deviceNumber, std::stoul(ctrl.substr(9)));
    EXPECT_TRUE(ns->sgPath.empty());
    EXPECT_TRUE(ns->usbDeviceId.empty());

    bool isBlock = false;
    uint32_t kernel = 0;
    ASSERT_TRUE(qd::kt::KernelDevNumber(node, isBlock, kernel));
    EXPECT_TRUE(isBlock);
    STORAGE_DEVICE_NUMBER n{};
    ASSERT_TRUE(GetStorageDeviceNumber(node.c_str(), &n));
    EXPECT_EQ(n.DeviceNumber, kernel);
    EXPECT_EQ(n.PartitionNumber, 0u);
    ASSERT_TRUE(qd::kt::KernelDevNumber(ctrl, isBlock, kernel));
    EXPECT_FALSE(isBlock) << "the controller node is a character device";
}

namespace {

// The first controller of the VM (one namespace) and its namespace.
const char* CtrlNode() {
    // Looked up once, on the first call. The static string keeps the returned pointer valid for
    // the rest of the run, and a lookup that found nothing stays empty just as long.
    static const std::string node = qd::kt::NvmeControllerNode(qd::kt::Topology("QD_KT_NVME_SERIAL"));
    return node.c_str();
}
const char* NsNode() {
    static const std::string node = qd::kt::NvmeNamespaceNode(qd::kt::Topology("QD_KT_NVME_SERIAL"), 1);
    return node.c_str();
}
std::string Base(const std::string& node) {
    // "/dev/nvme0n1" gives "nvme0n1". Without a slash rfind returns npos, npos + 1 wraps to 0 and
    // the whole name comes back.
    return node.substr(node.rfind('/') + 1);
}
// Its drive number.
int NsNumber() {
    return DriveNumberOfDiskName(Base(NsNode()));
}
constexpr uint16_t kScInvalidOpcode = 0x0001;
constexpr uint16_t kScInvalidField = 0x0002;

std::string SysfsLine(const std::string& file) {
    std::string s;
    std::getline(std::ifstream(file), s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n'))
        s.pop_back();
    return s;
}

// Reads a fixed-width text field of an Identify page. The field is padded to its width, hence the
// trimming; at + n must not pass the end of b.
std::string Field(const std::vector<uint8_t>& b, size_t at, size_t n) {
    std::string s(reinterpret_cast<const char*>(b.data() + at), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

uint64_t Le128Low(const std::vector<uint8_t>& b, size_t at) {
    return qd::GetLe64(b.data() + at);
}

// The native drive as the port records hold it.
class NativePort : public qd::kt::NativePortTest {
  protected:
    // The base installs the backend and marks port 5 as native; Name then points its record at a
    // copy of the node's name, held in path_.
    void SetUp() override {
        NativePortTest::SetUp();
        Name(NsNode());
    }

    // The caller owns the handle, and dropping it frees the node. The reason of a failed open is
    // not passed on, so a test that needs it calls the backend directly.
    static std::unique_ptr<StorageHandle> Open(const char* node, OpenMode mode = OpenMode::Shared) {
        return GetBackend().storage->Open(node, mode, 1000, {});
    }
};

// data is a span, not a copy: the buffer must outlive every use of the command. The tests set the
// command dwords themselves afterwards.
NvmeCommand Command(uint8_t opcode, uint32_t nsid, DataDirection dir, std::span<uint8_t> data) {
    NvmeCommand c;
    c.opcode = opcode;
    c.nsid = nsid;
    c.direction = dir;
    c.data = data;
    return c;
}

} // namespace

TEST_F(NativePort, DriveNumberAndPathFollowTheNodes) {
    ASSERT_GE(NsNumber(), 1001);
    EXPECT_EQ(GetPhysicalDriverNumber(NsNode()), NsNumber());
    EXPECT_EQ(GetPhysicalDriverNumber(CtrlNode()), NsNumber());
    EXPECT_EQ(GetPhysicalDriverNumber("/dev/nvme7n1"), -1) << "no such node";
    // Two nodes lead to one number, but the number leads back to the namespace node alone.
    EXPECT_EQ(PhysicalDrivePath(NsNumber()), NsNode());
}

TEST_F(NativePort, IdentifyControllerAndNamespaceAgreeWithTheKernel) {
    const std::string serial = SysfsLine("/sys/class/nvme/" + Base(CtrlNode()) + "/serial");
    const std::string model = SysfsLine("/sys/class/nvme/" + Base(CtrlNode()) + "/model");
    // sysfs counts in 512-byte units whatever the namespace's block size, so the sizes are
    // compared in bytes.
    const uint64_t sectors512 = std::stoull(SysfsLine("/sys/class/block/" + Base(NsNode()) + "/size"));
    for (const char* node : {NsNode(), CtrlNode()}) {
        SCOPED_TRACE(node);
        // A byte the call does not fill keeps 0xEE and shows up in the comparisons.
        std::vector<uint8_t> id(4096, 0xEE);
        ASSERT_TRUE(Windows10NVMeIdentify(node, id.data(), 1));
        EXPECT_EQ(Field(id, 4, 20), serial);
        EXPECT_EQ(Field(id, 4, 20), qd::kt::Topology("QD_KT_NVME_SERIAL"));
        EXPECT_EQ(Field(id, 24, 40), model);

        std::vector<uint8_t> ns(4096, 0xEE);
        ASSERT_TRUE(Windows10NVMeIdentify(node, ns.data(), 0));
        const uint64_t nsze = qd::GetLe64(ns.data());
        // The low four bits of byte 26 pick one of the 4-byte format descriptors that start at
        // 128; byte 2 of the descriptor is the block size as a power of two. Format 0 with 9 at
        // byte 130 gives 1 << 9, or 512.
        const uint8_t format = ns[26] & 0x0F;
        const uint32_t lbaSize = 1u << ns[128 + 4 * format + 2];
        EXPECT_EQ(nsze * lbaSize, sectors512 * 512);
        EXPECT_EQ(nsze * lbaSize, qd::kt::TopologyNumber("QD_KT_NVME_MB") << 20);
    }
    // The Intel RST/VMD form names the drive by number.
    std::vector<uint8_t> id(4096, 0);
    ASSERT_EQ(DoIdentifyDeviceNVMeIntelRst(NsNumber(), 1, id.data()), 1);
    EXPECT_EQ(Field(id, 4, 20), serial);
    // And through the port.
    std::fill(id.begin(), id.end(), 0);
    // The buffer was cleared first, as it still held this page from the call before and would have
    // passed the check unread.
    ASSERT_EQ(VC_STD_Identify(kPort, id.data(), 1), 1);
    EXPECT_EQ(Field(id, 24, 40), model);
}

TEST_F(NativePort, AdminStatusAndResultComeBackFromTheController) {
    auto h = Open(CtrlNode());
    ASSERT_TRUE(h);
    // Identify with a CNS the controller does not know: Invalid Field, DNR dropped.
    std::vector<uint8_t> buf(4096);
    NvmeCommand c = Command(0x06, 0, DataDirection::In, buf);
    c.cdw10 = 0xFF;
    // The raw status would be 0x4002 with DNR set; it has to arrive as 0x0002.
    NvmeResult r = h->NvmeAdmin(c, {});
    EXPECT_EQ(r.status, IoStatus::DeviceError);
    EXPECT_EQ(r.nvmeStatus, kScInvalidField);
    // Get Features, Number of Queues: the answer is completion dword 0.
    c = Command(0x0A, 0, DataDirection::None, {});
    c.cdw10 = 0x07;
    r = h->NvmeAdmin(c, {});
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_NE(r.result, 0u);
    // The low half holds the submission queues and the high half the completion queues, both less
    // one. This controller grants as many of one as of the other, so 64 of each would read
    // 0x003F003F.
    EXPECT_EQ(r.result & 0xFFFF, r.result >> 16) << std::hex << r.result;
}

TEST_F(NativePort, SmartLogCountsWhatIsWrittenAndReadsBackTheSameData) {
    std::vector<uint8_t> before(4096), after(4096);
    ASSERT_TRUE(Windows10NVMeGetLog(NsNode(), before.data(), 0x02));
    // Bytes 1 and 2 hold the temperature in kelvin; the bounds are about 0 and 100 degrees
    // Celsius. 323 K (0x0143) read in the wrong byte order would be 17153 and fail.
    const uint16_t kelvin = qd::GetLe16(before.data() + 1);
    EXPECT_GT(kelvin, 273);
    EXPECT_LT(kelvin, 373);

    // 1 MiB: at least two of the log's thousand-sector units.
    constexpr uint32_t kSectors = 2048;
    constexpr uint64_t kLba = 1024;
    std::vector<uint8_t> out(kSectors * 512);
    // i * 13 alone repeats every 256 bytes and would make all sectors alike. Mixing in the sector
    // number tells them apart for 256 sectors: sector 3 starts with 3, sector 4 with 4.
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>((i >> 9) ^ (i * 13));
    ASSERT_TRUE(NVMeDiskWrite(NsNode(), kLba, out.data(), kSectors));
    std::vector<uint8_t> viaBlock(out.size());
    // Goes round the library, so a write and a read that share the same mistake cannot confirm
    // each other.
    ASSERT_TRUE(qd::kt::ReadSectors(NsNode(), kLba, viaBlock));
    EXPECT_EQ(viaBlock, out);
    std::vector<uint8_t> in(out.size(), 0);
    ASSERT_TRUE(NVMeDiskRead(NsNode(), kLba, in.data(), kSectors));
    EXPECT_EQ(in, out);

    ASSERT_TRUE(Windows10NVMeGetLog(NsNode(), after.data(), 0x02));
    // One unit is 1000 sectors of 512 bytes, rounded up. The write adds 2.048 units, so the
    // counter gains at least 2 wherever it stood. How many commands carried it depends on how it
    // was split, so for those only growth is asked.
    EXPECT_GE(Le128Low(after, 48), Le128Low(before, 48) + 2) << "data units written";
    EXPECT_GT(Le128Low(after, 80), Le128Low(before, 80)) << "host write commands";

    // The same page in the Intel RST/VMD form (NSID all ones) and through the port.
    std::vector<uint8_t> vmd(4096, 0);
    ASSERT_EQ(DoGetLogPageNVMeIntelRst(NsNumber(), 0x02, 128, vmd.data()), 1);
    // Nothing has been written since after was taken, so the write counters must be equal, not
    // just close.
    EXPECT_EQ(Le128Low(vmd, 48), Le128Low(after, 48));
    std::vector<uint8_t> port(4096, 0);
    ASSERT_EQ(VC_STD_GetLog(kPort, port.data(), 0x02), 1);
    EXPECT_EQ(Le128Low(port, 80), Le128Low(after, 80));

    // A page the controller does not have fails and leaves the buffer alone.
    std::vector<uint8_t> none(4096, 0x5A);
    EXPECT_FALSE(Windows10NVMeGetLog(NsNode(), none.data(), 0xC0));
    EXPECT_EQ(none, std::vector<uint8_t>(4096, 0x5A));
}

TEST_F(NativePort, IoCommandsReachTheNamespace) {
    constexpr uint64_t kLba = 8192;
    std::vector<uint8_t> pattern(4096);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i * 29 + 1);
    ASSERT_TRUE(qd::kt::WriteSectors(NsNode(), kLba, pattern));

    for (const char* node : {NsNode(), CtrlNode()}) {
        SCOPED_TRACE(node);
        auto h = Open(node);
        ASSERT_TRUE(h);
        std::vector<uint8_t> in(4096, 0);
        NvmeCommand read = Command(0x02, 1, DataDirection::In, in);
        // The low 32 bits of the start sector; 8192 needs no more. The eight sectors fill the
        // 4096-byte buffer.
        read.cdw10 = static_cast<uint32_t>(kLba);
        read.cdw12 = 8 - 1; // sectors, 0-based
        const NvmeResult r = h->NvmeIo(read, {});
        ASSERT_EQ(r.status, IoStatus::Ok) << r.nvmeStatus;
        EXPECT_EQ(in, pattern);
    }

    auto h = Open(NsNode());
    ASSERT_TRUE(h);
    // Reversed, the data starts with 228 where the pattern started with 1, so a write that did not
    // reach the disk is noticed.
    std::vector<uint8_t> out(pattern.rbegin(), pattern.rend());
    NvmeCommand write = Command(0x01, 1, DataDirection::Out, out);
    write.cdw10 = static_cast<uint32_t>(kLba);
    write.cdw12 = 8 - 1;
    ASSERT_EQ(h->NvmeIo(write, {}).status, IoStatus::Ok);
    std::vector<uint8_t> check(4096);
    ASSERT_TRUE(qd::kt::ReadSectors(NsNode(), kLba, check));
    EXPECT_EQ(check, out);

    // Through the port's standard commands as well.
    std::vector<uint8_t> std(1024, 0);
    ASSERT_EQ(VC_STD_ReadSectors(kPort, std.data(), 2, static_cast<uint32_t>(kLba), 0), 1);
    EXPECT_TRUE(std::equal(std.begin(), std.end(), out.begin()));
}

TEST_F(NativePort, VendorOpcodesAreRefusedWithTheControllersStatus) {
    auto h = Open(NsNode());
    ASSERT_TRUE(h);
    std::vector<uint8_t> sector(512, 0);
    NvmeCommand write = Command(VC_OPC_WRITE, 0, DataDirection::Out, sector);
    write.cdw10 = 128;
    NvmeResult r = h->NvmeAdmin(write, {});
    EXPECT_EQ(r.status, IoStatus::DeviceError);
    EXPECT_EQ(r.nvmeStatus, kScInvalidOpcode);
    NvmeCommand read = Command(VC_OPC_READ, 0, DataDirection::In, sector);
    read.cdw10 = 128;
    r = h->NvmeAdmin(read, {});
    EXPECT_EQ(r.status, IoStatus::DeviceError);
    EXPECT_EQ(r.nvmeStatus, kScInvalidOpcode);
    h.reset();

    // The native routines trace the controller's status and report the
    // refusal as a failure; a refused read leaves the caller's data alone.
    qd::test::TraceCapture trace;
    EXPECT_FALSE(NVMeEnableVendorCmd(NsNode(), kPort));
    EXPECT_TRUE(trace.Contains("opc:c1\n")) << trace.All();
    EXPECT_TRUE(trace.Contains("return status:1\n")) << trace.All();
    // Otherwise the status line of the first call would satisfy the check on the second.
    trace.Clear();
    std::fill(sector.begin(), sector.end(), 0x5A);
    EXPECT_FALSE(NVMeVendorCmdRead(NsNode(), nullptr, 0, sector.data(), 1, 0x00));
    EXPECT_TRUE(trace.Contains("opc:c2\n")) << trace.All();
    EXPECT_TRUE(trace.Contains("return status:1\n")) << trace.All();
    EXPECT_TRUE(std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0x5A; }));
}

TEST_F(NativePort, ExclusiveOpenOfTheNamespaceKeepsOthersOut) {
    auto first = Open(NsNode(), OpenMode::Exclusive);
    ASSERT_TRUE(first);
    IoStatus why = IoStatus::Ok;
    EXPECT_FALSE(GetBackend().storage->Open(NsNode(), OpenMode::Exclusive, 100, {}, &why));
    EXPECT_EQ(why, IoStatus::Busy);
    first.reset();
    EXPECT_TRUE(Open(NsNode(), OpenMode::Exclusive));
    EXPECT_FALSE(GetBackend().storage->Open("/dev/nvme9n1", OpenMode::Shared, 0, {}, &why));
    // why still held Busy, so NoDevice shows that a missing node is reported for itself.
    EXPECT_EQ(why, IoStatus::NoDevice);
}
