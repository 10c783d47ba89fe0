// A simulated world with one modelled drive behind each bridge chip, mapped
// to ports 1 (JMS583), 2 (ASM2362) and 3 (RTL9210), plus a scripted drive on
// port 4 whose SCSI answers a test writes itself. Every CDB any drive sees is
// recorded.
#pragma once

#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/port_records.h"
#include "sim/drive_model.h"
#include "sim/scsi_target.h"
#include "sim/world.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qd::test {

struct RecordedCdb {
    std::string text;         // "<hex CDB> <in|out|none> <length>"
    // Filled for the out direction only; empty for in and none.
    std::vector<uint8_t> out; // the data sent
    uint32_t timeoutMs = 0;
};

inline std::string FormatCdb(const platform::ScsiCommand& cmd) {
    std::string s;
    char hex[4];
    for (uint8_t b : cmd.cdb) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        s += hex;
    }
    const char* dir = cmd.direction == platform::DataDirection::In    ? "in"
                      : cmd.direction == platform::DataDirection::Out ? "out"
                                                                      : "none";
    return s + " " + dir + " " + std::to_string(cmd.data.size());
}

// The expected form of one CDB: the leading bytes in hex (spaces allowed),
// zero-padded to the CDB's length, then direction and data length.
inline std::string Cdb(const std::string& leading, size_t cdbLength, const std::string& dir, size_t length) {
    std::string hex;
    for (char c : leading)
        if (c != ' ') hex += c;
    // Pads or cuts: "E4 10 00 F9" with length 16 becomes E41000F9 and 24 zeros. Leading bytes
    // beyond cdbLength would be dropped silently, so keep them within it.
    hex.resize(cdbLength * 2, '0');
    return hex + " " + dir + " " + std::to_string(length);
}

constexpr uint8_t kPortJms = 1, kPortAsm = 2, kPortRtl = 3, kPortScripted = 4, kPortNone = 5;

// SetUp builds the drives, installs the simulated backend and clock, and fills AP_Instance; the
// handlers then record each command before answering it. A derived test calls the VC_Bridge
// functions with a port number and compares Cdbs() or Recorded() with what it expects. SetScript
// changes only the scripted drive's answers.
class BridgeWorldTest : public ::testing::Test {
  public:
    using Script = std::function<platform::ScsiResult(const platform::ScsiCommand&)>;

  protected:
    void SetUp() override {
        auto root = world->AddRootHub("root_hub30", 8);
        int hubPort = 1;
        for (CHIP_TYPE c : {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210}) {
            auto d = world->Attach(root, hubPort++,
                                   {.name = "d" + std::to_string(c),
                                    .serial = "SN-BRIDGE-" + std::to_string(c),
                                    .model = "QRT8204 TEST",
                                    .bridge = c,
                                    .capacityMB = 64});
            models[c] = sim::InstallDriveModel(*d);
            drives[c] = d;
        }
        scripted =
            world->Attach(root, hubPort++, {.name = "scripted", .bridge = CHIP_TYPE_JM583, .capacityMB = 64});
        // Attached like a JMS583 drive but mapped below with CHIP_TYPE_NONE: the port's chip
        // field, not the drive, decides what is sent.
        noneDrive =
            world->Attach(root, hubPort++, {.name = "none", .bridge = CHIP_TYPE_JM583, .capacityMB = 64});
        platform::InstallBackend(world->MakeBackend());
        // Tests read this clock's NowMs() before and after a call to check how long it waited.
        scopedClock.emplace(clock);

        std::vector<platform::DiskNode> disks;
        world->ListDisks(disks);
        for (const auto& disk : disks) {
            // Disks are matched by drive object, so the port mapping does not depend on the order
            // in which they are listed.
            auto d = world->DriveAtPath(disk.sgPath);
            for (auto& [c, drive] : drives)
                if (d == drive) Map(PortOf(c), disk.sgPath, c);
            if (d == scripted) Map(kPortScripted, disk.sgPath, CHIP_TYPE_JM583);
            if (d == noneDrive) Map(kPortNone, disk.sgPath, CHIP_TYPE_NONE);
        }
        for (auto& [c, drive] : drives) {
            // A copy of the shared pointer, which the handler captures by value and so keeps the
            // model alive.
            auto model = models[c];
            drive->SetScsiHandler([this, model](const platform::ScsiCommand& cmd) {
                Record(cmd);
                return model->Scsi(cmd, {});
            });
        }
        // A command that reaches this drive by mistake is both recorded and rejected.
        noneDrive->SetScsiHandler([this](const platform::ScsiCommand& cmd) {
            Record(cmd);
            return sim::CheckCondition(sim::kSenseIllegalRequest, sim::kAscInvalidOpcode);
        });
        // The default answer is success without touching the buffer, so data-in calls leave the
        // caller's bytes as they were.
        SetScript([](const platform::ScsiCommand& cmd) {
            return sim::Good(static_cast<uint32_t>(cmd.data.size()));
        });
    }

