// Volumes on a disk: find them, dismount them, delete the partition layout
// and make the system read the disk again. A disk that holds a mount the
// system needs is refused by every changing call.
#pragma once

#include <string>
#include <vector>

namespace qd::platform {

struct MountInfo {
    std::string source;      // "/dev/sdb1"
    std::string mountPoint;  // "/media/x"
};

class Volumes {
public:
    virtual ~Volumes() = default;
    // Mounts of the disk's partitions (disk given by its block node).
    virtual bool ListMounts(const std::string& disk, std::vector<MountInfo>& out) = 0;
    virtual bool HoldsSystemMount(const std::string& disk) = 0;
    virtual bool Dismount(const std::string& mountPoint) = 0;
    virtual bool DeleteLayout(const std::string& disk) = 0;
    virtual bool Rescan(const std::string& disk) = 0;
};

} // namespace qd::platform
