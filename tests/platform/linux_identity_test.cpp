// Which disk a node stands for: by its name (a scan) and by an open
// descriptor (every command), on a fake device model.
#include "qdlib/platform/linux_nvme.h"
#include "qdlib/platform/linux_services.h"
#include "qdlib/platform/linux_sg.h"
#include "qdlib/platform/linux_sysfs.h"
#include "tests/support/fake_sysfs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace qd::platform;
using qd::test::FakeSysfs;

namespace {

// A USB disk with a sequence number (sdb on 2-1, sg1, diskseq 14), one
// without (sdc on 2-2, sg2), and an NVMe namespace (diskseq 9).
class IdentityTree : public ::testing::Test {
  protected:
    void SetUp() override {
        f.AddRootHub(2, "3.00", 4);
        f.AddUsbDevice("2-1", 0x152d, 0x0583, "bridge one");
        f.Write("sys/bus/usb/devices/2-1/serial", "SERIAL0001\n");
        f.AddUsbDisk("2-1", "uas", "sdb", 1, 8, 16);
        f.Write("sys/class/block/sdb/diskseq", "14\n");
        f.AddPartition("sdb", 1, 8, 17);
        f.AddUsbDevice("2-2", 0x0bda, 0x9210, "bridge two");
        f.Write("sys/bus/usb/devices/2-2/serial", "SERIAL0002\n");
        f.AddUsbDisk("2-2", "usb-storage", "sdc", 2, 8, 32);
        f.AddNvme(0, 1, 259, 3);
        f.Write("sys/class/block/nvme0n1/diskseq", "9\n");
    }
    linux_sysfs::Sysfs fs() const { return linux_sysfs::Sysfs(f.Root()); }
    FakeSysfs f;
};

} // namespace

