/*
 * Checks how mounts, swap, loop devices and device mapper volumes are traced back to the disk
 * under them, and how that decides whether a disk may be changed. The fixture fakes sysfs, /proc
 * and /dev files in one folder and makes a Volumes object on its root. Tests then rewrite those
 * files and ask the same object again, so an answer has to follow the files as they stand at the
 * call. PartitionTableRanges and ParseMountInfo need no tree and are fed plain values.
 */
#include "qdlib/platform/linux_services.h"
#include "tests/support/fake_sysfs.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <unistd.h>

using namespace qd::platform;
using qd::test::FakeSysfs;

namespace {

// One line in the format of /proc/self/mountinfo. The caller passes dev as "major:minor" and
// writes a space in mp as the octal escape \040, as the kernel does; nothing is escaped here.
std::string MountLine(int id, const std::string& dev, const std::string& mp, const std::string& src) {
    return std::to_string(id) + " 1 " + dev + " / " + mp + " rw,relatime shared:1 - ext4 " + src + " rw\n";
}

// sda: system disk ("/" on sda2); sdb: USB disk with a mounted partition;
// sdc: USB disk with swap on sdc2; sdd: root on a device mapper volume on sdd1.
class LinuxVolumesTest : public ::testing::Test {
  protected:
    // The device numbers tie the parts together: a mountinfo line "8:17" belongs to sdb because
    // partition sdb1 is added as 8:17. The number after the disk name gives the pass-through node,
    // so sdb is also /dev/sg2 and sdc is also /dev/sg3.
    void SetUp() override {
        f.AddRootHub(2, "3.00", 4);
        f.AddUsbDevice("2-1", 0x152d, 0x0583);
        f.AddUsbDisk("2-1", "uas", "sdb", 2, 8, 16);
        f.AddUsbDevice("2-2", 0x152d, 0x0583);
        f.AddUsbDisk("2-2", "uas", "sdc", 3, 8, 32);
        f.AddUsbDevice("2-3", 0x152d, 0x0583);
        f.AddUsbDisk("2-3", "uas", "sdd", 4, 8, 48);
        f.AddSataDisk("sda", 0, 8, 0);
        f.AddPartition("sda", 1, 8, 1);
        f.AddPartition("sda", 2, 8, 2);
        f.AddPartition("sdb", 1, 8, 17);
        f.AddPartition("sdb", 2, 8, 18);
        f.AddPartition("sdc", 1, 8, 33);
        f.AddPartition("sdc", 2, 8, 34);
        f.AddPartition("sdd", 1, 8, 49);
        // Only the holder is set up here. No mountinfo line has 253:0 yet, so sdd does not count
        // as a system disk until a test mounts that volume at "/".
        f.AddHolder("sdd1", "dm-0", 253, 0);
        f.Write("proc/self/mountinfo", MountLine(20, "8:2", "/", "/dev/sda2") +
                                           MountLine(21, "8:1", "/boot/efi", "/dev/sda1") +
                                           MountLine(22, "0:21", "/proc", "proc") +
                                           MountLine(30, "8:17", "/media/op/My\\040Disk", "/dev/sdb1") +
                                           MountLine(31, "8:18", "/media/op/data", "/dev/sdb2"));
        f.Write("proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                              "/dev/sdc2                               partition\t1048572\t\t0\t\t-2\n");
        v = MakeLinuxVolumes(f.Root());
    }
    FakeSysfs f;
    // Declared after f, so the fixture lets go of it before the fake tree is destroyed.
    std::shared_ptr<Volumes> v;
};

} // namespace

TEST_F(LinuxVolumesTest, MountsOfADiskComeFromItsPartitions) {
    std::vector<MountInfo> m;
    ASSERT_TRUE(v->ListMounts("/dev/sg2", m)); // through the pass-through node
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].mountPoint, "/media/op/My Disk");
    EXPECT_EQ(m[0].source, "/dev/sdb1");
    EXPECT_EQ(m[1].mountPoint, "/media/op/data");
    // A known disk without mounts is a success with an empty list. m still holds sdb's two entries
    // at this point, so the call must replace the content, not append to it.
    ASSERT_TRUE(v->ListMounts("/dev/sdc", m));
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(v->ListMounts("/dev/sdq", m));
}

