// Production runs through the window: START on simulated drives, the
// workers, the coordinator's wait, the run log and the yield.
#include "lineforge/error_table.h"
#include "lineforge/main_form.h"
#include "lineforge/main_globals.h"
#include "lineforge/run_coordinator.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "sim/faults.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/trace_capture.h"

#include <QCoreApplication>
#include <QPushButton>

#include <fstream>
#include <sstream>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class RunEngineTest : public MainFormTest {
  protected:
    void Start(TMainForm& form) {
        form.FormCreate({});
        form.FormShow();
        form.EnumUSBDevice();
        ASSERT_GT(g_nReadyDriveNum, 0);
        form.ExecuteButtonClick();
    }
    std::vector<int> ReadyPorts() const {
        std::vector<int> ports;
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (g_DeviceToPortMap[s] != NO_PORT) ports.push_back(g_DeviceToPortMap[s]);
        return ports;
    }
};

TEST_F(RunEngineTest, MptRunPassesEveryDriveAndCountsTheYield) {
    AddDrives(4);
    TMainForm form;
    Start(form);
    const auto snap = SlotDisplays().Snapshot();
    int passed = 0;
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (g_DeviceToPortMap[s] == NO_PORT) continue;
        EXPECT_EQ(snap[s].colour, COLOUR_LIME) << "slot " << s << " " << snap[s].status;
        EXPECT_EQ(snap[s].progress, 100);
        ++passed;
    }
    EXPECT_EQ(passed, 4);
    EXPECT_EQ(AP_INIState.TotalTestCount, 4u);
    EXPECT_EQ(AP_INIState.NumberOfPass, 4u);
    const std::string log = ReadAll(form.RunLog().file);
    EXPECT_NE(log.find("Result\t\r\n"), std::string::npos) << log;
    EXPECT_FALSE(form.Engine()->IsRunning());
}

} // namespace
} // namespace qd::lineforge
