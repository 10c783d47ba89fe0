// Reading the kernel's device model (sysfs) and process tables (procfs)
// below a configurable root, so tests run on fake trees built in a temporary
// folder. Device nodes keep their "/dev/<name>" names; HostPath maps such a
// name below the root for opening.
#pragma once

#include "qdlib/platform/device_tree.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qd::platform::linux_sysfs {

class Sysfs {
  public:
    explicit Sysfs(std::string root);

    std::filesystem::path Sys(const std::string& rel) const;
    std::filesystem::path Proc(const std::string& rel) const;
    // Where a "/dev/..." path (or any absolute path) lies below the root.
    std::filesystem::path HostPath(const std::string& path) const;

    // One attribute, blanks and line end trimmed; nullopt when unreadable.
    static std::optional<std::string> Attr(const std::filesystem::path& file);
    // Name of the target of a symbolic link ("driver" -> "uas").
    static std::string LinkName(const std::filesystem::path& link);

    // The whole disk behind a node name or path ("/dev/sg2", "/dev/sdb1",
    // "sdb") and the partition number (0 for the disk itself).
    bool ResolveDisk(const std::string& path, std::string& disk, uint32_t& partition) const;
    // Major and minor of a block device by kernel name.
    bool DevOf(const std::string& blockName, uint32_t& major, uint32_t& minor) const;
    // The disk and all its partitions, by kernel name.
    std::vector<std::string> DiskAndPartitions(const std::string& disk) const;
    // Block devices built on top of a block device (device mapper, RAID), recursively.
    std::vector<std::string> HoldersOf(const std::string& blockName) const;

    // The device tree services.
    bool ListRootHubs(std::vector<UsbHubRef>& roots) const;
    // A hub whose "maxchild" reads 0 is asked again after this pause (the
    // hub walk's own between two tries): false when it has gone by then.
    static constexpr uint32_t kHubZeroPortsPauseMs = 500;
    bool HubPortCount(const std::string& hubId, int& ports) const;
    bool PortConnection(const std::string& hubId, int port, UsbPortNode& out) const;
    bool ListDisks(std::vector<DiskNode>& disks) const;
    bool DeviceNumberOf(const std::string& path, StorageDeviceNumber& out) const;
    // The listed disk a node belongs to, as DeviceTree::DiskOfNode answers
    // from the whole listing, but reading only that node's own entries.
    bool DiskOfNode(const std::string& path, DiskNode& out) const;

    // The identity of a disk by kernel name ("sdb", "nvme0n1"): its diskseq
    // where the kernel has one, its dev_t, its USB device and that device's
    // serial number.
    bool IdentityOfDisk(const std::string& disk, DiskIdentity& out) const;
    // The identity of the disk a node belongs to, by the node's name.
    bool IdentityOfNode(const std::string& path, DiskIdentity& out) const;
    // The identity of the disk behind an open node's device number (what
    // fstat gives: a block device, a SCSI generic node, an NVMe controller),
    // read from /sys/dev without a look-up by name.
    bool IdentityOfDevice(bool isChar, uint32_t major, uint32_t minor, DiskIdentity& out) const;

  private:
    bool DescribeDisk(const std::string& name, DiskNode& out) const;
    bool FirstNamespaceOf(const std::string& ctrl, const std::string& path, DiskNode& out) const;
    std::filesystem::path root_;
};

} // namespace qd::platform::linux_sysfs
