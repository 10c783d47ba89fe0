/*
 * Runs the port scan and the drive lists against simulated machines, then checks the global port
 * records and rows they leave. A test builds a SimWorld, attaches drives, adds faults and makes
 * that world the active backend through Use; the scan that follows fills g_PortDevInfo and
 * AP_Instance, which the assertions read back by port index. Attach counts hub ports from 1 while
 * the records count from 0, so a drive on root port 2 is expected at entry 1. Backend, message
 * sink and records are global, so the fixture puts them back after each of its tests.
 */
#include "utildiscovery/utility_discovery.h"

#include "qdlib/discovery/storage_enum.h"
#include "qdlib/discovery/usb_walk.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/named_lock.h"
#include "qdlib/platform/path_binding.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/bridge_detect.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nvme_controller.h"
#include "sim/world.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"
#include "utildiscovery/utility_device_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

using namespace qd::platform;
using namespace qd::sim;

namespace {

// TearDown runs before any member is destroyed, so the message sink and the world's backend are
// already uninstalled when messages and world go away.
class UtilityDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // ListUtilityDrives bounds its port loop by this value as well as by the scanned count, so
        // it has to be set before a list is made.
        g_nPortTableSize = UTILITY_PORTS;
        SetDiscoveryMessageSink([this](const std::string& m) { messages.push_back(m); });
    }
    void TearDown() override {
        // The sink's lambda holds this fixture's address; left installed, a message from a later
        // test would be written into a destroyed vector.
        SetDiscoveryMessageSink(nullptr);
        InstallBackend(MakeLinuxBackend("/"));
    }
    // Makes w the machine that later scans see. The member keeps a reference of its own, so the
    // world outlives the test body's local pointer and still exists when TearDown swaps the
    // backend.
    void Use(const std::shared_ptr<SimWorld>& w) {
        world = w;
        InstallBackend(w->MakeBackend());
        SetClock(&clock);
    }
    // A world of its own for one case of a test (its records guarded by the case).
    std::shared_ptr<SimWorld> NewWorld() {
        // Tests reach a drive's model by index, so a new case has to start from an empty list:
        // models[0] is then the first drive of this case, not of the one before.
        models.clear();
        return SimWorld::Create();
    }
    std::shared_ptr<SimDrive> Drive(std::shared_ptr<SimDrive> d) {
        // The model is what answers commands for the drive. It is stored in call order, which
        // gives tests models[1] for the second Drive call; a drive attached without this helper
        // stays silent.
        models.push_back(InstallDriveModel(*d));
        return d;
    }
    // Ports (0-based) marked as holding a controller drive.
    static std::vector<int> Marked() {
        std::vector<int> out;
        // Walks the whole table rather than the scanned count, so a stale mark beyond the last
        // scanned port also shows up in the comparison.
        for (int p = 0; p < MAX_PORTS; ++p)
            if (g_PortDevInfo[p].bQDChip) out.push_back(p);
        return out;
    }

    // First member: the records start cleared and are put back last.
    qd::test::GlobalRecordsGuard records_{qd::test::GlobalRecordsGuard::Start::Cleared};
    std::shared_ptr<SimWorld> world;
    std::vector<std::shared_ptr<DriveModel>> models;
    std::vector<std::string> messages;
    VirtualClock clock;
    // Built from clock and therefore declared after it: destruction runs in reverse, which ends
    // this scope while the clock still exists.
    ScopedClock scoped{clock};
};

} // namespace

