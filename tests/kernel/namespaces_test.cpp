// NVMe namespaces beyond a controller's first on the real kernel: a
// controller with two namespaces, one without NSID 1 whose namespace has
// 4 KiB blocks, and one in an NVMe subsystem (native multipath). A port named
// after a namespace node works on that namespace: its Identify, its size, its
// sectors.
#include "tests/kernel/vm_env.h"

#include "tests/kernel/native_port.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/namespace_format.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/std_commands.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

using namespace qd::platform;
using qd::kt::Topology;
using qd::kt::TopologyNumber;

namespace {

// Keeps what follows the last slash, so "/dev/nvme0n2" gives "nvme0n2". Without a slash, rfind
// gives npos, npos + 1 wraps to 0 and the whole name comes back.
std::string Base(const std::string& node) {
    return node.substr(node.rfind('/') + 1);
}

using NamespacePort = qd::kt::NativePortTest;

// Byte i is i * 31 + seed modulo 256, so seed 0x11 starts 0x11, 0x30, 0x4F. Two different seeds
// differ at every position, which makes data from the wrong namespace show up at once.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
}

} // namespace

TEST_F(NamespacePort, EachNamespaceOfAControllerIsItsOwnDrive) {
    // Nodes are looked up by serial and NSID, not by a fixed device name, since the kernel's
    // controller numbering can change between boots.
    const std::string serial = Topology("QD_KT_NVME2_SERIAL");
    const std::string ns1 = qd::kt::NvmeNamespaceNode(serial, 1), ns2 = qd::kt::NvmeNamespaceNode(serial, 2);
    ASSERT_FALSE(ns1.empty());
    ASSERT_FALSE(ns2.empty());
    struct Case {
        std::string node;
        uint32_t nsid;
        uint64_t mb;
        uint8_t seed;
    };
    const Case cases[] = {{ns1, 1, TopologyNumber("QD_KT_NVME2_NS1_MB"), 0x11},
                          {ns2, 2, TopologyNumber("QD_KT_NVME2_NS2_MB"), 0x22}};
    std::set<int> numbers;
    // Both cases use the same sectors, 100 to 107. A write for namespace 2 that landed in
    // namespace 1 would overwrite the first pattern, which the read after the loop would notice.
    constexpr uint32_t kLba = 100, kSectors = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        Name(c.node);
        const int number = GetPhysicalDriverNumber(c.node.c_str());
        EXPECT_EQ(number, DriveNumberOfDiskName(Base(c.node)));
        EXPECT_TRUE(numbers.insert(number).second) << "two namespaces, one number";
        // The reverse lookup must lead back to the same node, so number and path form a round
        // trip.
        EXPECT_EQ(PhysicalDrivePath(number), c.node);

        // Identify Namespace of this namespace: its size, as the kernel has it.
        std::vector<uint8_t> id(4096, 0);
        ASSERT_EQ(VC_STD_Identify(kPort, id.data(), 0), 1);
        // The expected size is in MiB, and shifting by 20 turns it into bytes: 64 becomes
        // 67108864. The field is 64 bits wide, so sizes of 4 GiB and more don't overflow.
        EXPECT_EQ(NamespaceBytes(id.data()), c.mb << 20);
        EXPECT_EQ(VP_GetCapacityMB(kPort), c.mb);

        // Sectors written through the port land in this namespace.
        auto data = Pattern(kSectors * 512, c.seed);
        ASSERT_EQ(VC_STD_WriteSectors(kPort, data.data(), kSectors, kLba, 0), 1);
        std::vector<uint8_t> back(data.size(), 0);
        // The read back goes to the node itself and not through the port, so a wrong address in
        // the port's own code can't cancel itself out.
        ASSERT_TRUE(qd::kt::ReadSectors(c.node, kLba, back));
        EXPECT_EQ(back, data);
    }
    // Namespace 1 kept its own data.
    std::vector<uint8_t> back(kSectors * 512, 0);
    ASSERT_TRUE(qd::kt::ReadSectors(ns1, kLba, back));
    EXPECT_EQ(back, Pattern(kSectors * 512, 0x11));
}

