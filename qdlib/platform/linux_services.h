// The Linux service objects behind MakeLinuxBackend, and the parsers they
// use, visible to tests.
#pragma once

#include "qdlib/platform/device_events.h"
#include "qdlib/platform/device_tree.h"
#include "qdlib/platform/disk_preparer.h"
#include "qdlib/platform/hid.h"
#include "qdlib/platform/volumes.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qd::platform {

std::shared_ptr<DeviceTree> MakeLinuxDeviceTree(const std::string& root);
std::shared_ptr<Volumes> MakeLinuxVolumes(const std::string& root);
std::shared_ptr<Hid> MakeLinuxHid();
std::shared_ptr<DeviceEvents> MakeLinuxDeviceEvents();
// Tools taken from `folders` (tests give a folder of stand-ins).
std::shared_ptr<DiskPreparer> MakeLinuxDiskPreparer(const std::string& root,
                                                    std::vector<std::string> folders = SystemProgramFolders());

// One line of /proc/self/mountinfo.
struct MountEntry {
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string mountPoint; // octal escapes ("\040") decoded
    std::string fsType;
    std::string source;
};
// Lines that do not parse are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// What a udev action means for the device scan: "add" an arrival, "remove"
// a removal; false for every other action.
bool DeviceEventOfAction(std::string_view action, DeviceEventKind& kind);

} // namespace qd::platform