TEST_F(LinuxVolumesTest, SystemDisksAreRecognised) {
    struct Case {
        const char* disk;
        bool system;
    } cases[] = {
        {"/dev/sda", true},                                           // "/" and "/boot/efi"
        {"/dev/sda1", true},                                          // a partition names its disk
        {"/dev/sdb", false}, {"/dev/sg2", false}, {"/dev/sdc", true}, // active swap partition
        {"/dev/sdz", true}, // unknown: cannot tell, so treated as in use
    };
    for (const auto& c : cases)
        EXPECT_EQ(v->HoldsSystemMount(c.disk), c.system) << c.disk;

    // Root on a device mapper volume built on sdd1.
    EXPECT_FALSE(v->HoldsSystemMount("/dev/sdd"));
    // This replaces the whole mount table. The path to follow is 253:0, then dm-0, then its place
    // among the holders of sdd1, then sdd; the source name /dev/mapper/vg-root exists nowhere in
    // the tree.
    f.Write("proc/self/mountinfo", MountLine(20, "253:0", "/", "/dev/mapper/vg-root"));
    EXPECT_TRUE(v->HoldsSystemMount("/dev/sdd"));
    // A swap file on a file system of sdb.
    f.Write("proc/self/mountinfo", MountLine(30, "8:18", "/data", "/dev/sdb2"));
    // The swap file is placed by its path: /data/swapfile lies under mount point /data, which is
    // 8:18, so sdb2 and with it sdb. sdc2 is no longer listed as swap from here on.
    f.Write("proc/swaps", "Filename Type Size Used Priority\n/data/swapfile file 1024 0 -2\n");
    EXPECT_TRUE(v->HoldsSystemMount("/dev/sdb"));
    // No mount table: nothing can be decided.
    f.Remove("proc/self/mountinfo");
    // sdc has lost its swap entry above, so this answer rests on the missing mount table alone.
    EXPECT_TRUE(v->HoldsSystemMount("/dev/sdc"));
}

TEST_F(LinuxVolumesTest, ChangesToSystemDisksAndForeignMountsAreRefused) {
    qd::test::TraceCapture trace;
    EXPECT_FALSE(v->Dismount("/dev/sda", "/boot/efi"));
    EXPECT_FALSE(v->DeleteLayout("/dev/sda"));
    EXPECT_FALSE(v->DeleteLayout("/dev/sdc"));
    // sdb is no system disk, so the refusal has to come from comparing the mount point with the
    // disk's own mounts.
    EXPECT_FALSE(v->Dismount("/dev/sdb", "/boot/efi")); // not a mount of sdb
    EXPECT_TRUE(trace.Contains("not a mount of /dev/sdb"));
    EXPECT_FALSE(v->DeleteLayout("/dev/sdb")); // still mounted
    EXPECT_TRUE(trace.Contains("still mounted"));
}

