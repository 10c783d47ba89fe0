// The device model of one simulated drive: its bridge front end (or none for
// a native drive), the SCSI target, the NVMe controller with its firmware
// modes, and the drive's faults. With a world folder the identity, the
// namespace and the controller RAM live in files there:
//   <name>.identity  key=value lines (serial, model, firmware slots, ...)
//   <name>.ns        the namespace, a sparse file
//   <name>.ram       controller RAM, a sparse file over the 32-bit space
//   <name>.nand      the NAND array (sim/nand.h), a sparse file
#pragma once

#include "sim/bridges.h"
#include "sim/drive.h"
#include "sim/faults.h"
#include "sim/nvme_controller.h"
#include "sim/scsi_target.h"

#include <memory>
#include <mutex>
#include <string>

namespace qd::sim {

class DriveModel final : public DeviceModel {
  public:
    // `folder` empty: everything in memory. nullptr with error set when the
    // drive's files cannot be opened or its identity file is damaged.
    static std::shared_ptr<DriveModel> Create(const DriveIdentity& identity, const std::string& folder,
                                              std::string& error);

    ~DriveModel() override;
    platform::ScsiResult Scsi(const platform::ScsiCommand& cmd, std::stop_token stop) override;
    platform::NvmeResult Nvme(const platform::NvmeCommand& cmd, bool admin, std::stop_token stop) override;
    bool Read(uint64_t offset, std::span<uint8_t> data, std::stop_token stop) override;
    bool Write(uint64_t offset, std::span<const uint8_t> data, std::stop_token stop) override;
    void Power(bool on) override;

    // Set-up between commands (tests, the world, later device code).
    NvmeController& Controller() { return *controller_; }
    FaultPlan& Faults() { return faults_; }
    CHIP_TYPE Chip() const { return chip_; }
    // Forces the sorting status page's state from now on (a running world's
    // "qd-sim-ctl sort"); the run becomes a scripted one.
    void ForceSortState(uint8_t state);
    // The bridge front end (nullptr for a native drive).
    BridgeFrontEnd* Bridge() { return bridge_.get(); }

  private:
    DriveModel() = default;
    ExecContext Context(uint32_t timeoutMs, std::stop_token stop) const;
    bool SaveIdentity() const;

    std::mutex mu_; // the drive runs one command at a time
    FaultPlan faults_;
    CHIP_TYPE chip_ = CHIP_TYPE_NONE;
    std::unique_ptr<NvmeController> controller_;
    std::unique_ptr<BridgeFrontEnd> bridge_;
    std::unique_ptr<ScsiTarget> target_;
    std::string identityPath_;
};

// Builds the model for a drive and installs it; nullptr (error set) when its
// persistent files cannot be used.
std::shared_ptr<DriveModel> InstallDriveModel(SimDrive& drive, const std::string& folder = "",
                                              std::string* error = nullptr);
// The drive's model, when it has one of ours.
std::shared_ptr<DriveModel> ModelOf(const SimDrive& drive);

// Identity file text, for the model and its tests.
std::string FormatIdentity(const ControllerIdentity& id);
bool ParseIdentity(const std::string& text, ControllerIdentity& id, std::string& error);

} // namespace qd::sim
