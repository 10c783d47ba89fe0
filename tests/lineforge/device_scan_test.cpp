// Lineforge's device scan over the scan the three programs share: the bridge
// chip of each drive, and a drive swapped behind a mapped port.
#include "lineforge/main_window/device_scan.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qd::lineforge {
namespace {

class DeviceScanTest : public ::testing::Test {
  protected:
    void SetUp() override { fixture::KeepSlotGlobals(records_); }
    void TearDown() override {
        for (int slot = 0; slot < MAX_SLOTS; ++slot)
            SlotDisplays().SetSn(slot, std::string());
        platform::InstallBackend(platform::MakeLinuxBackend());
    }
    // Drives behind a hub on root port 2, from the hub's port 2 on: the
    // physical port, the hub port and the slot of a drive all differ.
    void Build(const std::vector<std::pair<std::string, CHIP_TYPE>>& drives) {
        world_ = sim::SimWorld::Create();
        const sim::HubId root = world_->AddRootHub("root_hub30", 4);
        const sim::HubId hub = world_->AddHub(root, 2, 6, "h1");
        int at = 2;
        for (const auto& [name, chip] : drives) {
            auto d = world_->Attach(hub, at++, {.name = name, .serial = "SN-" + name, .bridge = chip, .capacityMB = 1000});
            ASSERT_TRUE(d);
            ASSERT_TRUE(sim::InstallDriveModel(*d));
        }
        platform::InstallBackend(world_->MakeBackend());
    }
    int PortOf(const std::string& name) const {
        const auto d = world_->FindDrive(name);
        for (int p = 0; p < MAX_PORTS; ++p)
            if (AP_Instance[p].pDevicePath && world_->DriveAtPath(AP_Instance[p].pDevicePath) == d) return p;
        return -1;
    }
    static std::string SnOfSlot(int slot) { return SlotDisplays().Snapshot()[static_cast<size_t>(slot)].sn; }

    // First member: the records are put back after everything else has gone.
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    std::shared_ptr<sim::SimWorld> world_;
    platform::VirtualClock clock_;
    platform::ScopedClock useClock_{clock_};
};

TEST_F(DeviceScanTest, EachBridgeChipIsDecodedIntoItsPortRecord) {
    Build({{"rtl", CHIP_TYPE_RTL9210}, {"jm", CHIP_TYPE_JM583}, {"asm", CHIP_TYPE_ASM2362}});
    EXPECT_EQ(GetQDChipConnectedNum(), 3);
    std::vector<uint16_t> ready;
    for (const auto& [name, chip] : {std::pair{"rtl", CHIP_TYPE_RTL9210}, std::pair{"jm", CHIP_TYPE_JM583},
                                     std::pair{"asm", CHIP_TYPE_ASM2362}}) {
        SCOPED_TRACE(name);
        const int p = PortOf(name);
        ASSERT_GE(p, 0);
        ready.push_back(static_cast<uint16_t>(p));
        EXPECT_EQ(g_PortDevInfo[p].nBridgeProbe, chip << 12);
        EXPECT_EQ(g_PortDevInfo[p].nBridgeChip, chip);
        EXPECT_EQ(AP_Instance[p].ucBridgeChip, chip);
        EXPECT_EQ(AP_Instance[p].bUsbBridge, 1);
        EXPECT_EQ(g_PortDevInfo[p].bDrivePresent, 1);
        EXPECT_GT(g_PortDevInfo[p].nCapacityMB, 0);
    }
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ReadyPorts(), ready);
}

// A drive pulled and plugged again is another disk behind its port until its
// own identity is read: its slot shows no serial of the old one and the port
// record keeps none. A rescan of the same disks forgets nothing.
TEST_F(DeviceScanTest, ADriveSwappedBehindAMappedPortLeavesItsSlotWithoutTheOldSerial) {
    Build({{"a", CHIP_TYPE_JM583}, {"b", CHIP_TYPE_ASM2362}});
    ASSERT_EQ(GetQDChipConnectedNum(), 2);
    const int a = PortOf("a"), b = PortOf("b");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    g_DeviceToPortMap[6] = static_cast<uint16_t>(a);
    g_DeviceToPortMap[2] = static_cast<uint16_t>(b);
    for (const auto& [slot, port] : {std::pair{6, a}, std::pair{2, b}}) {
        SlotDisplays().SetSn(slot, "OLD-" + std::to_string(port));
        std::strcpy(g_PortDevInfo[port].sBurnedSerialNum, "OLD-SERIAL");
        std::strcpy(g_PortDevInfo[port].sNGUID, "OLD-NGUID");
    }

    test::TraceCapture trace;
    ASSERT_EQ(GetQDChipConnectedNum(), 2);
    EXPECT_EQ(SnOfSlot(6), "OLD-" + std::to_string(a));
    EXPECT_STREQ(g_PortDevInfo[a].sBurnedSerialNum, "OLD-SERIAL");
    EXPECT_FALSE(trace.Contains("holds another drive now"));

    ASSERT_TRUE(world_->Unplug("a"));
    ASSERT_TRUE(world_->Plug("a"));
    ASSERT_EQ(GetQDChipConnectedNum(), 2);
    ASSERT_EQ(PortOf("a"), a);
    EXPECT_EQ(SnOfSlot(6), "");
    EXPECT_STREQ(g_PortDevInfo[a].sBurnedSerialNum, "");
    EXPECT_STREQ(g_PortDevInfo[a].sNGUID, "");
    EXPECT_EQ(g_PortDevInfo[a].bDrivePresent, 1);
    EXPECT_EQ(SnOfSlot(2), "OLD-" + std::to_string(b));
    EXPECT_STREQ(g_PortDevInfo[b].sBurnedSerialNum, "OLD-SERIAL");
    EXPECT_TRUE(trace.Contains("######### - port " + std::to_string(a) + " holds another drive now")) << trace.All();
}

} // namespace
} // namespace qd::lineforge
