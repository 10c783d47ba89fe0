#include "qdlib/discovery/volume_utils.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/port_context.h"
#include "sim/volume_model.h"
#include "sim/world.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

using namespace qd::platform;
using namespace qd::sim;

namespace {

// USB drive "a" (/sim/sg0, /sim/sda) with two mounted partitions; USB drive
// "sys" (/sim/sdb) that holds "/"; native drive (/sim/nvme0n1).
class VolumeUtils : public ::testing::Test {
  protected:
    void SetUp() override {
        w = SimWorld::Create();
        HubId r = w->AddRootHub("root_hub30", 4);
        w->Attach(r, 1, {.name = "a"});
        w->Attach(r, 2, {.name = "sys"});
        w->AddNativeDrive({.name = "n"});
        auto& v = w->VolumeModel();
        v.AddPartition("/sim/sda", 1);
        v.AddPartition("/sim/sda", 2);
        v.Mount("/sim/sda", 1, "/media/a1");
        v.Mount("/sim/sda", 2, "/media/a1/inner");
        v.AddPartition("/sim/sdb", 1);
        v.Mount("/sim/sdb", 1, "/");
        v.AddPartition("/sim/nvme0n1", 1);
        InstallBackend(w->MakeBackend());
    }
    void TearDown() override { InstallBackend(MakeLinuxBackend("/")); }
    std::shared_ptr<SimWorld> w;
};

} // namespace

TEST_F(VolumeUtils, FindsTheVolumesOfADiskByItsPassThroughNode) {
    std::vector<MountInfo> m;
    ASSERT_TRUE(FindVolumesOfDisk("/sim/sg0", m));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].source, "/sim/sda1");
    EXPECT_EQ(m[0].mountPoint, "/media/a1");
    EXPECT_FALSE(FindVolumesOfDisk("/sim/nvme0n1", m));
    EXPECT_TRUE(m.empty());
}

TEST_F(VolumeUtils, DismountThenDeleteTheLayout) {
    EXPECT_FALSE(DeleteDriveLayout("/sim/sg0")); // mounted still
    EXPECT_TRUE(DismountDiskVolumes("/sim/sg0"));
    std::vector<MountInfo> m;
    EXPECT_FALSE(FindVolumesOfDisk("/sim/sg0", m));
    EXPECT_TRUE(DeleteDriveLayout("/sim/sg0"));
    EXPECT_TRUE(w->VolumeModel().Partitions("/sim/sda").empty());
    EXPECT_EQ(w->VolumeModel().LayoutDeletions("/sim/sda"), 1);
}

TEST_F(VolumeUtils, ARescanWaitsForTheVolumesToComeOffAndSparesOtherDisks) {
    EXPECT_FALSE(RescanDiskLayout("/sim/sg0")) << "mounted still";
    EXPECT_TRUE(DismountDiskVolumes("/sim/sg0"));
    EXPECT_TRUE(RescanDiskLayout("/sim/sg0"));
    EXPECT_EQ(w->VolumeModel().Rescans("/sim/sda"), 1);
    EXPECT_EQ(w->VolumeModel().Partitions("/sim/sda").size(), 2u) << "a rescan deletes nothing";
    EXPECT_FALSE(RescanDiskLayout("/sim/sdb"));
    EXPECT_FALSE(RescanDiskLayout("/sim/nvme0n1"));
    EXPECT_FALSE(RescanDiskLayout(""));
    EXPECT_EQ(w->VolumeModel().Rescans("/sim/sdb") + w->VolumeModel().Rescans("/sim/nvme0n1"), 0);
}

TEST_F(VolumeUtils, ABusyVolumeStaysAndIsReported) {
    w->VolumeModel().SetBusy("/media/a1", true);
    EXPECT_FALSE(DismountDiskVolumes("/sim/sda"));
    std::vector<MountInfo> m;
    ASSERT_TRUE(FindVolumesOfDisk("/sim/sda", m));
    ASSERT_EQ(m.size(), 1u); // the inner one came off first
    EXPECT_EQ(m[0].mountPoint, "/media/a1");
}