TEST_F(NamespacePort, AControllerWithoutNamespaceOneAndFourKibBlocks) {
    const std::string serial = Topology("QD_KT_NVME4K_SERIAL");
    const uint32_t nsid = static_cast<uint32_t>(TopologyNumber("QD_KT_NVME4K_NSID"));
    const std::string node = qd::kt::NvmeNamespaceNode(serial, nsid);
    const std::string ctrl = qd::kt::NvmeControllerNode(serial);
    ASSERT_FALSE(node.empty());
    std::ifstream lbs("/sys/class/block/" + Base(node) + "/queue/logical_block_size");
    // If the attribute can't be opened or parsed, this stays 0 and the assertion below ends the
    // test.
    uint32_t kernelBlock = 0;
    lbs >> kernelBlock;
    ASSERT_EQ(kernelBlock, 4096u);

    // The controller's name has to lead to the same drive as the namespace's node, although this
    // controller has no NSID 1 to fall back on.
    for (const std::string& name : {node, ctrl}) {
        SCOPED_TRACE(name);
        Name(name);
        EXPECT_EQ(GetPhysicalDriverNumber(name.c_str()), DriveNumberOfDiskName(Base(node)));
        std::vector<uint8_t> id(4096, 0);
        ASSERT_EQ(VC_STD_Identify(kPort, id.data(), 0), 1);
        EXPECT_EQ(NamespaceBlockSize(id.data()), 4096u);
        EXPECT_EQ(VP_GetCapacityMB(kPort), TopologyNumber("QD_KT_NVME4K_MB"));
    }

    // Whole 4 KiB blocks pass; a single 512-byte sector is refused, naming
    // the block size.
    Name(node);
    // Eight 512-byte sectors make exactly one 4096-byte block, and start sector 64 is byte 32768,
    // the start of block 8.
    auto data = Pattern(8 * 512, 0x44);
    ASSERT_EQ(VC_STD_WriteSectors(kPort, data.data(), 8, 64, 0), 1);
    std::vector<uint8_t> back(data.size(), 0);
    ASSERT_TRUE(qd::kt::ReadSectors(node, 64, back));
    EXPECT_EQ(back, data);
    ASSERT_EQ(VC_STD_ReadSectors(kPort, back.data(), 8, 64, 0), 1);
    EXPECT_EQ(back, data);
    qd::test::TraceCapture trace;
    // Sector 65 begins 512 bytes into block 8 and one sector is an eighth of a block, so both
    // start and length are unaligned. The capture starts just before this call, after the
    // transfers that succeed.
    EXPECT_EQ(VC_STD_ReadSectors(kPort, back.data(), 1, 65, 0), 2);
    EXPECT_TRUE(trace.Contains("has 4096-byte blocks")) << trace.All();
    EXPECT_TRUE(trace.Contains("nvme-cmd NVMeDiskRead failed:22\n")) << trace.All();
}

TEST_F(NamespacePort, AMultipathNamespaceIsListedAndAnswers) {
    const std::string serial = Topology("QD_KT_NVMESS_SERIAL");
    const std::string node = qd::kt::NvmeNamespaceNode(serial, 1);
    const std::string ctrl = qd::kt::NvmeControllerNode(serial);
    ASSERT_FALSE(node.empty());
    ASSERT_FALSE(ctrl.empty());
    // The kernel shows it through native multipath: it hangs from the subsystem.
    const std::string parent =
        std::filesystem::canonical("/sys/class/block/" + Base(node) + "/device").filename();
    // The canonical path resolves the sysfs link, so its last part names the real parent. Without
    // native multipath that would be the controller, and the test stops here.
    ASSERT_EQ(parent.rfind("nvme-subsys", 0), 0u) << parent;

    std::vector<DiskNode> disks;
    ASSERT_TRUE(GetBackend().tree->ListDisks(disks));
    int found = 0;
    for (const auto& d : disks) {
        // Hidden path nodes have names like nvme0c0n1, while the visible disk is nvme0n1, so a "c"
        // gives them away. The prefix check comes first because other disks, such as sdc, may
        // contain that letter.
        if (Base(d.blockPath).rfind("nvme", 0) == 0) {
            EXPECT_EQ(Base(d.blockPath).find('c'), std::string::npos)
                << d.blockPath << ": a hidden path node";
        }
        if (d.blockPath != node) continue;
        // Counting, rather than setting a flag, also catches a namespace listed twice.
        ++found;
        EXPECT_EQ(d.controllerPath, ctrl);
        EXPECT_EQ(d.driver, "nvme");
    }
    EXPECT_EQ(found, 1) << node << " missing from the disk listing";

    Name(node);
    EXPECT_EQ(GetPhysicalDriverNumber(node.c_str()), DriveNumberOfDiskName(Base(node)));
    EXPECT_EQ(GetPhysicalDriverNumber(ctrl.c_str()), DriveNumberOfDiskName(Base(node)));
    std::vector<uint8_t> id(4096, 0);
    // The last argument is 1 here, which asks for the controller's Identify data instead of the
    // namespace's. Its serial number field starts at byte 4 and is padded with spaces, so only the
    // serial's own length is compared.
    ASSERT_EQ(VC_STD_Identify(kPort, id.data(), 1), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[4]), serial.size()), serial);
    EXPECT_EQ(VP_GetCapacityMB(kPort), TopologyNumber("QD_KT_NVMESS_MB"));
}
