#include "qdlib/platform/disk_preparer.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"

#include <algorithm>
#include <cstring>

namespace qd::platform {

namespace {

PrepareStatus Fail(std::string& error, std::string text, PrepareStatus status = PrepareStatus::Refused) {
    error = std::move(text);
    DebugTrace("######### - %s\n", error.c_str());
    return status;
}

PrepareStatus StatusOf(const ProcessResult& r) {
    return r.stopped ? PrepareStatus::Stopped : r.timedOut ? PrepareStatus::TimedOut : PrepareStatus::Failed;
}

uint64_t Remaining(uint64_t start, uint64_t limitMs) {
    const uint64_t spent = NowMs() - start;
    return spent >= limitMs ? 0 : limitMs - spent;
}

} // namespace

std::string SfdiskScript() {
    return "label: gpt\ntype=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
}

std::vector<std::string> SfdiskArgv(const std::string& disk) {
    return {"sfdisk", "--wipe", "always", "--wipe-partitions", "always", disk};
}

std::vector<std::string> MkfsNtfsArgv(const std::string& partition) {
    return {"mkfs.ntfs", "--quick", partition};
}

bool IsNtfsBootSector(std::span<const uint8_t> sector) {
    return sector.size() >= 512 && std::memcmp(sector.data() + 3, "NTFS    ", 8) == 0 && sector[510] == 0x55 &&
           sector[511] == 0xAA;
}

PrepareStatus PrepareNtfsDisk(const std::string& disk, uint64_t limitMs, std::stop_token stop,
                              std::string& error) {
    Backend& b = GetBackend();
    if (!b.preparer || !b.volumes || !b.tree) return Fail(error, "no disk preparation on this system");
    if (stop.stop_requested()) return Fail(error, disk + ": stopped", PrepareStatus::Stopped);
    StorageDeviceNumber n;
    if (!b.tree->DeviceNumberOf(disk, n) || n.partitionNumber != 0)
        return Fail(error, disk + " is not a whole disk");
    if (b.volumes->HoldsSystemMount(disk)) return Fail(error, disk + " holds a system mount, not formatted");
    std::vector<MountInfo> mounts;
    if (!b.volumes->ListMounts(disk, mounts)) return Fail(error, disk + ": mounts cannot be read");
    for (const auto& m : mounts)
        if (!b.volumes->Dismount(disk, m.mountPoint))
            return Fail(error, m.mountPoint + " of " + disk + " cannot be dismounted");
    if (!b.volumes->DeleteLayout(disk)) return Fail(error, disk + ": layout not deleted");

    const uint64_t start = NowMs();
    ProcessResult r = b.preparer->WriteGptLayout(disk, limitMs, stop);
    if (!r.Succeeded()) return Fail(error, "sfdisk " + disk + ": " + DescribeProcessResult(r), StatusOf(r));
    // sfdisk has told the system its partitions; a re-read refused because
    // a desktop service probes the new partition changes nothing.
    if (!b.volumes->Rescan(disk)) DebugTrace("%s: partitions not read again\n", disk.c_str());
    // The partition's node comes with the system's re-read; give it a moment.
    std::string part;
    while ((part = b.preparer->PartitionNode(disk, 1)).empty()) {
        const uint64_t left = std::min<uint64_t>(Remaining(start, limitMs), 100);
        if (left == 0) return Fail(error, disk + ": partition 1 not listed", PrepareStatus::TimedOut);
        if (!SleepMs(left, stop)) return Fail(error, disk + ": stopped", PrepareStatus::Stopped);
    }
    r = b.preparer->MakeNtfs(part, Remaining(start, limitMs), stop);
    if (!r.Succeeded()) return Fail(error, "mkfs.ntfs " + part + ": " + DescribeProcessResult(r), StatusOf(r));
    if (!b.volumes->Rescan(disk)) DebugTrace("%s: partitions not read again\n", disk.c_str());
    return PrepareStatus::Done;
}

bool NtfsPartitionOf(const std::string& disk, std::string& partition) {
    Backend& b = GetBackend();
    partition.clear();
    if (!b.preparer) return false;
    const std::string part = b.preparer->PartitionNode(disk, 1);
    if (part.empty()) return false;
    std::vector<uint8_t> sector(512);
    if (!b.preparer->ReadNode(part, 0, sector) || !IsNtfsBootSector(sector)) return false;
    partition = part;
    return true;
}

} // namespace qd::platform
