#include "qdlib/platform/linux_services.h"
#include "qdlib/platform/linux_sysfs.h"
#include "tests/support/acting_clock.h"
#include "tests/support/fake_sysfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace qd::platform;
using qd::test::FakeSysfs;

namespace {

// Two root hubs (bus 2 and bus 10, so numeric order differs from text order),
// a hub on 2-1 with a UAS disk on its port 4, a usb-storage disk on 2-3, a
// SATA disk and an NVMe namespace.
class SysfsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        f.AddRootHub(10, "2.00", 2);
        f.AddRootHub(2, "3.00", 4);
        f.AddRootHub(3, "1.10", 2);
        f.AddUsbHub("2-1", 4);
        f.AddUsbDevice("2-1.4", 0x152d, 0x0583, "QRT bridge");
        f.AddUsbDisk("2-1.4", "uas", "sdb", 2, 8, 16);
        f.AddUsbDevice("2-3", 0x0bda, 0x9210);
        f.AddUsbDisk("2-3", "usb-storage", "sdc", 3, 8, 32);
        f.AddSataDisk("sda", 0, 8, 0);
        f.AddPartition("sdb", 1, 8, 17);
        f.AddPartition("sda", 1, 8, 1);
        f.AddNvme(0, 1, 259, 0);
    }
    FakeSysfs f;
    std::shared_ptr<DeviceTree> tree() { return MakeLinuxDeviceTree(f.Root()); }
};

} // namespace

TEST_F(SysfsTree, RootHubsComeInBusOrderWithTheirFamily) {
    std::vector<UsbHubRef> roots;
    ASSERT_TRUE(tree()->ListRootHubs(roots));
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_EQ(roots[0].id, "usb2");
    EXPECT_EQ(roots[0].kind, "root_hub30");
    EXPECT_EQ(roots[1].id, "usb3");
    EXPECT_EQ(roots[1].kind, "root_hub");
    EXPECT_EQ(roots[2].id, "usb10");
    EXPECT_EQ(roots[2].kind, "root_hub20");
}

TEST_F(SysfsTree, PortsShowHubsDevicesAndEmptySockets) {
    auto t = tree();
    int ports = 0;
    ASSERT_TRUE(t->HubPortCount("usb2", ports));
    EXPECT_EQ(ports, 4);
    UsbPortNode n;
    ASSERT_TRUE(t->PortConnection("usb2", 1, n));
    EXPECT_TRUE(n.connected);
    EXPECT_TRUE(n.isHub);
    EXPECT_EQ(n.deviceId, "2-1");
    ASSERT_TRUE(t->PortConnection("2-1", 4, n));
    EXPECT_TRUE(n.connected);
    EXPECT_FALSE(n.isHub);
    EXPECT_EQ(n.deviceId, "2-1.4");
    EXPECT_EQ(n.vendorId, 0x152d);
    EXPECT_EQ(n.productId, 0x0583);
    EXPECT_EQ(n.description, "QRT bridge");
    ASSERT_TRUE(t->PortConnection("usb2", 2, n));
    EXPECT_FALSE(n.connected);
    EXPECT_EQ(n.portNumber, 2);

    // The generic walk over the same requests.
    std::vector<UsbRootHub> hubs;
    ASSERT_TRUE(t->WalkUsb(hubs));
    ASSERT_EQ(hubs.size(), 3u);
    ASSERT_EQ(hubs[0].ports.size(), 4u);
    ASSERT_EQ(hubs[0].ports[0].children.size(), 4u);
    EXPECT_EQ(hubs[0].ports[0].children[3].deviceId, "2-1.4");
}

TEST_F(SysfsTree, UnreadableHubsAndDevicesDoNotAnswer) {
    auto t = tree();
    int ports = 0;
    UsbPortNode n;
    f.Remove("sys/bus/usb/devices/2-1/maxchild");
    EXPECT_FALSE(t->HubPortCount("2-1", ports));
    f.Remove("sys/bus/usb/devices/2-3/idVendor");
    EXPECT_FALSE(t->PortConnection("usb2", 3, n));
    EXPECT_FALSE(t->HubPortCount("usb7", ports));
    EXPECT_FALSE(t->PortConnection("usb7", 1, n)); // hub gone
    EXPECT_FALSE(t->HubPortCount("../usb2", ports));
}

