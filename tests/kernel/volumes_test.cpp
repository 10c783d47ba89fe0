// Volumes of a partitioned and mounted USB disk on the real kernel: the mount
// list, the system-disk refusals (a system mount point, active swap),
// dismount, and deleting the layout with the kernel re-reading it.
#include "tests/kernel/vm_env.h"

#include "qdlib/discovery/storage_enum.h"
#include "qdlib/discovery/volume_utils.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qd::platform;

namespace {

constexpr const char* kMountPoint = "/mnt/usb";
// The partitions lie end to end: 2048 + 32768 = 34816, where the second begins, and 34816 + 16384
// = 51200 sectors, so the disk must hold 25 MiB plus the tail.
constexpr uint32_t kPart1Lba = 2048, kPart1Sectors = 32768;  // ext2
constexpr uint32_t kPart2Lba = 34816, kPart2Sectors = 16384; // swap
constexpr uint32_t kTailSectors = 33; // backup GPT: 32 sectors of entries and the header

// Builds the same 512 bytes on each call, so a test can compare sector 0 with a fresh Mbr() to
// show that nothing wrote to it. The CHS fields, boot flags and two unused entries stay zero.
std::vector<uint8_t> Mbr() {
    std::vector<uint8_t> s(512, 0);
    const struct {
        uint8_t type;
        uint32_t lba, sectors;
    } parts[] = {{0x83, kPart1Lba, kPart1Sectors}, {0x82, kPart2Lba, kPart2Sectors}};
    for (size_t i = 0; i < std::size(parts); ++i) {
        // Entries are 16 bytes each from offset 446, so i = 1 lands on byte 462.
        uint8_t* e = &s[446 + 16 * i];
        e[4] = parts[i].type;
        qd::PutLe32(e + 8, parts[i].lba);
        qd::PutLe32(e + 12, parts[i].sectors);
    }
    // Without this signature the kernel does not take the sector for a partition table, and the
    // rescan would give no partitions.
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// A test starts with the disk in use: two partitions, ext2 on the first, mounted at kMountPoint.
// Tests that need it free unmount it themselves. GoogleTest calls TearDown even after a failed
// assertion in SetUp, so the clean-up must cope with steps that never ran.
class DiskVolumes : public ::testing::Test {
  protected:
    void SetUp() override {
        InstallBackend(MakeLinuxBackend("/"));
        nodes_ = qd::kt::FindUsbDisk();
        ASSERT_FALSE(nodes_.block.empty());
        part1_ = nodes_.block + "1";
        part2_ = nodes_.block + "2";
        // One MiB is 2048 sectors of 512 bytes: a 64 MB disk would have 131072 sectors and its
        // tail would start at 131039.
        diskSectors_ = qd::kt::TopologyNumber("QD_KT_USB_DISK_MB") * 2048;

        ASSERT_TRUE(qd::kt::WriteSectors(nodes_.block, 0, Mbr()));
        // A stand-in for the backup GPT, which deleting the layout must clear too.
        ASSERT_TRUE(qd::kt::WriteSectors(nodes_.block, diskSectors_ - kTailSectors,
                                         std::vector<uint8_t>(kTailSectors * 512, 0xA5)));
        // The rescan comes after the write because the kernel builds its partitions from what
        // sector 0 holds at that moment.
        ASSERT_TRUE(GetBackend().volumes->Rescan(nodes_.block)) << "BLKRRPART";
        // The nodes can appear some time after the rescan returns, and mke2fs and mount below need
        // them.
        ASSERT_TRUE(qd::kt::WaitForPath(part1_, 5000));
        ASSERT_TRUE(qd::kt::WaitForPath(part2_, 5000));
        ASSERT_EQ(qd::kt::RunProgram({"mke2fs", "-F", "-q", part1_}), 0);
        ::mkdir(kMountPoint, 0755);
        ASSERT_EQ(::mount(part1_.c_str(), kMountPoint, "ext2", 0, nullptr), 0) << strerror(errno);
    }

    // Errors are ignored because no test sets up all of this. Mounts and swap go before the
    // rescan: the kernel refuses BLKRRPART with EBUSY while a partition is in use.
    void TearDown() override {
        ::umount2("/mnt/loop", 0);
        ::swapoff(part2_.c_str());
        ::umount2("/boot", 0);
        ::umount2(kMountPoint, 0);
        // Leave a disk without partitions for the tests that follow.
        std::vector<uint8_t> zero(512, 0);
        qd::kt::WriteSectors(nodes_.block, 0, zero);
        const int fd = ::open(nodes_.block.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, BLKRRPART);
            ::close(fd);
        }
        // Without this wait the next SetUp could find the old node and go on before its own
        // partition exists.
        qd::kt::WaitForPathGone(part1_, 5000);
    }

    // Reads past the page cache, so the caller sees what is on the disk. The buffer is zeroed
    // first, and a failed read could leave it so; callers assert the result before they look for
    // zeros.
    bool Sectors(uint64_t lba, uint32_t count, std::vector<uint8_t>& out) {
        out.assign(count * 512, 0);
        return qd::kt::ReadSectors(nodes_.block, lba, out);
    }

    qd::kt::UsbDiskNodes nodes_;
    std::string part1_, part2_;
    uint64_t diskSectors_ = 0;
};

bool AllZero(const std::vector<uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

} // namespace

TEST_F(DiskVolumes, MountsOfThePartitionsAreTheDisks) {
    // The SCSI generic node, the whole disk and the partition must all lead to the same single
    // mount; the second partition holds no mounted file system and adds none.
    for (const std::string& node : {nodes_.sg, nodes_.block, part1_}) {
        std::vector<MountInfo> mounts;
        ASSERT_TRUE(FindVolumesOfDisk(node.c_str(), mounts)) << node;
        ASSERT_EQ(mounts.size(), 1u) << node;
        EXPECT_EQ(mounts[0].mountPoint, kMountPoint);
        EXPECT_EQ(mounts[0].source, part1_);
    }
    STORAGE_DEVICE_NUMBER disk{}, part{};
    ASSERT_TRUE(GetStorageDeviceNumber(nodes_.block.c_str(), &disk));
    ASSERT_TRUE(GetStorageDeviceNumber(part2_.c_str(), &part));
    // A partition shares its disk's DeviceNumber; PartitionNumber is what tells them apart.
    EXPECT_EQ(part.DeviceNumber, disk.DeviceNumber);
    EXPECT_EQ(part.PartitionNumber, 2u);

    EXPECT_TRUE(IsUsbAttachedDisk(nodes_.sg.c_str()));
    EXPECT_TRUE(IsUsbAttachedDisk(part1_.c_str()));
    EXPECT_FALSE(
        IsUsbAttachedDisk(qd::kt::NvmeNamespaceNode(qd::kt::Topology("QD_KT_NVME_SERIAL"), 1).c_str()));
    // An ordinary mount such as /mnt/usb does not make the disk a system disk.
    EXPECT_FALSE(GetBackend().volumes->HoldsSystemMount(nodes_.sg));
}

TEST_F(DiskVolumes, LayoutOfAMountedDiskIsKept) {
    // The refusal has to come before the first write, which the comparison of sector 0 below
    // shows.
    EXPECT_FALSE(DeleteDriveLayout(nodes_.sg.c_str()));
    std::vector<uint8_t> mbr;
    ASSERT_TRUE(Sectors(0, 1, mbr));
    EXPECT_EQ(mbr, Mbr());
    EXPECT_TRUE(qd::kt::IsMounted(kMountPoint));
}

TEST_F(DiskVolumes, SystemMountPointAndActiveSwapMakeASystemDisk) {
    // errno is looked at only when mkdir failed; a /boot that is already there is fine.
    ASSERT_EQ(::mkdir("/boot", 0755) == 0 || errno == EEXIST, true);
    // The partition is now mounted twice, here and at kMountPoint, which the kernel allows for one
    // file system.
    ASSERT_EQ(::mount(part1_.c_str(), "/boot", "ext2", 0, nullptr), 0) << strerror(errno);
    EXPECT_TRUE(GetBackend().volumes->HoldsSystemMount(nodes_.sg));
    // One system mount protects the whole disk: even the ordinary mount at kMountPoint is refused,
    // and both mounts must survive.
    EXPECT_FALSE(DismountVolume(nodes_.sg.c_str(), kMountPoint));
    EXPECT_FALSE(DismountDiskVolumes(nodes_.sg.c_str()));
    EXPECT_TRUE(qd::kt::IsMounted(kMountPoint));
    EXPECT_TRUE(qd::kt::IsMounted("/boot"));
    ASSERT_EQ(::umount2("/boot", 0), 0);
    // The answer follows the current mounts, so it turns false again as soon as /boot is off.
    EXPECT_FALSE(GetBackend().volumes->HoldsSystemMount(nodes_.sg));

    // Active swap has no mount point, so this case shows that the mount list alone does not decide
    // what a system disk is.
    ASSERT_EQ(qd::kt::RunProgram({"mkswap", part2_}), 0);
    ASSERT_EQ(qd::kt::RunProgram({"swapon", part2_}), 0);
    EXPECT_TRUE(GetBackend().volumes->HoldsSystemMount(nodes_.sg));
    EXPECT_TRUE(GetBackend().volumes->HoldsSystemMount(nodes_.block));
    EXPECT_FALSE(DeleteDriveLayout(nodes_.sg.c_str()));
    EXPECT_FALSE(DismountVolume(nodes_.sg.c_str(), kMountPoint));
    ASSERT_EQ(::swapoff(part2_.c_str()), 0);
    EXPECT_FALSE(GetBackend().volumes->HoldsSystemMount(nodes_.sg));
}

TEST_F(DiskVolumes, DismountThenDeleteLayoutClearsBothTablesAndTheKernelForgetsThePartitions) {
    // /proc is mounted, but from another source, so the disk's own mount must still be there for
    // the next call.
    EXPECT_FALSE(DismountVolume(nodes_.sg.c_str(), "/proc")) << "not a mount of this disk";
    EXPECT_TRUE(DismountVolume(nodes_.sg.c_str(), kMountPoint));
    EXPECT_FALSE(qd::kt::IsMounted(kMountPoint));
    std::vector<MountInfo> mounts;
    // With no mount left the search returns false, not true with an empty list.
    EXPECT_FALSE(FindVolumesOfDisk(nodes_.sg.c_str(), mounts));

    ASSERT_TRUE(DeleteDriveLayout(nodes_.sg.c_str()));
    // substr(5) drops "/dev/", so "/dev/sda1" becomes /sys/class/block/sda1. sysfs shows what the
    // kernel itself still knows, apart from the device nodes.
    EXPECT_TRUE(qd::kt::WaitForPathGone("/sys/class/block/" + part1_.substr(5), 5000));
    EXPECT_TRUE(qd::kt::WaitForPathGone("/sys/class/block/" + part2_.substr(5), 5000));
    std::vector<uint8_t> head, tail;
    // 34 sectors are the MBR at 0, the GPT header at 1 and its 32 sectors of entries at 2 to 33.
    ASSERT_TRUE(Sectors(0, 34, head));
    EXPECT_TRUE(AllZero(head)) << "MBR and primary GPT";
    // SetUp filled these sectors with 0xA5, so zeros here can only come from the deletion.
    ASSERT_TRUE(Sectors(diskSectors_ - kTailSectors, kTailSectors, tail));
    EXPECT_TRUE(AllZero(tail)) << "backup GPT";
    // The file system in the partition was left alone.
    std::vector<uint8_t> fs;
    // The ext2 superblock starts 1024 bytes into the partition, which is sector 2048 + 2 = 2050,
    // and its magic is at byte 56.
    ASSERT_TRUE(Sectors(kPart1Lba + 2, 1, fs));
    EXPECT_EQ(qd::GetLe16(&fs[56]), 0xEF53) << "ext2 magic";
}

TEST_F(DiskVolumes, APartitionHeldOpenByAnotherProcessKeepsTheLayout) {
    // The mount goes first, so that the open descriptor is the one reason left for the refusal.
    ASSERT_EQ(::umount2(kMountPoint, 0), 0);
    // A second process holds the partition open (no mount, no holder).
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child opens the partition, reports through the pipe and sleeps until it is killed. The
    // later waitpid returns once it has exited and its descriptor is closed, so the second
    // deletion does not race with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(part1_.c_str(), O_RDONLY | O_CLOEXEC);
        const char c = fd >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has tried its open; without this the deletion could run before the
    // partition is held.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(c, 'y');

    qd::test::TraceCapture trace;
    EXPECT_FALSE(DeleteDriveLayout(nodes_.sg.c_str()));
    // 16 is EBUSY.
    EXPECT_TRUE(trace.Contains("IOCTL_DISK_DELETE_DRIVE_LAYOUT Error: 16\n")) << trace.All();
    std::vector<uint8_t> mbr, tail;
    ASSERT_TRUE(Sectors(0, 1, mbr));
    // Both tables must be intact: the busy check has to come before either write, or a refusal
    // would leave half a layout.
    EXPECT_EQ(mbr, Mbr()) << "the MBR was written";
    ASSERT_TRUE(Sectors(diskSectors_ - kTailSectors, kTailSectors, tail));
    EXPECT_EQ(tail, std::vector<uint8_t>(kTailSectors * 512, 0xA5)) << "the backup GPT was written";

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Once the partition is closed the layout goes.
    EXPECT_TRUE(DeleteDriveLayout(nodes_.sg.c_str())) << trace.All();
    ASSERT_TRUE(Sectors(0, 1, mbr));
    EXPECT_TRUE(AllZero(mbr));
}

TEST_F(DiskVolumes, ALoopMountedPartitionKeepsTheLayoutAndIsDismountedWithTheDisk) {
    ASSERT_EQ(::umount2(kMountPoint, 0), 0);
    // The mount below has the loop device as its source, not the partition, so the library must
    // follow the loop back to its backing node to count it as the disk's.
    const std::string loop = qd::kt::AttachLoop(part1_);
    ASSERT_FALSE(loop.empty());
    constexpr const char* kLoopMount = "/mnt/loop";
    ::mkdir(kLoopMount, 0755);
    ASSERT_EQ(::mount(loop.c_str(), kLoopMount, "ext2", 0, nullptr), 0) << strerror(errno);

    // The loop mount is a mount of the disk.
    std::vector<MountInfo> mounts;
    ASSERT_TRUE(FindVolumesOfDisk(nodes_.sg.c_str(), mounts));
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].mountPoint, kLoopMount);

    EXPECT_FALSE(DeleteDriveLayout(nodes_.sg.c_str()));
    std::vector<uint8_t> mbr;
    ASSERT_TRUE(Sectors(0, 1, mbr));
    EXPECT_EQ(mbr, Mbr());

    // Dismounting the disk takes the loop mount off (and says so only then).
    EXPECT_TRUE(DismountDiskVolumes(nodes_.sg.c_str()));
    EXPECT_FALSE(qd::kt::IsMounted(kLoopMount));
    // The loop device still holds the partition: still in use.
    qd::test::TraceCapture trace;
    EXPECT_FALSE(DeleteDriveLayout(nodes_.sg.c_str()));
    // The message names the holder without "/dev/", as in "in use by loop0".
    EXPECT_TRUE(trace.Contains("in use by " + loop.substr(5))) << trace.All();
    ASSERT_TRUE(Sectors(0, 1, mbr));
    EXPECT_EQ(mbr, Mbr());
    // TearDown unmounts /mnt/loop but detaches no loop device; one left attached would keep the
    // partition busy for its rescan.
    ASSERT_TRUE(qd::kt::DetachLoop(loop));
}