TEST_F(IdentityTree, EveryNodeOfADiskGivesItsIdentityByNameAndByDeviceNumber) {
    struct Case {
        std::string node;
        bool isChar;
        uint32_t major, minor;
        uint64_t diskseq;
        uint32_t dev;
        std::string usb, serial;
    };
    const Case cases[] = {
        {"/dev/sg1", true, 21, 1, 14, (8u << 20) | 16, "2-1", "SERIAL0001"},
        {"/dev/sdb", false, 8, 16, 14, (8u << 20) | 16, "2-1", "SERIAL0001"},
        {"/dev/sdb1", false, 8, 17, 14, (8u << 20) | 16, "2-1", "SERIAL0001"},
        {"/dev/sg2", true, 21, 2, 0, (8u << 20) | 32, "2-2", "SERIAL0002"},
        {"/dev/nvme0n1", false, 259, 3, 9, (259u << 20) | 3, "", ""},
        {"/dev/nvme0", true, FakeSysfs::kNvmeCharMajor, 0, 9, (259u << 20) | 3, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        DiskIdentity byName, byDevice;
        ASSERT_TRUE(fs().IdentityOfNode(c.node, byName));
        ASSERT_TRUE(fs().IdentityOfDevice(c.isChar, c.major, c.minor, byDevice));
        for (const DiskIdentity* id : {&byName, &byDevice}) {
            EXPECT_EQ(id->diskseq, c.diskseq);
            EXPECT_EQ(id->dev, c.dev);
            EXPECT_EQ(id->usbDeviceId, c.usb);
            EXPECT_EQ(id->serial, c.serial);
        }
    }
    DiskIdentity none;
    EXPECT_FALSE(fs().IdentityOfNode("/dev/sg7", none));
    EXPECT_FALSE(fs().IdentityOfDevice(true, 21, 7, none));
    EXPECT_FALSE(fs().IdentityOfDevice(false, 8, 48, none));
    DiskIdentity tree;
    ASSERT_TRUE(MakeLinuxDeviceTree(f.Root())->IdentityOfNode("/dev/sg1", tree));
    EXPECT_EQ(tree.diskseq, 14u);
}

TEST_F(IdentityTree, AnUnreadableSequenceNumberFallsBackToTheDeviceNumber) {
    for (const char* text : {"", "x14", "-3", "99999999999999999999999"}) {
        SCOPED_TRACE(text);
        f.Write("sys/class/block/sdb/diskseq", std::string(text) + "\n");
        DiskIdentity id;
        ASSERT_TRUE(fs().IdentityOfNode("/dev/sg1", id));
        EXPECT_EQ(id.diskseq, 0u);
        EXPECT_EQ(id.dev, (8u << 20) | 16);
    }
}

TEST(DiskIdentity, SameDiskBySequenceNumberElseDeviceUsbAndSerial) {
    const DiskIdentity base{14, (8u << 20) | 16, "2-1", "S1"};
    struct Case {
        const char* what;
        DiskIdentity now;
        bool same;
    };
    const Case cases[] = {
        {"the same", base, true},
        {"another sequence number, all else alike", {15, (8u << 20) | 16, "2-1", "S1"}, false},
        {"the sequence number decides", {14, (8u << 20) | 32, "2-2", "S2"}, true},
        {"no sequence number: same device", {0, (8u << 20) | 16, "2-1", "S1"}, true},
        {"no sequence number: another dev_t", {0, (8u << 20) | 32, "2-1", "S1"}, false},
        {"no sequence number: another USB device", {0, (8u << 20) | 16, "2-4", "S1"}, false},
        {"no sequence number: another serial", {0, (8u << 20) | 16, "2-1", "S9"}, false},
        {"no sequence number: serial unknown", {0, (8u << 20) | 16, "2-1", ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SameDisk(base, c.now), c.same);
    }
    EXPECT_EQ(DescribeIdentity(base), "diskseq 14");
    EXPECT_EQ(DescribeIdentity({0, (8u << 20) | 16, "2-1", "S1"}), "dev 8:16 usb 2-1 serial S1");
    EXPECT_EQ(DescribeIdentity({}), "none");
}

namespace {

// Open, fstat and close of a fake kernel: every descriptor is 5 and stands
// for the device number the test sets.
struct FakeDescriptors {
    bool isChar = true;
    dev_t rdev = makedev(21, 1);
    int fstatError = 0;
    SgSystemCalls previousSg;
    NvmeSystemCalls previousNvme;

    FakeDescriptors() {
        const auto fstat = [this](int fd, struct stat* st) {
            EXPECT_EQ(fd, 5);
            if (fstatError != 0) {
                errno = fstatError;
                return -1;
            }
            *st = {};
            st->st_mode = isChar ? S_IFCHR : S_IFBLK;
            st->st_rdev = rdev;
            return 0;
        };
        SgSystemCalls sg;
        sg.open = [](const char*, int) { return 5; };
        sg.sgIo = [](int, sg_io_hdr_t*) { return 0; };
        sg.close = [](int) { return 0; };
        sg.fstat = fstat;
        previousSg = SetSgSystemCalls(sg);
        NvmeSystemCalls nv;
        nv.open = [](const char*, int) { return 5; };
        nv.close = [](int) { return 0; };
        nv.fstat = fstat;
        previousNvme = SetNvmeSystemCalls(nv);
    }
    ~FakeDescriptors() {
        SetSgSystemCalls(previousSg);
        SetNvmeSystemCalls(previousNvme);
    }
};

} // namespace

TEST_F(IdentityTree, AnOpenHandleTellsTheDiskItsDescriptorReachesNotTheOneItsNameNamesNow) {
    FakeDescriptors k;
    auto sg = MakeLinuxSgStorageIo(f.Root())->Open("/dev/sg1", OpenMode::Exclusive, 0, {});
    ASSERT_NE(sg, nullptr);
    DiskIdentity id;
    ASSERT_TRUE(sg->Identity(id));
    EXPECT_EQ(id.diskseq, 14u);
    // The descriptor's device number now names another disk (sg1 given to a
    // new disk): the handle answers what its number stands for.
    f.Remove("sys/class/block/sdb");
    f.Remove("sys/dev/char/21:1");
    f.Remove("sys/dev/block/8:16");
    f.Remove("sys/class/scsi_generic/sg1");
    f.AddUsbDevice("2-3", 0x0bda, 0x9210, "bridge three");
    f.AddUsbDisk("2-3", "uas", "sdb", 1, 8, 16);
    f.Write("sys/class/block/sdb/diskseq", "21\n");
    ASSERT_TRUE(sg->Identity(id));
    EXPECT_EQ(id.diskseq, 21u);
    EXPECT_EQ(id.usbDeviceId, "2-3");

    // A block node and an NVMe controller node.
    k.isChar = false;
    k.rdev = makedev(259, 3);
    auto ns = OpenLinuxNvmeNode("/dev/nvme0n1", OpenMode::Shared, 0, {}, nullptr, f.Root());
    ASSERT_NE(ns, nullptr);
    ASSERT_TRUE(ns->Identity(id));
    EXPECT_EQ(id.diskseq, 9u);
    k.isChar = true;
    k.rdev = makedev(FakeSysfs::kNvmeCharMajor, 0);
    auto ctrl = OpenLinuxNvmeNode("/dev/nvme0", OpenMode::Shared, 0, {}, nullptr, f.Root());
    ASSERT_NE(ctrl, nullptr);
    ASSERT_TRUE(ctrl->Identity(id));
    EXPECT_EQ(id.diskseq, 9u);

    // A descriptor the system cannot describe: nothing known.
    k.fstatError = EBADF;
    EXPECT_FALSE(ctrl->Identity(id));
    k.fstatError = 0;
    k.rdev = makedev(1, 3); // a character device that is no disk
    EXPECT_FALSE(ctrl->Identity(id));
}