// A hub's port count as "maxchild" gives it, in each state the kernel
// leaves it in: a "0" is looked at again after the pause, since the kernel
// sets it as it takes the hub down, a moment before the hub's folder goes.
struct HubCountCase {
    const char* name;
    const char* maxchild;                         // written first; nullptr: the file is gone
    std::function<void(FakeSysfs&)> duringPause; // what changes while the reader waits
    bool answers;
    int ports;
    size_t pauses;
    friend void PrintTo(const HubCountCase& c, std::ostream* os) { *os << c.name; }
};

class HubPortCountRows : public SysfsTree, public ::testing::WithParamInterface<HubCountCase> {};

TEST_P(HubPortCountRows, AnswersAsTheHubStandsAfterAnyPause) {
    const HubCountCase& c = GetParam();
    if (c.maxchild)
        f.Write("sys/bus/usb/devices/2-1/maxchild", c.maxchild);
    else
        f.Remove("sys/bus/usb/devices/2-1/maxchild");
    qd::test::ActingClock clock;
    const ScopedClock use(clock);
    clock.onSleep = [&](size_t) {
        if (c.duringPause) c.duringPause(f);
    };
    int ports = -1;
    EXPECT_EQ(tree()->HubPortCount("2-1", ports), c.answers);
    if (c.answers) {
        EXPECT_EQ(ports, c.ports);
    }
    // The second look must come after the hub walk's own pause between two
    // tries (500 ms): a shorter one may still read the 0 of a hub the kernel
    // is taking down. Held to that figure, not to the reader's constant: a
    // pause of 0 must fail here.
    constexpr uint64_t kWalkPauseMs = 500;
    ASSERT_EQ(clock.sleeps.size(), c.pauses);
    for (uint64_t ms : clock.sleeps)
        EXPECT_GE(ms, kWalkPauseMs);
}

namespace {

// The hub "2-1" taken out of the tree as the kernel removes a device: its
// folder and the bus's link to it.
void HubLeaves(FakeSysfs& f) {
    const std::filesystem::path dir = std::filesystem::canonical(f.Path("sys/bus/usb/devices/2-1"));
    f.Remove("sys/bus/usb/devices/2-1");
    std::filesystem::remove_all(dir);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    States, HubPortCountRows,
    ::testing::Values(HubCountCase{"ItsCount", "4\n", {}, true, 4, 0},
                      HubCountCase{"MaxchildMissing", nullptr, {}, false, 0, 0},
                      HubCountCase{"NotACount", "four\n", {}, false, 0, 0},
                      HubCountCase{"OverOneByte", "256\n", {}, false, 0, 0},
                      HubCountCase{"ZeroThenGone", "0\n", HubLeaves, false, 0, 1},
                      HubCountCase{"ZeroThenMaxchildGone", "0\n",
                                   [](FakeSysfs& t) { t.Remove("sys/bus/usb/devices/2-1/maxchild"); }, false, 0, 1},
                      HubCountCase{"ZeroStillThere", "0\n", {}, true, 0, 1},
                      HubCountCase{"ZeroThenItsCount", "0\n",
                                   [](FakeSysfs& t) { t.Write("sys/bus/usb/devices/2-1/maxchild", "7\n"); }, true, 7,
                                   1}),
    [](const ::testing::TestParamInfo<HubCountCase>& i) { return std::string(i.param.name); });

TEST_F(SysfsTree, DisksCarryTheirNodesAndUsbParent) {
    std::vector<DiskNode> disks;
    ASSERT_TRUE(tree()->ListDisks(disks));
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[0].blockPath, "/dev/nvme0n1");
    EXPECT_EQ(disks[0].controllerPath, "/dev/nvme0");
    EXPECT_EQ(disks[0].driver, "nvme");
    EXPECT_EQ(disks[1].blockPath, "/dev/sda");
    EXPECT_EQ(disks[1].usbDeviceId, "");
    EXPECT_EQ(disks[1].driver, "sd");
    EXPECT_EQ(disks[2].blockPath, "/dev/sdb");
    EXPECT_EQ(disks[2].sgPath, "/dev/sg2");
    EXPECT_EQ(disks[2].deviceNumber, 2u);
    EXPECT_EQ(disks[2].usbDeviceId, "2-1.4");
    EXPECT_EQ(disks[2].driver, "uas");
    EXPECT_EQ(disks[3].sgPath, "/dev/sg3");
    EXPECT_EQ(disks[3].usbDeviceId, "2-3");
    EXPECT_EQ(disks[3].driver, "usb-storage");
}

