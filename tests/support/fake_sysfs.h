// A fake sysfs/procfs tree in a temporary folder, laid out as the kernel lays
// out USB hubs, USB storage disks, SCSI generic nodes, partitions and NVMe
// namespaces, for the Linux backend read from a configurable root.
#pragma once

#include "qdlib/platform/device_tree.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace qd::test {

class FakeSysfs {
  public:
    FakeSysfs();
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    std::string Root() const { return root_.string(); }
    std::filesystem::path Path(const std::string& rel) const { return root_ / rel; }

    // Root hub "usb<bus>" with a version text ("2.00", "3.00", "1.10").
    void AddRootHub(int bus, const std::string& version, int ports);
    // A USB device below its parent (id "2-1.4" hangs from "2-1", "2-1" from "usb2").
    void AddUsbDevice(const std::string& id, uint16_t vid, uint16_t pid, const std::string& product = "");
    void AddUsbHub(const std::string& id, int ports);
    // A disk behind a USB device whose interface is bound to driver
    // ("uas", "usb-storage"); sg < 0: no SCSI generic node.
    void AddUsbDisk(const std::string& usbId, const std::string& driver, const std::string& disk, int sg,
                    int major, int minor);
    // A disk at LUN `lun` of a USB device whose interface is bound to driver:
    // all the LUNs of one device hang from one SCSI host and target (made
    // with its first LUN), as a bridge that shows several disks has them.
    void AddUsbLun(const std::string& usbId, const std::string& driver, int lun, const std::string& disk, int sg,
                   int major, int minor);
    // A disk on a SATA host (no USB).
    void AddSataDisk(const std::string& disk, int sg, int major, int minor);
    void AddPartition(const std::string& disk, int number, int major, int minor);
    // Namespace "nvme<ctrl>n<ns>" below controller "nvme<ctrl>" (in class/nvme);
    // the controller's character node is kNvmeCharMajor:<ctrl>.
    void AddNvme(int ctrl, int ns, int major, int minor);
    // A namespace of a controller in an NVMe subsystem with native
    // multipath: "nvme<subsys>n<ns>" hangs from "nvme-subsys<subsys>", which
    // lists controller "nvme<ctrl>"; the hidden path node "nvme<subsys>c<ctrl>n<ns>"
    // hangs from the controller.
    void AddMultipathNvme(int subsys, int ctrl, int ns, int major, int minor);
    // A loop device backed by a file or node ("/dev/sdb1").
    void AddLoop(int n, const std::string& backing, int major, int minor);
    // A device mapper volume built on a block device.
    void AddHolder(const std::string& below, const std::string& dm, int major, int minor);

    void Write(const std::string& rel, const std::string& content);
    void Remove(const std::string& rel);
    // A relative symbolic link at rel pointing to target (both below the root).
    void Link(const std::string& rel, const std::string& target);

    static constexpr int kNvmeCharMajor = 242;

  private:
    std::filesystem::path DevicePathOf(const std::string& usbId) const;
    // host < 0: a host of its own; the disk is LUN lun of target 0.
    void AddScsiDisk(const std::filesystem::path& hostDir, const std::string& disk, int sg, int major, int minor,
                     int host = -1, int lun = 0);
    std::filesystem::path root_;
    int nextHost_ = 0;
    std::map<std::string, int> usbHosts_; // the SCSI host of each USB device with LUNs
};

// Two answers for one disk agree in every field (a gtest expectation each).
void ExpectSameDisk(const platform::DiskNode& want, const platform::DiskNode& got);

} // namespace qd::test
