// A production line presses START many times in one process. A second run
// passes as the first did: on the same drives and on other drives put into
// their sockets, in the same window and in a new window (as a test program
// or the serial-number benchmark makes one after another).
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "tests/lineforge/run_engine_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

struct RunsCase {
    const char* name;
    bool newWindow;    // the second START in a window of its own
    bool otherDrives;  // d3 and d4 in the sockets of d1 and d2 for the second START
};

void PrintTo(const RunsCase& c, std::ostream* os) {
    *os << c.name;
}

class SecondRunTest : public RunEngineTest, public ::testing::WithParamInterface<RunsCase> {
  protected:
    // Download with counting serial numbers on its loader blocks.
    void Settings() {
        SetKey("EnDownload", "1");
        SetKey("EnPreFormat", "1");
        SetKey("IDEMACapacity", "2000");
        SetKey("EnNoCheckPartition", "1");
        SetKey("SNInputMode", "1");
        SetKey("SerialNumString", "QRTSAAAAAAA#########");
        SetKey("SerialNum", "000000001");
        SetKey("SNLength", "20");
    }
    struct Drive {
        std::string usb; // the USB port of its slot
        int status = 0, errorCode = 0;
        std::string serial;
    };
    // START, and each mapped slot's drive as the run's end reads it.
    std::vector<Drive> Start(TMainForm& form) {
        std::vector<Drive> drives;
        form.Engine()->SetWorkersJoinedHook([&] {
            for (int s = 0; s < MAX_SLOTS; ++s) {
                const int port = PortOfSlot(s);
                if (port == NO_PORT) continue;
                const PORT_DEV_INFO& d = g_PortDevInfo[port];
                drives.push_back({d.deviceDesc, d.nStatus, d.nErrorCode, d.sBurnedSerialNum});
            }
        });
        prompt_.Clear();
        form.ExecuteButtonClick();
        form.Engine()->SetWorkersJoinedHook({});
        EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages().front().toStdString();
        return drives;
    }
};

TEST_P(SecondRunTest, PassesAsTheFirstDid) {
    const RunsCase& c = GetParam();
    AddDrives(4);
    // d3 and d4 wait outside the sockets for the second run.
    ASSERT_TRUE(world_->Unplug("d3"));
    ASSERT_TRUE(world_->Unplug("d4"));
    ForgetDeviceEvents();
    Settings();
    auto form = std::make_unique<TMainForm>();
    Open(*form);
    WriteSystemImage(*form);
    ASSERT_EQ(g_nReadyDriveNum, 2);
    const std::string usb1 = UsbIdOfDrive(1), usb2 = UsbIdOfDrive(2);
    std::set<std::string> serials;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first START" : "second START");
        if (run == 1 && c.otherDrives) {
            ASSERT_TRUE(world_->Unplug("d1") && world_->Unplug("d2"));
            ASSERT_TRUE(world_->PlugInto("d3", hub_, 1) && world_->PlugInto("d4", hub_, 2));
            ForgetDeviceEvents();
            if (!c.newWindow) form->EnumUSBDevice();
        }
        if (run == 1 && c.newWindow) {
            form.reset();
            form = std::make_unique<TMainForm>();
            Open(*form);
        }
        // The drives the slots hold, told apart by their sizes (dN has N GB).
        std::set<int> sizes;
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (PortOfSlot(s) != NO_PORT) sizes.insert(g_PortDevInfo[PortOfSlot(s)].nCapacityMB);
        EXPECT_EQ(sizes, (run == 1 && c.otherDrives ? std::set<int>{3000, 4000} : std::set<int>{1000, 2000}));
        const std::vector<Drive> drives = Start(*form);
        ASSERT_EQ(drives.size(), 2u);
        for (const Drive& d : drives) {
            EXPECT_EQ(d.status, STATUS_PASS) << d.usb << ": error row " << d.errorCode;
            EXPECT_EQ(d.errorCode, 0) << d.usb;
            EXPECT_TRUE(d.usb == usb1 || d.usb == usb2) << d.usb;
            EXPECT_TRUE(serials.insert(d.serial).second) << d.serial << " given twice";
        }
        EXPECT_EQ(form->Engine()->Tally().passed, form->Engine()->Tally().drives);
    }
    EXPECT_EQ(serials, (std::set<std::string>{"QRTSAAAAAAA000000001", "QRTSAAAAAAA000000002",
                                              "QRTSAAAAAAA000000003", "QRTSAAAAAAA000000004"}));
}

INSTANTIATE_TEST_SUITE_P(Runs, SecondRunTest,
                         ::testing::Values(RunsCase{"SameWindowSameDrives", false, false},
                                           RunsCase{"SameWindowOtherDrives", false, true},
                                           RunsCase{"NewWindowSameDrives", true, false},
                                           RunsCase{"NewWindowOtherDrives", true, true}),
                         [](const ::testing::TestParamInfo<RunsCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace qd::lineforge