TEST_F(SysfsTree, ABrokenDiskIsLeftOutAndTheListingGoesOn) {
    f.Link("sys/class/block/sdbb", "sys/devices/nowhere/sdbb"); // dangling, sorts between sdb and sdc
    std::vector<DiskNode> disks;
    ASSERT_TRUE(tree()->ListDisks(disks));
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[2].blockPath, "/dev/sdb");
    EXPECT_EQ(disks[3].blockPath, "/dev/sdc");
}

TEST_F(SysfsTree, AllNodesOfADiskShareItsNumber) {
    auto t = tree();
    StorageDeviceNumber sg, disk, part, other;
    ASSERT_TRUE(t->DeviceNumberOf("/dev/sg2", sg));
    ASSERT_TRUE(t->DeviceNumberOf("/dev/sdb", disk));
    ASSERT_TRUE(t->DeviceNumberOf("/dev/sdb1", part));
    ASSERT_TRUE(t->DeviceNumberOf("/dev/sdc", other));
    EXPECT_EQ(disk.deviceType, kDiskDeviceType);
    EXPECT_EQ(disk.deviceNumber, (8u << 20) | 16u);
    EXPECT_EQ(sg.deviceNumber, disk.deviceNumber);
    EXPECT_EQ(part.deviceNumber, disk.deviceNumber);
    EXPECT_EQ(disk.partitionNumber, 0u);
    EXPECT_EQ(part.partitionNumber, 1u);
    EXPECT_NE(other.deviceNumber, disk.deviceNumber);
    EXPECT_FALSE(t->DeviceNumberOf("/dev/sdz", other));
    EXPECT_FALSE(t->DeviceNumberOf("/dev/sg9", other));
}

TEST(UsbChildId, FollowsLinuxNaming) {
    EXPECT_EQ(UsbChildId("usb2", 3), "2-3");
    EXPECT_EQ(UsbChildId("2-3", 1), "2-3.1");
    EXPECT_EQ(UsbChildId("2-3.1", 10), "2-3.1.10");
    EXPECT_EQ(UsbChildId("usbx", 1), "");
    EXPECT_EQ(UsbChildId("usb2", 0), "");
}

TEST(DriveNumbers, FollowTheKernelsDiskNames) {
    struct Case {
        const char* name;
        int number;
    };
    const Case cases[] = {
        {"sda", 0},
        {"sdb", 1},
        {"sdz", 25},
        {"sdaa", 26},
        {"sdaz", 51},
        {"sdba", 52},
        {"sdall", 999},
        {"nvme0n1", 1001},
        {"nvme0n2", 1002},
        {"nvme1n2", 2002},
        {"nvme12n999", 13999},
        {"sdalm", -1},
        {"sd", -1},
        {"sdA", -1},
        {"sda1", -1},
        {"nvme0", -1},
        {"nvme0n0", -1},
        {"nvme0n1000", -1},
        {"nvme0c0n1", -1},
        {"nvme0n1p1", -1},
        {"nvme01n1", -1},
        {"nvme-1n1", -1},
        {"nvme+1n1", -1},
        {"nvme0n-1", -1},
        {"nvme1234567890n1", -1},
        {"loop0", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DriveNumberOfDiskName(c.name), c.number);
        if (c.number >= 0) {
            EXPECT_EQ(DiskNameOfDriveNumber(c.number), c.name) << "and back";
        }
    }
    EXPECT_EQ(DiskNameOfDriveNumber(-1), "");
    EXPECT_EQ(DiskNameOfDriveNumber(2000), "") << "no namespace 0";
}

