// How production and sorting verdicts reach the automatic production window.
#include "lineforge/power_board/auto_mp_report.h"
#include "qdlib/records/settings_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qd::lineforge {
namespace {

// Stands in for the window and records instead of drawing. ShowDevSts receives the state first but
// shown stores the board port first, so expected pairs read {board port, state}. calls keeps
// Unlock and StartPhaseTimer in the order they came.
class RecordingDisplay final : public ZediVoDisplay {
  public:
    void ShowDevSts(int state, int boardPort) override { shown.emplace_back(boardPort, state); }
    void Unlock() override { calls.push_back("unlock"); }
    void StartPhaseTimer() override { calls.push_back("timer154"); }
    std::vector<std::pair<int, int>> shown; // (board port, state)
    std::vector<std::string> calls;
};

class AutoMpReport : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = AP_INIState.ToolMode;
        std::memset(&info, 0, sizeof info);
        Init_Auto_MP_Info(info);
        info.aDevInfo[1].ucPortNo = 7;
        info.aDevInfo[4].ucPortNo = 3;
        info.aDevInfo[6].ucPortNo = 7; // two board ports may name one port
        SetZediVoDisplay(&display);
    }
    void TearDown() override {
        // The registered pointer refers to a member of this fixture, so it is withdrawn before
        // display is destroyed.
        SetZediVoDisplay(nullptr);
        AP_INIState.ToolMode = saved_;
    }
    int8_t saved_ = 0;
    AUTO_MP_INFO info;
    RecordingDisplay display;
};

TEST_F(AutoMpReport, ProductionVerdictsMarkTheirBoardPorts) {
    test::TraceCapture trace;
    // Port 7 is named by board ports 1 and 6, so one pass marks both; board port 4 names port 3
    // and stays at state 7.
    Refresh_Dev_MP_Sts(info, 7, AUTO_MP_MP_PASS);
    EXPECT_TRUE(trace.Contains("#########Refresh_Dev_MP_Sts\r\n"));
    EXPECT_EQ(display.shown, (std::vector<std::pair<int, int>>{{1, 4}, {6, 4}}));
    EXPECT_EQ(info.aDevInfo[1].ucMPState, 8);
    EXPECT_EQ(info.aDevInfo[1].ucDone, 1);
    EXPECT_EQ(info.aDevInfo[4].ucMPState, 7);
    Refresh_Dev_MP_Sts(info, 3, AUTO_MP_MP_FAIL);
    EXPECT_EQ(display.shown.back(), (std::pair<int, int>{4, 3}));
    EXPECT_EQ(info.aDevInfo[4].ucDone, 1);

    // With the firmware check a pass only marks the drive for it (MPT) or not.
    Init_Auto_MP_Info(info);
    info.aDevInfo[2].ucPortNo = 5;
    info.ucCheckFW = 1;
    display.shown.clear();
    // ToolMode picks the mark: 0 gives 0x86 and 1 gives 0x87. Either way ucDone stays 0 and
    // nothing is shown.
    AP_INIState.ToolMode = 0;
    Refresh_Dev_MP_Sts(info, 5, AUTO_MP_MP_PASS);
    EXPECT_EQ(info.aDevInfo[2].ucFWCheck, 0x86);
    EXPECT_EQ(info.aDevInfo[2].ucDone, 0);
    AP_INIState.ToolMode = 1;
    Refresh_Dev_MP_Sts(info, 5, AUTO_MP_MP_PASS);
    EXPECT_EQ(info.aDevInfo[2].ucFWCheck, 0x87);
    EXPECT_TRUE(display.shown.empty());

    // Not shown: nothing changes.
    SetZediVoDisplay(nullptr);
    // ucMPState still holds 8 from the pass above, which tells a dropped FAIL from a stored one.
    Refresh_Dev_MP_Sts(info, 5, AUTO_MP_MP_FAIL);
    EXPECT_EQ(info.aDevInfo[2].ucMPState, 8);
}

TEST_F(AutoMpReport, SortingResultsEndTheCheckPhaseWhenEveryPortIsDone) {
    Check_Dev_RDT_Rst(info, 7, AUTO_MP_RDT_PASS);
    EXPECT_TRUE(display.shown.empty()) << "only in the firmware check phase";
    info.bCheckFWPhase = 1;
    // Leaves board ports 1, 4 and 6 open, the three that name a port, so the phase can end only
    // through results for ports 7 and 3.
    for (int b : {0, 2, 3, 5, 7})
        info.aDevInfo[b].ucDone = 1;
    Check_Dev_RDT_Rst(info, 7, AUTO_MP_RDT_RUNNING);
    EXPECT_EQ(display.shown, (std::vector<std::pair<int, int>>{{1, 10}}));
    EXPECT_EQ(info.aDevInfo[1].ucRDTResult, 14);
    EXPECT_EQ(info.aDevInfo[6].ucRDTResult, 13) << "running returns at the first match";
    Check_Dev_RDT_Rst(info, 7, AUTO_MP_RDT_FAIL);
    EXPECT_EQ(info.aDevInfo[6].ucRDTResult, 16);
    EXPECT_TRUE(display.calls.empty()) << "board port 4 is not done";
    // Board port 4 is the last one open; its result unlocks first, then starts the timer, and
    // clears bCheckFWPhase.
    Check_Dev_RDT_Rst(info, 3, AUTO_MP_RDT_PASS);
    EXPECT_EQ(display.shown.back(), (std::pair<int, int>{4, 12}));
    EXPECT_EQ(display.calls, (std::vector<std::string>{"unlock", "timer154"}));
    EXPECT_EQ(info.bCheckFWPhase, 0);
}

} // namespace
} // namespace qd::lineforge
