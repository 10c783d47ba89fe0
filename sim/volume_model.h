// Partitions, mounts and swap on the simulated drives' disks, as the host
// would see them. Disks are named by their block node ("/sim/sda"),
// partitions by the disk node and number ("/sim/sda1", "/sim/nvme0n1p1").
#pragma once

#include "qdlib/platform/volumes.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qd::sim {

class SimVolumeModel {
  public:
    static std::string PartitionNode(const std::string& disk, int number);

    // A partition; startLba (512-byte sectors) places it on the disk's media
    // for reads through its node.
    void AddPartition(const std::string& disk, int number, uint64_t startLba = 0);
    // Where a partition starts (0 when unknown) and the file system made on
    // it ("ntfs"; empty when none).
    uint64_t PartitionStart(const std::string& disk, int number) const;
    void SetFileSystem(const std::string& disk, int number, const std::string& type);
    std::string FileSystem(const std::string& disk, int number) const;
    // Mounts a partition (or the whole disk, number 0). false when the
    // partition does not exist or the mount point is taken.
    bool Mount(const std::string& disk, int number, const std::string& mountPoint);
    // Active swap on a partition.
    void AddSwap(const std::string& disk, int number);
    // A busy file system refuses to be unmounted.
    void SetBusy(const std::string& mountPoint, bool busy);

    std::vector<int> Partitions(const std::string& disk) const;
    std::vector<platform::MountInfo> MountsOf(const std::string& disk) const;
    bool HoldsSystemMount(const std::string& disk) const;
    bool Unmount(const std::string& disk, const std::string& mountPoint);
    // Removes every partition; refused while anything of the disk is mounted.
    bool ClearLayout(const std::string& disk);
    int LayoutDeletions(const std::string& disk) const;
    // The partition table read again; refused (as the kernel does) while
    // anything of the disk is mounted.
    bool Rescan(const std::string& disk);
    int Rescans(const std::string& disk) const;
    // Runs at the start of each rescan, outside the model's lock: a test
    // holds the rescan up, as a kernel reading a disk that does not answer
    // does (the call cannot be cut short).
    void SetRescanHook(std::function<void(const std::string& disk)> hook);

  private:
    struct Mounted {
        std::string disk;
        int number = 0;
    };
    struct Disk {
        std::set<int> partitions;
        std::map<int, uint64_t> starts;
        std::map<int, std::string> fileSystems;
        std::set<int> swaps;
        int deletions = 0;
        int rescans = 0;
    };
    mutable std::mutex mu_;
    std::map<std::string, Disk> disks_;
    std::map<std::string, Mounted> mounts_; // by mount point
    std::set<std::string> busy_;
    std::function<void(const std::string&)> rescanHook_;
};

} // namespace qd::sim
