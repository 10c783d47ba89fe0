/*
 * Unmounts the volumes of a USB disk, clears or rereads its partition table, and compares padded
 * texts. The functions that change a disk first pass MayChange, then leave the work to the
 * backend's volume service. DismountDiskVolumes lists the mounts, takes them off one at a time and
 * lists them again, so its result rests on what is still mounted and not just on the single calls.
 */
#include "qdlib/discovery/volume_utils.h"

#include "qdlib/discovery/storage_enum.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/trace.h"
#include "qdlib/transport/port_context.h"

#include <algorithm>
#include <string>

namespace {

// The partition number is left out on purpose of the comparison, so a partition and its whole disk
// count as the same disk.
bool SameDisk(const STORAGE_DEVICE_NUMBER& a, const STORAGE_DEVICE_NUMBER& b) {
    return a.DeviceType == b.DeviceType && a.DeviceNumber == b.DeviceNumber;
}

// The checks before any change: a USB disk that carries nothing the system runs on.
bool MayChange(const char* devicePath) {
    // An empty path is refused like a null one, before a device is looked up.
    if (!devicePath || !*devicePath) return false;
    if (!IsUsbAttachedDisk(devicePath)) {
        DebugTrace("######### - %s is not a USB-attached disk, refused\n", devicePath);
        return false;
    }
    // A port's disk only: the volume calls check the binding on their own
    // descriptors.
    if (!qd::transport::BindPathOfPort(devicePath)) return false;
    if (qd::platform::GetBackend().volumes->HoldsSystemMount(devicePath)) {
        DebugTrace("######### - %s holds a system mount, refused\n", devicePath);
        return false;
    }
    return true;
}

} // namespace

// Compares device numbers and not paths, so a pass-through node such as "/dev/sg2" is recognised
// as the disk listed under its block node. A path that cannot be resolved, or a disk missing from
// the list, counts as not USB-attached.
bool IsUsbAttachedDisk(const char* devicePath) {
    STORAGE_DEVICE_NUMBER want{};
    if (!devicePath || !GetStorageDeviceNumber(devicePath, &want)) return false;
    std::vector<qd::platform::DiskNode> disks;
    if (!qd::platform::GetBackend().tree->ListDisks(disks)) return false;
    for (const auto& d : disks) {
        STORAGE_DEVICE_NUMBER n{};
        // A listed disk whose number cannot be read is passed over; the first one that matches
        // decides the answer.
        if (GetStorageDeviceNumber(d.blockPath.c_str(), &n) && SameDisk(n, want))
            return !d.usbDeviceId.empty() && (d.driver == "usb-storage" || d.driver == "uas");
    }
    return false;
}

bool FindVolumesOfDisk(const char* devicePath, std::vector<qd::platform::MountInfo>& out) {
    // Cleared before the null check, so a caller that reuses its vector sees no mounts of an
    // earlier disk.
    out.clear();
    if (!devicePath) return false;
    return qd::platform::GetBackend().volumes->ListMounts(devicePath, out) && !out.empty();
}

bool DismountVolume(const char* devicePath, const char* mountPoint) {
    if (!mountPoint || !MayChange(devicePath)) return false;
    DebugTrace("######### - Target Device is %s\n", mountPoint);
    return qd::platform::GetBackend().volumes->Dismount(devicePath, mountPoint);
}

bool DismountDiskVolumes(const char* devicePath) {
    if (!MayChange(devicePath)) return false;
    std::vector<qd::platform::MountInfo> mounts;
    FindVolumesOfDisk(devicePath, mounts);
    // Deepest mount points first, so nested mounts come off before their parent.
    std::sort(mounts.begin(), mounts.end(),
              [](const auto& a, const auto& b) { return a.mountPoint.size() > b.mountPoint.size(); });
    bool ok = true;
    // The call stands before "&& ok", so one failure does not keep the remaining mounts from being
    // tried. DismountVolume repeats the MayChange checks for each mount point.
    for (const auto& m : mounts)
        ok = DismountVolume(devicePath, m.mountPoint.c_str()) && ok;
    // Success only when no file system of the disk stays mounted, here or
    // (as far as this process can see) in another mount namespace.
    std::vector<qd::platform::MountInfo> left;
    // A mount still listed here turns the result to false even when each dismount reported
    // success.
    if (FindVolumesOfDisk(devicePath, left)) {
        DebugTrace("######### - %s is still mounted at %s\n", devicePath, left.front().mountPoint.c_str());
        ok = false;
    }
    std::string where;
    if (qd::platform::GetBackend().volumes->MountedElsewhere(devicePath, &where)) {
        DebugTrace("######### - %s is mounted in another mount namespace at %s\n", devicePath, where.c_str());
        ok = false;
    }
    return ok;
}

bool DeleteDriveLayout(const char* devicePath) {
    if (!MayChange(devicePath)) return false;
    return qd::platform::GetBackend().volumes->DeleteLayout(devicePath);
}

bool RescanDiskLayout(const char* devicePath) {
    if (!MayChange(devicePath)) return false;
    return qd::platform::GetBackend().volumes->Rescan(devicePath);
}

// Compares position by position and does not stop at a NUL, so both buffers must have n readable
// bytes. "AB" followed by NUL equals "AB" followed by a blank over 3 bytes. Letter case counts, a
// null pointer gives 1, and n of 0 gives 0.
int CompareBlankPadded(const char* a, const char* b, int n) {
    if (!a || !b) return 1;
    for (int i = 0; i < n; ++i) {
        const bool emptyA = a[i] == 0 || a[i] == ' ';
        const bool emptyB = b[i] == 0 || b[i] == ' ';
        if (emptyA && emptyB) continue;
        if (a[i] != b[i]) return 1;
    }
    return 0;
}
