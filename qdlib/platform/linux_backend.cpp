// The Linux backend. Storage I/O serves native NVMe nodes (linux_nvme.h);
// other nodes answer "unsupported" until the SCSI pass-through gives them a body.
#include "qdlib/platform/backend.h"

#include "qdlib/platform/linux_nvme.h"
#include "qdlib/platform/linux_services.h"
#include "qdlib/platform/linux_sysfs.h"

namespace qd::platform {

namespace {

class LinuxStorageIo final : public StorageIo {
public:
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        std::stop_token stop, IoStatus* why) override
    {
        if (ParseNvmeNodeName(path)) return OpenLinuxNvmeNode(path, mode, timeoutMs, stop, why);
        if (why) *why = IoStatus::Unsupported;
        return nullptr;
    }
};

class LinuxDeviceTree final : public DeviceTree {
public:
    explicit LinuxDeviceTree(const std::string& root) : fs_(root) {}
    bool ListDisks(std::vector<DiskNode>& disks) override { return fs_.ListDisks(disks); }
    bool ListRootHubs(std::vector<UsbHubRef>& roots) override { return fs_.ListRootHubs(roots); }
    bool HubPortCount(const std::string& hubId, int& ports) override { return fs_.HubPortCount(hubId, ports); }
    bool PortConnection(const std::string& hubId, int port, UsbPortNode& out) override
    {
        return fs_.PortConnection(hubId, port, out);
    }
    bool DeviceNumberOf(const std::string& path, StorageDeviceNumber& out) override
    {
        return fs_.DeviceNumberOf(path, out);
    }

private:
    linux_sysfs::Sysfs fs_;
};

} // namespace

std::shared_ptr<DeviceTree> MakeLinuxDeviceTree(const std::string& root)
{
    return std::make_shared<LinuxDeviceTree>(root);
}

Backend MakeLinuxBackend(const std::string& sysfsRoot)
{
    Backend b;
    b.name = "linux";
    b.storage = std::make_shared<LinuxStorageIo>();
    b.tree = MakeLinuxDeviceTree(sysfsRoot);
    b.events = MakeLinuxDeviceEvents();
    b.hid = MakeLinuxHid();
    b.volumes = MakeLinuxVolumes(sysfsRoot);
    return b;
}

} // namespace qd::platform
