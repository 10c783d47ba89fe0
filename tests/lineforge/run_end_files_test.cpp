// The files of a run's end as a kill or a power cut leaves them: the run
// log's rows before the yield that counts them, the rows on the device
// before that, and the MES log folder where the logs go.
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/global_records.h"
#include "tests/support/kill_harness.h"
#include "tests/support/sync_spy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;

class NoTimers final : public TimerHost {
  public:
    void SetTimer(int, uint32_t) override {}
    void KillTimer(int) override {}
};

std::string Slurp(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The running numbers of a run log's rows.
std::vector<int> RowNumbers(const std::string& log) {
    std::vector<int> numbers;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        int n = 0;
        if (std::sscanf(line.c_str(), "%6d\t", &n) == 1 && std::isdigit(static_cast<unsigned char>(line[0])))
            numbers.push_back(n);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return numbers;
}

class RunEndFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fixture::KeepSlotGlobals(records_);
        records_.Keep(g_nReadyDriveNum);
        records_.Keep(g_SelectedDevice);
        dir_ = fs::temp_directory_path() / ("lf_runend_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        folder_ = dir_.string() + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Two drives with a verdict on slots whose ports differ from them; no
    // worker starts (no drive counts as ready to start), so the run goes
    // straight to its end with these results.
    void TwoVerdicts() {
        g_nReadyDriveNum = 0;
        g_SelectedDevice = 0;
        for (auto [slot, port, result] : {std::tuple{2, 9, 1}, std::tuple{5, 3, -1}}) {
            g_DeviceToPortMap[slot] = static_cast<uint16_t>(port);
            PORT_DEV_INFO& rec = g_PortDevInfo[port];
            rec.bConnected = 1;
            rec.nResult = result;
            rec.nStatus = result == 1 ? STATUS_PASS : STATUS_FAIL;
        }
        AP_INIState.TotalTestCount = 7;
        AP_INIState.NumberOfPass = 5;
    }

    // A run through the engine with no worker to start: its end only.
    void RunToItsEnd(RunLogChoice& log) {
        NoWorkerUi ui;
        NoTimers timers;
        RunEngine engine(timers, ui, {});
        RunSetup setup;
        setup.logFolder = folder_;
        setup.runLog = &log;
        engine.MultiExecuteDevice(setup);
    }

    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    fs::path dir_;
    std::string folder_;
};

// A kill at any step of the yield's save finds the run's rows already in the
// run log: the counts are never ahead of the rows (which would skip the
// next run's numbers for good); at worst behind them, and the next run then
// repeats numbers.
TEST_F(RunEndFilesTest, TheRunLogRowsAreWrittenBeforeTheYield) {
    TwoVerdicts();
    const std::string yield = folder_ + "ROZOV.log";
    for (platform::WriteStep step : test::kAllWriteSteps) {
        SCOPED_TRACE(test::WriteStepName(step));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_TRUE(SaveYieldFile(yield, {7, 5}));
        RunLogChoice log = ChooseRunLogFile(folder_, 2026, 5, 4);
        ASSERT_EQ(test::RunKilledAt(step, [&] { RunToItsEnd(log); }), test::KillOutcome::Killed);
        // The program after the kill reads the counts back.
        const YieldCounts counts = LoadYieldFile(yield);
        const bool published = step == platform::WriteStep::Published;
        EXPECT_EQ(counts.total, published ? 9u : 7u);
        EXPECT_EQ(counts.pass, published ? 6u : 5u);
        EXPECT_EQ(RowNumbers(Slurp(log.file)), (std::vector<int>{8, 9}));
    }
}

// The rows' running numbers count on from the drives before this run: a
// connected drive the run left out (not selected, no verdict) is neither
// counted in the yield nor allowed to move the numbers back onto rows the
// last run wrote.
TEST_F(RunEndFilesTest, RunningNumbersCountOnFromTheDrivesThisRunCounted) {
    TwoVerdicts();
    records_.Keep(g_nPortConnectedNum);
    g_DeviceToPortMap[7] = 4;
    g_PortDevInfo[4].bConnected = 1;
    g_nPortConnectedNum = 3;
    g_SelectedDevice = (1u << 2) | (1u << 5);
    // The counts before this run, as the yield file holds them.
    ASSERT_TRUE(SaveYieldFile(folder_ + "ROZOV.log", {7, 5}));
    RunLogChoice log = ChooseRunLogFile(folder_, 2026, 5, 4);
    RunToItsEnd(log);
    EXPECT_EQ(AP_INIState.TotalTestCount, 9);
    EXPECT_EQ(RowNumbers(Slurp(log.file)), (std::vector<int>{8, 9}));
}

// The rows reach the device before the call returns (the yield saved after
// them is synced): after a power cut the counts are never ahead of them.
TEST_F(RunEndFilesTest, TheRunLogRowsAreSyncedToTheDevice) {
    RunLogChoice log = ChooseRunLogFile(folder_, 2026, 5, 4);
    test::TakeSyncedPaths();
    ASSERT_EQ(AppendRunLog(log, "H\r\n", "000001\tPass\t\r\n"), "");
    const std::vector<std::string> synced = test::TakeSyncedPaths();
    EXPECT_NE(std::find(synced.begin(), synced.end(), fs::canonical(log.file).string()), synced.end());
    // A new day's log is a new name in its folder: the folder too.
    EXPECT_NE(std::find(synced.begin(), synced.end(), fs::canonical(fs::path(log.file).parent_path()).string()),
              synced.end());
}

// A relative MESlog_path names a folder below the tool folder for START's
// check and for every log written there, never one in the process's working
// folder.
TEST_F(RunEngineTest, ARelativeMesLogPathLiesBelowTheToolFolder) {
    AddDrives(1);
    SetKey("MESlog_path", "mes_rel");
    SetKey("EnPavo", "1");
    SetKey("Mes_Log", "1");
    SetKey("EnEraseSearch", "1");
    SetKey("EnPreFormat", "1");
    const fs::path cwd = dir_ / "cwd";
    fs::create_directories(cwd);
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    {
        TMainForm form;
        Open(form);
        prompt_.Clear();
        form.ExecuteButtonClick();
        for (const auto& m : prompt_.Messages())
            EXPECT_NE(m.toStdString(), "MES_Log path setting is not avaliable.");
    }
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(cwd / "mes_rel"));
    const fs::path logs = dir_ / "tool" / "mes_rel" / "Log file Aray";
    ASSERT_TRUE(fs::is_directory(logs));
    bool note = false;
    for (const auto& e : fs::directory_iterator(logs))
        note = note || e.path().filename().string().ends_with("-RDT.log");
    EXPECT_TRUE(note) << "no RDT note below " << logs;
}

} // namespace
} // namespace qd::lineforge
