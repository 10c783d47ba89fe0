// The Linux device tree answers which disk a node belongs to by reading that
// node's own sysfs entries; on the real kernel's tree (USB disks, NVMe
// controllers with one and two namespaces, a multipath subsystem) it must
// give what a search of the whole disk listing gives, for every node.
#include "qdlib/platform/linux_services.h"
#include "tests/support/fake_sysfs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qd::platform;
namespace fs = std::filesystem;

TEST(KernelDiskOfNode, EveryNodeAnswersAsTheListingDoes) {
    auto tree = MakeLinuxDeviceTree("/");
    std::vector<DiskNode> disks;
    ASSERT_TRUE(tree->ListDisks(disks));
    ASSERT_FALSE(disks.empty());

    std::set<std::string> nodes{"", "/dev/nvme99", "/dev/sg99", "/dev/sdzz"};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev", ec))
        nodes.insert(e.path().string());
    for (const auto& e : fs::directory_iterator("/sys/class/block", ec))
        nodes.insert("/dev/" + e.path().filename().string()); // hidden path nodes too
    for (const auto& e : fs::directory_iterator("/sys/class/nvme", ec))
        nodes.insert("/dev/" + e.path().filename().string());
    // Links to every node, as /dev/disk/by-id holds them.
    const fs::path links = fs::temp_directory_path() / ("qd_links_" + std::to_string(::getpid()));
    fs::create_directories(links);
    int n = 0;
    const std::set<std::string> named = nodes;
    for (const auto& node : named) {
        if (node.rfind("/dev/", 0) != 0 || !fs::exists(node, ec)) continue;
        const fs::path link = links / ("link" + std::to_string(n++));
        fs::create_symlink(node, link, ec);
        if (!ec) nodes.insert(link.string());
    }

    int answered = 0;
    for (const auto& node : nodes) {
        SCOPED_TRACE(node);
        DiskNode generic, direct;
        const bool g = tree->DeviceTree::DiskOfNode(node, generic);
        ASSERT_EQ(tree->DiskOfNode(node, direct), g);
        if (!g) continue;
        ++answered;
        qd::test::ExpectSameDisk(generic, direct);
    }
    fs::remove_all(links, ec);
    // Every listed disk answers for its own nodes (and more for links).
    size_t own = 0;
    for (const auto& d : disks)
        own += 1 + !d.sgPath.empty();
    EXPECT_GE(answered, static_cast<int>(own));
}
