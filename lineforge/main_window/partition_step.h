// START's partition step for one drive, without the window: the firmware
// mode and NTFS checks, then, by the settings, the partition table zeroed or
// the disk's layout deleted until the check no longer finds the partition.
// The window runs each piece of drive work as one of its jobs and shows the
// prompts the outcome asks for.
#pragma once

#include <cstdint>
#include <functional>

namespace qd::lineforge {

enum class PartitionOutcome {
    NotSystem,     // the drive answered that it runs other firmware
    Clean,         // system firmware, and no NTFS partition or the check is off
    MustRemove,    // an NTFS partition, and volumes are not to be deleted
    Wiped,         // the first 8 sectors zeroed
    WipeFailed,    // the zeroing failed: some sectors may be written
    LayoutDeleted, // the layout deleted; the check no longer finds NTFS
    LayoutKept,    // the partition outlived every deletion
    CheckFailed,   // a mode or partition read failed: what the drive holds is unknown
    Stopped,       // a job was stopped
};

// The layout deletions tried before the partition is taken as kept.
constexpr int kLayoutDeleteAttempts = 5;

struct PartitionJobs {
    // Runs one piece of drive work as a job named `description`; false
    // when it was stopped.
    std::function<bool(const char* description, const std::function<void()>& work)> run;
    // The pause after a layout deletion.
    std::function<void(uint32_t ms)> pause;
};

// The step on `port` by the settings in AP_INIState, the drive path of its
// port record for the layout deletion.
PartitionOutcome StartPartitionPort(uint8_t port, const PartitionJobs& jobs);

} // namespace qd::lineforge
