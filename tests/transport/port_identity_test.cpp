// A port's commands reach only the disk it was mapped to: a drive pulled and
// another plugged in takes the freed node name (as the kernel gives names),
// and every command through the port is refused until a scan maps it again.
#include "qdlib/platform/backend.h"
#include "qdlib/records/port_records.h"
#include "qdlib/transport/port_context.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "qdlib/transport/std_commands.h"
#include "sim/drive_model.h"
#include "sim/volume_model.h"
#include "sim/world.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace qd;
using namespace qd::test;
using platform::IoStatus;

namespace {

constexpr uint8_t kPort = 3;
constexpr uint32_t kSectors = 4;
constexpr uint32_t kBytes = kSectors * 512;

std::vector<uint8_t> Bytes(uint8_t seed) {
    std::vector<uint8_t> v(kBytes);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return v;
}

// WRITE(10) of kSectors at LBA 2 through the port.
int WriteThroughPort(std::vector<uint8_t> data) {
    const std::array<uint8_t, 10> cdb = {0x2A, 0, 0, 0, 0, 2, 0, 0, kSectors, 0};
    return ScsiCdbPassThrough(kPort, 0, cdb.data(), cdb.size(), data.data(), kBytes);
}

int WriteOnBarePath(std::vector<uint8_t> data) {
    const std::array<uint8_t, 10> cdb = {0x2A, 0, 0, 0, 0, 2, 0, 0, kSectors, 0};
    uint32_t moved = 0;
    return WriteSCSICommandWithTimeOutValue(AP_Instance[kPort].pDevicePath, cdb.data(), cdb.size(), data.data(),
                                            kBytes, &moved, 10);
}

// Two drives on two ports of one hub (bridged) or two native drives; the
// second is pulled at the start, a spare to plug in after the first is pulled.
struct SwapWorld {
    GlobalRecordsGuard records{GlobalRecordsGuard::Start::Cleared};
    std::shared_ptr<sim::SimWorld> world = sim::SimWorld::Create();
    std::shared_ptr<sim::SimDrive> first, spare;
    std::string node; // the port's node

    explicit SwapWorld(bool native) {
        if (native) {
            first = world->AddNativeDrive({.name = "First", .serial = "FIRST0000001", .capacityMB = 32});
            spare = world->AddNativeDrive({.name = "Spare", .serial = "SPARE0000002", .capacityMB = 32});
        } else {
            const sim::HubId root = world->AddRootHub("root_hub30", 4);
            first = world->Attach(root, 1, {.name = "First", .serial = "FIRST0000001", .capacityMB = 32});
            spare = world->Attach(root, 3, {.name = "Spare", .serial = "SPARE0000002", .capacityMB = 32});
        }
        sim::InstallDriveModel(*first);
        sim::InstallDriveModel(*spare);
        EXPECT_TRUE(world->Unplug("Spare"));
        platform::InstallBackend(world->MakeBackend());
        std::vector<platform::DiskNode> disks;
        world->ListDisks(disks);
        EXPECT_EQ(disks.size(), 1u);
        node = native ? disks.at(0).controllerPath : disks.at(0).sgPath;
        AP_Instance[kPort].pDevicePath = node.data();
        AP_Instance[kPort].bNativeNVMe = native;
        AP_Instance[kPort].bUsbBridge = !native;
        AP_Instance[kPort].ucBridgeChip = native ? CHIP_TYPE_NONE : CHIP_TYPE_JM583;
    }
    ~SwapWorld() { platform::InstallBackend(platform::MakeLinuxBackend()); }

    // The first drive pulled, the spare plugged: it takes the freed names;
    // with `sgHeld` (a handle on the port's sg node open across the swap),
    // the block node but not the sg node.
    void Swap(bool sgHeld = false) {
        const std::string block = world->BlockNodeOf("First");
        ASSERT_TRUE(world->Unplug("First"));
        ASSERT_TRUE(world->Plug("Spare"));
        ASSERT_EQ(world->BlockNodeOf("Spare"), block) << "the spare takes the freed block node";
        ASSERT_EQ(world->DriveAtPath(node), sgHeld ? nullptr : spare);
    }

    static std::vector<uint8_t> DiskBytes(sim::SimDrive& d) {
        std::vector<uint8_t> v(kBytes);
        EXPECT_TRUE(d.Read(2 * 512, v));
        return v;
    }
};

} // namespace

