// Which disk a node belongs to, on a fake sysfs tree of 16 disks (8 NVMe
// namespaces and 8 USB disks behind a hub): the Linux tree resolving the one
// node against the generic answer that searches the whole disk listing, over
// the nodes the native and bridge routines ask for (controller, namespace,
// pass-through and block nodes). Before timing, both must give the same disks.
#include "qdlib/platform/linux_services.h"
#include "tests/bench/ratio.h"
#include "tests/support/fake_sysfs.h"

#include <string>
#include <vector>

namespace {

using namespace qd::platform;

constexpr int kDrives = 8; // of each kind

void BuildTree(qd::test::FakeSysfs& f) {
    f.AddRootHub(2, "3.00", 1);
    f.AddUsbHub("2-1", kDrives);
    for (int i = 0; i < kDrives; ++i) {
        const std::string usb = "2-1." + std::to_string(i + 1);
        const std::string disk = std::string("sd") + static_cast<char>('b' + i);
        f.AddUsbDevice(usb, 0x152d, 0x0583, "QRT bridge");
        f.AddUsbDisk(usb, "uas", disk, i + 1, 8, 16 * (i + 1));
        f.AddPartition(disk, 1, 8, 16 * (i + 1) + 1);
        f.AddNvme(i, 1, 259, 2 * i);
        f.AddPartition("nvme" + std::to_string(i) + "n1", 1, 259, 2 * i + 1);
    }
    f.AddSataDisk("sda", 0, 8, 0);
    f.AddPartition("sda", 1, 8, 1);
}

} // namespace

int main() {
    const char* name = "sysfs_disk_of_node_direct_vs_listing";
    if (!qd::bench::Wanted(name)) return 0;
    qd::test::FakeSysfs f;
    BuildTree(f);
    auto tree = MakeLinuxDeviceTree(f.Root());
    std::vector<std::string> nodes;
    for (int i = 0; i < kDrives; ++i) {
        nodes.push_back("/dev/nvme" + std::to_string(i));
        nodes.push_back("/dev/nvme" + std::to_string(i) + "n1");
        nodes.push_back("/dev/sg" + std::to_string(i + 1));
        nodes.push_back(std::string("/dev/sd") + static_cast<char>('b' + i));
    }
    for (const auto& node : nodes) {
        DiskNode a, b;
        if (!tree->DiskOfNode(node, a) || !tree->DeviceTree::DiskOfNode(node, b) ||
            a.blockPath != b.blockPath || a.controllerPath != b.controllerPath || a.sgPath != b.sgPath) {
            qd::bench::Note("%s: the direct answer differs from the listing's", node.c_str());
            return 1;
        }
    }
    const auto direct = [&] {
        DiskNode d;
        for (const auto& node : nodes)
            tree->DiskOfNode(node, d);
    };
    const auto listing = [&] {
        DiskNode d;
        for (const auto& node : nodes)
            tree->DeviceTree::DiskOfNode(node, d);
    };
    const double perListing = qd::bench::SecondsOf(listing, qd::bench::Clock::ThreadCpu) / nodes.size();
    qd::bench::Note("%zu disks listed, %zu nodes; one look-up through the listing takes %.1f us",
                    2 * kDrives + 1, nodes.size(), perListing * 1e6);
    const double ratio = qd::bench::MedianRatio(9, direct, listing, qd::bench::Clock::ThreadCpu);
    qd::bench::Report(name, ratio, qd::bench::Goal::AtMost, 0.25);
    return 0;
}
