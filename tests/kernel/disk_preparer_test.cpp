// The Linux disk preparer on the real kernel: a loop disk (with partition
// scanning) gets a GPT and an NTFS partition from sfdisk and mkfs.ntfs, the
// check reads the boot sector back through the partition node; a disk with
// a system mount ("/boot", or "/" in a mount namespace of its own) is
// refused with nothing written.
#include "tests/kernel/vm_env.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/disk_preparer.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qd::platform;

namespace {

constexpr const char* kBacking = "/tmp/prepare.img";

class KernelDiskPreparer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (FindProgram("sfdisk", SystemProgramFolders()).empty() ||
            FindProgram("mkfs.ntfs", SystemProgramFolders()).empty())
            GTEST_SKIP() << "sfdisk or mkfs.ntfs not in the VM (Debian packages fdisk, ntfs-3g on the host)";
        InstallBackend(MakeLinuxBackend("/"));
        {
            std::ofstream f(kBacking, std::ios::binary | std::ios::trunc);
        }
        ASSERT_EQ(::truncate(kBacking, 64 << 20), 0);
        // A loop disk that shows its partitions, as a USB disk does.
        const int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        ASSERT_GE(ctl, 0);
        const int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
        ::close(ctl);
        ASSERT_GE(n, 0);
        disk_ = "/dev/loop" + std::to_string(n);
        // A new loop disk, as a scan would list it: an earlier test's disk
        // on the same name is forgotten.
        qd::platform::ForgetPathBindings();
        ASSERT_TRUE(qd::kt::WaitForPath(disk_, 5000));
        const int dev = ::open(disk_.c_str(), O_RDWR | O_CLOEXEC);
        const int file = ::open(kBacking, O_RDWR | O_CLOEXEC);
        ASSERT_GE(dev, 0);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::ioctl(dev, LOOP_SET_FD, file), 0) << strerror(errno);
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_PARTSCAN;
        ASSERT_EQ(::ioctl(dev, LOOP_SET_STATUS64, &info), 0) << strerror(errno);
        ::close(file);
        ::close(dev);
    }
    void TearDown() override {
        ::umount2("/boot", 0);
        if (!disk_.empty()) qd::kt::DetachLoop(disk_);
        ::unlink(kBacking);
    }
    std::vector<uint8_t> Sector(const std::string& node, uint64_t lba) {
        std::vector<uint8_t> s(512);
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << node;
        if (fd >= 0) {
            EXPECT_EQ(::pread(fd, s.data(), s.size(), static_cast<off_t>(lba * 512)), 512);
            ::close(fd);
        }
        return s;
    }
    std::string disk_;
};

TEST_F(KernelDiskPreparer, GivesTheDiskAGptAndAnNtfsPartition) {
    std::string error;
    ASSERT_EQ(PrepareNtfsDisk(disk_, kPrepareLimitMs, {}, error), PrepareStatus::Done) << error;
    std::string partition;
    ASSERT_TRUE(NtfsPartitionOf(disk_, partition));
    EXPECT_EQ(partition, disk_ + "p1");
    const auto mbr = Sector(disk_, 0);
    EXPECT_EQ(mbr[446 + 4], 0xEE) << "protective MBR";
    const auto header = Sector(disk_, 1);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 8), "EFI PART");
    const auto entry = Sector(disk_, 2);
    const uint8_t basicData[4] = {0xA2, 0xA0, 0xD0, 0xEB};
    EXPECT_EQ(std::memcmp(entry.data(), basicData, 4), 0);
    uint64_t first = 0;
    std::memcpy(&first, entry.data() + 32, 8);
    EXPECT_TRUE(IsNtfsBootSector(Sector(disk_, first))) << "the partition's first sector on the disk";
}

TEST_F(KernelDiskPreparer, ASystemMountIsRefusedWithNothingWritten) {
    // An ext2 partition to mount: the preparer's own layout, then mke2fs.
    std::string error;
    ASSERT_EQ(PrepareNtfsDisk(disk_, kPrepareLimitMs, {}, error), PrepareStatus::Done) << error;
    const std::string part = disk_ + "p1";
    ASSERT_EQ(qd::kt::RunProgram({"mke2fs", "-F", "-q", part}), 0);
    const auto before = Sector(disk_, 1);

    ASSERT_EQ(::mkdir("/boot", 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mount(part.c_str(), "/boot", "ext2", 0, nullptr), 0) << strerror(errno);
    EXPECT_EQ(PrepareNtfsDisk(disk_, kPrepareLimitMs, {}, error), PrepareStatus::Refused);
    EXPECT_NE(error.find("system mount"), std::string::npos) << error;
    EXPECT_TRUE(qd::kt::IsMounted("/boot"));
    EXPECT_EQ(Sector(disk_, 1), before) << "the GPT is kept";
    ASSERT_EQ(::umount2("/boot", 0), 0);

    // "/" itself, in a mount namespace of a child so the VM keeps its root.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = 10;
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(part.c_str(), "/", "ext2", 0, nullptr) == 0) {
            std::string e;
            rc = PrepareNtfsDisk(disk_, kPrepareLimitMs, {}, e) == PrepareStatus::Refused &&
                         e.find("system mount") != std::string::npos
                     ? 0
                     : 11;
        }
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no mount over /, 11: not refused";
    EXPECT_EQ(Sector(disk_, 1), before);
}

} // namespace
