// A native port's vendor commands check that their node names a disk (its
// drive number). The number is asked of the device tree once while the port
// stays bound to its disk, not per command; a pulled drive, a new node text
// or a scan asks again, so that a drive plugged back under other names is
// found at its new node with its new number.
#include "qdlib/platform/backend.h"
#include "qdlib/platform/device_tree.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/port_context.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace qd;

namespace {

constexpr uint8_t kPort = 5;

// The world's tree, counting the disk look-ups per node.
class CountingTree final : public platform::DeviceTree {
  public:
    explicit CountingTree(std::shared_ptr<platform::DeviceTree> inner) : inner_(std::move(inner)) {}
    bool WalkUsb(std::vector<platform::UsbRootHub>& hubs) override { return inner_->WalkUsb(hubs); }
    bool ListDisks(std::vector<platform::DiskNode>& disks) override { return inner_->ListDisks(disks); }
    bool ListRootHubs(std::vector<platform::UsbHubRef>& roots) override { return inner_->ListRootHubs(roots); }
    bool HubPortCount(const std::string& hubId, int& ports) override { return inner_->HubPortCount(hubId, ports); }
    bool PortConnection(const std::string& hubId, int port, platform::UsbPortNode& out) override {
        return inner_->PortConnection(hubId, port, out);
    }
    bool DeviceNumberOf(const std::string& path, platform::StorageDeviceNumber& out) override {
        return inner_->DeviceNumberOf(path, out);
    }
    bool DiskOfNode(const std::string& path, platform::DiskNode& out) override {
        {
            std::lock_guard lock(mu_);
            ++asked_[path];
        }
        return inner_->DiskOfNode(path, out);
    }
    bool IdentityOfNode(const std::string& path, platform::DiskIdentity& out) override {
        return inner_->IdentityOfNode(path, out);
    }
    int Asked(const std::string& path) {
        std::lock_guard lock(mu_);
        return asked_[path];
    }

  private:
    std::shared_ptr<platform::DeviceTree> inner_;
    std::mutex mu_;
    std::map<std::string, int> asked_;
};

// Two native drives: "Other" holds the first controller name, "Mine" the
// second and is the port's drive.
struct NumberWorld {
    test::GlobalRecordsGuard records{test::GlobalRecordsGuard::Start::Cleared};
    std::shared_ptr<sim::SimWorld> world = sim::SimWorld::Create();
    std::shared_ptr<CountingTree> tree;
    std::string node; // the port's node text

    NumberWorld() {
        auto other = world->AddNativeDrive({.name = "Other", .serial = "OTHER0000001", .capacityMB = 32});
        auto mine = world->AddNativeDrive({.name = "Mine", .serial = "MINE00000002", .capacityMB = 32});
        sim::InstallDriveModel(*other);
        sim::InstallDriveModel(*mine);
        platform::Backend b = world->MakeBackend();
        tree = std::make_shared<CountingTree>(b.tree);
        b.tree = tree;
        platform::InstallBackend(std::move(b));
        SetNode(ControllerOf("Mine"));
        AP_Instance[kPort].bNativeNVMe = 1;
        AP_Instance[kPort].bUsbBridge = 0;
        AP_Instance[kPort].ucBridgeChip = CHIP_TYPE_NONE;
    }
    ~NumberWorld() { platform::InstallBackend(platform::MakeLinuxBackend()); }

    // The controller node of a plugged drive ("/sim/nvme1").
    std::string ControllerOf(const std::string& drive) const {
        const std::string block = world->BlockNodeOf(drive);
        return block.substr(0, block.rfind('n'));
    }
    // The port's node set as a scan sets it: a new text.
    void SetNode(const std::string& path) {
        node = path;
        AP_Instance[kPort].pDevicePath = node.data();
    }
    bool Command() { return NVMeEnableVendorCmd(node.c_str(), kPort); }
    static std::string NumberLine(const std::string& controller) {
        const std::string block = controller + "n1";
        return "diskNumber.DeviceNumber is " +
               std::to_string(platform::DriveNumberOfDiskName(block.substr(block.rfind('/') + 1))) + "\n";
    }
};

} // namespace

