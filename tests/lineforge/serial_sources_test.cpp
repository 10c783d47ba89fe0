// START's serial-number sources on four simulated drives: random serial
// numbers built from the mask (the date mask's characters in order, the
// settings' length, a mask the settings page refuses refused at START too).
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/settings_records.h"
#include "qdui/job.h"
#include "tests/lineforge/run_engine_fixture.h"

#include <set>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

class SerialSourcesTest : public RunEngineTest {
  protected:
    // START; the serial numbers the run's workers chose, in slot order, and
    // how many workers started.
    struct Run {
        std::vector<std::string> serials;
        int started = 0;
    };
    Run Start(TMainForm& form) {
        Run run;
        form.Engine()->SetJobStarter([&](ui::Job& job) {
            ++run.started;
            job.Start();
        });
        form.Engine()->SetWorkersJoinedHook([&] {
            for (int s = 0; s < MAX_SLOTS; ++s)
                if (const int port = PortOfSlot(s); port != NO_PORT)
                    run.serials.emplace_back(g_PortDevInfo[port].sBurnedSerialNum);
        });
        prompt_.Clear();
        form.ExecuteButtonClick();
        form.Engine()->SetJobStarter({});
        form.Engine()->SetWorkersJoinedHook({});
        return run;
    }
};

// Random serial numbers (source 7, download on, 4 drives) with the date mask
// first, in the middle, absent, and masks the settings page refuses: every
// drive gets a number of SNLength characters whose j-th '%' is the time
// stamp's j-th character, all four distinct; eight '%' (or a mask shorter
// than SNLength) is refused at START with the page's message, no drive run;
// a mask with fewer numbers than drives is refused before any drive is
// touched (one '#' gives 36: enough for four, each drawn once).
TEST_F(SerialSourcesTest, RandomSerialNumbersFollowTheMaskOrAreRefused) {
    struct Case {
        const char* mask;
        int length;
        const char* refusal; // empty: the run goes on
        bool untouched = false; // refused before any command reached a drive
    };
    const Case cases[] = {
        {"%%%%%%%QRTS#########", 20, ""},
        {"QRTS%%%%%%%#########", 20, ""},
        {"QRTS################", 20, ""},
        {"AB%%#%%%%#%#", 12, ""}, // the '%' split by '#': still the stamp in order
        {"QRTS%%%%%%%#", 12, ""},
        {"QRTS%%%%%%%%########", 20, "Mount Time Mask (8) > 7"},
        {"QRTS%%%%%%%########", 20, "Mask length(19) != SNLength20"},
        {"QRTS%%%%%%%", 11, "Mask(#) length(0) gives 1 SN < 4 devices", true},
        {"QRTSAAAAAAAAAAAAAAAA", 20, "Mask(#) length(0) gives 1 SN < 4 devices", true},
    };
    auto commands = [&] {
        uint64_t n = 0;
        for (int d = 1; d <= 4; ++d)
            n += world_->FindDrive("d" + std::to_string(d))->CommandCount();
        return n;
    };
    AddDrives(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        SetKey("EnDownload", "1");
        SetKey("IDEMACapacity", "2000");
        SetKey("EnNoCheckPartition", "1");
        SetKey("SNInputMode", "7");
        SetKey("SerialNumString", c.mask);
        SetKey("SNLength", std::to_string(c.length));
        TMainForm form;
        Open(form);
        WriteSystemImage(form);
        ASSERT_EQ(g_nReadyDriveNum, 4);
        const std::string stamp(qd::TextOf(AP_INIState.SNTimeString));
        ASSERT_EQ(stamp.size(), 7u);
        ForgetDeviceEvents();
        const uint64_t before = commands();
        const Run run = Start(form);
        if (*c.refusal) {
            if (c.untouched) {
                EXPECT_EQ(commands(), before) << "a drive was touched before the refusal";
            }
            EXPECT_EQ(run.started, 0);
            EXPECT_EQ(form.Engine()->Tally().runs, 0);
            EXPECT_EQ(prompt_.Messages(), std::vector<QString>{QString::fromLatin1(c.refusal)});
            continue;
        }
        EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages().front().toStdString();
        ASSERT_EQ(run.started, 4);
        ASSERT_EQ(run.serials.size(), 4u);
        const std::string mask = c.mask;
        for (const std::string& sn : run.serials) {
            ASSERT_EQ(sn.size(), static_cast<size_t>(c.length)) << sn;
            size_t percent = 0;
            for (size_t i = 0; i < mask.size(); ++i) {
                if (mask[i] == '%')
                    EXPECT_EQ(sn[i], stamp[percent++]) << sn << " at " << i;
                else if (mask[i] == '#')
                    EXPECT_NE(std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ").find(sn[i]), std::string::npos)
                        << sn << " at " << i;
                else
                    EXPECT_EQ(sn[i], mask[i]) << sn << " at " << i;
            }
        }
        EXPECT_EQ(std::set<std::string>(run.serials.begin(), run.serials.end()).size(), 4u) << "numbers repeat";
    }
}

// Counting serial numbers: a mask whose '#' count cannot number the run's
// drives is refused before any drive is touched; one drive of them (a
// single slot's START) may take its one number.
TEST_F(SerialSourcesTest, CountingMaskWithTooFewNumbersIsRefused) {
    struct Case {
        const char* mode;
        const char* mask;
        const char* counter;
        uint32_t selected; // g_SelectedDevice
        const char* refusal;
    };
    const Case cases[] = {
        {"1", "QRTS%%%%%%%", "", 0, "Mask(#) length(0) gives 1 SN < 4 devices"},
        {"2", "QRTS%%%%%%%", "", 0, "Mask(#) length(0) gives 1 SN < 4 devices"},
        {"1", "QRTS%%%%%%%", "", 1, ""},
        {"1", "QRTS%%%%%%%#", "1", 0, ""},
    };
    AddDrives(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.mask + " selected " + std::to_string(c.selected));
        SetKey("EnDownload", "1");
        SetKey("IDEMACapacity", "2000");
        SetKey("EnNoCheckPartition", "1");
        SetKey("SNInputMode", c.mode);
        SetKey("SerialNumString", c.mask);
        SetKey("SerialNum", c.counter);
        SetKey("SNLength", std::to_string(std::string(c.mask).size()));
        SetKey("EnMaxSN", "0");
        TMainForm form;
        Open(form);
        WriteSystemImage(form);
        ForgetDeviceEvents();
        uint64_t before = 0;
        for (int d = 1; d <= 4; ++d)
            before += world_->FindDrive("d" + std::to_string(d))->CommandCount();
        g_SelectedDevice = c.selected;
        const Run run = Start(form);
        g_SelectedDevice = 0;
        if (*c.refusal) {
            uint64_t after = 0;
            for (int d = 1; d <= 4; ++d)
                after += world_->FindDrive("d" + std::to_string(d))->CommandCount();
            EXPECT_EQ(after, before) << "a drive was touched before the refusal";
            EXPECT_EQ(run.started, 0);
            EXPECT_EQ(prompt_.Messages(), std::vector<QString>{QString::fromLatin1(c.refusal)});
            continue;
        }
        EXPECT_TRUE(prompt_.Messages().empty()) << prompt_.Messages().front().toStdString();
        EXPECT_EQ(run.started, c.selected ? 1 : 4);
    }
}

} // namespace
} // namespace qd::lineforge
