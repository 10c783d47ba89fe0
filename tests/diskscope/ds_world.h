// A simulated world of drives laid out as the world description lays them
// out (sim/loader_layout.h), found by the utility's discovery.
#pragma once

#include "diskscope/info_text.h"
#include "diskscope/sys_area.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/flash_commands.h"
#include "sim/loader_layout.h"
#include "sim/world.h"
#include "tests/support/global_records.h"
#include "utildiscovery/utility_discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace qd::test {

struct DsDriveSpec {
    std::string name;
    CHIP_TYPE bridge = CHIP_TYPE_JM583;
    sim::LoaderContent content = sim::LoaderContent::System;
    uint8_t planes = 2;
    uint8_t channels = 0, ces = 0; // 0: the simulated flash's own
    uint32_t pageBytes = 0; // 0: the model's page size
    sim::ChannelSecurity security = sim::ChannelSecurity::Plain;
    std::string psid = "PSID0123456789ABCDEFGHIJKLMNOPQR";
    bool laidOut = true; // false: the drive as a bare model ships
    uint32_t customerId = 0x0031;
    unsigned badBlocks = 0, grownBadBlocks = 0; // factory-bad per die, grown-bad of the drive
    std::string serial = {};                    // empty: "SN-" and the name
    std::string model = {};                     // empty: "QRT8204 " and the name
};

class DsWorld : public ::testing::Test {
  protected:
    void SetUp() override { g_nPortTableSize = UTILITY_PORTS; }
    // A test that builds a second world starts the records over.
    void Reset() { records.Clear(); }
    void TearDown() override {
        DsFreePortBuffers();
        platform::InstallBackend(platform::MakeLinuxBackend("/"));
    }

    // Builds the world: bridged drives on root-hub ports 1.., native ones on PCIe.
    void Build(const std::vector<DsDriveSpec>& specs, int hubPorts = 8) {
        world = sim::SimWorld::Create();
        sim::HubId root = world->AddRootHub("root_hub30", hubPorts);
        int port = 1;
        for (const auto& s : specs) {
            sim::DriveIdentity id{.name = s.name, .serial = s.serial.empty() ? "SN-" + s.name : s.serial, .model = s.model.empty() ? "QRT8204 " + s.name : s.model};
            id.bridge = s.bridge;
            auto d = s.bridge == CHIP_TYPE_NONE ? world->AddNativeDrive(id) : world->Attach(root, port++, id);
            ASSERT_NE(d, nullptr);
            auto m = sim::InstallDriveModel(*d);
            ASSERT_NE(m, nullptr);
            models[s.name] = m;
            if (!s.laidOut) continue;
            auto& nand = *m->Controller().Nand();
            sim::NandGeometry g = nand.Geometry();
            g.planes = s.planes;
            if (s.channels) g.channels = s.channels;
            if (s.ces) g.ces = s.ces;
            if (s.pageBytes) g.pageBytes = s.pageBytes;
            ASSERT_TRUE(nand.SetGeometry(g));
            sim::SystemLayoutTexts t;
            t.serial = id.serial;
            t.model = id.model;
            t.firmware = id.firmware;
            t.psid = s.psid;
            t.customerId = s.customerId;
            sim::SeedBadBlocks(nand, 0x5EED, s.badBlocks, s.grownBadBlocks);
            ASSERT_TRUE(sim::LayOutLoaderBlocks(nand, s.content, {}, t));
            m->Controller().SetSecurity(s.security, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
            sim::BootFromLoaderBlocks(m->Controller());
        }
        platform::InstallBackend(world->MakeBackend());
        platform::SetClock(&clock);
    }

    // Port of a drive after the USB scan (-1 when it was not found).
    int PortOf(const std::string& name) const {
        auto d = world->FindDrive(name);
        for (int p = 0; p < UTILITY_PORTS; ++p)
            if (g_PortDevInfo[p].bQDChip && AP_Instance[p].pDevicePath &&
                world->DriveAtPath(AP_Instance[p].pDevicePath) == d)
                return p;
        return -1;
    }

    // The port's security mode from its Identify, as the device list sets it.
    void SetSecurityFromIdentify(uint8_t port) {
        std::array<uint8_t, 4096> id{};
        ASSERT_TRUE(VP_Identify(port, id.data(), 1));
        SetPortSecurity(port, id.data());
    }

    void AddFault(const std::string& drive, const std::string& rule) {
        sim::FaultRule r;
        std::string error;
        ASSERT_TRUE(sim::ParseFaultRule(rule, r, error)) << error;
        models.at(drive)->Faults().Add(r);
    }

    // First member: the records start cleared and are put back last.
    GlobalRecordsGuard records{GlobalRecordsGuard::Start::Cleared};
    std::shared_ptr<sim::SimWorld> world;
    std::map<std::string, std::shared_ptr<sim::DriveModel>> models;
    platform::VirtualClock clock;
    platform::ScopedClock scoped{clock};
};

} // namespace qd::test