TEST_F(VolumeUtils, SystemAndNonUsbDisksAreRefused) {
    qd::test::TraceCapture trace;
    EXPECT_FALSE(DeleteDriveLayout("/sim/sdb"));
    EXPECT_FALSE(DismountVolume("/sim/sdb", "/"));
    EXPECT_TRUE(trace.Contains("/sim/sdb holds a system mount, refused"));
    EXPECT_FALSE(DeleteDriveLayout("/sim/nvme0n1"));
    EXPECT_TRUE(trace.Contains("/sim/nvme0n1 is not a USB-attached disk, refused"));
    EXPECT_FALSE(DeleteDriveLayout("/sim/unknown"));
    EXPECT_FALSE(DeleteDriveLayout(nullptr));
    EXPECT_EQ(w->VolumeModel().Partitions("/sim/sdb").size(), 1u);
    EXPECT_EQ(w->VolumeModel().Partitions("/sim/nvme0n1").size(), 1u);
    // Swap on a USB disk makes it a system disk too.
    w->VolumeModel().Unmount("/sim/sda", "/media/a1/inner");
    w->VolumeModel().Unmount("/sim/sda", "/media/a1");
    w->VolumeModel().AddSwap("/sim/sda", 2);
    EXPECT_FALSE(DeleteDriveLayout("/sim/sg0"));
}