TEST(PortIdentity, SimulatedNamesAreTheLowestFreeAsTheKernelGivesThem) {
    auto world = sim::SimWorld::Create();
    const sim::HubId root = world->AddRootHub("root_hub30", 4);
    world->Attach(root, 1, {.name = "A"});
    world->Attach(root, 2, {.name = "B"});
    world->Attach(root, 3, {.name = "C"});
    world->AddNativeDrive({.name = "N0"});
    world->AddNativeDrive({.name = "N1"});
    EXPECT_EQ(world->BlockNodeOf("B"), "/sim/sdb");
    ASSERT_TRUE(world->Unplug("A"));
    ASSERT_TRUE(world->Unplug("B"));
    ASSERT_TRUE(world->Unplug("N0"));
    // C keeps its names; B, plugged again first, takes the lowest free ones.
    EXPECT_EQ(world->BlockNodeOf("C"), "/sim/sdc");
    ASSERT_TRUE(world->Plug("B"));
    EXPECT_EQ(world->BlockNodeOf("B"), "/sim/sda");
    platform::DiskNode d;
    ASSERT_TRUE(world->DiskOfOwnNode("/sim/sg0", d));
    EXPECT_EQ(d.blockPath, "/sim/sda");
    EXPECT_EQ(world->DriveAtPath("/sim/sg0"), world->FindDrive("B"));
    EXPECT_EQ(world->DriveAtPath("/sim/sg1"), nullptr) << "freed, nobody holds it";
    ASSERT_TRUE(world->Plug("A"));
    EXPECT_EQ(world->BlockNodeOf("A"), "/sim/sdb");
    EXPECT_EQ(world->DriveAtPath("/sim/sg1"), world->FindDrive("A"));
    ASSERT_TRUE(world->Plug("N0"));
    EXPECT_EQ(world->BlockNodeOf("N0"), "/sim/nvme0n1");
    EXPECT_EQ(world->BlockNodeOf("N1"), "/sim/nvme1n1");

    // Every plug is another disk to the host: its identity moves on.
    platform::DiskIdentity before, after, part;
    ASSERT_TRUE(world->IdentityOfNode("/sim/sg1", before));
    ASSERT_TRUE(world->Unplug("A"));
    EXPECT_FALSE(world->IdentityOfNode("/sim/sg1", after));
    ASSERT_TRUE(world->Plug("A"));
    ASSERT_TRUE(world->IdentityOfNode("/sim/sg1", after));
    EXPECT_NE(after.diskseq, before.diskseq);
    EXPECT_FALSE(platform::SameDisk(before, after));
    ASSERT_TRUE(world->IdentityOfNode("/sim/sdb", part));
    EXPECT_TRUE(platform::SameDisk(after, part)) << "every node of one disk";
}

class PortIdentitySwap : public ::testing::TestWithParam<bool> {};

TEST_P(PortIdentitySwap, AfterASwapThePortIsRefusedUntilARescanMapsIt) {
    const bool native = GetParam();
    SwapWorld w(native);
    TraceCapture trace;
    ASSERT_TRUE(transport::MapPort(kPort));
    const transport::PortMapping m = transport::MappingOf(kPort);
    EXPECT_TRUE(m.mapped);
    EXPECT_TRUE(m.identity.Known());
    const std::vector<uint8_t> one = Bytes(0x11), two = Bytes(0x5A), three = Bytes(0xC3);
    const auto write = [&](const std::vector<uint8_t>& data) {
        std::vector<uint8_t> copy = data;
        return native ? VC_STD_WriteSectors(kPort, copy.data(), kSectors, 2, 0) : WriteThroughPort(copy);
    };
    ASSERT_EQ(write(one), 1);
    EXPECT_EQ(SwapWorld::DiskBytes(*w.first), one);
    // The node a write opens: the port's own, or a native port's namespace.
    const std::string opened = native ? w.world->BlockNodeOf("First") : w.node;
    ASSERT_NE(opened, "");

    w.Swap();
    const std::vector<uint8_t> spareBefore = SwapWorld::DiskBytes(*w.spare);
    ASSERT_NE(spareBefore, two);
    transport::ClearLastError(kPort);
    trace.Clear();
    EXPECT_EQ(write(two), native ? 2 : -2) << "refused before anything is sent";
    EXPECT_EQ(transport::LastError(kPort).io, IoStatus::NoDevice);
    platform::DiskIdentity now;
    ASSERT_TRUE(w.world->IdentityOfNode(w.node, now));
    EXPECT_TRUE(trace.Contains("port 3: " + opened + " is another disk now (mapped " +
                               platform::DescribeIdentity(m.identity) + ", found " +
                               platform::DescribeIdentity(now) + ")"))
        << trace.All();
    EXPECT_TRUE(transport::MappingOf(kPort).refused);
    // And it stays refused: again, on the bare path, and in a session.
    EXPECT_EQ(write(two), native ? 2 : -2);
    if (!native) {
        EXPECT_EQ(WriteOnBarePath(two), 0);
        transport::ExclusiveDeviceSession session(kPort);
        EXPECT_FALSE(session.Held());
        EXPECT_EQ(WriteThroughPort(two), -2);
    } else {
        std::array<uint8_t, 4096> id{};
        EXPECT_EQ(VC_STD_Identify(kPort, id.data(), 1), 2);
    }
    EXPECT_EQ(SwapWorld::DiskBytes(*w.spare), spareBefore) << "the new disk's bytes are unchanged";
    EXPECT_EQ(SwapWorld::DiskBytes(*w.first), one);

    // A rescan maps the port to the new disk.
    ASSERT_TRUE(transport::MapPort(kPort));
    EXPECT_FALSE(transport::MappingOf(kPort).refused);
    EXPECT_TRUE(platform::SameDisk(transport::MappingOf(kPort).identity, now));
    ASSERT_EQ(write(three), 1);
    EXPECT_EQ(SwapWorld::DiskBytes(*w.spare), three);
}