TEST_F(UtilityDiscovery, UsbModeKeepsOnlyPortsWhoseBridgeAnswers) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 6);
    auto jm = Drive(w->Attach(r, 1, {.name = "jm", .bridge = CHIP_TYPE_JM583}));
    auto asm_ = Drive(w->Attach(r, 2, {.name = "asm", .bridge = CHIP_TYPE_ASM2362}));
    auto rtl = Drive(w->Attach(r, 4, {.name = "rtl", .bridge = CHIP_TYPE_RTL9210}));
    w->Attach(r, 5, {.name = "silent"}); // no device behind the bridge: the probe gets no answer
    Drive(w->AddNativeDrive({.name = "native", .bridge = CHIP_TYPE_NONE}));
    Use(w);

    // Five drives exist, but the silent one fails its probe and the native one is no USB port,
    // which leaves three. Root ports 1, 2 and 4 become entries 0, 1 and 3; the gap at 2 is kept.
    EXPECT_EQ(GetQDChipConnectedNum(true), 3);
    EXPECT_EQ(Marked(), (std::vector<int>{0, 1, 3}));
    const struct {
        int port;
        std::shared_ptr<SimDrive> drive;
        int chip;
    } want[] = {{0, jm, CHIP_TYPE_JM583}, {1, asm_, CHIP_TYPE_ASM2362}, {3, rtl, CHIP_TYPE_RTL9210}};
    for (const auto& c : want) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(g_PortDevInfo[c.port].nBridgeChip, c.chip);
        // The probe result carries the chip kind from bit 12 upwards, so kind 2 is stored as
        // 0x2000. BridgeChipOfProbe makes the reverse step.
        EXPECT_EQ(g_PortDevInfo[c.port].nBridgeProbe, c.chip << 12);
        EXPECT_EQ(AP_Instance[c.port].ucBridgeChip, c.chip);
        EXPECT_EQ(AP_Instance[c.port].bUsbBridge, 1);
        EXPECT_EQ(AP_Instance[c.port].bNativeNVMe, 0);
        ASSERT_NE(AP_Instance[c.port].pDevicePath, nullptr);
        // Compares addresses, not text: the instance's path points into the port record's own
        // buffer, so the two records have to be cleared together.
        EXPECT_EQ(AP_Instance[c.port].pDevicePath, g_PortDevInfo[c.port].devicePath);
        EXPECT_EQ(w->DriveAtPath(AP_Instance[c.port].pDevicePath), c.drive);
    }
    // The silent port's record is cleared whole.
    EXPECT_EQ(g_PortDevInfo[4].bConnected, 0);
    EXPECT_STREQ(g_PortDevInfo[4].deviceDesc, "");
    EXPECT_EQ(AP_Instance[4].pDevicePath, nullptr);
    EXPECT_TRUE(messages.empty());
}

TEST_F(UtilityDiscovery, UsbModeDropsADriveThatFailsTheProbe) {
    // INQUIRY of the probe failing, answered with an error status, or never answered.
    for (const char* fault : {"scsi:12:transport", "scsi:12:status:0x02", "scsi:12:hang"}) {
        SCOPED_TRACE(fault);
        // The fixture's guard clears the records once per test; this inner one gives each fault a
        // cleared table, so a mark from the previous fault cannot pass for a result of this one.
        qd::test::GlobalRecordsGuard records(qd::test::GlobalRecordsGuard::Start::Cleared);
        models.clear();
        auto w = SimWorld::Create();
        HubId r = w->AddRootHub("root_hub30", 2);
        Drive(w->Attach(r, 1, {.name = "ok"}));
        Drive(w->Attach(r, 2, {.name = "bad"}));
        FaultRule rule;
        std::string error;
        ASSERT_TRUE(ParseFaultRule(fault, rule, error)) << error;
        // Index 1 is the drive named "bad", the second one given to Drive. The rule has to be in
        // place before the scan, because the probe is what it breaks.
        models[1]->Faults().Add(rule);
        Use(w);
        EXPECT_EQ(GetQDChipConnectedNum(true), 1);
        EXPECT_EQ(Marked(), (std::vector<int>{0}));
    }
}

