/*
 * Adapts one shared SimWorld to the platform's device tree, HID and volume interfaces, so host
 * code reaches simulated hardware through its usual calls. The adapters keep no device state of
 * their own: they forward each request to the world, or to the board or volume model it hands out.
 * Volume calls first turn the given path into a disk node through DiskOf, and the changing ones
 * also check the disk's identity before touching the model. HID handles hold their board directly
 * and poll it for replies on the installed clock.
 */
#include "sim/host_services.h"

#include "qdlib/platform/clock.h"
#include "qdlib/platform/path_binding.h"
#include "sim/power_board.h"
#include "sim/volume_model.h"
#include "sim/world.h"

namespace qd::sim {

using namespace qd::platform;

namespace {

class SimDeviceTree final : public DeviceTree {
  public:
    explicit SimDeviceTree(std::shared_ptr<SimWorld> w) : world_(std::move(w)) {}
    bool WalkUsb(std::vector<UsbRootHub>& hubs) override { return world_->WalkUsb(hubs); }
    bool ListDisks(std::vector<DiskNode>& disks) override { return world_->ListDisks(disks); }
    bool ListRootHubs(std::vector<UsbHubRef>& roots) override { return world_->ListRootHubs(roots); }
    bool HubPortCount(const std::string& hubId, int& ports) override {
        return world_->HubPortCount(hubId, ports);
    }
    bool PortConnection(const std::string& hubId, int port, UsbPortNode& out) override {
        return world_->PortConnection(hubId, port, out);
    }
    bool DeviceNumberOf(const std::string& path, StorageDeviceNumber& out) override {
        return world_->DeviceNumberOf(path, out);
    }
    // A drive's own node is answered from the node itself (the library asks
    // for every native command); partitions and the rest as any tree does.
    bool DiskOfNode(const std::string& path, DiskNode& out) override {
        // The own-node lookup must come first: the inherited lookup runs only when it fails.
        return world_->DiskOfOwnNode(path, out) || DeviceTree::DiskOfNode(path, out);
    }
    bool IdentityOfNode(const std::string& path, DiskIdentity& out) override {
        return world_->IdentityOfNode(path, out);
    }

  private:
    std::shared_ptr<SimWorld> world_;
};

class SimHidHandle final : public HidHandle {
  public:
    // The board issues a handle number here and the destructor returns it. Copying is deleted
    // because a second copy would close the same number twice.
    explicit SimHidHandle(std::shared_ptr<SimPowerBoard> b)
        : board_(std::move(b)), handle_(board_->OpenHandle()) {}
    ~SimHidHandle() override { board_->CloseHandle(handle_); }
    SimHidHandle(const SimHidHandle&) = delete;
    SimHidHandle& operator=(const SimHidHandle&) = delete;

    bool Write(std::span<const uint8_t> report) override { return board_->Write(report); }
    int Read(std::span<uint8_t> report, uint32_t timeoutMs) override {
        // Polled on the installed clock, so a silent board costs tests no time;
        // the time-out is the clock's, however far one sleep moved it.
        const uint64_t start = NowMs();
        for (;;) {
            // The reply is checked before the time-out, so a time-out of 0 still polls once and a
            // reply that arrived during the last sleep is still delivered. A return of 0 means
            // nothing came in time.
            if (int n = board_->TakeReply(handle_, report)) return n;
            if (NowMs() - start >= timeoutMs) return 0;
            SleepMs(1);
        }
    }

  private:
    std::shared_ptr<SimPowerBoard> board_;
    int handle_;
};

class SimHid final : public Hid {
  public:
    explicit SimHid(std::shared_ptr<SimWorld> w) : world_(std::move(w)) {}
    bool Enumerate(std::vector<HidDeviceInfo>& out) override {
        out.clear();
        for (const auto& b : world_->PowerBoards())
            out.push_back({b->Path(), b->VendorId(), b->ProductId()});
        return true;
    }
    std::unique_ptr<HidHandle> Open(const std::string& path) override {
        // A board that exists but cannot be opened gives null, just as an unknown path does. The
        // handle shares ownership of the board, so the board outlives its open handles.
        for (const auto& b : world_->PowerBoards())
            if (b->Path() == path) return b->Openable() ? std::make_unique<SimHidHandle>(b) : nullptr;
        return nullptr;
    }

  private:
    std::shared_ptr<SimWorld> world_;
};

class SimVolumes final : public Volumes {
  public:
    explicit SimVolumes(std::shared_ptr<SimWorld> w) : world_(std::move(w)) {}
    bool ListMounts(const std::string& disk, std::vector<MountInfo>& out) override {
        out.clear();
        const std::string d = world_->DiskOf(disk);
        // An unknown path fails with an empty list, while a known disk without mounts succeeds
        // with one.
        if (d.empty()) return false;
        out = world_->VolumeModel().MountsOf(d);
        return true;
    }
    bool HoldsSystemMount(const std::string& disk) override {
        const std::string d = world_->DiskOf(disk);
        // A path that resolves to no disk counts as holding the system mount, so a caller that
        // asks before a destructive step is held back.
        return d.empty() || world_->VolumeModel().HoldsSystemMount(d);
    }
    bool Dismount(const std::string& disk, const std::string& mountPoint) override {
        const std::string d = world_->DiskOf(disk);
        // The order matters: the path must resolve, then the bound identity must match, then the
        // system disk is excluded, and only then does the model change. Each failure stops the
        // chain before Unmount.
        return !d.empty() && Bound(disk, "Dismount") && !world_->VolumeModel().HoldsSystemMount(d) &&
               world_->VolumeModel().Unmount(d, mountPoint);
    }
    bool DeleteLayout(const std::string& disk) override {
        const std::string d = world_->DiskOf(disk);
        return !d.empty() && Bound(disk, "DeleteLayout") && !world_->VolumeModel().HoldsSystemMount(d) &&
               world_->VolumeModel().ClearLayout(d);
    }
    bool Rescan(const std::string& disk) override {
        const std::string d = world_->DiskOf(disk);
        // Unlike Dismount and DeleteLayout, this is allowed on the disk that holds the system
        // mount.
        return !d.empty() && Bound(disk, "Rescan") && world_->VolumeModel().Rescan(d);
    }

  private:
    // The disk at `disk` is the one the path is bound to (as the kernel's
    // backend checks its descriptor).
    bool Bound(const std::string& disk, const char* operation) {
        DiskIdentity now;
        // The result of the lookup is passed on with the identity, so CheckPathDisk can tell a
        // failed lookup from a disk that answered.
        const bool told = world_->IdentityOfNode(disk, now);
        return CheckPathDisk(disk, told, now, operation);
    }

    std::shared_ptr<SimWorld> world_;
};

} // namespace

std::shared_ptr<DeviceTree> MakeSimDeviceTree(std::shared_ptr<SimWorld> world) {
    return std::make_shared<SimDeviceTree>(std::move(world));
}
std::shared_ptr<Hid> MakeSimHid(std::shared_ptr<SimWorld> world) {
    return std::make_shared<SimHid>(std::move(world));
}
std::shared_ptr<Volumes> MakeSimVolumes(std::shared_ptr<SimWorld> world) {
    return std::make_shared<SimVolumes>(std::move(world));
}

} // namespace qd::sim