// The spare plugged under the port's freed names while its disk is still
// being attached (on Linux its pass-through node is there before its disk):
// the descriptor cannot say which disk it reaches. The mapped port refuses
// it as it refuses another disk, and stays refused once the disk can be
// named, until a scan maps it.
TEST_P(PortIdentitySwap, ADescriptorThatCannotNameItsDiskIsRefused) {
    const bool native = GetParam();
    SwapWorld w(native);
    TraceCapture trace;
    ASSERT_TRUE(transport::MapPort(kPort));
    const transport::PortMapping m = transport::MappingOf(kPort);
    ASSERT_TRUE(m.identity.Known());
    const auto write = [&](std::vector<uint8_t> data) {
        return native ? VC_STD_WriteSectors(kPort, data.data(), kSectors, 2, 0) : WriteThroughPort(data);
    };
    ASSERT_EQ(write(Bytes(0x11)), 1);
    const std::string opened = native ? w.world->BlockNodeOf("First") : w.node;
    ASSERT_NE(opened, "");

    ASSERT_TRUE(w.world->Unplug("First"));
    ASSERT_TRUE(w.world->PlugAttaching("Spare"));
    ASSERT_EQ(w.world->DriveAtPath(w.node), w.spare);
    platform::DiskIdentity unnamed;
    EXPECT_FALSE(w.world->IdentityOfNode(w.node, unnamed));
    const std::vector<uint8_t> spareBefore = SwapWorld::DiskBytes(*w.spare);
    transport::ClearLastError(kPort);
    trace.Clear();
    EXPECT_EQ(write(Bytes(0x5A)), native ? 2 : -2) << "refused before anything is sent";
    EXPECT_EQ(transport::LastError(kPort).io, IoStatus::NoDevice);
    EXPECT_TRUE(trace.Contains("port 3: " + opened + " is another disk now (mapped " +
                               platform::DescribeIdentity(m.identity) + ", found none)"))
        << trace.All();
    EXPECT_TRUE(transport::MappingOf(kPort).refused);

    ASSERT_TRUE(w.world->FinishAttaching("Spare"));
    EXPECT_EQ(write(Bytes(0x5B)), native ? 2 : -2) << "still refused: the port was mapped to another disk";
    EXPECT_EQ(SwapWorld::DiskBytes(*w.spare), spareBefore) << "the new disk's bytes are unchanged";

    ASSERT_TRUE(transport::MapPort(kPort));
    ASSERT_EQ(write(Bytes(0xC3)), 1);
    EXPECT_EQ(SwapWorld::DiskBytes(*w.spare), Bytes(0xC3));
}

TEST_P(PortIdentitySwap, APortSetWithoutAScanIsBoundToItsFirstOpensDisk) {
    const bool native = GetParam();
    SwapWorld w(native);
    std::vector<uint8_t> data = Bytes(0x21);
    const auto write = [&] {
        return native ? VC_STD_WriteSectors(kPort, data.data(), kSectors, 2, 0) : WriteThroughPort(data);
    };
    ASSERT_EQ(write(), 1);
    w.Swap();
    const std::vector<uint8_t> spareBefore = SwapWorld::DiskBytes(*w.spare);
    data = Bytes(0x77);
    EXPECT_NE(write(), 1);
    EXPECT_EQ(transport::LastError(kPort).io, IoStatus::NoDevice);
    EXPECT_EQ(SwapWorld::DiskBytes(*w.spare), spareBefore);
    // A new node text for the port is a new binding.
    std::string other = w.node; // same text, new storage: still the same node
    AP_Instance[kPort].pDevicePath = other.data();
    EXPECT_NE(write(), 1) << "the text is what the mapping is for";
}

