// A world with one modelled drive behind each bridge kind and one native
// drive, for the simulated drive's tests.
#pragma once

#include "qdlib/platform/clock.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "tests/sim/raw_host.h"

#include <gtest/gtest.h>

namespace qd::test {

// Builds a ready-made simulated world for the drive tests and hands out the two ends of each
// drive. DriveWorld attaches the drives, installs their models, then makes the backend and looks
// up each drive's path. After that Model() reaches inside a drive to set it up or inspect it,
// while Host() opens the same drive from outside as a raw host; both go by bridge chip.
inline const char* ChipName(CHIP_TYPE c) {
    switch (c) {
    case CHIP_TYPE_JM583:
        return "JMS583";
    case CHIP_TYPE_ASM2362:
        return "ASM2362";
    case CHIP_TYPE_RTL9210:
        return "RTL9210";
    default:
        return "Native";
    }
}

// Keep it alive as long as a RawHost made from it, since that host points at the backend's
// storage.
struct DriveWorld {
    std::shared_ptr<sim::SimWorld> world = sim::SimWorld::Create();
    platform::Backend backend;
    std::map<CHIP_TYPE, std::shared_ptr<sim::SimDrive>> drives;
    std::map<CHIP_TYPE, std::string> paths;

    DriveWorld() {
        auto root = world->AddRootHub("root_hub30", 4);
        int port = 1;
        for (CHIP_TYPE c : {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210}) {
            auto d = world->Attach(root, port++,
                                   {.name = ChipName(c),
                                    .serial = std::string("SN-") + ChipName(c),
                                    .model = "QRT8204 TEST",
                                    .firmware = "FW100001",
                                    .bridge = c,
                                    .capacityMB = 64});
            sim::InstallDriveModel(*d);
            drives[c] = d;
        }
        auto n = world->AddNativeDrive({.name = "Native",
                                        .serial = "SN-Native",
                                        .model = "QRT8204 TEST",
                                        .firmware = "FW100001",
                                        .capacityMB = 64});
        sim::InstallDriveModel(*n);
        drives[CHIP_TYPE_NONE] = n;
        backend = world->MakeBackend();
        std::vector<platform::DiskNode> disks;
        world->ListDisks(disks);
        for (const auto& d : disks) {
            for (auto& [chip, drive] : drives) {
                // The path comes from the world's disk list, not from the order of attachment: a
                // disk with an sg node goes by it, another by its controller node. The drive found
                // there tells which chip the path belongs to.
                if (world->DriveAtPath(d.sgPath.empty() ? d.controllerPath : d.sgPath) == drive)
                    paths[chip] = d.sgPath.empty() ? d.controllerPath : d.sgPath;
            }
        }
    }
    // at() throws for a chip without an entry, where [] would add a null drive.
    sim::DriveModel& Model(CHIP_TYPE c) { return *sim::ModelOf(*drives.at(c)); }
    RawHost Host(CHIP_TYPE c) { return RawHost(*backend.storage, paths.at(c), c); }
};

inline const CHIP_TYPE kAllCarriers[] = {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210,
                                         CHIP_TYPE_NONE};
inline const CHIP_TYPE kBridges[] = {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210};

// The range must lie inside d. The n bytes are taken as they are, padding and zeros included.
inline std::string Text(std::span<const uint8_t> d, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(d.data() + at), n);
}

} // namespace qd::test