TEST_F(UtilityDiscovery, PcieModePlacesNativeDisksFromTheirControllerNumber) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 4);
    Drive(w->Attach(r, 1, {.name = "u1"}));
    Drive(w->Attach(r, 2, {.name = "u2"}));
    auto n0 = Drive(w->AddNativeDrive({.name = "n0", .bridge = CHIP_TYPE_NONE}));
    auto n1 = Drive(w->AddNativeDrive({.name = "n1", .bridge = CHIP_TYPE_NONE}));
    Use(w);

    EXPECT_EQ(GetQDChipConnectedNum(false), 2);
    // nvme0 starts at entry 0 (taken by a USB device) and gets 2; nvme1
    // starts at 1 and gets 3. USB drives are not controller drives here.
    EXPECT_EQ(Marked(), (std::vector<int>{2, 3}));
    const std::pair<int, std::shared_ptr<SimDrive>> want[] = {{2, n0}, {3, n1}};
    for (const auto& [port, drive] : want) {
        SCOPED_TRACE(port);
        EXPECT_EQ(g_PortDevInfo[port].nBridgeProbe, NATIVE_CHIP_INFO);
        EXPECT_EQ(AP_Instance[port].bNativeNVMe, 1);
        EXPECT_EQ(AP_Instance[port].bUsbBridge, 0);
        EXPECT_EQ(AP_Instance[port].ucBridgeChip, CHIP_TYPE_NONE);
        ASSERT_NE(AP_Instance[port].pDevicePath, nullptr);
        EXPECT_NE(std::strstr(AP_Instance[port].pDevicePath, "nvme"), nullptr);
        EXPECT_EQ(w->DriveAtPath(AP_Instance[port].pDevicePath), drive);
    }
    // The USB disks held entries 0 and 1 while the native ones were being placed, which pushed
    // those to 2 and 3, yet the finished scan leaves no connected record for them.
    EXPECT_EQ(g_PortDevInfo[0].bConnected, 0);
    EXPECT_EQ(g_PortDevInfo[1].bConnected, 0);
}

TEST_F(UtilityDiscovery, PcieModeFindsNativeDisksOnAMachineWithoutUsbPorts) {
    auto w = SimWorld::Create();
    Drive(w->AddNativeDrive({.name = "n0", .bridge = CHIP_TYPE_NONE}));
    Drive(w->AddNativeDrive({.name = "n1", .bridge = CHIP_TYPE_NONE}));
    Use(w);
    EXPECT_EQ(GetQDChipConnectedNum(false), 2);
    // With no hub the walk itself finds no ports, so the count has to grow to cover the native
    // disks. ListUtilityDrives stops at this count and would otherwise never reach entries 0 and
    // 1.
    EXPECT_EQ(g_nScannedPortCount, 2);
    EXPECT_EQ(Marked(), (std::vector<int>{0, 1}));
}

TEST_F(UtilityDiscovery, HubWalkFailureShowsTheMessageAndFindsNothing) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 4);
    HubId h = w->AddHub(r, 1, 4, "ext");
    Drive(w->Attach(r, 2, {.name = "u"}));
    // Only the external hub fails; the drive on root port 2 is healthy. The scan still reports
    // nothing, so one failing hub discards the whole walk rather than giving a partial result.
    w->SetHubFault(h, -1);
    Use(w);
    // A record left from an earlier scan.
    g_PortDevInfo[1].bConnected = 1;
    g_PortDevInfo[1].bQDChip = 1;
    g_PortDevInfo[1].nBridgeProbe = 0x1000;

    EXPECT_EQ(ScanUsbPorts(true), 0);
    EXPECT_EQ(g_nScannedPortCount, HUB_WALK_FAILED_PORT_COUNT);
    EXPECT_EQ(GetQDChipConnectedNum(true), 0);
    // Two messages, because GetQDChipConnectedNum scans again after the direct ScanUsbPorts call
    // and each failed walk reports once.
    EXPECT_EQ(messages, (std::vector<std::string>(2, HUB_WALK_FAILED_MESSAGE)));
    EXPECT_TRUE(Marked().empty());
    EXPECT_EQ(g_PortDevInfo[1].bConnected, 0);
}

