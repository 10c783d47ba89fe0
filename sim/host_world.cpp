// The host's view of the simulated world one request at a time: the hub
// requests of the walk (with unanswered requests on demand), device numbers,
// volumes and HID devices.
#include "sim/power_board.h"
#include "sim/disk_preparer.h"
#include "sim/volume_model.h"
#include "sim/world.h"

#include <charconv>

namespace qd::sim {

using namespace qd::platform;

namespace {

// Accepts only a string that is a number from end to end: "12" passes, "12p" and "" fail. A minus
// sign parses, so callers check the range themselves. On failure out may already have been
// overwritten, as "12p" leaves 12 in it.
bool ParseInt(std::string_view s, int& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

} // namespace

// The caller holds mu_ and has checked the hub and the port, which counts from 1. The node is
// reset first, so an early return leaves just the port number and a port that reads as
// unconnected.
void SimWorld::DescribePortLocked(HubId hub, int port, UsbPortNode& node) const {
    node = UsbPortNode{};
    node.portNumber = port;
    const PortSlot& slot = hubs_[hub].ports[static_cast<size_t>(port - 1)];
    if (slot.childHub >= 0) {
        node.connected = true;
        node.isHub = true;
        node.deviceId = UsbIdLocked(hub, port);
        node.description = "USB hub";
        node.vendorId = 0x05E3; // a common hub controller
        node.productId = 0x0610;
        return;
    }
    if (slot.driveName.empty()) return;
    const DriveEntry& e = drives_.at(slot.driveName);
    // A drive that is assigned to the port but unplugged looks the same as an empty port.
    if (!e.plugged) return;
    node.connected = true;
    node.deviceId = UsbIdLocked(hub, port);
    node.description = e.drive->Identity().model;
    switch (e.drive->Identity().bridge) {
    case CHIP_TYPE_JM583:
        node.vendorId = 0x152D;
        node.productId = 0x0583;
        break;
    case CHIP_TYPE_ASM2362:
        node.vendorId = 0x174C;
        node.productId = 0x2362;
        break;
    case CHIP_TYPE_RTL9210:
        node.vendorId = 0x0BDA;
        node.productId = 0x9210;
        break;
    default:
        break;
    }
}

// Resolves the two id forms to a hub index, negative when there is none. "usb2" is the root hub of
// bus 2; "2-1.4" starts at that root, takes the child hub on port 1, then the child hub on that
// hub's port 4. The caller holds mu_.
HubId SimWorld::HubOfIdLocked(const std::string& hubId) const {
    int bus = 0;
    std::string_view rest;
    if (hubId.rfind("usb", 0) == 0) {
        if (!ParseInt(std::string_view(hubId).substr(3), bus)) return -1;
    } else {
        const auto dash = hubId.find('-');
        if (dash == std::string::npos || !ParseInt(std::string_view(hubId).substr(0, dash), bus)) return -1;
        rest = std::string_view(hubId).substr(dash + 1);
        if (rest.empty()) return -1;
    }
    HubId h = -1;
    for (size_t i = 0; i < hubs_.size(); ++i)
        if (hubs_[i].parent < 0 && hubs_[i].bus == bus) h = static_cast<HubId>(i);
    // Each round consumes one port number. A port without a child hub makes h negative, which ends
    // the walk, so the id of a drive is not mistaken for a hub.
    while (h >= 0 && !rest.empty()) {
        const auto dot = rest.find('.');
        int port = 0;
        if (!ParseInt(rest.substr(0, dot), port)) return -1;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        const auto& ports = hubs_[h].ports;
        if (port < 1 || port > static_cast<int>(ports.size())) return -1;
        h = ports[static_cast<size_t>(port - 1)].childHub;
    }
    return h;
}

// A positive count is used up one request at a time: with 2, two requests fail and the third is
// answered. A negative count is never reduced, so the hub stays silent until SetHubFault changes
// it.
bool SimWorld::TakeHubFaultLocked(HubId hub) {
    auto it = hubFaults_.find(hub);
    if (it == hubFaults_.end() || it->second == 0) return false;
    if (it->second > 0) --it->second;
    return true;
}

void SimWorld::SetHubFault(HubId hub, int count) {
    std::lock_guard lock(mu_);
    hubFaults_[hub] = count;
}

bool SimWorld::ListRootHubs(std::vector<UsbHubRef>& roots) const {
    std::lock_guard lock(mu_);
    roots.clear();
    for (const auto& h : hubs_)
        if (h.parent < 0) roots.push_back({"usb" + std::to_string(h.bus), h.kind});
    return true;
}

bool SimWorld::HubPortCount(const std::string& hubId, int& ports) {
    std::lock_guard lock(mu_);
    const HubId h = HubOfIdLocked(hubId);
    if (h < 0 || TakeHubFaultLocked(h)) return false;
    ports = static_cast<int>(hubs_[h].ports.size());
    return true;
}

bool SimWorld::PortConnection(const std::string& hubId, int port, UsbPortNode& out) {
    std::lock_guard lock(mu_);
    const HubId h = HubOfIdLocked(hubId);
    // The fault is taken last, so a request for an unknown hub or a port out of range does not use
    // one up.
    if (h < 0 || port < 1 || port > static_cast<int>(hubs_[h].ports.size()) || TakeHubFaultLocked(h))
        return false;
    DescribePortLocked(h, port, out);
    return true;
}

// Maps any node of a plugged drive, partitions included, to its block path, or returns an empty
// string. usb may be null and is written only when a drive is found.
std::string SimWorld::DiskOf(const std::string& path, bool* usb) const {
    std::lock_guard lock(mu_);
    if (path.empty()) return {};
    for (const auto& [name, e] : drives_) {
        if (!e.plugged) continue;
        const bool self = path == e.sgPath || path == e.blockPath || path == e.controllerPath;
        // A partition node: the disk node and a number (with "p" after a digit).
        bool part = false;
        if (!self && path.size() > e.blockPath.size() && path.rfind(e.blockPath, 0) == 0) {
            std::string_view tail = std::string_view(path).substr(e.blockPath.size());
            if (!tail.empty() && tail.front() == 'p') tail.remove_prefix(1);
            int n = 0;
            // Rebuilding the node from the parsed number rejects other spellings: a tail of "02"
            // parses as 2, but the rebuilt path ends differently from one ending in "2".
            part = ParseInt(tail, n) && n > 0 && SimVolumeModel::PartitionNode(e.blockPath, n) == path;
        }
        if (self || part) {
            if (usb) *usb = e.hub >= 0;
            return e.blockPath;
        }
    }
    return {};
}

bool SimWorld::DeviceNumberOf(const std::string& path, StorageDeviceNumber& out) const {
    // DiskOf locks mu_ itself, so it has to return before the lock below is taken. The drive is
    // then looked up again, since the list may have changed in between.
    const std::string disk = DiskOf(path);
    if (disk.empty()) return false;
    std::lock_guard lock(mu_);
    for (const auto& [name, e] : drives_) {
        if (e.blockPath != disk) continue;
        // SCSI disks take major 8 and 16 minors each; NVMe namespaces major 259.
        out.deviceType = kDiskDeviceType;
        // The major sits above bit 20 and the minor below it. Block index 2 on USB gives minor 32,
        // so 8388640; NVMe number 3 gives 271581187. A partition reports its disk's number and
        // differs only in partitionNumber.
        out.deviceNumber = e.hub >= 0 ? (8u << 20) | (e.blockIndex * 16) : (259u << 20) | e.number;
        out.partitionNumber = 0;
        if (path != e.sgPath && path != e.blockPath && path != e.controllerPath) {
            std::string_view tail = std::string_view(path).substr(disk.size());
            if (!tail.empty() && tail.front() == 'p') tail.remove_prefix(1);
            int n = 0;
            if (ParseInt(tail, n)) out.partitionNumber = static_cast<uint32_t>(n);
        }
        return true;
    }
    return false;
}

// Created on first use. The reference stays in use after the lock is released, so it is valid only
// while the world keeps the model.
SimVolumeModel& SimWorld::VolumeModel() {
    std::lock_guard lock(mu_);
    if (!volumes_) volumes_ = std::make_shared<SimVolumeModel>();
    return *volumes_;
}

std::shared_ptr<SimDiskPreparer> SimWorld::DiskPreparer() {
    std::lock_guard lock(mu_);
    // The preparer gets a weak pointer because the world owns it, and a shared one would keep both
    // alive forever. The world itself must be held by a shared_ptr for that pointer to be usable.
    if (!preparer_) preparer_ = std::make_shared<SimDiskPreparer>(weak_from_this());
    return preparer_;
}

std::shared_ptr<SimPowerBoard> SimWorld::AddPowerBoard(uint16_t vendorId, uint16_t productId) {
    std::lock_guard lock(mu_);
    auto b =
        std::make_shared<SimPowerBoard>("/sim/hidraw" + std::to_string(boards_.size()), vendorId, productId);
    boards_.push_back(b);
    return b;
}

// Returns a copy, so callers can loop over the boards without holding mu_.
std::vector<std::shared_ptr<SimPowerBoard>> SimWorld::PowerBoards() const {
    std::lock_guard lock(mu_);
    return boards_;
}

} // namespace qd::sim
