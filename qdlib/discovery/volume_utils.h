// Taking a drive's volumes away from the system before the production flow
// rewrites it, and the blank-padded text comparison of identify texts.
// Every changing call refuses (false, with a trace) a disk that is not
// USB-attached or that holds "/", "/boot", "/boot/efi" or active swap.
#pragma once

#include "qdlib/platform/volumes.h"

#include <vector>

// Mounts of the disk behind a device path (pass-through or block node) and
// its partitions; true when there is at least one.
bool FindVolumesOfDisk(const char* devicePath, std::vector<qd::platform::MountInfo>& out);

// Unmounts one mount point of the disk.
bool DismountVolume(const char* devicePath, const char* mountPoint);

// Unmounts every mount of the disk; true when none is left.
bool DismountDiskVolumes(const char* devicePath);

// Clears the disk's partition tables and makes the system read them again.
bool DeleteDriveLayout(const char* devicePath);

// Makes the system read the disk's partition table again (after it was
// rewritten through the drive's own commands).
bool RescanDiskLayout(const char* devicePath);

// 0 when a and b are equal over n bytes (NUL and blank count as the same
// empty character), 1 when they differ.
int CompareBlankPadded(const char* a, const char* b, int n);

// The disk behind a path hangs from a USB storage driver.
bool IsUsbAttachedDisk(const char* devicePath);
