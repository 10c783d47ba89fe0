// What the slot panels' "?" button opens, and the windows it fills.
#include "lineforge/aux_windows/error_log_form.h"
#include "lineforge/aux_windows/slot_windows.h"
#include "tests/lineforge/form_fixture.h"

#include <QTimer>

namespace qd::lineforge {
namespace {

// Checks which window a slot's info button leads to, first as a pure function over a table of tool
// type, status and polling flag, then by real clicks on a main form with two fixture drives. In
// the click test one port is driven through three states, and the recorded widgets and the log's
// fields show what each click did. The state carries over from step to step, so the order of the
// clicks matters.
TEST(SlotWindows, TheInfoButtonFollowsToolTypeAndStatus) {
    struct Case {
        int tool, status;
        bool poll;
        InfoWindow want;
    };
    // Polling matters only for some tools: tool 1 with a failed status gives SortView while
    // polling and ErrorView without, yet tool 0 gives ErrorView both ways.
    const Case cases[] = {
        {0, STATUS_FAIL, false, InfoWindow::ErrorView}, {0, 0, false, InfoWindow::DeviceInfo},
        {0, STATUS_FAIL, true, InfoWindow::ErrorView},  {1, STATUS_FAIL, true, InfoWindow::SortView},
        {1, 0, true, InfoWindow::SortView},             {1, STATUS_FAIL, false, InfoWindow::ErrorView},
        {1, 0, false, InfoWindow::DeviceInfo},          {2, STATUS_FAIL, false, InfoWindow::ErrorView},
        {2, 0, true, InfoWindow::None},                 {3, STATUS_FAIL, false, InfoWindow::ErrorView},
        {3, 1, false, InfoWindow::DeviceInfo},          {4, STATUS_FAIL, false, InfoWindow::None},
        {-1, 0, false, InfoWindow::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InfoWindowFor(c.tool, c.status, c.poll), c.want) << c.tool << " " << c.status << " " << c.poll;
}

using fixture::MainFormTest;

TEST_F(MainFormTest, TheInfoButtonOpensTheErrorLogOnAFailedPort) {
    AddDrives(2);
    TMainForm form;
    TErrorLogForm log;
    SetErrorLogForm(&log);
    AuxSlotWindows windows(form);
    std::vector<QWidget*> shown;
    // Records the widget instead of running it, so click() returns at once and the test can go on.
    windows.showModal = [&](QWidget* w) { shown.push_back(w); };
    bool sorting = false;
    windows.sortRunning = [&] { return sorting; };
    form.SetSlotButtonWindows(&windows);
    form.EnumUSBDevice();
    const int port = g_DeviceToPortMap[1];
    ASSERT_NE(port, NO_PORT);
    AP_INIState.ToolMode = 1;
    g_PortDevInfo[port].nStatus = STATUS_FAIL;
    form.Slots().DeviceInfoBitBtn[1]->click();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], &log);
    EXPECT_EQ(log.nPort, port);
    // The device number counts from 1: button index 1 gives device 2.
    EXPECT_EQ(log.nDevice, 2);
    EXPECT_EQ(log.bSortView, 0);

    // The status poll running in SORT: the sorting view.
    AP_INIState.EnItem[15] = 1;
    AP_RDT_Param.RunSortingMode = 1;
    AP_RDT_Param.bSortingLine = 1; // the tool's sorting run state: a drive still sorts
    sorting = true;
    form.findChild<QTimer*>("SortStatusTimer")->start();
    EXPECT_TRUE(windows.SortPollActive());
    form.Slots().DeviceInfoBitBtn[1]->click();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(log.bSortView, 1);
    // Stopping the timer is enough to end the poll state; sorting is still true here.
    form.findChild<QTimer*>("SortStatusTimer")->stop();
    EXPECT_FALSE(windows.SortPollActive());
    AP_RDT_Param.bSortingLine = 0;

    // QC on a port that did not fail: nothing.
    AP_INIState.ToolMode = 2;
    // With the timer stopped this is tool 2, status 0, no polling, a combination the table above
    // does not hold.
    g_PortDevInfo[port].nStatus = 0;
    form.Slots().DeviceInfoBitBtn[1]->click();
    EXPECT_EQ(shown.size(), 2u);
    // The registered pointer refers to a local, so it is cleared before log is destroyed.
    SetErrorLogForm(nullptr);
}

} // namespace
} // namespace qd::lineforge
