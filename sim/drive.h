// A simulated drive: its identity and the handlers through which the host's
// commands reach it. The bridge front ends, the NVMe controller, the firmware
// modes and the NAND array are layered onto this object.
#pragma once

#include "qdlib/platform/storage_io.h"
#include "qdlib/records/types.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qd::sim {

struct DriveIdentity {
    std::string name;            // name in the world description
    std::string serial = "SIM0000000000000001";
    std::string model = "QRT8204 SIM SSD";
    std::string firmware = "SIM10000";
    CHIP_TYPE bridge = CHIP_JMS583; // CHIP_NONE: a native NVMe drive
    uint64_t capacityMB = 512 * 1024;
};

class SimDrive {
public:
    using ScsiHandler = std::function<platform::ScsiResult(const platform::ScsiCommand&)>;
    using NvmeHandler = std::function<platform::NvmeResult(const platform::NvmeCommand&, bool admin)>;

    explicit SimDrive(DriveIdentity identity) : identity_(std::move(identity)) {}
    virtual ~SimDrive() = default;

    const DriveIdentity& Identity() const { return identity_; }
    bool IsNative() const { return identity_.bridge == CHIP_NONE; }

    // Commands from the host. Without a handler the drive does not answer
    // (a transport error, as a bridge with no device behind it).
    platform::ScsiResult Scsi(const platform::ScsiCommand& cmd);
    platform::NvmeResult Nvme(const platform::NvmeCommand& cmd, bool admin);

    // Installs the command handlers (the device model, or a test's own).
    void SetScsiHandler(ScsiHandler h);
    void SetNvmeHandler(NvmeHandler h);

    // Commands handled so far, for tests that count traffic.
    uint64_t CommandCount() const;

private:
    DriveIdentity identity_;
    mutable std::mutex mu_;
    ScsiHandler scsi_;
    NvmeHandler nvme_;
    uint64_t commands_ = 0;
};

} // namespace qd::sim
