// Bounds and kinds of a run that a swapped comparison or a changed item kind
// would break: the run limit's boundary, calibration and erase-all as
// stopping steps, the EUI64 counter's saved text, the class report's one
// deadline.
#include "lineforge/run/error_table.h"
#include "lineforge/run/result_handoff.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/platform/clock.h"
#include "qdlib/platform/local_socket.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nvme_controller.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "qdui/handler.h"
#include "tests/support/global_records.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qd::lineforge {
namespace {

// MaxRunTimes equal to the elapsed seconds does not end the run; one second
// more does. Time passes while the workers run, so the limit is set to the
// elapsed seconds the run reads at the check; a check during which a second
// passed is not one at the boundary and asserts nothing.
TEST_F(StoppedRunTest, TheRunLimitTakesTheElapsedTimeEqualToItAndEndsOneSecondLater) {
    AddDrives(1);
    SetKey("EnFlashTest", "1");
    SetKey("EnCheckMPTRunTimes", "1");
    SetKey("MaxRunTimes", "100000");
    TMainForm form;
    Open(form);
    const int port = PortOfSlot(SlotOfDrive(1));
    int atLimit = -99;
    bool atBoundary = false;
    RunWith(form, [&] {
        auto& clock = static_cast<platform::VirtualClock&>(platform::GetClock());
        clock.Advance(5000);
        const int64_t before = form.Engine()->ElapsedSeconds();
        AP_INIState.MaxRunTimes = static_cast<uint32_t>(before);
        form.Engine()->CheckRunLimit();
        atLimit = g_PortDevInfo[port].nStatus;
        atBoundary = form.Engine()->ElapsedSeconds() == before;
        clock.Advance(1000);
        form.Engine()->CheckRunLimit();
    }, [&] { return Running({1}); });
    if (atBoundary) {
        EXPECT_EQ(atLimit, STATUS_RUNNING);
    }
    EXPECT_EQ(g_PortDevInfo[port].nStatus, STATUS_FAIL);
    EXPECT_EQ(g_PortDevInfo[port].nErrorItem, 0);
}

// A run whose selection holds no ready drive starts the panel refresher
// (drives are ready) but no worker: the refresher stops at the run's end.
TEST_F(RunEngineTest, ARunThatStartsNoWorkerStopsTheRefresher) {
    AddDrives(1);
    TMainForm form;
    Open(form);
    int empty = -1;
    for (int s = MAX_SLOTS - 1; s >= 0 && empty < 0; --s)
        if (PortOfSlot(s) == NO_PORT) empty = s;
    ASSERT_GE(empty, 0);
    g_SelectedDevice = 1u << empty;
    // The run's end is the only place it stops: seen started by then.
    bool refresherStarted = false;
    form.Engine()->SetWorkersJoinedHook([&] { refresherStarted = form.RefresherRunning(); });
    form.ExecuteButtonClick();
    g_SelectedDevice = 0;
    EXPECT_FALSE(form.Engine()->IsRunning());
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u); // the drive outside the selection has no verdict
    EXPECT_TRUE(refresherStarted);
    EXPECT_FALSE(form.RefresherRunning()) << "the panel refresher still runs after the run";
}

// Calibration stops the flow: the flash interface after it is neither run
// nor marked failed.
TEST_F(RunEngineTest, AFailedCalibrationEndsTheFlowAtOnce) {
    AddDrives(1);
    SetKey("EnFlashTest", "1");
    sim::ModelOf(*world_->FindDrive("d1"))->Controller().Calibration().zqZero = true;
    TMainForm form;
    Open(form);
    form.ExecuteButtonClick();
    const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(SlotOfDrive(1))];
    EXPECT_EQ(rec.nStatus, STATUS_FAIL);
    EXPECT_EQ(rec.nErrorItem, ITEM_ROW_CALIBRATION);
    EXPECT_EQ(rec.nItemState[ITEM_ROW_CALIBRATION], ITEM_FAIL);
    EXPECT_EQ(rec.nItemState[ITEM_ROW_FLASH_INTERFACE], ITEM_NOT_RUN);
}

