// The Linux backend. Each service gets its body with the part of the library
// that first needs it; until then it answers "unsupported" and never touches a
// device.
#include "qdlib/platform/backend.h"

#include "qdlib/platform/clock.h"

namespace qd::platform {

namespace {

class LinuxStorageIo final : public StorageIo {
public:
    std::unique_ptr<StorageHandle> Open(const std::string&, OpenMode, uint32_t, std::stop_token,
                                        IoStatus* why) override
    {
        if (why) *why = IoStatus::Unsupported;
        return nullptr;
    }
};

class LinuxDeviceTree final : public DeviceTree {
public:
    explicit LinuxDeviceTree(std::string root) : root_(std::move(root)) {}
    bool WalkUsb(std::vector<UsbRootHub>& hubs) override
    {
        hubs.clear();
        return false;
    }
    bool ListDisks(std::vector<DiskNode>& disks) override
    {
        disks.clear();
        return false;
    }

private:
    std::string root_;
};

class LinuxDeviceEvents final : public DeviceEvents {
public:
    bool WaitEvent(DeviceEvent&, uint32_t timeoutMs, std::stop_token stop) override
    {
        SleepMs(timeoutMs, stop);
        return false;
    }
};

class LinuxHid final : public Hid {
public:
    bool Enumerate(std::vector<HidDeviceInfo>& out) override
    {
        out.clear();
        return false;
    }
    std::unique_ptr<HidHandle> Open(const std::string&) override { return nullptr; }
};

class LinuxVolumes final : public Volumes {
public:
    bool ListMounts(const std::string&, std::vector<MountInfo>& out) override
    {
        out.clear();
        return false;
    }
    // Until mounts can be read, every disk counts as holding a system mount so
    // that nothing is ever changed by mistake.
    bool HoldsSystemMount(const std::string&) override { return true; }
    bool Dismount(const std::string&) override { return false; }
    bool DeleteLayout(const std::string&) override { return false; }
    bool Rescan(const std::string&) override { return false; }
};

} // namespace

Backend MakeLinuxBackend(const std::string& sysfsRoot)
{
    Backend b;
    b.name = "linux";
    b.storage = std::make_shared<LinuxStorageIo>();
    b.tree = std::make_shared<LinuxDeviceTree>(sysfsRoot);
    b.events = std::make_shared<LinuxDeviceEvents>();
    b.hid = std::make_shared<LinuxHid>();
    b.volumes = std::make_shared<LinuxVolumes>();
    return b;
}

} // namespace qd::platform
