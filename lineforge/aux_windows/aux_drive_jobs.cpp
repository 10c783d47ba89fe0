/*
 * Runs an auxiliary window's drive work as a port job and hands back its result, on the main
 * window's list if one is set, else on its own.
 */
#include "lineforge/aux_windows/aux_drive_jobs.h"

#include "lineforge/main_window/main_form.h"
#include "portjob/port_job.h"

#include <vector>

namespace qd::lineforge {

ui::JobList& AuxDriveJobs::List() {
    return main_ ? main_->DeviceJobs() : own_;
}

std::optional<ui::JobResult> AuxDriveJobs::Run(const char* description, uint8_t port,
                                               const std::function<bool(std::stop_token)>& work) {
    if (main_ && main_->RefuseWhileDeviceWork(description)) return std::nullopt;
    // Counted only after the refusal check, so a refused call leaves StopForClose nothing to stop.
    ++waiting_;
    const ui::JobResult r = main_ ? main_->RunDriveJob(description, {port}, work)
                                  : portjob::RunPortJob(own_, description, {port}, work).result;
    --waiting_;
    return r;
}

void AuxDriveJobs::StopForClose() {
    if (waiting_ > 0) List().StopWaited();
}

} // namespace qd::lineforge
