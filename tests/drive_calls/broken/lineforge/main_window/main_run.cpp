#include "lineforge/main_window/main_form.h"

// The partition step's jobs: each piece of its drive work is a job of the window.
bool TMainForm::StartPartitionStep() {
    PartitionJobs jobs;
    jobs.run = [this](const char* description, const std::function<void()>& work) {
        return RunDriveJob(description, {0}, [&work](std::stop_token) {
            work();
            return true;
        }) != ui::JobResult::Cancelled;
    };
    return StartPartitionPort(0, jobs) != PartitionOutcome::Stopped;
}

// The disk rescan after a wipe, on the window's thread (the fault).
void TMainForm::RescanAfterWipe(const char* path) {
    RescanDiskLayout(path);
}
