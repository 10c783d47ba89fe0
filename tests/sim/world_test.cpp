/*
 * Builds simulated USB trees with drives on them, in code or from a world.ini text, and checks
 * that each way of looking at such a world agrees: the port walk, the disk list, device events and
 * opened storage handles. SmallWorld supplies the tree for the tests that need no description
 * file, and their literal hub ids and node names depend on the order in which it adds things. The
 * ini tests write a description to a temporary folder, load it and remove the folder. The last
 * test switches the process-wide backend through the QD_SIM variable and ends by switching it back
 * to the Linux one.
 */
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "sim/volume_model.h"
#include "sim/world.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace qd::platform;
using namespace qd::sim;

namespace {

// Root hub with 4 ports; a 4-port hub on root port 1; drives on hub port 4
// and root port 3.
std::shared_ptr<SimWorld> SmallWorld() {
    // The root hub gets id 0 and the inner hub id 1; tests below pass these numbers literally, so
    // adding a hub before them would break those tests.
    auto w = SimWorld::Create();
    HubId root = w->AddRootHub("root_hub30", 4);
    HubId hub = w->AddHub(root, 1, 4);
    // Attach order decides the node numbers: "a" comes first and gets /sim/sg0 and /sim/sda, "b"
    // gets /sim/sg1.
    w->Attach(hub, 4, {.name = "a", .serial = "SN-A"});
    w->Attach(root, 3, {.name = "b", .serial = "SN-B", .bridge = CHIP_TYPE_RTL9210});
    return w;
}

std::filesystem::path TempFolder(const std::string& tag) {
    // The process id keeps test programs running at the same time apart, and the tag keeps the
    // tests of one process apart.
    auto dir =
        std::filesystem::temp_directory_path() / ("qd_world_" + std::to_string(::getpid()) + "_" + tag);
    // Process ids are reused, so a folder left by an earlier run may still be there; a missing one
    // is no error for remove_all.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace

TEST(SimWorld, UsbIdsFollowTheLinuxPathNaming) {
    auto w = SmallWorld();
    // The number before the dash is the bus, then come the port numbers from the root down, joined
    // by dots: hub 1 hangs on root port 1, so its port 4 is "1-1.4".
    EXPECT_EQ(w->UsbIdOf(0, 3), "1-3");
    EXPECT_EQ(w->UsbIdOf(1, 4), "1-1.4");
    // A second root hub starts bus 2, so its own port 2 becomes "2-2".
    HubId second = w->AddRootHub("root_hub20", 2);
    EXPECT_EQ(w->UsbIdOf(second, 2), "2-2");
}

TEST(SimWorld, WalkShowsHubsPortsAndDrivesInOrder) {
    auto w = SmallWorld();
    std::vector<UsbRootHub> hubs;
    ASSERT_TRUE(w->WalkUsb(hubs));
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0].kind, "root_hub30");
    ASSERT_EQ(hubs[0].ports.size(), 4u);
    // Ports count from 1 but the vectors from 0: ports[0] is root port 1, and children[3] is port
    // 4 of the inner hub.
    const auto& p1 = hubs[0].ports[0];
    EXPECT_TRUE(p1.isHub);
    ASSERT_EQ(p1.children.size(), 4u);
    EXPECT_TRUE(p1.children[3].connected);
    EXPECT_EQ(p1.children[3].deviceId, "1-1.4");
    // "a" names no bridge, so this is the vendor id of the default one; "b" asked for the RTL9210
    // and shows 0x0BDA instead.
    EXPECT_EQ(p1.children[3].vendorId, 0x152D);
    // Empty ports stay in the list as unconnected entries, which is what keeps index and port
    // number in step.
    EXPECT_FALSE(p1.children[0].connected);
    EXPECT_EQ(hubs[0].ports[2].deviceId, "1-3");
    EXPECT_EQ(hubs[0].ports[2].vendorId, 0x0BDA);
    EXPECT_FALSE(hubs[0].ports[1].connected);
}

TEST(SimWorld, DisksCarryTheirUsbParentAndNodes) {
    auto w = SmallWorld();
    w->AddNativeDrive({.name = "n"});
    std::vector<DiskNode> disks;
    ASSERT_TRUE(w->ListDisks(disks));
    ASSERT_EQ(disks.size(), 3u);
    // The native drive has no USB parent and lands under the empty key. That works for one native
    // drive only; a second would overwrite the first.
    std::map<std::string, DiskNode> byUsb;
    for (const auto& d : disks)
        byUsb[d.usbDeviceId] = d;
    EXPECT_EQ(byUsb["1-1.4"].sgPath, "/sim/sg0");
    EXPECT_EQ(byUsb["1-1.4"].blockPath, "/sim/sda");
    EXPECT_EQ(byUsb["1-3"].sgPath, "/sim/sg1");
    EXPECT_EQ(byUsb[""].controllerPath, "/sim/nvme0");
    EXPECT_EQ(byUsb[""].driver, "nvme");
}