TEST(PortIdentity, ASessionWhoseDiskGoesAnswersNoDeviceAndNeverReopens) {
    SwapWorld w(false);
    ASSERT_TRUE(transport::MapPort(kPort));
    const std::vector<uint8_t> spareBefore = SwapWorld::DiskBytes(*w.spare);
    {
        transport::ExclusiveDeviceSession session(kPort);
        ASSERT_TRUE(session.Held());
        ASSERT_EQ(WriteThroughPort(Bytes(0x31)), 1);
        w.Swap(true); // the session's open holds the sg node
        for (uint8_t seed : {0x41, 0x42, 0x43}) {
            transport::ClearLastError(kPort);
            EXPECT_EQ(WriteThroughPort(Bytes(seed)), -2);
            EXPECT_EQ(transport::LastError(kPort).io, IoStatus::NoDevice);
        }
        EXPECT_EQ(WriteOnBarePath(Bytes(0x44)), 0);
    }
    EXPECT_EQ(SwapWorld::DiskBytes(*w.spare), spareBefore);
    // Out of the session, the port's own opens are refused too.
    EXPECT_EQ(WriteThroughPort(Bytes(0x45)), -2);
    EXPECT_EQ(SwapWorld::DiskBytes(*w.spare), spareBefore);
}

// Another holder keeps the port's sg node open across the swap: the kernel
// keeps a pulled disk's sg index until its last close but frees its sd index
// at once, so the spare takes the port's block node and another sg node. The
// block node reached the port's disk, so it stays the port's: a write loop
// on it writes nothing to the spare, binding it to the port is refused and
// so is a volume call by it, until a scan maps the port to the spare. For a
// port mapped by a scan (which names the block node) and for one bound by
// its first open (the block node is the port's from its first resolution).
TEST(PortIdentity, TheBlockNodeStaysWithThePortWhenTheSpareTakesItButNotTheSgNode) {
    for (const bool scanned : {true, false}) {
        SCOPED_TRACE(scanned ? "mapped by a scan" : "bound by its first open");
        SwapWorld w(false);
        if (scanned)
            ASSERT_TRUE(transport::MapPort(kPort));
        else
            ASSERT_EQ(WriteThroughPort(Bytes(0x0F)), 1);
        const std::string block = w.world->BlockNodeOf("First");
        const auto writeBlock = [&block](uint8_t seed) {
            std::vector<uint8_t> data = Bytes(seed);
            const std::array<uint8_t, 10> cdb = {0x2A, 0, 0, 0, 0, 2, 0, 0, kSectors, 0};
            uint32_t moved = 0;
            return WriteSCSICommandWithTimeOutValue(block.c_str(), cdb.data(), cdb.size(), data.data(), kBytes,
                                                    &moved, 10) == 1;
        };
        platform::IoStatus why = platform::IoStatus::Ok;
        auto holder = platform::GetBackend().storage->Open(w.node, platform::OpenMode::Shared, 0, {}, &why);
        ASSERT_TRUE(holder);
        for (uint8_t seed = 0x10; seed < 0x14; ++seed)
            ASSERT_TRUE(writeBlock(seed));
        EXPECT_EQ(SwapWorld::DiskBytes(*w.first), Bytes(0x13));
        const platform::DiskIdentity firstId = transport::MappingOf(kPort).identity;
        ASSERT_TRUE(firstId.Known());

        w.Swap(true);
        platform::DiskNode spareDisk;
        ASSERT_TRUE(platform::GetBackend().tree->DiskOfNode(block, spareDisk));
        ASSERT_NE(spareDisk.sgPath, w.node) << "the held sg name is not given again";
        w.world->VolumeModel().AddPartition(block, 1);
        const std::vector<uint8_t> spareBefore = SwapWorld::DiskBytes(*w.spare);
        TraceCapture trace;
        EXPECT_FALSE(platform::GetBackend().volumes->DeleteLayout(block)) << "bound to the port's disk";
        int written = 0;
        for (uint8_t seed = 0x20; seed < 0x28; ++seed)
            written += writeBlock(seed) ? 1 : 0;
        EXPECT_EQ(written, 0) << "writes that reached the spare";
        EXPECT_EQ(SwapWorld::DiskBytes(*w.spare), spareBefore) << "zero bytes changed on the spare";
        EXPECT_EQ(w.world->VolumeModel().LayoutDeletions(block), 0);
        EXPECT_TRUE(transport::MappingOf(kPort).refused);
        // The trace names the node opened, not the port's own.
        platform::DiskIdentity spareId;
        ASSERT_TRUE(w.world->IdentityOfNode(block, spareId));
        EXPECT_TRUE(trace.Contains("port 3: " + block + " is another disk now (mapped " +
                                   platform::DescribeIdentity(firstId) + ", found " +
                                   platform::DescribeIdentity(spareId) + ")"))
            << trace.All();
        EXPECT_FALSE(trace.Contains(w.node + " is another disk now")) << trace.All();
        EXPECT_FALSE(transport::BindPathOfPort(block.c_str())) << "the block node is the refused port's";
        if (scanned) {
            EXPECT_FALSE(transport::BindPathOfPort((block + "1").c_str())) << "and so is its partition";
        }

        // The holder closes; a scan maps the port to the spare's own sg node.
        holder.reset();
        std::string spareNode = spareDisk.sgPath;
        AP_Instance[kPort].pDevicePath = spareNode.data();
        ASSERT_TRUE(transport::MapPort(kPort));
        EXPECT_TRUE(writeBlock(0x70));
        EXPECT_EQ(SwapWorld::DiskBytes(*w.spare), Bytes(0x70));
        EXPECT_TRUE(transport::BindPathOfPort(block.c_str()));
        AP_Instance[kPort] = AP_INSTANCE{};
    }
}