TEST_F(DiskVolumes, DismountReportsAFileSystemItCouldNotTakeOff) {
    // A file open on the file system keeps it busy: umount2 without
    // MNT_DETACH fails, and the disk's dismount must not report success.
    const std::string file = std::string(kMountPoint) + "/held";
    // The descriptor is closed at the end of the test, so that TearDown's plain umount2 can
    // succeed.
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    qd::test::TraceCapture trace;
    EXPECT_FALSE(DismountDiskVolumes(nodes_.sg.c_str()));
    EXPECT_TRUE(qd::kt::IsMounted(kMountPoint));
    EXPECT_TRUE(trace.Contains("is still mounted at /mnt/usb")) << trace.All();
    ::close(fd);
}

TEST_F(DiskVolumes, AMountInAnotherMountNamespaceIsReportedAndKeepsTheLayout) {
    // A second process in a mount namespace of its own mounts the partition
    // there; this process does not see that mount in its own table.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The byte tells the parent how far the child got: 'u' when unshare failed, 'y' when the
        // mount worked, otherwise '0' plus errno, so EINVAL (22) arrives as 'F'.
        char c = 'u';
        if (::unshare(CLONE_NEWNS) == 0) {
            // Keep what follows out of the first namespace (the VM's root
            // may already be private).
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            ::mkdir("/mnt/ns", 0755);
            c = ::mount(part1_.c_str(), "/mnt/ns", "ext2", 0, nullptr) == 0 ? 'y'
                                                                            : static_cast<char>('0' + errno);
        }
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(qd::kt::IsMounted("/mnt/ns")) << "not in this namespace";

    qd::test::TraceCapture trace;
    // The result is false although this process's own mount comes off, because the file system is
    // still mounted in the child's namespace.
    EXPECT_FALSE(DismountDiskVolumes(nodes_.sg.c_str()));
    EXPECT_FALSE(qd::kt::IsMounted(kMountPoint)) << "its own mount came off";
    // The child's namespace holds both its own mount and its copy of ours.
    EXPECT_TRUE(trace.Contains("mounted in another mount namespace at ")) << trace.All();
    // The process named is the child, as it is the one that keeps the other namespace alive.
    EXPECT_TRUE(trace.Contains("(process " + std::to_string(child) + ")")) << trace.All();
    EXPECT_FALSE(DeleteDriveLayout(nodes_.sg.c_str()));
    std::vector<uint8_t> mbr;
    ASSERT_TRUE(Sectors(0, 1, mbr));
    EXPECT_EQ(mbr, Mbr());

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}