// The tree answers a drive's own nodes from the node itself; what it answers
// must be the disk the listing shows, for every kind of node, and nothing for
// an unplugged drive's nodes. Partitions and unknown paths go the general way.
TEST(SimWorld, DiskOfNodeAnswersWhatTheListingShows) {
    auto w = SmallWorld();
    w->AddNativeDrive({.name = "n"});
    Backend b = w->MakeBackend();
    std::vector<DiskNode> disks;
    ASSERT_TRUE(w->ListDisks(disks));
    ASSERT_EQ(disks.size(), 3u);
    auto same = [](const DiskNode& x, const DiskNode& y) {
        return x.blockPath == y.blockPath && x.sgPath == y.sgPath && x.controllerPath == y.controllerPath &&
               x.usbDeviceId == y.usbDeviceId && x.driver == y.driver && x.deviceNumber == y.deviceNumber;
    };
    for (const auto& listed : disks) {
        // The sg and controller paths are added only when the disk has them, because an empty path
        // must find no disk, as checked further down.
        std::vector<std::string> nodes = {listed.blockPath};
        if (!listed.sgPath.empty()) nodes.push_back(listed.sgPath);
        if (!listed.controllerPath.empty()) nodes.push_back(listed.controllerPath);
        // A partition has no entry of its own in the listing; asking for it must give the whole
        // disk it lies on.
        nodes.push_back(SimVolumeModel::PartitionNode(listed.blockPath, 2));
        for (const auto& node : nodes) {
            DiskNode d;
            ASSERT_TRUE(b.tree->DiskOfNode(node, d)) << node;
            EXPECT_TRUE(same(d, listed)) << node << " answered " << d.blockPath;
        }
    }
    DiskNode d;
    // Only sg0 and sg1 exist in this world, so sg9 is a well-formed name with no drive behind it.
    EXPECT_FALSE(b.tree->DiskOfNode("/sim/sg9", d));
    EXPECT_FALSE(b.tree->DiskOfNode("", d));

    ASSERT_TRUE(w->Unplug("a"));
    // The partition node has to vanish together with the disk, although it is looked up by the
    // general way.
    for (const char* node : {"/sim/sg0", "/sim/sda", "/sim/sda1"})
        EXPECT_FALSE(b.tree->DiskOfNode(node, d)) << node;
    ASSERT_TRUE(w->Plug("a"));
    // After plugging in again the drive returns under the same node name and the same port id.
    ASSERT_TRUE(b.tree->DiskOfNode("/sim/sg0", d));
    EXPECT_EQ(d.usbDeviceId, "1-1.4");
}

TEST(SimWorld, PortsCannotBeTakenTwice) {
    auto w = SmallWorld();
    // Port 4 of hub 1 holds "a" and port 3 of the root holds "b"; port 9 lies outside the root's 1
    // to 4. Attach reports a refusal as null, AddHub as -1.
    EXPECT_EQ(w->Attach(1, 4, {.name = "c"}), nullptr);
    EXPECT_EQ(w->AddHub(0, 3, 4), -1);
    EXPECT_EQ(w->AddHub(0, 9, 4), -1);
    // Root port 2 is free, so only the repeated name can cause this refusal.
    EXPECT_EQ(w->Attach(0, 2, {.name = "a"}), nullptr) << "drive names are unique";
}

TEST(SimWorld, UnplugAndPlugRaiseEventsAndHideTheDrive) {
    auto w = SmallWorld();
    DeviceEvent ev;
    // Empties the queue without waiting, so that the next event read can only come from the Unplug
    // below.
    while (w->WaitEvent(ev, 0, {})) {
    }
    ASSERT_TRUE(w->Unplug("a"));
    // The repeated Unplug must fail without queuing an event; a second Removal would turn up where
    // the Arrival is expected.
    EXPECT_FALSE(w->Unplug("a"));
    ASSERT_TRUE(w->WaitEvent(ev, 100, {}));
    EXPECT_EQ(ev.kind, DeviceEventKind::Removal);
    EXPECT_EQ(ev.deviceId, "1-1.4");
    EXPECT_EQ(w->DriveAtPath("/sim/sg0"), nullptr);
    std::vector<DiskNode> disks;
    w->ListDisks(disks);
    EXPECT_EQ(disks.size(), 1u);

    ASSERT_TRUE(w->Plug("a"));
    ASSERT_TRUE(w->WaitEvent(ev, 100, {}));
    EXPECT_EQ(ev.kind, DeviceEventKind::Arrival);
    EXPECT_NE(w->DriveAtPath("/sim/sg0"), nullptr);
    EXPECT_FALSE(w->WaitEvent(ev, 10, {}));
}

