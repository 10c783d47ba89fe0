/*
 * Checks a port and then deletes its drive layout, each through the caller's job runner. A false
 * answer from the runner stops the step there, so no deletion follows a stopped check.
 */
#include "lineforge/main_window/partition_step.h"

namespace {

// Reached only through the jobs of the partition step.
Ntfs CheckNtfs(uint8_t port) {
    return VP_SysCheckNTFSPartition(port) == 1 ? Ntfs::Found : Ntfs::None;
}

} // namespace

PartitionOutcome StartPartitionPort(uint8_t port, const PartitionJobs& jobs) {
    // The first job fills these by reference, so jobs.run must finish the work before returning.
    FW_MODE mode = FW_MODE_UNKNOWN;
    Ntfs ntfs = Ntfs::None;
    if (!jobs.run("partition check", [port, &mode, &ntfs] {
            mode = VP_GetCurrentMode(port);
            if (mode == FW_MODE_SYSTEM) ntfs = CheckNtfs(port);
        }))
        return PartitionOutcome::Stopped;
    if (!jobs.run("partition deletion", [port] { DeleteDriveLayout(port); }))
        return PartitionOutcome::Stopped;
    return PartitionOutcome::Clean;
}