    void TearDown() override {
        for (uint8_t p : {kPortJms, kPortAsm, kPortRtl, kPortScripted, kPortNone}) {
            // AP_Instance outlives the fixture while the path text does not, so the pointer must
            // be cleared before pathText is destroyed. bEnAES is reset as well because tests set
            // it directly.
            AP_Instance[p].pDevicePath = nullptr;
            AP_Instance[p].bUsbBridge = 0;
            AP_Instance[p].bNativeNVMe = 0;
            AP_Instance[p].ucBridgeChip = 0;
            AP_Instance[p].bEnAES = 0;
        }
        scopedClock.reset();
        platform::InstallBackend(platform::MakeLinuxBackend());
    }

    static uint8_t PortOf(CHIP_TYPE c) {
        // Any chip other than the first two falls through to the Realtek port; pass only the three
        // modelled chips.
        return c == CHIP_TYPE_JM583 ? kPortJms : c == CHIP_TYPE_ASM2362 ? kPortAsm : kPortRtl;
    }

    void Map(uint8_t port, const std::string& path, uint8_t chip) {
        // The string is stored first because pDevicePath points into it. Map nodes do not move, so
        // adding other ports keeps the pointer valid; mapping the same port again may not.
        pathText[port] = path;
        AP_Instance[port].pDevicePath = pathText[port].data();
        AP_Instance[port].bUsbBridge = 1;
        AP_Instance[port].ucBridgeChip = chip;
    }

    void SetScript(Script s) {
        // Recording comes before the script runs, so a command the script rejects still shows up
        // in Cdbs().
        scripted->SetScsiHandler([this, s = std::move(s)](const platform::ScsiCommand& cmd) {
            Record(cmd);
            return s(cmd);
        });
    }

    void Record(const platform::ScsiCommand& cmd) {
        std::lock_guard lock(mu);
        RecordedCdb r{FormatCdb(cmd), {}, cmd.timeoutMs};
        // Copies the bytes, so a test can still inspect them after the sender's buffer has changed
        // or gone.
        if (cmd.direction == platform::DataDirection::Out) r.out.assign(cmd.data.begin(), cmd.data.end());
        recorded.push_back(std::move(r));
    }

    std::vector<std::string> Cdbs() {
        std::lock_guard lock(mu);
        std::vector<std::string> v;
        for (const auto& r : recorded)
            v.push_back(r.text);
        return v;
    }
    // Returns a copy made under the lock; later commands or ClearRecord() do not alter it.
    std::vector<RecordedCdb> Recorded() {
        std::lock_guard lock(mu);
        return recorded;
    }
    void ClearRecord() {
        std::lock_guard lock(mu);
        recorded.clear();
    }

    // Only the three modelled drives are in the map. CHIP_TYPE_JM583 means the drive on port 1,
    // never the scripted one, although that also starts as a JMS583.
    sim::NvmeController& Controller(CHIP_TYPE c) { return models.at(c)->Controller(); }
    sim::FaultPlan& Faults(CHIP_TYPE c) { return models.at(c)->Faults(); }

    std::shared_ptr<sim::SimWorld> world = sim::SimWorld::Create();
    std::map<CHIP_TYPE, std::shared_ptr<sim::SimDrive>> drives;
    std::map<CHIP_TYPE, std::shared_ptr<sim::DriveModel>> models;
    std::shared_ptr<sim::SimDrive> scripted, noneDrive;
    std::map<uint8_t, std::string> pathText;
    platform::VirtualClock clock;
    // Declared after clock, so it is destroyed first even if TearDown has not reset it.
    std::optional<platform::ScopedClock> scopedClock;
    TraceCapture trace;
    std::mutex mu;
    std::vector<RecordedCdb> recorded;
};

inline const CHIP_TYPE kBridgeChips[] = {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210};

} // namespace qd::test
