// Disk preparation on Linux: sfdisk and mkfs.ntfs from the system folders,
// the partitions as sysfs lists them.
#include "qdlib/platform/linux_services.h"
#include "qdlib/platform/linux_sysfs.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qd::platform {

namespace {

// Both the names handed to the tools and the sysfs lookups go through fs_, so a different root
// moves all of the class's disk access together.
class LinuxDiskPreparer final : public DiskPreparer {
  public:
    LinuxDiskPreparer(std::string root, std::vector<std::string> folders)
        : fs_(std::move(root)), folders_(std::move(folders)) {}

    // The tools are given the node below the root (the node itself on a
    // real system), never a name a test's tree only pretends.
    ProcessResult WriteGptLayout(const std::string& disk, uint64_t limitMs, std::stop_token stop) override {
        return RunProgram(SfdiskArgv(fs_.HostPath(disk).string()), SfdiskScript(), limitMs, stop, folders_);
    }
    ProcessResult MakeNtfs(const std::string& partition, uint64_t limitMs, std::stop_token stop) override {
        return RunProgram(MkfsNtfsArgv(fs_.HostPath(partition).string()), {}, limitMs, stop, folders_);
    }

    // Matches the number in each partition's sysfs attribute instead of building a name, so "sda1"
    // and "nvme0n1p1" are found alike. Empty when the disk does not resolve, resolves with a
    // non-zero part, or has no such partition.
    std::string PartitionNode(const std::string& disk, int number) override {
        std::string name;
        uint32_t part = 0;
        if (!fs_.ResolveDisk(disk, name, part) || part != 0) return {};
        for (const auto& n : fs_.DiskAndPartitions(name)) {
            if (n == name) continue;
            const auto attr = linux_sysfs::Sysfs::Attr(fs_.Sys("class/block/" + n + "/partition"));
            if (attr && *attr == std::to_string(number)) return "/dev/" + n;
        }
        return {};
    }

    // True only when the whole span was filled; after false, data may already hold the first part.
    bool ReadNode(const std::string& node, uint64_t offset, std::span<uint8_t> data) override {
        const int fd = ::open(fs_.HostPath(node).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n =
                ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
            // A short read continues where it ended: with 1024 of 4096 bytes in, the next call
            // asks for 3072 at offset + 1024. End of file gives 0 and must leave the loop, or it
            // would never end; the size check below then returns false.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        return done == data.size();
    }

  private:
    linux_sysfs::Sysfs fs_;
    std::vector<std::string> folders_;
};

} // namespace

std::shared_ptr<DiskPreparer> MakeLinuxDiskPreparer(const std::string& root, std::vector<std::string> folders) {
    return std::make_shared<LinuxDiskPreparer>(root, std::move(folders));
}

} // namespace qd::platform