TEST(NodeDriveNumber, AnUnscannedPortAsksOnceAndAgainOnlyAfterItsDiskWent) {
    NumberWorld w;
    test::TraceCapture trace;
    const std::string mine = w.node;
    ASSERT_EQ(mine, "/sim/nvme1");
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(w.Command()) << i;
    EXPECT_EQ(w.tree->Asked(mine), 1) << "asked once, kept for the port's later commands";
    EXPECT_TRUE(trace.Contains(NumberWorld::NumberLine(mine)));
    const int number = transport::NodeDriveNumber(kPort, mine);
    EXPECT_EQ(w.tree->Asked(mine), 1);

    // A command that went unanswered keeps it; one that found no device (the
    // drive pulled) drops it.
    transport::RecordIoFailure(kPort, platform::IoStatus::Timeout, 0, {}, "test");
    EXPECT_EQ(transport::NodeDriveNumber(kPort, mine), number);
    EXPECT_EQ(w.tree->Asked(mine), 1);
    transport::RecordIoFailure(kPort, platform::IoStatus::NoDevice, 0, {}, "test");
    EXPECT_EQ(transport::NodeDriveNumber(kPort, mine), number);
    EXPECT_EQ(w.tree->Asked(mine), 2);

    // Pulled and plugged back under the same name: refused until a scan
    // maps the port, which reads the number afresh.
    ASSERT_TRUE(w.world->Unplug("Mine"));
    EXPECT_FALSE(w.Command());
    ASSERT_TRUE(w.world->Plug("Mine"));
    ASSERT_EQ(w.ControllerOf("Mine"), mine);
    EXPECT_FALSE(w.Command());
    ASSERT_TRUE(transport::MapPort(kPort));
    EXPECT_EQ(w.tree->Asked(mine), 3);
    ASSERT_TRUE(w.Command());
    ASSERT_TRUE(w.Command());
    EXPECT_EQ(w.tree->Asked(mine), 3) << "the scan's number";
}

TEST(NodeDriveNumber, ADrivePluggedBackUnderAnotherNameIsFoundWithItsNewNumber) {
    for (const bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "mapped by a scan" : "bound by its first open");
        NumberWorld w;
        test::TraceCapture trace;
        const std::string before = w.node;
        if (scan) {
            ASSERT_TRUE(transport::MapPort(kPort));
        }
        ASSERT_TRUE(w.Command());
        EXPECT_TRUE(trace.Contains(NumberWorld::NumberLine(before)));

        // Both pulled, the port's drive plugged back first: it takes the
        // lowest controller name, the one the other drive had.
        ASSERT_TRUE(w.world->Unplug("Mine"));
        ASSERT_TRUE(w.world->Unplug("Other"));
        ASSERT_TRUE(w.world->Plug("Mine"));
        const std::string after = w.ControllerOf("Mine");
        ASSERT_EQ(after, "/sim/nvme0");
        ASSERT_NE(NumberWorld::NumberLine(after), NumberWorld::NumberLine(before));
        w.SetNode(after);
        if (scan) {
            ASSERT_TRUE(transport::MapPort(kPort));
        }
        trace.Clear();
        ASSERT_TRUE(w.Command());
        ASSERT_TRUE(w.Command());
        EXPECT_TRUE(trace.Contains(NumberWorld::NumberLine(after)));
        EXPECT_FALSE(trace.Contains(NumberWorld::NumberLine(before))) << "no number kept from the old node";
        EXPECT_EQ(w.tree->Asked(after), 1) << (scan ? "the scan's look-up only" : "the first command's only");
    }
}

TEST(NodeDriveNumber, AnotherNodeOrAnotherPortIsAlwaysAskedOfTheTree) {
    NumberWorld w;
    const std::string other = w.ControllerOf("Other");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(transport::NodeDriveNumber(kPort, other),
                  platform::DriveNumberOfDiskName(other.substr(other.rfind('/') + 1) + "n1"));
    EXPECT_EQ(w.tree->Asked(other), 3) << "not the port's own node: nothing kept";
    EXPECT_EQ(transport::NodeDriveNumber(kPort, "/sim/nvme9"), -1);
    EXPECT_EQ(transport::NodeDriveNumber(MAX_PORTS, w.node),
              platform::DriveNumberOfDiskName("nvme1n1"));
}
