/*
 * Passes the host's commands to whatever stands behind a simulated drive. Each call copies the
 * handler or model pointer under mu_ and invokes the copy after releasing the lock, so a slow
 * command does not block the setters, and a model replaced meanwhile lives until the call returns.
 * Scsi and Nvme count the command and prefer a test's handler, whereas Read, Write and Power go
 * straight to the model.
 */
#include "sim/drive.h"

namespace qd::sim {

platform::ScsiResult SimDrive::Scsi(const platform::ScsiCommand& cmd, std::stop_token stop) {
    ScsiHandler h;
    std::shared_ptr<DeviceModel> m;
    {
        std::lock_guard lock(mu_);
        ++commands_;
        h = scsi_;
        m = model_;
    }
    // A handler is not given the stop token, so only a model can react to a stop.
    if (h) return h(cmd);
    if (m) return m->Scsi(cmd, stop);
    return {platform::IoStatus::TransportError, 0, {}, 0};
}

platform::NvmeResult SimDrive::Nvme(const platform::NvmeCommand& cmd, bool admin, std::stop_token stop) {
    NvmeHandler h;
    std::shared_ptr<DeviceModel> m;
    {
        std::lock_guard lock(mu_);
        ++commands_;
        h = nvme_;
        m = model_;
    }
    if (h) return h(cmd, admin);
    if (m) return m->Nvme(cmd, admin, stop);
    return {platform::IoStatus::TransportError, 0, 0};
}

bool SimDrive::Read(uint64_t offset, std::span<uint8_t> data, std::stop_token stop) {
    auto m = Model();
    // Without a model the read fails.
    return m && m->Read(offset, data, stop);
}

bool SimDrive::Write(uint64_t offset, std::span<const uint8_t> data, std::stop_token stop) {
    auto m = Model();
    return m && m->Write(offset, data, stop);
}

void SimDrive::Power(bool on) {
    if (auto m = Model()) m->Power(on);
}

void SimDrive::SetScsiHandler(ScsiHandler h) {
    std::lock_guard lock(mu_);
    scsi_ = std::move(h);
}

void SimDrive::SetNvmeHandler(NvmeHandler h) {
    std::lock_guard lock(mu_);
    nvme_ = std::move(h);
}

void SimDrive::SetModel(std::shared_ptr<DeviceModel> model) {
    std::lock_guard lock(mu_);
    model_ = std::move(model);
}

std::shared_ptr<DeviceModel> SimDrive::Model() const {
    std::lock_guard lock(mu_);
    return model_;
}

uint64_t SimDrive::CommandCount() const {
    std::lock_guard lock(mu_);
    return commands_;
}

} // namespace qd::sim