TEST_F(LinuxVolumesTest, ADiskInUseKeepsItsLayoutUntouched) {
    // sdc without its swap and mounts, its node a plain file of 0xFF.
    f.Write("proc/self/mountinfo", "");
    // With swap or mounts left, DeleteLayout would refuse for those reasons and the cases below
    // would prove nothing about holders and loop devices.
    f.Write("proc/swaps", "Filename Type Size Used Priority\n");
    const uint64_t size = 1 << 20;
    f.Write("dev/sdc", std::string(size, '\xff'));
    auto untouched = [&] {
        std::ifstream in(f.Path("dev/sdc"), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), {});
        return data == std::string(size, '\xff');
    };
    struct Case {
        const char* what;
        std::function<void()> use;
    };
    const Case cases[] = {
        {"a loop device backed by a partition", [&] { f.AddLoop(0, "/dev/sdc1", 7, 0); }},
        {"a loop device backed by the whole disk", [&] { f.AddLoop(1, "/dev/sdc", 7, 1); }},
        {"a device mapper volume on a partition", [&] { f.AddHolder("sdc2", "dm-3", 253, 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.use();
        // A new capture for each case, so that a message from the case before cannot satisfy the
        // checks.
        qd::test::TraceCapture trace;
        EXPECT_FALSE(v->DeleteLayout("/dev/sg3"));
        EXPECT_TRUE(trace.Contains("is in use by")) << trace.All();
        // 16 is EBUSY on Linux.
        EXPECT_TRUE(trace.Contains("IOCTL_DISK_DELETE_DRIVE_LAYOUT Error: 16\n")) << trace.All();
        EXPECT_TRUE(untouched());
        // Each use is taken away again, or the next case would be refused because of the previous
        // one.
        f.Remove("sys/class/block/loop0");
        f.Remove("sys/class/block/loop1");
        f.Remove("sys/class/block/sdc2/holders/dm-3");
    }
    // A loop device over a file elsewhere is no use of this disk.
    f.AddLoop(2, "/srv/image.bin", 7, 2);
    // DeleteLayout returns false here as it does in the loop above. Only the trace and the bytes
    // of the file tell a refusal before any write from a failure after it.
    qd::test::TraceCapture trace;
    EXPECT_FALSE(v->DeleteLayout("/dev/sg3")) << "the plain file cannot be re-read";
    EXPECT_FALSE(trace.Contains("is in use by")) << trace.All();
    EXPECT_FALSE(untouched()) << "the tables were cleared";
}

// The mount carries the loop device's number 7:0, not sdc1's 8:33, so it is found only through the
// loop's backing partition. The reported source stays the loop node.
TEST_F(LinuxVolumesTest, MountsThroughALoopDeviceAreTheDisks) {
    f.AddLoop(0, "/dev/sdc1", 7, 0);
    f.Write("proc/self/mountinfo", MountLine(40, "7:0", "/mnt/image", "/dev/loop0"));
    std::vector<MountInfo> m;
    ASSERT_TRUE(v->ListMounts("/dev/sdc", m));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].mountPoint, "/mnt/image");
    EXPECT_EQ(m[0].source, "/dev/loop0");
}

// Namespaces are told apart by the target of each ns/mnt link. Process 1 has the same one as this
// process, so its mount of sdb1 is not counted; process 812 has another, so its mount of sdc1
// (8:33) is.
TEST_F(LinuxVolumesTest, MountsInAnotherMountNamespaceAreSeen) {
    f.Link("proc/self/ns/mnt", "mnt:[4026531841]");
    f.Link("proc/1/ns/mnt", "mnt:[4026531841]");
    f.Write("proc/1/mountinfo", MountLine(30, "8:17", "/host/data", "/dev/sdb1"));
    f.Link("proc/812/ns/mnt", "mnt:[4026532999]");
    f.Write("proc/812/mountinfo", MountLine(50, "8:33", "/var/lib/c1", "/dev/sdc1"));
    std::string where;
    EXPECT_TRUE(v->MountedElsewhere("/dev/sg3", &where));
    EXPECT_EQ(where, "/var/lib/c1 (process 812)");
    EXPECT_FALSE(v->MountedElsewhere("/dev/sdb", &where)) << "our own namespace is not elsewhere";
    EXPECT_FALSE(v->MountedElsewhere("/dev/sdd", &where));
}

