/*
 * Walks the USB hubs into a tree of ports, finds the disk a path belongs to, and converts between
 * kernel disk names and drive numbers. WalkUsb and DiskOfNode rest on the virtual requests of
 * DeviceTree, which a backend supplies. One unanswered hub request fails the whole walk, whereas
 * DiskOfNode passes over a listed disk whose number cannot be read.
 */
#include "qdlib/platform/device_tree.h"

#include <charconv>
#include <limits>

namespace qd::platform {

std::string UsbChildId(const std::string& hubId, int port) {
    if (port < 1 || hubId.empty()) return {};
    if (hubId.rfind("usb", 0) == 0) {
        const std::string bus = hubId.substr(3);
        unsigned n = 0;
        auto [end, ec] = std::from_chars(bus.data(), bus.data() + bus.size(), n);
        // The rest of the id must be a number to its last character, so "usb" and "usb2x" give an
        // empty id.
        if (bus.empty() || ec != std::errc() || end != bus.data() + bus.size()) return {};
        return bus + "-" + std::to_string(port);
    }
    return hubId + "." + std::to_string(port);
}

namespace {

// Depth is 0 at a root hub. A hub found at depth 7 is still listed, but with no children, which
// bounds the recursion.
bool WalkHub(DeviceTree& tree, const std::string& hubId, std::vector<UsbPortNode>& out, int depth) {
    int count = 0;
    if (!tree.HubPortCount(hubId, count)) return false;
    for (int p = 1; p <= count; ++p) {
        UsbPortNode node;
        if (!tree.PortConnection(hubId, p, node)) return false;
        // USB allows seven tiers; a deeper chain is a broken tree, not a hub.
        if (node.isHub && depth < 7 && !WalkHub(tree, node.deviceId, node.children, depth + 1)) return false;
        out.push_back(std::move(node));
    }
    return true;
}

} // namespace

bool DeviceTree::DiskOfNode(const std::string& path, DiskNode& out) {
    std::vector<DiskNode> disks;
    if (path.empty() || !ListDisks(disks)) return false;
    for (const auto& d : disks) {
        if (path == d.blockPath || (!d.sgPath.empty() && path == d.sgPath) ||
            (!d.controllerPath.empty() && path == d.controllerPath)) {
            out = d;
            return true;
        }
    }
    // Partitions and links: the number of the whole disk they belong to.
    StorageDeviceNumber want;
    // "/dev/sdb1" equals no listed path, yet it carries the device number of "/dev/sdb" and
    // matches below.
    if (!DeviceNumberOf(path, want)) return false;
    for (const auto& d : disks) {
        StorageDeviceNumber n;
        if (DeviceNumberOf(d.blockPath, n) && n.deviceType == want.deviceType &&
            n.deviceNumber == want.deviceNumber) {
            out = d;
            return true;
        }
    }
    return false;
}

namespace {

// Digits only, no leading zero, at most nine (so the value fits an int).
// Asked twice per native vendor routine: no call into the library for a
// few characters.
bool ParseDecimal(std::string_view s, int& out) {
    // Refusing "01" keeps two spellings from sharing one drive number.
    if (s.empty() || s.size() > 9 || (s.size() > 1 && s.front() == '0')) return false;
    int value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

} // namespace

int DriveNumberOfDiskName(std::string_view kernelName) {
    std::string_view name = kernelName;
    if (name.size() > 2 && name.substr(0, 2) == "sd") {
        // Bijective base 26, as the sd driver names its disks.
        int64_t index = 0;
        for (char c : name.substr(2)) {
            if (c < 'a' || c > 'z') return -1;
            // Letters count from 1, so "sdaa" gives 1, then 1 * 26 + 1 = 27, and drive number 26
            // after the final subtraction.
            index = index * 26 + (c - 'a' + 1);
            // Leaving inside the loop keeps a long name from overflowing index.
            if (index > kNvmeDriveNumberBase) return -1;
        }
        return index - 1 < kNvmeDriveNumberBase ? static_cast<int>(index - 1) : -1;
    }
    if (name.substr(0, 4) != "nvme") return -1;
    name.remove_prefix(4);
    const size_t n = name.find('n');
    int x = 0, y = 0;
    if (n == std::string_view::npos || !ParseDecimal(name.substr(0, n), x) ||
        !ParseDecimal(name.substr(n + 1), y))
        return -1;
    // The bound on x keeps the result below within an int; y under 1000 lets division and
    // remainder recover both parts.
    if (y < 1 || y >= kNvmeDriveNumberBase || x >= std::numeric_limits<int>::max() / kNvmeDriveNumberBase - 1)
        return -1;
    return kNvmeDriveNumberBase * (x + 1) + y;
}

std::string DiskNameOfDriveNumber(int number) {
    if (number < 0) return {};
    if (number < kNvmeDriveNumberBase) {
        std::string letters;
        int b = number;
        // The decrement after each division undoes the count from 1: 26 writes 'a', b becomes 1
        // and then 0, and a second 'a' gives "sdaa"; 25 stops after 'z'.
        do {
            letters.insert(letters.begin(), static_cast<char>('a' + b % 26));
            b = b / 26;
        } while (b-- > 0);
        return "sd" + letters;
    }
    const int y = number % kNvmeDriveNumberBase;
    // Namespaces start at 1, so a multiple of the base such as 2000 has no name.
    if (y == 0) return {};
    return "nvme" + std::to_string(number / kNvmeDriveNumberBase - 1) + "n" + std::to_string(y);
}

// On false, hubs may still hold the roots finished before the failure, so callers must check the
// result.
bool DeviceTree::WalkUsb(std::vector<UsbRootHub>& hubs) {
    hubs.clear();
    std::vector<UsbHubRef> roots;
    if (!ListRootHubs(roots)) return false;
    for (const auto& r : roots) {
        UsbRootHub root;
        root.id = r.id;
        root.kind = r.kind;
        if (!WalkHub(*this, r.id, root.ports, 0)) return false;
        hubs.push_back(std::move(root));
    }
    return true;
}

} // namespace qd::platform
