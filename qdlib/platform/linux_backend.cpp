// The Linux backend: storage I/O (NVMe ioctls on NVMe nodes, SG_IO on every
// other node), the sysfs device tree, udev events, hidapi and volumes.
#include "qdlib/platform/backend.h"

#include "qdlib/platform/linux_nvme.h"
#include "qdlib/platform/linux_services.h"
#include "qdlib/platform/linux_sg.h"
#include "qdlib/platform/linux_sysfs.h"

namespace qd::platform {

namespace {

// NVMe nodes go to the NVMe backend, every other node to SG_IO.
class LinuxStorageIo final : public StorageIo {
  public:
    explicit LinuxStorageIo(const std::string& root) : sg_(MakeLinuxSgStorageIo(root)), root_(root) {}
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        const std::stop_token& stop, IoStatus* why) override {
        if (ParseNvmeNodeName(path)) return OpenLinuxNvmeNode(path, mode, timeoutMs, stop, why, root_);
        return sg_->Open(path, mode, timeoutMs, stop, why);
    }

  private:
    std::shared_ptr<StorageIo> sg_;
    std::string root_;
};

class LinuxDeviceTree final : public DeviceTree {
  public:
    explicit LinuxDeviceTree(const std::string& root) : fs_(root) {}
    bool ListDisks(std::vector<DiskNode>& disks) override { return fs_.ListDisks(disks); }
    bool ListRootHubs(std::vector<UsbHubRef>& roots) override { return fs_.ListRootHubs(roots); }
    bool HubPortCount(const std::string& hubId, int& ports) override {
        return fs_.HubPortCount(hubId, ports);
    }
    bool PortConnection(const std::string& hubId, int port, UsbPortNode& out) override {
        return fs_.PortConnection(hubId, port, out);
    }
    bool DeviceNumberOf(const std::string& path, StorageDeviceNumber& out) override {
        return fs_.DeviceNumberOf(path, out);
    }
    // Resolves the one node instead of listing every disk: the native NVMe
    // routines ask this on every vendor transaction.
    bool DiskOfNode(const std::string& path, DiskNode& out) override { return fs_.DiskOfNode(path, out); }
    bool IdentityOfNode(const std::string& path, DiskIdentity& out) override {
        return fs_.IdentityOfNode(path, out);
    }

  private:
    linux_sysfs::Sysfs fs_;
};

} // namespace

std::shared_ptr<DeviceTree> MakeLinuxDeviceTree(const std::string& root) {
    return std::make_shared<LinuxDeviceTree>(root);
}

Backend MakeLinuxBackend(const std::string& sysfsRoot) {
    Backend b;
    b.name = "linux";
    b.storage = std::make_shared<LinuxStorageIo>(sysfsRoot);
    b.tree = MakeLinuxDeviceTree(sysfsRoot);
    b.events = MakeLinuxDeviceEvents();
    b.hid = MakeLinuxHid();
    b.volumes = MakeLinuxVolumes(sysfsRoot);
    b.preparer = MakeLinuxDiskPreparer(sysfsRoot);
    return b;
}

} // namespace qd::platform
