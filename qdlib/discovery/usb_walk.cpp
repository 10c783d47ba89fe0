/*
 * Walks the USB hub tree depth first, numbers the ports and writes the connected devices into
 * g_UsbPortInfo. SetupDi_DisplayUSB resets the shared state and passes the USB 2 and USB 3 root
 * hubs to EnumerateRootHub, which starts GetPortData; that calls itself for child hubs. The
 * running number is global, so it carries on from one hub to the next, and the table-full flag
 * ends the walk on all levels.
 */
#include "qdlib/discovery/usb_walk.h"

#include "qdlib/platform/backend.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/port_dev_info.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

int g_StartUSBPortIndex = 0;
uint8_t g_bUsbTreeError = 0;

namespace {

using qd::platform::UsbPortNode;

// USB allows five hubs between a root hub and a device; deeper means a
// broken tree.
constexpr int kMaxHubDepth = 6;

bool g_tableFull = false;

// Keeps the limit within 0..MAX_PORTS whatever g_nPortTableSize holds; a negative size means that
// no port is numbered.
int TableSize() {
    return std::clamp(g_nPortTableSize, 0, MAX_PORTS);
}

// One hub request, tried twice with a pause between.
bool Ask(const char* what, const std::function<bool()>& request) {
    if (request()) return true;
    DebugTrace("######### - %s not returned, retrying\n", what);
    qd::platform::SleepMs(HUB_RETRY_DELAY_MS);
    // The second answer is final. The callables store their results by reference, so the retry
    // writes to the same variables as the first try.
    return request();
}

const char* kStatusNoDevice = "No device connected";

} // namespace

// With a three-port root hub whose port 2 is a four-port hub, port 1 gets number 1, the child's
// ports get 2 to 5, and root port 3 gets 6.
void GetPortData(const std::string& hubId, uint8_t portCount, int depth) {
    auto& tree = *qd::platform::GetBackend().tree;
    for (int p = 1; p <= portCount; ++p) {
        if (g_StartUSBPortIndex >= TableSize()) {
            // Reached when one more port turns up after the last number was given; a tree that
            // exactly fills the table does not set the flag. Testing the flag first keeps the
            // trace to one line per walk.
            if (!g_tableFull)
                DebugTrace("######### - USB port table full (%d), later ports not numbered\n", TableSize());
            g_tableFull = true;
            return;
        }
        ++g_StartUSBPortIndex;

        UsbPortNode node;
        if (!Ask("Node connection information", [&] { return tree.PortConnection(hubId, p, node); })) {
            DebugTrace(" *** ERROR *** Node connection information not returned\n");
            // Ends this hub only: a parent hub goes on with its next port, since it checks just
            // the table-full flag. Later numbers may then be lower than in a complete walk, which
            // g_bUsbTreeError tells the caller.
            g_bUsbTreeError = 1;
            return;
        }
        if (!node.connected) {
            DebugTrace("Port %d : %s\n", p, kStatusNoDevice);
            // An empty port keeps its number, and its table entry is left as it was.
            continue;
        }
        if (node.isHub) {
            int childPorts = 0;
            if (!Ask("Node information", [&] { return tree.HubPortCount(node.deviceId, childPorts); })) {
                DebugTrace(" *** ERROR *** Node information not returned\n");
                g_bUsbTreeError = 1;
                return;
            }
            // The hub's own port takes no number.
            --g_StartUSBPortIndex;
            // The root hub has depth 0, so hubs down to depth 6 are walked and one at depth 7 is
            // skipped. This also bounds the recursion if the tree loops.
            if (depth + 1 > kMaxHubDepth) {
                DebugTrace("######### - hub %s deeper than USB allows, not walked\n", node.deviceId.c_str());
                continue;
            }
            // Clamped before the cast, which would otherwise turn a count of 256 into 0.
            GetPortData(node.deviceId, static_cast<uint8_t>(std::clamp(childPorts, 0, 255)), depth + 1);
            if (g_tableFull) return;
            continue;
        }
        // The number was raised above for this port, so it is at least 1 and the index stays
        // within the table.
        PORT_DEV_INFO& e = g_UsbPortInfo[g_StartUSBPortIndex - 1];
        char key[16];
        std::snprintf(key, sizeof key, "%04x:%04x", node.vendorId, node.productId);
        qd::CopyText(e.driverKeyName, key);
        // A cut id would pair the port with another device: keep it whole or not at all.
        if (node.deviceId.size() < sizeof e.deviceDesc)
            qd::CopyText(e.deviceDesc, node.deviceId);
        else
            DebugTrace("######### - device id %s too long, port %d left without one\n", node.deviceId.c_str(),
                       g_StartUSBPortIndex);
        e.bConnected = 1;
        DebugTrace(
            "*******************************  Port(%d) Connect is True  *******************************\n",
            g_StartUSBPortIndex);
    }
}

int EnumerateRootHub(const std::string& hubId) {
    int ports = 0;
    if (!qd::platform::GetBackend().tree->HubPortCount(hubId, ports)) return ENODEV;
    GetPortData(hubId, static_cast<uint8_t>(std::clamp(ports, 0, 255)), 0);
    return 0;
}

int SetupDi_DisplayUSB() {
    g_bUsbTreeError = 0;
    g_tableFull = false;
    std::vector<qd::platform::UsbHubRef> roots;
    if (!qd::platform::GetBackend().tree->ListRootHubs(roots)) return 0;
    g_StartUSBPortIndex = 0;
    // The limit applies to the list as delivered, so root hubs of the kinds skipped below use up
    // places too.
    const size_t n = std::min<size_t>(roots.size(), MAX_HUB_PATHS);
    for (size_t i = 0; i < n && !g_tableFull; ++i) {
        const auto& r = roots[i];
        // USB 1.1 root hubs carry no bridge worth walking.
        if (r.kind != "root_hub20" && r.kind != "root_hub30") continue;
        EnumerateRootHub(r.id);
    }
    return std::min(g_StartUSBPortIndex, TableSize());
}
