// The updater's test world: one drive behind each bridge chip and one native
// drive, each with its device model, the virtual clock (the pause before a
// commit takes no time), a tool folder of its own and scripted prompts.
// Images come from the image generator, built to match the drives' bin-info
// record (log page C1h).
#pragma once

#include "flashpush/update_worker.h"
#include "qdlib/image/bin_info.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/vendor_cmd.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/world.h"
#include "testdata/imagegen/imagegen.h"
#include "tests/support/global_records.h"
#include "tests/support/trace_capture.h"
#include "utildiscovery/utility_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qd::test {

// The record every drive of the world reports in log page C1h.
inline imagegen::BinInfoSpec DriveBinInfo() {
    imagegen::BinInfoSpec b;
    b.sVersion = "10400000000001";
    b.sInterface = "06";
    b.sInterfaceTwo = "07";
    b.sChip = "QRT8204";
    b.sBinName = "QRTS1040";
    b.aCustomerId = {0x51, 0x44, 0x00, 0x01};
    return b;
}

// A system image that fits the world's drives, with revision rev.
inline std::vector<uint8_t> FittingImage(const std::string& rev = "QRT10400",
                                         imagegen::BinInfoSpec bin = DriveBinInfo()) {
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::System);
    spec.binInfo = bin;
    spec.sRevision = rev;
    return imagegen::BuildImage(spec);
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The update's transports: the three bridges, Intel RST/VMD (vendor
// download and commit) and the inbox path, each with the drive it reaches.
struct Transport {
    const char* name;
    const char* drive;
    bool vmd;
};
inline constexpr Transport kTransports[] = {
    {"JMS583", "jm", false},   {"ASM2362", "asm", false}, {"RTL9210", "rtl", false},
    {"RST/VMD", "nvme", true}, {"inbox", "nvme", false},
};

class UpdaterWorld : public ::testing::Test {
  protected:
    static constexpr const char* kBridgeNames[] = {"jm", "asm", "rtl"};

    void SetUp() override {
        records.Keep(g_bEncipherDownloadData);
        g_nPortTableSize = UTILITY_PORTS;
        g_bEncipherDownloadData = true;
        world = sim::SimWorld::Create();
        const auto root = world->AddRootHub("root_hub30", 4);
        const CHIP_TYPE chips[] = {CHIP_TYPE_JM583, CHIP_TYPE_ASM2362, CHIP_TYPE_RTL9210};
        for (int i = 0; i < 3; ++i)
            Add(world->Attach(root, i + 1,
                              {.name = kBridgeNames[i],
                               .serial = std::string("SN-") + kBridgeNames[i],
                               .firmware = "OLDREV01",
                               .bridge = chips[i],
                               .capacityMB = 64}));
        Add(world->AddNativeDrive({.name = "nvme",
                                   .serial = "SN-nvme",
                                   .firmware = "OLDREV01",
                                   .bridge = CHIP_TYPE_NONE,
                                   .capacityMB = 64}));
        platform::InstallBackend(world->MakeBackend());
        platform::SetClock(&clock);
        tool = std::filesystem::temp_directory_path() /
               ("flashpush-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(tool);
        setenv("QD_TOOL_DIR", tool.c_str(), 1);
    }

    void TearDown() override {
        unsetenv("QD_TOOL_DIR");
        platform::SetClock(nullptr);
        platform::InstallBackend(platform::MakeLinuxBackend("/"));
        std::error_code ec;
        std::filesystem::remove_all(tool, ec);
    }

    // A test that scans afresh starts the records over.
    void ResetRecords() { records.Clear(); }

    void Add(std::shared_ptr<sim::SimDrive> d) {
        auto model = sim::InstallDriveModel(*d);
        // The drive runs the build the fitting images carry.
        auto img = FittingImage("OLDREV01");
        model->Controller().MutableIdentity().binInfo.assign(img.begin() + image_layout::BIN_INFO,
                                                             img.begin() + image_layout::BIN_INFO + 512);
        drives[d->Identity().name] = d;
        models[d->Identity().name] = model;
    }

    sim::NvmeController& Ctrl(const std::string& name) { return models.at(name)->Controller(); }
    sim::FaultPlan& Faults(const std::string& name) { return models.at(name)->Faults(); }
    void Fault(const std::string& name, const std::string& rule) {
        sim::FaultRule r;
        std::string error;
        ASSERT_TRUE(sim::ParseFaultRule(rule, r, error)) << error;
        Faults(name).Add(r);
    }

    // The port of the named drive after a scan (-1: none).
    int PortOf(const std::string& name) {
        for (int p = 0; p < MAX_PORTS; ++p)
            if (g_PortDevInfo[p].bQDChip && AP_Instance[p].pDevicePath &&
                world->DriveAtPath(AP_Instance[p].pDevicePath) == drives.at(name))
                return p;
        return -1;
    }
    // Scans in the drive's mode (USB for bridged drives); its port.
    int Ready(const std::string& name) {
        const bool usb = name != "nvme";
        GetQDChipConnectedNum(usb);
        const int p = PortOf(name);
        EXPECT_GE(p, 0) << name;
        return p;
    }

    // Scans the drive's mode and sets the transport flags as the scan of the
    // device list leaves them: the update job of that drive and image.
    flashpush::UpdateJob ScannedJob(const Transport& t, const std::string& image) {
        flashpush::UpdateJob job;
        const int p = Ready(t.drive);
        job.ucPort = static_cast<uint8_t>(p);
        AP_INIState.EnNvmeIntelVMDCmd = t.vmd ? 1 : 0;
        AP_INIState.EnNvmeCmdMode = 0;
        if (p >= 0 && AP_Instance[p].bNativeNVMe)
            job.sDevicePath = PhysicalDrivePath(GetPhysicalDriverNumber(AP_Instance[p].pDevicePath));
        job.BinFileNameString = image;
        return job;
    }

    std::string Revision(const std::string& name) { return Ctrl(name).Identity().firmware; }
    std::string ToolFile(const std::string& file) { return (tool / file).string(); }
    std::string Image(const std::string& file, const std::vector<uint8_t>& bytes) {
        WriteFile(ToolFile(file), bytes);
        return ToolFile(file);
    }

    // First member: the records start cleared and are put back last.
    GlobalRecordsGuard records{GlobalRecordsGuard::Start::Cleared};
    platform::VirtualClock clock;
    std::shared_ptr<sim::SimWorld> world;
    std::map<std::string, std::shared_ptr<sim::SimDrive>> drives;
    std::map<std::string, std::shared_ptr<sim::DriveModel>> models;
    std::filesystem::path tool;
    TraceCapture trace;

  private:
    static inline int counter_ = 0;
};

} // namespace qd::test