TEST(SimWorld, StorageCommandsReachTheDriveBehindThePath) {
    auto w = SmallWorld();
    auto drive = w->FindDrive("b");
    std::vector<uint8_t> seenCdb;
    // The handler keeps a reference to seenCdb, so the drive may be sent commands only while this
    // test's locals are alive.
    drive->SetScsiHandler([&](const ScsiCommand& cmd) {
        seenCdb.assign(cmd.cdb.begin(), cmd.cdb.end());
        // The marker byte shows that the handler writes straight into the caller's buffer, which
        // is checked through buf below.
        if (cmd.direction == DataDirection::In && !cmd.data.empty()) cmd.data[0] = 0x42;
        return ScsiResult{IoStatus::Ok, 0, {}, static_cast<uint32_t>(cmd.data.size())};
    });
    Backend b = w->MakeBackend();
    auto h = b.storage->Open("/sim/sg1", OpenMode::Shared, 0, {});
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(36);
    // Opcode 0x12 is INQUIRY and its fifth byte is the allocation length, which must match the 36
    // bytes of buf. The same command is sent again through the other handles.
    ScsiCommand inquiry{{0x12, 0, 0, 0, 36, 0}, DataDirection::In, buf};
    auto r = h->Scsi(inquiry, {});
    EXPECT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(seenCdb[0], 0x12);
    EXPECT_EQ(buf[0], 0x42);
    // Exactly one command is counted, so opening the node sends none that the drive would count.
    EXPECT_EQ(drive->CommandCount(), 1u);

    // A drive without a device model does not answer; a pulled drive is gone.
    auto other = b.storage->Open("/sim/sg0", OpenMode::Shared, 0, {});
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Scsi(inquiry, {}).status, IoStatus::TransportError);
    w->Unplug("a");
    EXPECT_EQ(other->Scsi(inquiry, {}).status, IoStatus::NoDevice);
    // Starts as Ok, so the NoDevice found afterwards must have been written by the failing Open.
    IoStatus why = IoStatus::Ok;
    EXPECT_EQ(b.storage->Open("/sim/sg0", OpenMode::Shared, 0, {}, &why), nullptr);
    EXPECT_EQ(why, IoStatus::NoDevice);
    // Plugged back, the drive is a new attachment (as the kernel makes it):
    // the old handle stays gone; a new open of the node reaches it.
    ASSERT_TRUE(w->Plug("a"));
    EXPECT_EQ(other->Scsi(inquiry, {}).status, IoStatus::NoDevice);
    EXPECT_EQ(w->DriveAtPath("/sim/sg0"), w->FindDrive("a"));
    auto again = b.storage->Open("/sim/sg0", OpenMode::Shared, 0, {});
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Scsi(inquiry, {}).status, IoStatus::TransportError);
}

TEST(SimWorld, ExclusiveOpenKeepsOthersOutUntilClosed) {
    // The clock is in place before the world is made, and the wait of the busy open is measured on
    // it.
    VirtualClock clock;
    ScopedClock scope(clock);
    auto w = SmallWorld();
    Backend b = w->MakeBackend();
    auto first = b.storage->Open("/sim/sg1", OpenMode::Exclusive, 0, {});
    ASSERT_NE(first, nullptr);
    IoStatus why = IoStatus::Ok;
    EXPECT_EQ(b.storage->Open("/sim/sg1", OpenMode::Exclusive, 500, {}, &why), nullptr);
    EXPECT_EQ(why, IoStatus::Busy);
    EXPECT_GE(clock.NowMs(), 500u) << "busy node retried until the time-out";
    // The claim is the node's: the drive's disk node and other drives stay free.
    EXPECT_NE(b.storage->Open(w->BlockNodeOf("b"), OpenMode::Exclusive, 0, {}), nullptr);
    EXPECT_NE(b.storage->Open("/sim/sg0", OpenMode::Exclusive, 0, {}), nullptr);
    // Destroying the handle is what gives up the claim; the same open that was busy before now
    // succeeds without any time-out.
    first.reset();
    EXPECT_NE(b.storage->Open("/sim/sg1", OpenMode::Exclusive, 0, {}), nullptr);
}

