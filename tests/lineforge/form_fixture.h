// The window fixture of the Lineforge tests: a tool folder copied from
// testdata, a simulated world of drives on four-port hubs, a virtual clock
// and scripted prompts.
#pragma once

#include "lineforge/main_window/main_events.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/main_window/slot_follow.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "sim/drive_model.h"
#include "sim/world.h"
#include "sorting/sort_grading.h"
#include "tests/lineforge/tool_images.h"
#include "tests/support/global_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace qd::lineforge::fixture {

namespace fs = std::filesystem;

// The window's own slot globals join the library's records in the guard,
// at their program-start values.
inline void KeepSlotGlobals(test::GlobalRecordsGuard& records) {
    records.Keep(g_DeviceToPortMap);
    records.Keep(g_CustomizePortMap);
    records.Keep(g_EnCustomizePortMap);
    records.Keep(b_AutoPortMapping);
    records.Keep(g_SlotRecordPorts);
    records.Keep(SortDevStatRead);
    records.Keep(SortDevStatTried);
    std::fill(std::begin(SortDevStatRead), std::end(SortDevStatRead), false);
    std::fill(std::begin(SortDevStatTried), std::end(SortDevStatTried), false);
    g_DeviceToPortMap = EmptySlotTable();
    g_SlotRecordPorts = EmptySlotTable();
    g_CustomizePortMap = EmptySlotTable();
    g_EnCustomizePortMap = 0;
    b_AutoPortMapping = 0;
}

class FakeRun final : public RunInterface {
  public:
    bool IsRunning() const override { return false; }
    bool StopWorker(int slot, int) override {
        stopped.push_back(slot);
        return true;
    }
    void StopAllAndJoin() override { ++joins; }
    std::vector<int> stopped;
    int joins = 0;
};

// A run the test switches on and off (a scan beside it maps no slot).
class RunningRun final : public RunInterface {
  public:
    bool IsRunning() const override { return running; }
    bool StopWorker(int, int) override { return false; }
    void StopAllAndJoin() override {}
    bool running = false;
};

// A tool folder, a world of drives on hubs, a virtual clock and scripted prompts.
class MainFormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::EnsureTestApplication();
        KeepSlotGlobals(records_);
        dir_ = fs::temp_directory_path() / ("qd_lf_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tool");
        fs::copy(fs::path(QD_SOURCE_DIR) / "testdata/toolfolder", dir_ / "tool", fs::copy_options::recursive);
        WriteToolImages(dir_ / "tool");
        fs::create_directories(dir_ / "run");
        setenv("QD_TOOL_DIR", (dir_ / "tool").c_str(), 1);
        setenv("QD_ROOT_DIR", (dir_ / "tool").c_str(), 1);
        setenv("QD_RUN_DIR", (dir_ / "run").c_str(), 1);
        world_ = sim::SimWorld::Create();
        root_ = world_->AddRootHub();
        hub_ = world_->AddHub(root_, 1, 4, "h1");
        hubs_ = {hub_};
    }
    void TearDown() override {
        platform::InstallBackend(platform::MakeLinuxBackend());
        unsetenv("QD_TOOL_DIR");
        unsetenv("QD_ROOT_DIR");
        unsetenv("QD_RUN_DIR");
        fs::remove_all(dir_);
    }
    // Drives d1..dN, four to a hub: d1..d4 on the first, the next ones on
    // hubs in the root hub's further ports (at most 16).
    void AddDrives(int n) {
        for (int i = 0; i < n; ++i) {
            sim::DriveIdentity id;
            id.name = "d" + std::to_string(i + 1);
            id.capacityMB = 1000u * static_cast<unsigned>(i + 1);
            auto drive = world_->Attach(HubOfDrive(i + 1), (i % 4) + 1, id);
            ASSERT_TRUE(drive);
            ASSERT_TRUE(sim::InstallDriveModel(*drive));
        }
        platform::InstallBackend(world_->MakeBackend());
    }
    // Drops the plug and unplug events raised so far, before a window's
    // listener can take them: a test that asks for every scan itself gets
    // no rescan a drive's arrival would arm to run seconds later, inside
    // whatever the test does then.
    void ForgetDeviceEvents() {
        for (platform::DeviceEvent event; world_->WaitEvent(event, 0, {});) {
        }
    }
    // The hub drive dN goes on (made when first asked for).
    int HubOfDrive(int drive) {
        const size_t h = static_cast<size_t>((drive - 1) / 4);
        while (hubs_.size() <= h)
            hubs_.push_back(world_->AddHub(root_, static_cast<int>(hubs_.size()) + 1, 4,
                                           "h" + std::to_string(hubs_.size() + 1)));
        return hubs_[h];
    }
    // Drive dN's USB port id, as the hub walk names it ("1-2.3"); empty
    // before AddDrives put it there.
    std::string UsbIdOfDrive(int drive) const {
        const size_t h = static_cast<size_t>((drive - 1) / 4);
        return drive < 1 || h >= hubs_.size() ? std::string() : world_->UsbIdOf(hubs_[h], (drive - 1) % 4 + 1);
    }
    std::string Tool(const char* name) const { return (dir_ / "tool" / name).string(); }
    // Sets key=value in the tool folder's settings file (before the window
    // loads it); a key the sample lacks goes into [Setting].
    void SetIniKey(const std::string& key, const std::string& value) {
        const std::string path = Tool("ZEDERE.ini");
        std::string text;
        {
            std::ifstream f(path, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        const std::string head = key + "=";
        size_t at = text.starts_with(head) ? 0 : text.find("\n" + head);
        if (at != std::string::npos) {
            if (at != 0) ++at;
            const size_t end = text.find_first_of("\r\n", at);
            text.replace(at, end - at, head + value);
        } else {
            text.replace(text.find("[Setting]"), 9, "[Setting]\r\n" + head + value);
        }
        std::ofstream(path, std::ios::binary) << text;
    }

    // First member: the records are put back after everything else has gone.
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    fs::path dir_;
    std::shared_ptr<sim::SimWorld> world_;
    int root_ = -1;
    int hub_ = -1;
    std::vector<int> hubs_; // hub_ and the ones AddDrives added
    ui::ScriptedPrompt prompt_;
    ui::ScopedPrompt usePrompt_{prompt_};
    platform::VirtualClock clock_;
    platform::ScopedClock useClock_{clock_};
};

} // namespace qd::lineforge::fixture