// The names a port holds after a scan: its disk's nodes and partitions, and
// none of a neighbour's; of two ports holding one name, the one mapped last
// has it (a scan that found the name on another disk), unless the calling
// port holds it.
TEST(PortIdentity, APortHoldsItsDisksNodesAndPartitionsByName) {
    GlobalRecordsGuard records{GlobalRecordsGuard::Start::Cleared};
    auto world = sim::SimWorld::Create();
    const sim::HubId root = world->AddRootHub("root_hub30", 4);
    world->Attach(root, 4, {.name = "A"}); // sg0, sda
    world->Attach(root, 2, {.name = "B"}); // sg1, sdb
    world->AddNativeDrive({.name = "N"});  // nvme0, nvme0n1
    platform::InstallBackend(world->MakeBackend());
    std::string a = "/sim/sg0", b = "/sim/sg1", n = "/sim/nvme0";
    AP_Instance[2].pDevicePath = a.data();
    AP_Instance[6].pDevicePath = b.data();
    AP_Instance[9].pDevicePath = n.data();
    for (uint8_t p : {2, 6, 9})
        ASSERT_TRUE(transport::MapPort(p));
    const struct {
        const char* path;
        int port;
    } cases[] = {
        {"/sim/sg0", 2},        {"/sim/sda", 2},         {"/sim/sda1", 2},         {"/sim/sda12", 2},
        {"/sim/sdb", 6},        {"/sim/sdb3", 6},        {"/sim/sg1", 6},          {"/sim/sg10", -1},
        {"/sim/sdab", -1},      {"/sim/sda0", -1},       {"/sim/sdax", -1},        {"/sim/sdc", -1},
        {"/sim/nvme0n1", 9},    {"/sim/nvme0n1p2", 9},   {"/sim/nvme0n12", -1},    {"/sim/nvme0n1p", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(transport::PortOfNode(c.path), c.port) << c.path;

    // Both drives pulled, B plugged again on A's names and port 6 mapped
    // again: port 2 (not mapped since) still holds A's names, the later
    // mapping has them; the calling port keeps its own.
    ASSERT_TRUE(world->Unplug("A"));
    ASSERT_TRUE(world->Unplug("B"));
    ASSERT_TRUE(world->Plug("B")); // sg0, sda
    b = "/sim/sg0";
    AP_Instance[6].pDevicePath = b.data();
    ASSERT_TRUE(transport::MapPort(6));
    for (const char* path : {"/sim/sda", "/sim/sda1"}) {
        EXPECT_EQ(transport::PortOfNode(path), 6) << path;
        transport::CallingPort calling(2);
        EXPECT_EQ(transport::PortOfNode(path), 2) << path;
    }
    for (uint8_t p : {2, 6, 9})
        AP_Instance[p] = AP_INSTANCE{};
    platform::InstallBackend(platform::MakeLinuxBackend());
}

INSTANTIATE_TEST_SUITE_P(Carriers, PortIdentitySwap, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Native") : std::string("Bridge"); });