TEST_F(SysfsTree, EveryNodeOfADiskLeadsToIt) {
    auto t = tree();
    struct Case {
        const char* node;
        const char* disk; // nullptr: none
    };
    const Case cases[] = {
        {"/dev/sdb", "/dev/sdb"},       {"/dev/sg2", "/dev/sdb"},         {"/dev/sdb1", "/dev/sdb"},
        {"/dev/nvme0", "/dev/nvme0n1"}, {"/dev/nvme0n1", "/dev/nvme0n1"}, {"/dev/sda1", "/dev/sda"},
        {"/dev/sg9", nullptr},          {"/dev/nvme3", nullptr},          {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        DiskNode d;
        ASSERT_EQ(t->DiskOfNode(c.node, d), c.disk != nullptr);
        if (c.disk) {
            EXPECT_EQ(d.blockPath, c.disk);
        }
    }
}

TEST_F(SysfsTree, AMultipathNamespaceIsListedOnceWithAControllerOfItsSubsystem) {
    f.AddMultipathNvme(1, 2, 1, 259, 5);
    std::vector<DiskNode> disks;
    ASSERT_TRUE(tree()->ListDisks(disks));
    int found = 0;
    for (const auto& d : disks) {
        EXPECT_NE(d.blockPath, "/dev/nvme1c2n1") << "a hidden path node";
        if (d.blockPath != "/dev/nvme1n1") continue;
        ++found;
        EXPECT_EQ(d.controllerPath, "/dev/nvme2");
        EXPECT_EQ(d.driver, "nvme");
    }
    EXPECT_EQ(found, 1);
    DiskNode d;
    ASSERT_TRUE(tree()->DiskOfNode("/dev/nvme2", d));
    EXPECT_EQ(d.blockPath, "/dev/nvme1n1");
    EXPECT_EQ(DriveNumberOfDiskName("nvme1n1"), 2001);
}

namespace {

// Every kind of node next to the disks of SysfsTree: partitions and links,
// NVMe controllers with one and with two namespaces, a multipath subsystem
// with two controllers, disks the listing leaves out and block devices that
// are no disks.
class NodeTree : public SysfsTree {
  protected:
    void SetUp() override {
        SysfsTree::SetUp();
        f.AddPartition("nvme0n1", 1, 259, 1);
        // Multipath: nvme1n1 in subsystem 1 on controllers nvme2 and nvme3;
        // the hidden path nodes carry a number of their own.
        f.AddMultipathNvme(1, 2, 1, 259, 5);
        f.AddMultipathNvme(1, 3, 1, 259, 5);
        f.Write("sys/class/block/nvme1c2n1/dev", "259:6\n");
        f.Write("sys/class/block/nvme1c3n1/dev", "259:9\n");
        // Created n2 first: the listing shows "nvme5n10" first.
        f.AddNvme(5, 2, 259, 7);
        f.AddNvme(5, 10, 259, 8);
        // A namespace whose controller link is broken is left out.
        f.AddNvme(6, 1, 259, 10);
        f.Link("sys/class/block/nvme6n1/device", "sys/devices/nowhere");
        // A block device named like controller nvme7 itself, listed before
        // nvme7's namespace.
        f.AddNvme(7, 1, 259, 11);
        f.Write("sys/devices/virtual/block/nvme7/dev", "259:12\n");
        f.Link("sys/devices/virtual/block/nvme7/device", "sys/class/nvme/nvme7");
        f.Link("sys/class/block/nvme7", "sys/devices/virtual/block/nvme7");
        // A partition whose number cannot be read.
        f.AddPartition("sdb", 2, 8, 18);
        f.Remove("sys/class/block/sdb2/partition");
        f.Write("sys/class/block/sdb2/partition/unreadable", "");
        // sdd cannot be described (no device number): left out.
        f.AddUsbDevice("2-2", 0x0bda, 0x9210);
        f.AddUsbDisk("2-2", "uas", "sdd", 4, 8, 48);
        f.AddPartition("sdd", 1, 8, 49);
        f.Remove("sys/class/block/sdd/dev");
        // sde is listed but its device number does not parse.
        f.AddSataDisk("sde", 5, 8, 64);
        f.AddPartition("sde", 1, 8, 65);
        f.Write("sys/class/block/sde/dev", "garbage\n");
        // Block devices that are no disks.
        f.AddSataDisk("sr0", 7, 11, 0);
        f.AddLoop(0, "/dev/sdb1", 7, 0);
        f.AddHolder("sdc", "dm-0", 253, 0);
        // Device nodes and their links.
        for (const char* node : {"sdb", "sdb1", "sg3", "nvme0", "nvme0n1", "nvme1n1"})
            f.Write(std::string("dev/") + node, "");
        f.Link("dev/disk/by-id/usb-QRT_bridge-0:0", "dev/sdb");
        f.Link("dev/disk/by-id/usb-QRT_bridge-0:0-part1", "dev/sdb1");
        f.Link("dev/disk/by-id/nvme-QRT_1", "dev/nvme0n1");
        f.Link("dev/disk/by-id/nvme-QRT_MP", "dev/nvme1n1");
        f.Link("dev/disk/by-path/usb-sg", "dev/sg3");
        f.Link("dev/disk/by-path/nvme-ctrl", "dev/nvme0");
        f.Link("dev/disk/by-id/dangling", "dev/sdq");
    }
};

} // namespace

// The Linux tree resolves one node directly; the generic form searches the
// whole listing. Both must give the same disk, field by field, for every
// kind of node.
TEST_F(NodeTree, DirectAnswerIsTheListingsAnswer) {
    auto t = tree();
    struct Case {
        const char* node;
        const char* disk; // nullptr: none
    };
    const Case cases[] = {
        // Block, pass-through and partition nodes, by path and by bare name.
        {"/dev/sdb", "/dev/sdb"},
        {"/dev/sg2", "/dev/sdb"},
        {"/dev/sdb1", "/dev/sdb"},
        {"sdb", "/dev/sdb"},
        {"sg2", "/dev/sdb"},
        {"dev/sdb1", "/dev/sdb"},
        {"/dev/sda", "/dev/sda"},
        {"/dev/sg0", "/dev/sda"},
        {"/dev/sda1", "/dev/sda"},
        {"/dev/sg3", "/dev/sdc"},
        {"/dev/nvme0n1", "/dev/nvme0n1"},
        {"/dev/nvme0n1p1", "/dev/nvme0n1"},
        // Controllers: their first listed namespace.
        {"/dev/nvme0", "/dev/nvme0n1"},
        {"/dev/nvme5", "/dev/nvme5n10"},
        {"/dev/nvme5n2", "/dev/nvme5n2"},
        {"/dev/nvme5n10", "/dev/nvme5n10"},
        {"/dev/nvme2", "/dev/nvme1n1"},
        {"/dev/nvme3", nullptr}, // not the subsystem's first controller
        {"/dev/nvme1n1", "/dev/nvme1n1"},
        {"/dev/nvme1c2n1", nullptr}, // hidden path node
        {"/dev/nvme1c3n1", nullptr},
        {"/dev/nvme1", nullptr},
        {"/dev/nvme7", "/dev/nvme7"},
        {"/dev/nvme7n1", "/dev/nvme7n1"},
        // Links.
        {"/dev/disk/by-id/usb-QRT_bridge-0:0", "/dev/sdb"},
        {"/dev/disk/by-id/usb-QRT_bridge-0:0-part1", "/dev/sdb"},
        {"/dev/disk/by-id/nvme-QRT_1", "/dev/nvme0n1"},
        {"/dev/disk/by-id/nvme-QRT_MP", "/dev/nvme1n1"},
        {"/dev/disk/by-path/usb-sg", "/dev/sdc"},
        {"/dev/disk/by-path/nvme-ctrl", nullptr}, // a link is resolved as a disk node only
        {"/dev/disk/by-id/dangling", nullptr},
        // Disks the listing leaves out, and their nodes.
        {"/dev/nvme6n1", nullptr},
        {"/dev/nvme6", nullptr},
        {"/dev/sdb2", nullptr},
        {"/dev/sdd", nullptr},
        {"/dev/sg4", nullptr},
        {"/dev/sdd1", nullptr},
        // A listed disk without a readable number: its own nodes only.
        {"/dev/sde", "/dev/sde"},
        {"/dev/sg5", "/dev/sde"},
        {"/dev/sde1", nullptr},
        {"sde", nullptr},
        // No disks.
        {"/dev/sr0", nullptr},
        {"/dev/sg7", nullptr},
        {"/dev/loop0", nullptr},
        {"/dev/dm-0", nullptr},
        // Unknown and malformed.
        {"/dev/sdz", nullptr},
        {"/dev/sg9", nullptr},
        {"/dev/nvme9", nullptr},
        {"/dev/nvme", nullptr},
        {"/dev/nvme0/", nullptr},
        {"/dev/sdb/", nullptr},
        {"/dev/", nullptr},
        {"/dev/..", nullptr},
        {"/", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        DiskNode generic, direct;
        const bool g = t->DeviceTree::DiskOfNode(c.node, generic);
        const bool d = t->DiskOfNode(c.node, direct);
        // The listing's answer is the one this fixture was built for.
        ASSERT_EQ(g, c.disk != nullptr);
        ASSERT_EQ(d, g);
        if (!g) continue;
        EXPECT_EQ(generic.blockPath, c.disk);
        qd::test::ExpectSameDisk(generic, direct);
    }
}

TEST_F(NodeTree, NoBlockClassNoAnswer) {
    f.Remove("sys/class/block");
    DiskNode d;
    EXPECT_FALSE(tree()->DiskOfNode("/dev/sg2", d));
    EXPECT_FALSE(tree()->DiskOfNode("/dev/nvme0", d));
}
