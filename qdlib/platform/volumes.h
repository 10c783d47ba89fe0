// Volumes on a disk: find them, dismount them, delete the partition layout
// and make the system read the disk again. A disk that holds a mount the
// system needs is refused by every changing call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qd::platform {

struct MountInfo {
    std::string source;     // "/dev/sdb1"
    std::string mountPoint; // "/media/x"
};

// A disk is named by its block node ("/dev/sdb") or its pass-through node
// ("/dev/sg2"). System mounts: "/", "/boot", "/boot/efi" and active swap,
// also when they sit on a device mapper or RAID volume built on the disk.
class Volumes {
  public:
    virtual ~Volumes() = default;
    // Mounts of the disk and its partitions; false when the disk or the
    // mount table cannot be read.
    virtual bool ListMounts(const std::string& disk, std::vector<MountInfo>& out) = 0;
    // true also when this cannot be decided, so that callers change nothing.
    virtual bool HoldsSystemMount(const std::string& disk) = 0;
    // Unmounts one mount of the disk (not lazily: a busy file system stays
    // mounted and the call fails). Refused for a system disk or a mount
    // point that is not on the disk.
    virtual bool Dismount(const std::string& disk, const std::string& mountPoint) = 0;
    // Clears the partition tables (MBR, both GPT copies), then makes the
    // system read the disk again. Refused, with nothing written, for a
    // system disk or while the disk is in use: a mounted or open partition,
    // a loop device backed by the disk or a partition, a device mapper or
    // RAID volume on them.
    virtual bool DeleteLayout(const std::string& disk) = 0;
    // Makes the system read the disk's partition table again.
    virtual bool Rescan(const std::string& disk) = 0;
    // A file system of the disk mounted in another mount namespace (another
    // container's view), as far as this process may look; *where names it.
    virtual bool MountedElsewhere(const std::string& disk, std::string* where) {
        (void)disk;
        (void)where;
        return false;
    }
};

// Byte ranges that hold partition tables on a disk of `size` bytes with
// `sectorSize`-byte sectors: the MBR and primary GPT (header and 16 KiB of
// entries) at the start, the backup GPT (entries and header) at the end.
struct ByteRange {
    uint64_t offset = 0;
    uint64_t length = 0;
};
std::vector<ByteRange> PartitionTableRanges(uint64_t size, uint32_t sectorSize);

// Zeroes those ranges through an open descriptor and flushes it.
bool ClearPartitionTables(int fd, uint64_t size, uint32_t sectorSize);

} // namespace qd::platform