TEST(SimWorldIni, BuildsTheDescribedTopology) {
    auto dir = TempFolder("good");
    // The drive stands before its hub and the hub before the root, so the loader must accept
    // parents defined later in the text. The stream is a temporary, so the file is flushed and
    // closed before it is loaded.
    std::ofstream(dir / "world.ini")
        << "; two drives behind a hub\n"
           "[World]\nSpeed=20\n"
           "[Drive.d1]\nParent=h1\nPort=2\nBridge=ASM2362\nSerial=AA11\nCapacityMB=256000\n"
           "[Hub.h1]\nParent=r\nPort=1\nPorts=4\n"
           "[Hub.r]\nKind=root_hub20\nPorts=2\n"
           "[Drive.n1]\nBridge=NVMe\n";
    std::shared_ptr<SimWorld> w;
    std::string error;
    ASSERT_TRUE(SimWorld::LoadFromFolder(dir.string(), w, error)) << error;
    EXPECT_DOUBLE_EQ(w->Speed(), 20.0);
    auto d1 = w->FindDrive("d1");
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->Identity().serial, "AA11");
    EXPECT_EQ(d1->Identity().bridge, CHIP_TYPE_ASM2362);
    EXPECT_EQ(d1->Identity().capacityMB, 256000u);
    // A drive with the NVMe bridge needs neither Parent nor Port.
    EXPECT_TRUE(w->FindDrive("n1")->IsNative());
    std::vector<UsbRootHub> hubs;
    w->WalkUsb(hubs);
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0].kind, "root_hub20");
    // h1 sits on root port 1 and d1 on port 2 of h1, which gives "1-1.2".
    EXPECT_EQ(hubs[0].ports[0].children[1].deviceId, "1-1.2");
    DeviceEvent ev;
    EXPECT_FALSE(w->WaitEvent(ev, 0, {})) << "building the world is not a plug event";
    std::filesystem::remove_all(dir);
}

TEST(SimWorldIni, RefusesBadDescriptions) {
    // Each text is to be refused for the reason beside it; why is only a fragment of the message,
    // so the rest of the wording may change.
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"[Hub.r]\nPorts=4\n[Drive.d]\nParent=r\nPort=5\n", "cannot be placed"},
        {"[Hub.r]\nPorts=4\n[Drive.d]\nParent=r\nPort=1\nBridge=XYZ\n", "unknown Bridge"},
        {"[Hub.h]\nParent=nowhere\nPort=1\n", "unknown parent"},
        {"[Hub.r]\nPortz=4\n", "unknown key Portz"},
        {"[Gadget.x]\n", "unknown section"},
        {"Ports=4\n", "expected key=value"},
        {"[Hub.r]\nPorts=0\n", "Ports must be"},
        {"[World]\nSpeed=fast\n", "Speed must be"},
        {"[Hub.r]\n[Hub.r]\n", "defined twice"},
        {"[Hub.r]\nPorts=2\n[Drive.a]\nParent=r\nPort=1\n[Drive.b]\nParent=r\nPort=1\n", "cannot be placed"},
    };
    auto dir = TempFolder("bad");
    for (const auto& c : cases) {
        std::ofstream(dir / "world.ini", std::ios::trunc) << c.text;
        // World and message are new in each round, so an error left from the previous case cannot
        // satisfy the search below.
        std::shared_ptr<SimWorld> w;
        std::string error;
        EXPECT_FALSE(SimWorld::LoadFromFolder(dir.string(), w, error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << "got: " << error;
    }
    std::filesystem::remove_all(dir);
}

TEST(Backend, QdSimSelectsTheSimulatedWorld) {
    // Must come before the backend is chosen, since this call makes the simulated world available
    // to QD_SIM.
    RegisterSimulatedWorld();
    auto dir = TempFolder("env");
    std::ofstream(dir / "world.ini") << "[Hub.r]\nPorts=2\n[Drive.d]\nParent=r\nPort=2\n";
    ::setenv("QD_SIM", dir.c_str(), 1);
    std::string error;
    ASSERT_TRUE(InitBackendFromEnvironment(error)) << error;
    EXPECT_EQ(GetBackend().name, "sim");
    std::vector<DiskNode> disks;
    ASSERT_TRUE(GetBackend().tree->ListDisks(disks));
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].usbDeviceId, "1-2");

    // A folder without a world refuses to start instead of falling back to real drives.
    ::setenv("QD_SIM", (dir / "missing").c_str(), 1);
    EXPECT_FALSE(InitBackendFromEnvironment(error));
    EXPECT_NE(error.find("world.ini"), std::string::npos);

    ::unsetenv("QD_SIM");
    // Without the variable the real backend is chosen again, which also leaves the process-wide
    // selection as other tests expect it.
    ASSERT_TRUE(InitBackendFromEnvironment(error));
    EXPECT_EQ(GetBackend().name, "linux");
    std::filesystem::remove_all(dir);
}
