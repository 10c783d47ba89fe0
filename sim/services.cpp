// The platform services over a simulated world.
#include "qdlib/platform/clock.h"
#include "sim/disk_preparer.h"
#include "sim/host_services.h"
#include "sim/world.h"

namespace qd::sim {

using namespace qd::platform;

namespace {

// A handle keeps the node it opened: commands reach the drive without looking
// the path up again, and an unplugged drive answers no device.
class SimHandle final : public StorageHandle {
  public:
    // An exclusive handle takes over a claim that Open has already made on the node; the
    // constructor itself claims nothing and only counts the handle.
    SimHandle(std::shared_ptr<SimWorld::Node> node, bool exclusive)
        : node_(std::move(node)), exclusive_(exclusive) {
        ++node_->handles;
    }
    ~SimHandle() override {
        // Only an exclusive handle releases the claim, since a shared one never made it and would
        // otherwise free another handle's.
        if (exclusive_) node_->Release();
        --node_->handles;
    }

    ScsiResult Scsi(const ScsiCommand& cmd, const std::stop_token& stop) override {
        // Stop is tested before the plug state, so a stopped command reports Stopped even on an
        // unplugged drive, and the drive sees neither.
        if (stop.stop_requested()) return {IoStatus::Stopped, 0, {}, 0};
        if (!node_->Plugged()) return {IoStatus::NoDevice, 0, {}, 0};
        return node_->drive->Scsi(cmd, stop);
    }
    NvmeResult NvmeAdmin(const NvmeCommand& cmd, const std::stop_token& stop) override {
        return Nvme(cmd, true, stop);
    }
    NvmeResult NvmeIo(const NvmeCommand& cmd, const std::stop_token& stop) override {
        return Nvme(cmd, false, stop);
    }
    bool Read(uint64_t offset, std::span<uint8_t> data, const std::stop_token& stop) override {
        // A stop, a missing drive and a failed read all give the same false; a caller that needs
        // the reason has to use the command calls.
        return node_->Plugged() && !stop.stop_requested() && node_->drive->Read(offset, data, stop);
    }
    bool Write(uint64_t offset, std::span<const uint8_t> data, const std::stop_token& stop) override {
        return node_->Plugged() && !stop.stop_requested() && node_->drive->Write(offset, data, stop);
    }

    // The node the handle opened knows its disk: a later drive given the
    // same name has another node. A disk still being attached cannot be named.
    bool Identity(DiskIdentity& out) override {
        if (!node_->Attached()) return false;
        out = node_->identity;
        return true;
    }

  private:
    // Admin and I/O commands share these checks, in the same order as in Scsi.
    NvmeResult Nvme(const NvmeCommand& cmd, bool admin, const std::stop_token& stop) {
        if (stop.stop_requested()) return {IoStatus::Stopped, 0, 0};
        if (!node_->Plugged()) return {IoStatus::NoDevice, 0, 0};
        return node_->drive->Nvme(cmd, admin, stop);
    }

    // Shared ownership keeps the node valid for the destructor, even if the world has dropped it.
    std::shared_ptr<SimWorld::Node> node_;
    bool exclusive_;
};

class SimStorageIo final : public StorageIo {
  public:
    explicit SimStorageIo(std::shared_ptr<SimWorld> w) : world_(std::move(w)) {}
    std::unique_ptr<StorageHandle> Open(const std::string& path, OpenMode mode, uint32_t timeoutMs,
                                        const std::stop_token& stop, IoStatus* why) override {
        auto node = world_->NodeAtPath(path);
        if (!node) {
            if (why) *why = IoStatus::NoDevice;
            return nullptr;
        }
        if (mode == OpenMode::Exclusive) {
            // Busy nodes are retried in 1 ms steps until the time-out.
            uint64_t waited = 0;
            // The time-out counts sleeps, not clock time: 0 means a single try, and 5 means six
            // tries with five sleeps between them. Shared opens skip the claim, so they do not
            // wait for an exclusive holder.
            while (!node->TryClaim()) {
                if (waited >= timeoutMs || !SleepMs(1, stop)) {
                    // The loop ends for a stop or for the time-out, and the token tells which.
                    if (why) *why = stop.stop_requested() ? IoStatus::Stopped : IoStatus::Busy;
                    return nullptr;
                }
                ++waited;
            }
        }
        // The claim passes to the handle here, and its destructor gives it back.
        return std::make_unique<SimHandle>(std::move(node), mode == OpenMode::Exclusive);
    }

  private:
    std::shared_ptr<SimWorld> world_;
};

class SimDeviceEvents final : public DeviceEvents {
  public:
    explicit SimDeviceEvents(std::shared_ptr<SimWorld> w) : world_(std::move(w)) {}
    bool WaitEvent(DeviceEvent& out, uint32_t timeoutMs, std::stop_token stop) override {
        return world_->WaitEvent(out, timeoutMs, stop);
    }

  private:
    std::shared_ptr<SimWorld> world_;
};

} // namespace

Backend SimWorld::MakeBackend() {
    // The world must already be owned by a shared_ptr, or this throws. The storage and event
    // services keep a copy, so the world lives at least as long as they do.
    auto self = shared_from_this();
    Backend b;
    b.name = "sim";
    b.storage = std::make_shared<SimStorageIo>(self);
    b.tree = MakeSimDeviceTree(self);
    b.events = std::make_shared<SimDeviceEvents>(self);
    b.hid = MakeSimHid(self);
    b.volumes = MakeSimVolumes(self);
    b.preparer = DiskPreparer();
    return b;
}

} // namespace qd::sim