// An unreadable sorting result block ends the erase-all item's drive at
// once (row 112): the later items are neither run nor marked failed.
TEST_F(RunEngineTest, EraseAllWithAnUnreadableResultBlockEndsTheFlow) {
    AddDrives(1);
    SetKey("ToolMode", "1");
    SetKey("EnEraseAllBlocks", "1");
    SetKey("EraseAllType", "1");
    SetKey("EnCheckRDTFW", "1");
    Faults(1).Add({sim::FaultSite::Vendor, 0x47, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 0, -1});
    TMainForm form;
    Open(form);
    form.ExecuteButtonClick();
    const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(SlotOfDrive(1))];
    EXPECT_EQ(rec.nStatus, STATUS_FAIL);
    EXPECT_EQ(rec.nErrorItem, ROW_SORTING_RESULT);
    EXPECT_EQ(rec.nItemState[ITEM_ROW_ERASE_BLOCKS], ITEM_FAIL);
    EXPECT_EQ(rec.nItemState[ITEM_ROW_CHECK_RDT_FW], ITEM_NOT_RUN);
}

// The automatic EUI64 counter keeps ten hexadecimal digits in the EUI64
// field (the run cuts it there, counts it up and saves it): the next START
// takes that text and runs. A fixed EUI64 (the counter off) must still be
// 16 digits.
TEST_F(RunEngineTest, TheEui64CounterTextTheRunSavedIsTakenByTheNextStart) {
    AddDrives(1);
    SetKey("EnAutoIncrementEUI64", "1");
    SetKey("EUI64", "00000000AF");
    TMainForm form;
    Open(form);
    prompt_.Clear();
    form.ExecuteButtonClick();
    for (const auto& m : prompt_.Messages()) ADD_FAILURE() << "START said: " << m.toStdString();
    EXPECT_EQ(g_PortDevInfo[PortOfSlot(SlotOfDrive(1))].nStatus, STATUS_PASS);
    EXPECT_STREQ(AP_INIState.EUI64, "00000000AF");

    AP_INIState.EnAutoIncrementEUI64 = 0;
    prompt_.Clear();
    EXPECT_FALSE(ui::RunHandler(&form, [&] { form.ExecuteButtonClick(); }));
    const auto messages = prompt_.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].toStdString(), "EUI64: '00000000AF' is not 16 hexadecimal digits");
}

// The class report's connect, write and the peer's close share one time
// limit: a line tool slow to accept costs no more than the limit in all.
TEST(ClassReportBound, ASlowAcceptAndNoCloseTogetherCostOneTimeLimit) {
    test::GlobalRecordsGuard records{test::GlobalRecordsGuard::Start::Cleared};
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("qd_cr_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    setenv("QD_ROOT_DIR", root.c_str(), 1);
    const std::string sock = (root / "rvq.sock").string();
    std::ofstream(root / "Share.ini", std::ios::binary) << "[Share]\r\nRVQ=" << sock << "\r\n";
    constexpr int kLimitMs = 3000;
    HandoffServices s;
    s.classReportTimeoutMs = kLimitMs;
    const HandoffServices previous = SetHandoffServices(s);
    // A queue of one, taken by a first client: the report's connect waits
    // until the tool accepts (at 90 % of the limit); then the tool never closes.
    const int listener = platform::ListenLocalSocket(sock, 0);
    ASSERT_GE(listener, 0);
    const int first = platform::ConnectLocalSocket(sock, 1000);
    ASSERT_GE(first, 0);
    int accepted[2] = {-1, -1};
    std::thread tool([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs * 9 / 10));
        accepted[0] = platform::AcceptLocalSocket(listener);
    });
    const auto start = std::chrono::steady_clock::now();
    NotifyBinClassTool(-1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    tool.join();
    accepted[1] = platform::AcceptLocalSocket(listener);
    // Separate limits would give 190 % of it; what lies between is room for
    // a busy machine's delays, which only ever lengthen the run.
    EXPECT_LT(took.count(), kLimitMs * 180 / 100) << took.count() << " ms";
    EXPECT_GE(took.count(), kLimitMs * 9 / 10) << took.count() << " ms";
    for (int fd : {accepted[0], accepted[1], first, listener})
        if (fd >= 0) ::close(fd);
    SetHandoffServices(previous);
    unsetenv("QD_ROOT_DIR");
    fs::remove_all(root);
}

} // namespace
} // namespace qd::lineforge
