/*
 * Finds out whether a drive carries an NTFS partition and, where the settings allow it, removes
 * it. Drive access runs inside jobs, which hand their results back through captured variables; the
 * decisions are taken between the jobs, once run has returned true. A job that was stopped ends
 * the step at once. A failed read is kept apart from a clean answer throughout, so that a drive is
 * not passed as clean on a read that went wrong.
 */
#include "lineforge/main_window/partition_step.h"

#include "qdlib/discovery/volume_utils.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/rw_items.h"
#include "qdlib/proc/sys_readers.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/port_context.h"

#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

enum class Ntfs { Found, None, Unknown };

// The partition check: "none" only when every read of it went through (a
// failed read looks the same as a sector without the partition).
Ntfs CheckNtfs(uint8_t port) {
    // Taken before the check, as only the difference counts: 3 failures before and 4 after give
    // Unknown, 3 and 3 give None.
    const uint32_t mark = transport::FailureCount(port);
    if (VP_SysCheckNTFSPartition(port) == 1) return Ntfs::Found;
    return transport::FailureCount(port) == mark ? Ntfs::None : Ntfs::Unknown;
}

} // namespace

PartitionOutcome StartPartitionPort(uint8_t port, const PartitionJobs& jobs) {
    FW_MODE mode = FW_MODE_UNKNOWN;
    Ntfs ntfs = Ntfs::None;
    if (!jobs.run("partition check", [port, &mode, &ntfs] {
            mode = VP_GetCurrentMode(port);
            // On other firmware the partition is not read and ntfs keeps its initial None; the
            // mode tests below return before that value is used.
            if (mode == FW_MODE_SYSTEM) ntfs = CheckNtfs(port);
        }))
        return PartitionOutcome::Stopped;
    if (mode == FW_MODE_UNKNOWN) {
        DebugTrace("#########Port(%d) - firmware mode read fail \n", port + 1);
        return PartitionOutcome::CheckFailed;
    }
    if (mode != FW_MODE_SYSTEM) {
        DebugTrace("#########Port(%d) - Not sys mode \n", port + 1);
        return PartitionOutcome::NotSystem;
    }
    // Comes after the mode tests, which still apply with the check off, and before the Unknown
    // test, so a failed partition read then doesn't matter.
    if (AP_INIState.EnNoCheckPartition) return PartitionOutcome::Clean;
    if (ntfs == Ntfs::Unknown) {
        DebugTrace("#########Port(%d) - partition check read fail \n", port + 1);
        return PartitionOutcome::CheckFailed;
    }
    if (ntfs == Ntfs::None) return PartitionOutcome::Clean;
    if (!AP_INIState.EnDeleteVolumeBeforeMP) return PartitionOutcome::MustRemove;
    if (AP_INIState.DelVolumeMode == 0) {
        bool wiped = false;
        if (!jobs.run("partition wipe", [port, &wiped] {
                // 4096 bytes are the 8 sectors written, at 512 bytes each.
                std::vector<uint8_t> zero(4096, 0);
                wiped = VA_W_Zero(port, zero, 8, 0);
                if (!wiped) DebugTrace("######### - VA_W_Zero fail! Port(%d)\n", port);
            }))
            return PartitionOutcome::Stopped;
        return wiped ? PartitionOutcome::Wiped : PartitionOutcome::WipeFailed;
    }
    const std::string path = g_PortDevInfo[port].devicePath;
    // Each round checks first and deletes afterwards, so the last deletion is checked too:
    // attempts 0 to 4 delete, and attempt 5 only checks and gives LayoutKept.
    for (int attempt = 0;; ++attempt) {
        if (!jobs.run("partition check", [port, &ntfs] { ntfs = CheckNtfs(port); }))
            return PartitionOutcome::Stopped;
        if (ntfs == Ntfs::None) return PartitionOutcome::LayoutDeleted;
        if (ntfs == Ntfs::Unknown) {
            DebugTrace("#########Port(%d) - partition check read fail \n", port + 1);
            return PartitionOutcome::CheckFailed;
        }
        if (attempt == kLayoutDeleteAttempts) return PartitionOutcome::LayoutKept;
        if (!jobs.run("partition deletion", [&path] {
                // A failure here is only traced; the next round's check decides whether the
                // partition is gone.
                if (!DismountDiskVolumes(path.c_str())) DebugTrace("DismountVolume Error: %s\n", path.c_str());
                if (!DeleteDriveLayout(path.c_str()))
                    DebugTrace("######### - DeleteDriveLayout fail: %s\n", path.c_str());
            }))
            return PartitionOutcome::Stopped;
        jobs.pause(1500);
    }
}

} // namespace qd::lineforge
