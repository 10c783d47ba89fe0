#include "qdlib/platform/device_tree.h"

#include <charconv>

namespace qd::platform {

std::string UsbChildId(const std::string& hubId, int port) {
    if (port < 1 || hubId.empty()) return {};
    if (hubId.rfind("usb", 0) == 0) {
        const std::string bus = hubId.substr(3);
        unsigned n = 0;
        auto [end, ec] = std::from_chars(bus.data(), bus.data() + bus.size(), n);
        if (bus.empty() || ec != std::errc() || end != bus.data() + bus.size()) return {};
        return bus + "-" + std::to_string(port);
    }
    return hubId + "." + std::to_string(port);
}

namespace {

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
