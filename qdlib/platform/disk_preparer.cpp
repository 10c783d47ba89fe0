#include "qdlib/platform/disk_preparer.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/device_tree.h"
#include "qdlib/platform/path_binding.h"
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
                              std::string& error, const DiskIdentity* expected) {
    Backend& b = GetBackend();
    if (!b.preparer || !b.volumes || !b.tree) return Fail(error, "no disk preparation on this system");
    if (stop.stop_requested()) return Fail(error, disk + ": stopped", PrepareStatus::Stopped);
    StorageDeviceNumber n;
    if (!b.tree->DeviceNumberOf(disk, n) || n.partitionNumber != 0)
        return Fail(error, disk + " is not a whole disk");
    // Every step below that changes the disk first makes sure `disk` still
    // names the disk it was bound to (the volume calls on their own
    // descriptors): a disk attached under a freed name is never touched.
    if (expected) BindPath(disk, *expected);
    const auto same = [&](const std::string& node, const char* step) {
        DiskIdentity now;
        const bool told = b.tree->IdentityOfNode(node, now);
        return CheckPathDisk(disk, told, now, step);
    };
    const auto changed = [&](PrepareStatus status = PrepareStatus::Refused) {
        return Fail(error, disk + " is another disk now, not formatted", status);
    };
    if (!same(disk, "PrepareNtfsDisk")) return changed();
    if (b.volumes->HoldsSystemMount(disk)) return Fail(error, disk + " holds a system mount, not formatted");
    std::vector<MountInfo> mounts;
    if (!b.volumes->ListMounts(disk, mounts)) return Fail(error, disk + ": mounts cannot be read");
    for (const auto& m : mounts)
        if (!b.volumes->Dismount(disk, m.mountPoint))
            return same(disk, "Dismount") ? Fail(error, m.mountPoint + " of " + disk + " cannot be dismounted")
                                          : changed();
    if (!b.volumes->DeleteLayout(disk))
        return same(disk, "DeleteLayout") ? Fail(error, disk + ": layout not deleted") : changed();

    const uint64_t start = NowMs();
    // The tools open the node by its name: checked just before each.
    if (!same(disk, "sfdisk")) return changed();
    ProcessResult r = b.preparer->WriteGptLayout(disk, limitMs, stop);
    if (!r.Succeeded()) return Fail(error, "sfdisk " + disk + ": " + DescribeProcessResult(r), StatusOf(r));
    // Swapped while the tool ran: its table is not this disk's to build on.
    if (!same(disk, "sfdisk")) return changed(PrepareStatus::Failed);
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
    if (!same(part, "mkfs.ntfs")) return changed();
    r = b.preparer->MakeNtfs(part, Remaining(start, limitMs), stop);
    if (!r.Succeeded()) return Fail(error, "mkfs.ntfs " + part + ": " + DescribeProcessResult(r), StatusOf(r));
    if (!b.volumes->Rescan(disk)) DebugTrace("%s: partitions not read again\n", disk.c_str());
    // A disk swapped while the tool ran: what it formatted is not this one.
    if (!same(disk, "mkfs.ntfs")) return changed(PrepareStatus::Failed);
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
