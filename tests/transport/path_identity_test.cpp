// A node path no port names is held to the disk it first stood for: a write
// loop by path whose drive is pulled, with a spare plugged in under the freed
// name, never reaches the spare; a scan (or a listing that binds the path
// again) lets the path reach the disk it names now.
#include "qdlib/platform/backend.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace qd;
using namespace qd::test;

namespace {

constexpr uint32_t kSectors = 4;
constexpr uint32_t kBytes = kSectors * 512;
constexpr uint32_t kLba = 6;

std::vector<uint8_t> Bytes(uint8_t seed) {
    std::vector<uint8_t> v(kBytes);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return v;
}

// One drive in use and a spare pulled at the start; no port names either.
// Bridged: the loop writes by the pass-through node; native: by the
// namespace node.
struct PathWorld {
    GlobalRecordsGuard records{GlobalRecordsGuard::Start::Cleared};
    std::shared_ptr<sim::SimWorld> world = sim::SimWorld::Create();
    std::shared_ptr<sim::SimDrive> first, spare;
    bool native;
    std::string node;

    explicit PathWorld(bool nativeDrives) : native(nativeDrives) {
        if (native) {
            first = world->AddNativeDrive({.name = "First", .serial = "FIRST0000001", .capacityMB = 32});
            spare = world->AddNativeDrive({.name = "Spare", .serial = "SPARE0000002", .capacityMB = 32});
        } else {
            // The drives hang from hub ports 2 and 4: nothing lines up by number.
            const sim::HubId root = world->AddRootHub("root_hub30", 4);
            first = world->Attach(root, 2, {.name = "First", .serial = "FIRST0000001", .capacityMB = 32});
            spare = world->Attach(root, 4, {.name = "Spare", .serial = "SPARE0000002", .capacityMB = 32});
        }
        sim::InstallDriveModel(*first);
        sim::InstallDriveModel(*spare);
        EXPECT_TRUE(world->Unplug("Spare"));
        platform::InstallBackend(world->MakeBackend());
        std::vector<platform::DiskNode> disks;
        world->ListDisks(disks);
        EXPECT_EQ(disks.size(), 1u);
        node = native ? disks.at(0).blockPath : disks.at(0).sgPath;
    }
    ~PathWorld() { platform::InstallBackend(platform::MakeLinuxBackend()); }

    bool Write(uint8_t seed) {
        std::vector<uint8_t> data = Bytes(seed);
        if (native) return NVMeDiskWrite(node, kLba, data.data(), kSectors);
        const std::array<uint8_t, 10> cdb = {0x2A, 0, 0, 0, 0, kLba, 0, 0, kSectors, 0};
        uint32_t moved = 0;
        return WriteSCSICommandWithTimeOutValue(node.c_str(), cdb.data(), cdb.size(), data.data(), kBytes, &moved,
                                                10) == 1;
    }

    void Swap() {
        ASSERT_TRUE(world->Unplug("First"));
        ASSERT_TRUE(world->Plug("Spare"));
        ASSERT_EQ(world->DriveAtPath(node), spare) << "the spare takes the freed name";
    }

    static std::vector<uint8_t> DiskBytes(sim::SimDrive& d) {
        std::vector<uint8_t> v(kBytes);
        EXPECT_TRUE(d.Read(uint64_t{kLba} * 512, v));
        return v;
    }
};

class PathIdentity : public ::testing::TestWithParam<bool> {};

} // namespace

