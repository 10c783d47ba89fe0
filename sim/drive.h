// A simulated drive: its identity and the handlers through which the host's
// commands reach it. The bridge front ends, the NVMe controller, the firmware
// modes and the NAND array are layered onto this object.
#pragma once

#include "qdlib/platform/storage_io.h"
#include "qdlib/records/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

namespace qd::sim {

// The device behind a drive's node: bridge, controller, firmware (drive_model.h).
class DeviceModel {
  public:
    virtual ~DeviceModel() = default;
    virtual platform::ScsiResult Scsi(const platform::ScsiCommand& cmd, std::stop_token stop) = 0;
    virtual platform::NvmeResult Nvme(const platform::NvmeCommand& cmd, bool admin, std::stop_token stop) = 0;
    // Raw whole-sector access at a byte offset (the block node).
    virtual bool Read(uint64_t offset, std::span<uint8_t> data, std::stop_token stop) = 0;
    virtual bool Write(uint64_t offset, std::span<const uint8_t> data, std::stop_token stop) = 0;
    // Power lost (unplug) or restored (plug).
    virtual void Power(bool on) = 0;
};

struct DriveIdentity {
    std::string name; // name in the world description
    std::string serial = "SIM0000000000000001";
    std::string model = "QRT8204 SIM SSD";
    std::string firmware = "SIM10000";
    CHIP_TYPE bridge = CHIP_TYPE_JM583; // CHIP_TYPE_NONE: a native NVMe drive
    uint64_t capacityMB = 512 * 1024;
};

class SimDrive {
  public:
    using ScsiHandler = std::function<platform::ScsiResult(const platform::ScsiCommand&)>;
    using NvmeHandler = std::function<platform::NvmeResult(const platform::NvmeCommand&, bool admin)>;

    explicit SimDrive(DriveIdentity identity) : identity_(std::move(identity)) {}
    virtual ~SimDrive() = default;

    const DriveIdentity& Identity() const { return identity_; }
    bool IsNative() const { return identity_.bridge == CHIP_TYPE_NONE; }

    // Commands from the host. A test's handler comes first, then the device
    // model; with neither the drive does not answer (a transport error, as a
    // bridge with no device behind it).
    platform::ScsiResult Scsi(const platform::ScsiCommand& cmd, std::stop_token stop = {});
    platform::NvmeResult Nvme(const platform::NvmeCommand& cmd, bool admin, std::stop_token stop = {});
    bool Read(uint64_t offset, std::span<uint8_t> data, std::stop_token stop = {});
    bool Write(uint64_t offset, std::span<const uint8_t> data, std::stop_token stop = {});
    void Power(bool on);

    // Installs a test's own command handlers.
    void SetScsiHandler(ScsiHandler h);
    void SetNvmeHandler(NvmeHandler h);
    // Installs the device model.
    void SetModel(std::shared_ptr<DeviceModel> model);
    std::shared_ptr<DeviceModel> Model() const;

    // Commands handled so far, for tests that count traffic.
    uint64_t CommandCount() const;

  private:
    DriveIdentity identity_;
    mutable std::mutex mu_;
    ScsiHandler scsi_;
    NvmeHandler nvme_;
    std::shared_ptr<DeviceModel> model_;
    uint64_t commands_ = 0;
};

} // namespace qd::sim