TEST(CompareBlankPadded, NulAndBlankAreTheSameEmpty) {
    struct Case {
        const char* a;
        const char* b;
        int n;
        int want;
    } cases[] = {
        {"AB\0\0\0\0\0\0", "AB      ", 8, 0},
        {"AB\0\0\0\0\0\0", "Ab\0\0\0\0\0\0", 8, 1},
        {"ABCDEFGH", "ABCDxxxx", 4, 0}, // differs only after n
        {"AB C\0\0\0\0", "AB  \0\0\0\0", 8, 1},
        {"AB      ", "AB     X", 8, 1},
        {"", "", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareBlankPadded(c.a, c.b, c.n), c.want) << c.a << "|" << c.b;
}

namespace {

// The sim's volumes, except that a dismount may answer success and leave the
// mount (as one taken through a device the call did not see), and a mount
// in another mount namespace may be reported.
class LeavingVolumes : public Volumes {
  public:
    explicit LeavingVolumes(std::shared_ptr<Volumes> inner) : inner_(std::move(inner)) {}
    bool ListMounts(const std::string& d, std::vector<MountInfo>& out) override {
        return inner_->ListMounts(d, out);
    }
    bool HoldsSystemMount(const std::string& d) override { return inner_->HoldsSystemMount(d); }
    bool Dismount(const std::string& d, const std::string& mp) override {
        return leaveMounted ? true : inner_->Dismount(d, mp);
    }
    bool DeleteLayout(const std::string& d) override { return inner_->DeleteLayout(d); }
    bool Rescan(const std::string& d) override { return inner_->Rescan(d); }
    bool MountedElsewhere(const std::string&, std::string* where) override {
        if (elsewhere && where) *where = "/var/lib/c1 (process 812)";
        return elsewhere;
    }
    bool leaveMounted = false;
    bool elsewhere = false;

  private:
    std::shared_ptr<Volumes> inner_;
};

} // namespace

TEST_F(VolumeUtils, DismountSucceedsOnlyWhenNothingOfTheDiskStaysMounted) {
    Backend b = w->MakeBackend();
    auto v = std::make_shared<LeavingVolumes>(b.volumes);
    b.volumes = v;
    InstallBackend(b);
    qd::test::TraceCapture trace;
    v->leaveMounted = true;
    EXPECT_FALSE(DismountDiskVolumes("/sim/sg0"));
    EXPECT_TRUE(trace.Contains("######### - /sim/sg0 is still mounted at /media/a1")) << trace.All();

    v->leaveMounted = false;
    v->elsewhere = true;
    trace.Clear();
    EXPECT_FALSE(DismountDiskVolumes("/sim/sg0"));
    EXPECT_TRUE(trace.Contains("mounted in another mount namespace at /var/lib/c1 (process 812)"))
        << trace.All();
    std::vector<MountInfo> m;
    EXPECT_FALSE(FindVolumesOfDisk("/sim/sg0", m)) << "its own mounts did come off";

    v->elsewhere = false;
    EXPECT_TRUE(DismountDiskVolumes("/sim/sg0"));
}

// A mapped port's drive pulled and a spare plugged in under its names: the
// volume calls by the port's node, the disk's block node or a partition
// reach only the port's disk, and the spare's partitions stay as they are
// until a scan maps the port again. With the port's sg node held open across
// the swap the spare takes the block node but another sg node: the block
// node and its partitions are still the port's.
TEST(VolumeUtilsIdentity, APortsSwappedDiskIsNeitherDismountedNorWiped) {
    for (const bool sgHeld : {false, true}) {
        SCOPED_TRACE(sgHeld ? "sg node held" : "names freed");
        qd::test::GlobalRecordsGuard records{qd::test::GlobalRecordsGuard::Start::Cleared};
        auto w = SimWorld::Create();
        const HubId r = w->AddRootHub("root_hub30", 4);
        w->Attach(r, 3, {.name = "a"});
        w->Attach(r, 1, {.name = "spare"});
        ASSERT_TRUE(w->Unplug("spare"));
        InstallBackend(w->MakeBackend());
        std::string node = "/sim/sg0";
        constexpr uint8_t kPort = 6;
        AP_Instance[kPort].pDevicePath = node.data();
        ASSERT_TRUE(qd::transport::MapPort(kPort));
        IoStatus why = IoStatus::Ok;
        auto holder = sgHeld ? GetBackend().storage->Open(node, OpenMode::Shared, 0, {}, &why) : nullptr;
        ASSERT_EQ(static_cast<bool>(holder), sgHeld);
        ASSERT_TRUE(w->Unplug("a"));
        ASSERT_TRUE(w->Plug("spare"));
        ASSERT_EQ(w->BlockNodeOf("spare"), "/sim/sda");
        DiskNode spare;
        ASSERT_TRUE(GetBackend().tree->DiskOfNode("/sim/sda", spare));
        ASSERT_EQ(spare.sgPath, sgHeld ? "/sim/sg1" : "/sim/sg0");
        auto& v = w->VolumeModel();
        v.AddPartition("/sim/sda", 1);
        qd::test::TraceCapture trace;
        // The backend's own call by the block node, before the volume
        // utilities bind anything: the scan bound the node to the port's disk.
        EXPECT_FALSE(GetBackend().volumes->DeleteLayout("/sim/sda"));
        v.Mount("/sim/sda", 1, "/media/spare");
        for (const char* path : {"/sim/sg0", "/sim/sda", "/sim/sda1"}) {
            EXPECT_FALSE(DismountDiskVolumes(path)) << path;
            EXPECT_FALSE(DeleteDriveLayout(path)) << path;
            EXPECT_FALSE(RescanDiskLayout(path)) << path;
        }
        EXPECT_EQ(v.MountsOf("/sim/sda").size(), 1u);
        EXPECT_EQ(v.Partitions("/sim/sda"), std::vector<int>{1});
        EXPECT_EQ(v.LayoutDeletions("/sim/sda"), 0);
        EXPECT_TRUE(trace.Contains("is another disk now")) << trace.All();

        // The scan maps the port to the spare: its volumes may go now.
        holder.reset();
        node = spare.sgPath;
        ASSERT_TRUE(qd::transport::MapPort(kPort));
        EXPECT_TRUE(DismountDiskVolumes("/sim/sda"));
        EXPECT_TRUE(DeleteDriveLayout("/sim/sda"));
        EXPECT_EQ(v.LayoutDeletions("/sim/sda"), 1);
        AP_Instance[kPort] = AP_INSTANCE{};
        ForgetPathBindings();
    }
    InstallBackend(MakeLinuxBackend("/"));
}