TEST_P(PathIdentity, AWriteLoopByPathNeverReachesTheDiskThatTakesTheName) {
    PathWorld w(GetParam());
    ASSERT_LT(transport::PortOfNode(w.node.c_str()), 0) << "no port names the path";
    const std::vector<uint8_t> spareBefore = PathWorld::DiskBytes(*w.spare);
    TraceCapture trace;
    int afterSwap = 0;
    uint8_t last = 0;
    for (uint8_t i = 0; i < 16; ++i) {
        if (i == 5) w.Swap();
        const bool ok = w.Write(static_cast<uint8_t>(0x20 + i));
        if (i < 5) {
            ASSERT_TRUE(ok) << i;
            last = static_cast<uint8_t>(0x20 + i);
        }
        if (i >= 5 && ok) ++afterSwap;
    }
    EXPECT_EQ(afterSwap, 0) << "no write after the swap succeeded";
    EXPECT_EQ(PathWorld::DiskBytes(*w.spare), spareBefore) << "zero bytes changed on the new disk";
    EXPECT_EQ(PathWorld::DiskBytes(*w.first), Bytes(last));
    EXPECT_TRUE(trace.Contains(w.node + " is another disk now (bound to ")) << trace.All();

    // A listing binds the path to the disk it names now.
    ASSERT_TRUE(platform::BindPathToTree(w.node));
    EXPECT_TRUE(w.Write(0x70));
    EXPECT_EQ(PathWorld::DiskBytes(*w.spare), Bytes(0x70));
}

// The binding is made when the path is resolved, not at its first write: a
// path a listing bound before the swap is refused at its very first open.
TEST_P(PathIdentity, APathBoundByAListingIsRefusedAtItsFirstOpenAfterASwap) {
    PathWorld w(GetParam());
    ASSERT_TRUE(platform::BindPathToTree(w.node));
    w.Swap();
    const std::vector<uint8_t> spareBefore = PathWorld::DiskBytes(*w.spare);
    EXPECT_FALSE(w.Write(0x31));
    EXPECT_EQ(PathWorld::DiskBytes(*w.spare), spareBefore);
    // Refused until bound again: forgetting the bindings (a scan) binds the
    // path to the disk its next open reaches.
    EXPECT_FALSE(w.Write(0x32));
    platform::ForgetPathBindings();
    EXPECT_TRUE(w.Write(0x33));
    EXPECT_EQ(PathWorld::DiskBytes(*w.spare), Bytes(0x33));
}

INSTANTIATE_TEST_SUITE_P(Carriers, PathIdentity, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Native") : std::string("Bridge"); });

// The binding itself: unbound paths bind at their first check, a descriptor
// the system cannot describe is not held against the path, a refusal stays
// until the path is bound again, and a new backend starts afresh.
TEST(PathBinding, BindsChecksAndRefusesUntilBoundAgain) {
    platform::InstallBackend(platform::MakeLinuxBackend());
    platform::ForgetPathBindings();
    platform::DiskIdentity a, b;
    a.diskseq = 7;
    b.diskseq = 9;
    const std::string path = "/dev/sg4";
    EXPECT_TRUE(platform::CheckPathDisk(path, true, a, "t"));
    EXPECT_EQ(platform::BoundIdentity(path).diskseq, 7u);
    EXPECT_TRUE(platform::CheckPathDisk(path, true, a, "t"));
    EXPECT_TRUE(platform::CheckPathDisk("/dev/sg6", false, b, "t")) << "an unbound path, untold: not held against";
    EXPECT_FALSE(platform::BoundIdentity("/dev/sg6").Known()) << "and not bound by it";
    TraceCapture trace;
    EXPECT_FALSE(platform::CheckPathDisk(path, true, b, "Open"));
    EXPECT_TRUE(trace.Contains("Open: /dev/sg4 is another disk now (bound to diskseq 7, found diskseq 9)"))
        << trace.All();
    EXPECT_FALSE(platform::CheckPathDisk(path, true, a, "t")) << "refused until bound again";
    EXPECT_FALSE(platform::CheckPathDisk(path, false, a, "t"));
    EXPECT_TRUE(platform::CheckPathDisk("/dev/sg5", true, b, "t")) << "another path is its own";
    platform::BindPath(path, b);
    EXPECT_TRUE(platform::CheckPathDisk(path, true, b, "t"));
    EXPECT_FALSE(platform::CheckPathDisk(path, true, a, "t"));
    platform::InstallBackend(platform::MakeLinuxBackend());
    EXPECT_FALSE(platform::BoundIdentity(path).Known()) << "a new backend drops the bindings";
    EXPECT_TRUE(platform::CheckPathDisk(path, true, a, "t"));
    EXPECT_FALSE(platform::CheckPathDisk(path, false, a, "t")) << "a bound path, untold: a disk being attached";
    platform::ForgetPathBindings();
}
