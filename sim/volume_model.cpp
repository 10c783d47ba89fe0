/*
 * Models the partitions, file systems, mounts and swap areas of simulated disks in memory. Mounts
 * sit in one map keyed by mount point, while the other layout data is kept per disk. One mutex
 * guards this state, and a method holding it calls just PartitionNode, which takes no lock. A disk
 * is cleared by unmounting its mounts first and then calling ClearLayout, which refuses while a
 * mount or swap area remains.
 */
#include "sim/volume_model.h"

#include <cctype>
#include <utility>

namespace qd::sim {

namespace {
bool IsSystemMountPoint(const std::string& mp) {
    return mp == "/" || mp == "/boot" || mp == "/boot/efi";
}
} // namespace

std::string SimVolumeModel::PartitionNode(const std::string& disk, int number) {
    if (number == 0) return disk;
    // A disk name ending in a digit takes a "p" before the number, as Linux does.
    const bool digit = !disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()));
    // nvme0n1 and 2 give nvme0n1p2, while sda and 2 give sda2.
    return disk + (digit ? "p" : "") + std::to_string(number);
}

void SimVolumeModel::AddPartition(const std::string& disk, int number, uint64_t startLba) {
    std::lock_guard lock(mu_);
    if (number <= 0) return;
    auto& d = disks_[disk];
    d.partitions.insert(number);
    d.starts[number] = startLba;
    // Adding a number again moves its start and forgets the old file system, which must then be
    // set anew.
    d.fileSystems.erase(number);
}

uint64_t SimVolumeModel::PartitionStart(const std::string& disk, int number) const {
    std::lock_guard lock(mu_);
    auto it = disks_.find(disk);
    // An unknown disk or partition reports 0, the same as a start at LBA 0. The lookup uses find
    // so that a query does not create a disk record.
    if (it == disks_.end()) return 0;
    auto s = it->second.starts.find(number);
    return s == it->second.starts.end() ? 0 : s->second;
}

void SimVolumeModel::SetFileSystem(const std::string& disk, int number, const std::string& type) {
    std::lock_guard lock(mu_);
    auto& d = disks_[disk];
    // A type for an unknown partition is dropped without notice.
    if (d.partitions.count(number)) d.fileSystems[number] = type;
}

std::string SimVolumeModel::FileSystem(const std::string& disk, int number) const {
    std::lock_guard lock(mu_);
    auto it = disks_.find(disk);
    if (it == disks_.end()) return {};
    auto f = it->second.fileSystems.find(number);
    return f == it->second.fileSystems.end() ? std::string() : f->second;
}

bool SimVolumeModel::Mount(const std::string& disk, int number, const std::string& mountPoint) {
    std::lock_guard lock(mu_);
    // Number 0 mounts the whole disk and so needs no partition. A mount point can hold one mount,
    // but a partition may be mounted at several points.
    if (number != 0 && !disks_[disk].partitions.count(number)) return false;
    if (mounts_.count(mountPoint)) return false;
    mounts_[mountPoint] = {disk, number};
    return true;
}

void SimVolumeModel::AddSwap(const std::string& disk, int number) {
    std::lock_guard lock(mu_);
    disks_[disk].swaps.insert(number);
}

// The mark belongs to the mount point's name, not to a mount: it can be set before mounting and
// outlasts an unmount until it is cleared.
void SimVolumeModel::SetBusy(const std::string& mountPoint, bool busy) {
    std::lock_guard lock(mu_);
    if (busy)
        busy_.insert(mountPoint);
    else
        busy_.erase(mountPoint);
}

std::vector<int> SimVolumeModel::Partitions(const std::string& disk) const {
    std::lock_guard lock(mu_);
    auto it = disks_.find(disk);
    if (it == disks_.end()) return {};
    return {it->second.partitions.begin(), it->second.partitions.end()};
}

std::vector<platform::MountInfo> SimVolumeModel::MountsOf(const std::string& disk) const {
    std::lock_guard lock(mu_);
    std::vector<platform::MountInfo> out;
    for (const auto& [mp, m] : mounts_)
        if (m.disk == disk) out.push_back({PartitionNode(disk, m.number), mp});
    return out;
}

bool SimVolumeModel::HoldsSystemMount(const std::string& disk) const {
    std::lock_guard lock(mu_);
    for (const auto& [mp, m] : mounts_)
        if (m.disk == disk && IsSystemMountPoint(mp)) return true;
    auto it = disks_.find(disk);
    // A swap area counts as system use too, even when no system mount point is on the disk.
    return it != disks_.end() && !it->second.swaps.empty();
}

bool SimVolumeModel::Unmount(const std::string& disk, const std::string& mountPoint) {
    std::lock_guard lock(mu_);
    auto it = mounts_.find(mountPoint);
    if (it == mounts_.end() || it->second.disk != disk || busy_.count(mountPoint)) return false;
    mounts_.erase(it);
    return true;
}

bool SimVolumeModel::ClearLayout(const std::string& disk) {
    std::lock_guard lock(mu_);
    // The refusals come before the first clear, so a refused call leaves the layout whole.
    for (const auto& [mp, m] : mounts_)
        if (m.disk == disk) return false;
    auto& d = disks_[disk];
    if (!d.swaps.empty()) return false;
    d.partitions.clear();
    d.starts.clear();
    d.fileSystems.clear();
    // Counts successful calls, including those on a disk that had no partitions.
    ++d.deletions;
    return true;
}

int SimVolumeModel::LayoutDeletions(const std::string& disk) const {
    std::lock_guard lock(mu_);
    auto it = disks_.find(disk);
    return it == disks_.end() ? 0 : it->second.deletions;
}

void SimVolumeModel::SetRescanHook(std::function<void(const std::string& disk)> hook) {
    std::lock_guard lock(mu_);
    rescanHook_ = std::move(hook);
}

bool SimVolumeModel::Rescan(const std::string& disk) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mu_);
        // The hook is copied under the lock and run without it, so it can call AddPartition and
        // the other methods here without deadlock.
        hook = rescanHook_;
    }
    if (hook) hook(disk);
    std::lock_guard lock(mu_);
    // Checked after the hook has run, so a mount the hook itself makes also fails the rescan. A
    // failed rescan is not counted.
    for (const auto& [mp, m] : mounts_)
        if (m.disk == disk) return false;
    ++disks_[disk].rescans;
    return true;
}

int SimVolumeModel::Rescans(const std::string& disk) const {
    std::lock_guard lock(mu_);
    auto it = disks_.find(disk);
    return it == disks_.end() ? 0 : it->second.rescans;
}

} // namespace qd::sim