TEST_F(UtilityDiscovery, ARemovedDriveDisappearsAtTheNextScan) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 2);
    Drive(w->Attach(r, 1, {.name = "a"}));
    Drive(w->Attach(r, 2, {.name = "b"}));
    Use(w);
    ASSERT_EQ(GetQDChipConnectedNum(true), 2);
    ASSERT_TRUE(w->Unplug("a"));
    EXPECT_EQ(GetQDChipConnectedNum(true), 1);
    // Drive b stays at entry 1 instead of moving up into the freed entry 0, so an entry remains
    // tied to its physical port across scans.
    EXPECT_EQ(Marked(), (std::vector<int>{1}));
    // The pointer is dropped along with the text it pointed at, which lets callers take null as
    // "no drive here".
    EXPECT_EQ(AP_Instance[0].pDevicePath, nullptr);
    EXPECT_STREQ(g_PortDevInfo[0].devicePath, "");
}

TEST_F(UtilityDiscovery, EnumNvmeInterfacesPairsEachRecordWithItsInstance) {
    auto w = SimWorld::Create();
    HubId r = w->AddRootHub("root_hub30", 2);
    Drive(w->Attach(r, 1, {.name = "u"}));
    for (int i = 0; i < 3; ++i)
        Drive(w->AddNativeDrive({.name = "n" + std::to_string(i), .bridge = CHIP_TYPE_NONE}));
    Use(w);
    // One USB drive on a two-port hub gives 2, so this result is not the number of drives.
    ASSERT_EQ(SetupDi_DisplayUSB(), 2);

    std::vector<DEV_INFO> list(MAX_DEV_INFO);
    std::strcpy(list[2].deviceDesc, "stale");
    // The argument works both ways: on entry it is the room in the list, on return the number of
    // records written. Three disks with room for two still count as success, and the third is left
    // out.
    int count = 2; // capacity below the number of disks
    ASSERT_EQ(EnumNvmeInterfaces(list.data(), &count), 1);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(list[2].deviceDesc, "stale"); // past the capacity: untouched
    for (int i = 0; i < count; ++i) {
        const std::string node =
            std::string(list[i].DevicePath).substr(std::string(list[i].DevicePath).rfind('/') + 1);
        EXPECT_EQ(std::string(list[i].deviceDesc), node);
        // The instance id is the controller part of the node name. The search starts at index 1 to
        // skip the leading n: in "nvme0n1" it finds the n at index 5, and the first five
        // characters are "nvme0".
        EXPECT_EQ(std::string(list[i].deviceInstanceId), node.substr(0, node.find('n', 1)));
    }
    EXPECT_EQ(EnumNvmeInterfaces(list.data(), nullptr), 0);
}

TEST_F(UtilityDiscovery, EnumNvmeInterfacesWaitsForTheEnumerationLock) {
    auto w = SimWorld::Create();
    Drive(w->AddNativeDrive({.name = "n0", .bridge = CHIP_TYPE_NONE}));
    Use(w);
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
        auto lock = AcquireNamedLock(USB_ENUM_LOCK_NAME, 1000);
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the enumeration could start before the holder thread has the lock, and the
    // check for blocking below would depend on timing.
    held.get_future().wait();
    std::vector<DEV_INFO> list(MAX_DEV_INFO);
    auto result = std::async(std::launch::async, [&] {
        int count = MAX_DEV_INFO;
        return EnumNvmeInterfaces(list.data(), &count) * 10 + count;
    });
    // A timeout here means the call is still blocked on the lock. It is an EXPECT so that a
    // failure still reaches the release and the join; returning early would destroy a joinable
    // std::thread, which terminates the program.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    // The holder uses both promises by reference, so it must have finished before they go out of
    // scope.
    holder.join();
    EXPECT_EQ(result.get(), 11);
}

