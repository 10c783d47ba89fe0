#include "sim/drive.h"

namespace qd::sim {

platform::ScsiResult SimDrive::Scsi(const platform::ScsiCommand& cmd)
{
    ScsiHandler h;
    {
        std::lock_guard lock(mu_);
        ++commands_;
        h = scsi_;
    }
    if (!h) return {platform::IoStatus::TransportError, 0, {}, 0};
    return h(cmd);
}

platform::NvmeResult SimDrive::Nvme(const platform::NvmeCommand& cmd, bool admin)
{
    NvmeHandler h;
    {
        std::lock_guard lock(mu_);
        ++commands_;
        h = nvme_;
    }
    if (!h) return {platform::IoStatus::TransportError, 0, 0};
    return h(cmd, admin);
}

void SimDrive::SetScsiHandler(ScsiHandler h)
{
    std::lock_guard lock(mu_);
    scsi_ = std::move(h);
}

void SimDrive::SetNvmeHandler(NvmeHandler h)
{
    std::lock_guard lock(mu_);
    nvme_ = std::move(h);
}

uint64_t SimDrive::CommandCount() const
{
    std::lock_guard lock(mu_);
    return commands_;
}

} // namespace qd::sim