TEST_F(LinuxVolumesTest, LayoutDeletionClearsBothTableCopies) {
    // A disk node that is a plain file: the tables are cleared, the re-read
    // (a block device request) then fails.
    f.Write("proc/self/mountinfo", "");
    const uint64_t size = 1 << 20;
    f.Write("dev/sdc", std::string(size, '\xff'));
    f.Write("proc/swaps", "Filename Type Size Used Priority\n");
    qd::test::TraceCapture trace;
    EXPECT_FALSE(v->DeleteLayout("/dev/sg3"));
    EXPECT_TRUE(trace.Contains("IOCTL_DISK_UPDATE_PROPERTIES Error"));
    std::ifstream in(f.Path("dev/sdc"), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    // Clearing must neither grow nor cut the file; the fixed offsets below also rely on this size.
    ASSERT_EQ(data.size(), size);
    // True when no byte other than zero lies before "to". If the rest of the data is all zero, the
    // search gives npos, which is larger than any offset, so a range up to the end works too.
    auto zero = [&](uint64_t from, uint64_t to) { return data.find_first_not_of('\0', from) >= to; };
    EXPECT_TRUE(zero(0, 34 * 512)); // MBR, GPT header, entries
    EXPECT_EQ(static_cast<uint8_t>(data[34 * 512]), 0xFF);
    EXPECT_TRUE(zero(size - 33 * 512, size)); // backup entries and header
    EXPECT_EQ(static_cast<uint8_t>(data[size - 33 * 512 - 1]), 0xFF);
}

// The entries take 16384 bytes: 32 sectors of 512 or 4 of 4096. The front range adds the MBR and
// the header (34 or 6 sectors), the back range the header only (33 or 5). A disk of 20 sectors
// cannot hold both, so one range covers it; less than one whole sector, or a sector size of 256,
// gives no range.
TEST(PartitionTableRanges, CoverBothCopiesForEachSectorSize) {
    struct Case {
        uint64_t size;
        uint32_t ss;
        std::vector<std::pair<uint64_t, uint64_t>> want;
    } cases[] = {
        {1 << 20, 512, {{0, 34 * 512}, {(1 << 20) - 33 * 512, 33 * 512}}},
        {1 << 24, 4096, {{0, 6 * 4096}, {(1 << 24) - 5 * 4096, 5 * 4096}}},
        {(1 << 20) + 100,
         512,
         {{0, 34 * 512}, {(1 << 20) - 33 * 512, 33 * 512}}}, // partial last sector ignored
        {20 * 512, 512, {{0, 20 * 512}}},                    // smaller than the tables: all of it
        {100, 512, {}},
        {1 << 20, 256, {}},
    };
    for (const auto& c : cases) {
        auto r = PartitionTableRanges(c.size, c.ss);
        // Turned into pairs of offset and length to compare with the table in one step, order
        // included.
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const auto& x : r)
            got.emplace_back(x.offset, x.length);
        EXPECT_EQ(got, c.want) << c.size << "/" << c.ss;
    }
}

// The first line has the optional field "master:1" and the second has none, so the file system
// type must be found from the lone "-" and not by a fixed position. The last three lines are
// dropped for too few fields, a minor number that is no number, and a missing "-".
TEST(ParseMountInfo, ReadsFieldsAndSkipsBrokenLines) {
    const std::string text = "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 - ext3 /dev/root rw\n"
                             "37 35 8:17 / /media/x rw - vfat /dev/sdb1 rw\n"
                             "garbage line\n"
                             "38 35 8:x / /bad rw - ext4 /dev/sdq rw\n"
                             "39 35 8:18 / /nosep rw ext4 /dev/sdb2 rw\n";
    auto m = ParseMountInfo(text);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].major, 98u);
    EXPECT_EQ(m[0].minor, 0u);
    EXPECT_EQ(m[0].mountPoint, "/mnt/a b");
    EXPECT_EQ(m[0].fsType, "ext3");
    EXPECT_EQ(m[0].source, "/dev/root");
    EXPECT_EQ(m[1].mountPoint, "/media/x");
    EXPECT_EQ(m[1].minor, 17u);
}