// The same path is judged differently by the two flags: the NVMe node passes for a native port and
// fails for a bridge port. Of the bridge paths, the usbstor and scsi forms pass while the ide form
// with the same vendor text does not.
TEST(VpIsQDChip, JudgesThePathByTheTransport) {
    const struct {
        uint8_t native;
        const char* path;
        bool want;
    } cases[] = {
        {1, "/dev/nvme0n1", true},
        {1, "/dev/sg2", false},
        {0, "/dev/nvme0n1", false},
        {0, "\\\\?\\usbstor#disk&ven_jmicron&prod_tech", true},
        {0, "\\\\?\\scsi#disk&ven_jmicron&prod_tech", true},
        {0, "\\\\?\\ide#disk&ven_jmicron", false},
        {0, "/dev/sg2", false},
        {1, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        std::string text = c.path ? c.path : "";
        AP_Instance[7] = AP_INSTANCE{};
        AP_Instance[7].bNativeNVMe = c.native;
        AP_Instance[7].bUsbBridge = !c.native;
        AP_Instance[7].pDevicePath = c.path ? text.data() : nullptr;
        EXPECT_EQ(VP_IsQDChip(7), c.want);
    }
    // The instance still points into the last case's string, which is gone by now. This test has
    // no records guard, so it resets the entry itself.
    AP_Instance[7] = AP_INSTANCE{};
    // MAX_PORTS is the first index past the table, and the expected answer is false like that for
    // a port without a path.
    EXPECT_FALSE(VP_IsQDChip(MAX_PORTS));
}

// A drive pulled and plugged again (or another drive in its place) is another
// disk behind the port: the scan clears what the record says of the old drive
// and says so; a rescan of the same disk keeps it. In both modes.
TEST_F(UtilityDiscovery, ADriveSwappedBehindAPortLeavesNothingOfTheOldOne) {
    for (const bool usb : {true, false}) {
        SCOPED_TRACE(usb ? "usb" : "pcie");
        qd::test::GlobalRecordsGuard records(qd::test::GlobalRecordsGuard::Start::Cleared);
        auto w = NewWorld();
        HubId r = w->AddRootHub("root_hub30", 4);
        if (usb) {
            Drive(w->Attach(r, 2, {.name = "a"}));
            Drive(w->Attach(r, 3, {.name = "b"}));
        } else {
            Drive(w->AddNativeDrive({.name = "a", .bridge = CHIP_TYPE_NONE}));
            Drive(w->AddNativeDrive({.name = "b", .bridge = CHIP_TYPE_NONE}));
        }
        Use(w);
        ASSERT_EQ(GetQDChipConnectedNum(usb), 2);
        // Taken from the scan rather than written down, because the two modes place drives
        // differently: USB entries follow the hub port, native ones the controller number.
        const std::vector<int> ports = Marked();
        ASSERT_EQ(ports.size(), 2u);
        const auto texts = [](int p) {
            const PORT_DEV_INFO& rec = g_PortDevInfo[p];
            return std::string(rec.sBurnedSerialNum) + "|" + rec.sEUI64 + "|" + rec.sPSID + "|" + rec.sAuxText +
                   "|" + rec.sNGUID;
        };
        // Plays the part of a program that has filled in the record's texts. Both ports get the
        // same values, so one saved string serves for either in the comparisons below.
        const auto shown = [](int p) {
            PORT_DEV_INFO& rec = g_PortDevInfo[p];
            std::strcpy(rec.sBurnedSerialNum, "OLD-SERIAL");
            std::strcpy(rec.sEUI64, "0011223344556677");
            std::strcpy(rec.sPSID, "PSID");
            std::strcpy(rec.sAuxText, "AUX");
            std::strcpy(rec.sNGUID, "NGUID");
        };
        for (int p : ports)
            shown(p);
        const std::string old = texts(ports[0]);

        // Capture starts after the first scan, so it covers only the rescan of unchanged disks and
        // the later swap.
        qd::test::TraceCapture trace;
        ASSERT_EQ(GetQDChipConnectedNum(usb), 2);
        EXPECT_EQ(texts(ports[0]), old) << "the same disk: nothing forgotten";
        EXPECT_FALSE(trace.Contains("holds another drive now"));

        ASSERT_TRUE(w->Unplug("a"));
        ASSERT_TRUE(w->Plug("a"));
        ASSERT_EQ(GetQDChipConnectedNum(usb), 2);
        EXPECT_EQ(Marked(), ports);
        // After the replug the drives may sit on the two ports in either order, so the swapped
        // port is found by asking which path now leads to drive a.
        const int swapped = w->DriveAtPath(AP_Instance[ports[0]].pDevicePath) == w->FindDrive("a") ? ports[0]
                                                                                                   : ports[1];
        const int kept = swapped == ports[0] ? ports[1] : ports[0];
        // Five empty texts joined by four bars, so each of the fields was cleared.
        EXPECT_EQ(texts(swapped), "||||");
        EXPECT_EQ(texts(kept), old);
        EXPECT_TRUE(trace.Contains("######### - port " + std::to_string(swapped) + " holds another drive now"))
            << trace.All();
    }
}

// A scan lists the disks anew: a bare path whose disk is still at its name
// stays bound to it (an operation by path that spans the scan, the disk
// preparation's among them, stays held to its disk), and a refusal of it is
// lifted; a path whose disk left the name binds again at its next use.
TEST_F(UtilityDiscovery, AScanForgetsOnlyTheBindingsWhoseDiskLeftTheirName) {
    auto w = NewWorld();
    HubId r = w->AddRootHub("root_hub30", 4);
    Drive(w->Attach(r, 2, {.name = "a"}));
    Drive(w->AddNativeDrive({.name = "n0", .bridge = CHIP_TYPE_NONE}));
    Drive(w->AddNativeDrive({.name = "n1", .bridge = CHIP_TYPE_NONE}));
    Drive(w->AddNativeDrive({.name = "n2", .bridge = CHIP_TYPE_NONE}));
    Use(w);
    const std::string kept = "/sim/nvme0n1", moved = "/sim/nvme1n1", refused = "/sim/nvme2n1";
    for (const std::string& path : {kept, moved, refused})
        ASSERT_TRUE(BindPathToTree(path)) << path;
    // Saved before anything is unplugged; these are the identities the later checks compare with.
    const DiskIdentity keptId = BoundIdentity(kept), refusedId = BoundIdentity(refused);
    DiskIdentity other;
    other.diskseq = 999999;
    // Presents an identity that does not match the bound one, which leaves the path refused. The
    // later check with the right identity passes only because the scan has lifted that refusal.
    ASSERT_FALSE(CheckPathDisk(refused, true, other, "test"));
    ASSERT_TRUE(w->Unplug("n1"));
    ASSERT_TRUE(w->Plug("n1")); // the same name, another disk to the host
    // The case needs the replugged disk to come back under its old name; under another name, the
    // lost binding would prove nothing about a changed disk.
    ASSERT_EQ(w->BlockNodeOf("n1"), moved);

    // A USB-mode scan counts just the one USB drive, yet it still goes through the bindings of
    // native paths, which is what the next three checks rely on.
    ASSERT_EQ(GetQDChipConnectedNum(true), 1);
    EXPECT_TRUE(SameDisk(BoundIdentity(kept), keptId)) << "its disk is still there";
    EXPECT_FALSE(BoundIdentity(moved).Known()) << "its disk left the name";
    EXPECT_TRUE(CheckPathDisk(refused, true, refusedId, "test")) << "the refusal is lifted";

    // The kept binding holds across the scan: the disk that takes the name
    // after it is refused.
    ASSERT_TRUE(w->Unplug("n0"));
    ASSERT_TRUE(w->Plug("n0"));
    DiskIdentity now;
    // No scan has run since this replug, so the binding still names the old disk while the node
    // already gives the new one's identity.
    ASSERT_TRUE(w->IdentityOfNode(kept, now));
    EXPECT_FALSE(CheckPathDisk(kept, true, now, "test"));
    // Bindings belong to no world or fixture member, so they are dropped here before another test
    // uses the same node names.
    ForgetPathBindings();
}

TEST(BridgeChipOfProbe, OnlyTheKindsACarrierKnows) {
    const std::pair<uint32_t, uint8_t> cases[] = {
        {0, CHIP_TYPE_NONE},          {0x1000, CHIP_TYPE_JM583}, {0x2000, CHIP_TYPE_ASM2362},
        {0x3000, CHIP_TYPE_RTL9210},  {0x4000, CHIP_TYPE_NONE},  {0xF000, CHIP_TYPE_NONE},
        {0x12FFF, CHIP_TYPE_ASM2362}, {0xFFFF, CHIP_TYPE_NONE},
    };
    // Only bits 12 to 15 choose the kind: 0x12FFF has 2 there and maps like 0x2000, despite the
    // set bits above and below. Values without a known bridge, such as 4 or 15, give
    // CHIP_TYPE_NONE.
    for (const auto& [probe, chip] : cases)
        EXPECT_EQ(BridgeChipOfProbe(probe), chip) << std::hex << probe;
}

// The two programs' device lists over one world: drive "a" answers, drive
// "b" behind its bridge answers the probes but not the list's Identify. The
// utility sets every probed port's security (b's stale key goes) and turns the
// RST/VMD form off on a bridge port; the updater leaves an unlisted port's
// security as it was, enables the vendor commands of a listed bridge drive and
// reads its bin name.
TEST_F(UtilityDiscovery, EachProgramsDeviceListKeepsItsOwnSteps) {
    for (const bool utility : {true, false}) {
        const DeviceListForm form = utility ? DeviceListForm::Utility : DeviceListForm::Updater;
        SCOPED_TRACE(utility ? "utility" : "updater");
        qd::test::GlobalRecordsGuard records(qd::test::GlobalRecordsGuard::Start::Cleared);
        auto w = NewWorld();
        HubId r = w->AddRootHub("root_hub30", 4);
        Drive(w->Attach(r, 1, {.name = "a", .serial = " SN-a ", .bridge = CHIP_TYPE_RTL9210}));
        Drive(w->Attach(r, 2, {.name = "b", .bridge = CHIP_TYPE_ASM2362}));
        std::vector<uint8_t> bin(4096, 0);
        // BinNameOf accepts the page only when it starts with the system signature, then reads the
        // name up to the first NUL. The zero fill supplies that NUL after the eight characters.
        std::memcpy(bin.data(), "ROZOV", 5);
        std::memcpy(&bin[54], "QRTS1040", 8);
        models[0]->Controller().MutableIdentity().binInfo = bin;
        FaultRule rule;
        std::string error;
        ASSERT_TRUE(ParseFaultRule("admin:06:status:0x0002@2/0", rule, error)) << error; // probes pass
        models[1]->Faults().Add(rule);
        Use(w);
        // Port b and the global flag start with values that differ from what the utility leaves,
        // so each step that is taken or skipped can be seen afterwards.
        AP_Instance[1].bEnAES = AES_MODE_DEVICE_KEY;
        AP_Instance[1].aAESKey[0] = 0x5A;
        AP_INIState.EnNvmeIntelVMDCmd = 1;
        qd::test::TraceCapture trace;

        const UtilityDriveList list = ListUtilityDrives({.form = form, .usbMode = true, .stop = {}, .acceptNative = {}});
        // The scan marks both drives, while a row needs an answer to Identify Controller: hence
        // two marked and one listed.
        EXPECT_EQ(list.marked, 2);
        ASSERT_EQ(list.drives.size(), 1u);
        const ListedDrive& a = list.drives[0];
        EXPECT_EQ(a.port, 0);
        EXPECT_TRUE(a.bridge);
        EXPECT_GE(a.driveNumber, 0);
        EXPECT_EQ(a.texts.serial, "SN-a");
        // The raw serial keeps its leading blank and the padding up to 20 bytes; the first seven
        // are one blank, "SN-a" and two more blanks.
        EXPECT_EQ(a.texts.serialRaw.substr(0, 7), " SN-a  ");
        EXPECT_EQ(a.texts.interface, " USB ");
        // Both capacity rules give the same text here, so this case does not tell them apart.
        // 1073741824 sectors of 512 bytes make 512.00, counting a GB as 1024 cubed bytes.
        EXPECT_EQ(a.texts.capacity, "512.00");
        EXPECT_EQ(AP_Instance[0].bEnAES, AES_MODE_OFF);
        EXPECT_EQ(AP_Instance[1].aAESKey[0], 0) << "every marked port's key is cleared first";
        // In the updater an unidentified port never reaches SetPortSecurity, so the mode stays as
        // it was even though its key has been zeroed.
        EXPECT_EQ(AP_Instance[1].bEnAES, utility ? AES_MODE_OFF : AES_MODE_DEVICE_KEY);
        EXPECT_EQ(AP_INIState.EnNvmeIntelVMDCmd, utility ? 0 : 1);
        EXPECT_EQ(a.texts.binName, utility ? "" : "QRTS1040.bin");
        EXPECT_EQ(trace.Contains("AP_Instance[bInstance].bEnAES  = 0\n"), utility);
        EXPECT_EQ(trace.Contains("GetQDDevice End!\n"), !utility);
        EXPECT_EQ(trace.Contains("######### - pNVMeIdentify->NSZE is"), !utility);
    }
}

// In PCIe mode the utility asks a native drive for Identify again after the
// command-mode probe; the updater takes the probe's answer, and lets its
// vendor check refuse a drive without stopping the list.
TEST_F(UtilityDiscovery, EachProgramsDeviceListAsksANativeDriveItsOwnWay) {
    std::vector<uint64_t> commands;
    for (const bool utility : {true, false}) {
        const DeviceListForm form = utility ? DeviceListForm::Utility : DeviceListForm::Updater;
        SCOPED_TRACE(utility ? "utility" : "updater");
        qd::test::GlobalRecordsGuard records(qd::test::GlobalRecordsGuard::Start::Cleared);
        auto w = NewWorld();
        auto n0 = Drive(w->AddNativeDrive({.name = "n0", .serial = "N0", .bridge = CHIP_TYPE_NONE}));
        auto n1 = Drive(w->AddNativeDrive({.name = "n1", .serial = "N1", .bridge = CHIP_TYPE_NONE}));
        Use(w);
        // Read before the list, so the difference taken later covers the scan's commands as well
        // as the list's. The scan is the same for both forms and cancels out in the final
        // comparison.
        const uint64_t before = n1->CommandCount();
        int asked = 0;
        DeviceListing how{.form = form, .usbMode = false, .stop = {}, .acceptNative = {}};
        // Installed for both forms on purpose: zero calls under the utility shows that it ignores
        // the callback. The two bytes at offset 4 are the start of the serial number.
        how.acceptNative = [&asked](const IdentifyPage& id) {
            ++asked;
            return std::string(reinterpret_cast<const char*>(&id[4]), 2) != "N0";
        };
        const UtilityDriveList list = ListUtilityDrives(how);
        ASSERT_EQ(list.marked, 2);
        // The utility never refuses a drive; the updater refuses n0 and lists n1.
        EXPECT_EQ(asked, utility ? 0 : 2);
        ASSERT_EQ(list.drives.size(), utility ? 2u : 1u);
        // Rows come in port order, so n1 is last whether or not n0 was refused, and the checks
        // below serve both forms.
        const ListedDrive& last = list.drives.back();
        EXPECT_EQ(last.texts.serial, "N1");
        EXPECT_FALSE(last.bridge);
        EXPECT_EQ(last.texts.interface, " PCIe ");
        EXPECT_EQ(w->DriveAtPath(AP_Instance[last.port].pDevicePath), n1);
        commands.push_back(n1->CommandCount() - before);
        (void)n0;
    }
    // Counted on n1 because both forms list it in full; n0 is refused by the updater before its
    // namespace is read, so its counts would differ by more than one. Index 0 is the utility,
    // which the loop runs first.
    EXPECT_EQ(commands.at(0), commands.at(1) + 1) << "the utility's second Identify Controller";
}
