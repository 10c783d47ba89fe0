// Production runs through the window: START on simulated drives, the
// workers, the coordinator's wait, STOP, the watchdog, the run limit, the
// run log and the yield.
#include "lineforge/run/error_table.h"
#include "lineforge/run/local_time.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/run/run_coordinator.h"
#include "qdlib/platform/clock.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "tests/lineforge/run_engine_fixture.h"

#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

namespace qd::lineforge {
namespace {

TEST_F(RunEngineTest, MptRunPassesEveryDriveAndWritesTheRunLog) {
    ScopedLocalTime time(FixedTime());
    AddDrives(2);
    SetKey("EnFlashTest", "1");
    SetKey("EnBusTest", "1"); // ticked, yet never run
    TMainForm form;
    Open(form);
    form.ExecuteButtonClick();
    const auto snap = SlotDisplays().Snapshot();
    std::vector<int> ports;
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (PortOfSlot(s) == NO_PORT) continue;
        ports.push_back(PortOfSlot(s));
        EXPECT_EQ(snap[s].colour, COLOUR_LIME) << "slot " << s << " " << snap[s].status;
        EXPECT_EQ(snap[s].status, "Pass");
        EXPECT_EQ(snap[s].progress, 100);
        const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(s)];
        EXPECT_EQ(rec.nStatus, STATUS_PASS);
        EXPECT_EQ(rec.nItemState[ITEM_ROW_CALIBRATION], ITEM_PASS);
        EXPECT_EQ(rec.nItemState[ITEM_ROW_FLASH_INTERFACE], ITEM_PASS);
        EXPECT_EQ(rec.nItemState[ITEM_ROW_BUS_INTERFACE], ITEM_NOT_RUN);
        EXPECT_EQ(rec.nResult, 0); // counted into the yield
    }
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(AP_INIState.TotalTestCount, 2u);
    EXPECT_EQ(AP_INIState.NumberOfPass, 2u);
    // Never run, and read 0 after the run.
    EXPECT_EQ(AP_INIState.EnItem[ITEM_ROW_BUS_INTERFACE], 0u);
    EXPECT_EQ(AP_INIState.EnItem[ITEM_ROW_DRAM_TEST], 0u);

    // The header has one column per check-list entry that names an item.
    const std::string expected = ExpectedRunLog(
        form, ports, {ITEM_ROW_FLASH_MODULE, ITEM_ROW_CALIBRATION, ITEM_ROW_FLASH_INTERFACE});
    EXPECT_EQ(ReadAll(form.RunLog().file), expected);
    // The yield is on disk at the run's end, before any exit (a kill now
    // keeps the run's counts).
    const YieldCounts saved = LoadYieldFile(form.LogFolder() + "ROZOV.log");
    EXPECT_EQ(saved.total, 2u);
    EXPECT_EQ(saved.pass, 2u);
    EXPECT_FALSE(form.Engine()->IsRunning());
    // The run's elapsed time is shown (the virtual clock moved while the drives worked).
    EXPECT_FALSE(form.findChild<ui::LabeledEdit*>(QStringLiteral("ElapsedTimeLabeledEdit"))->Text().isEmpty());
    EXPECT_TRUE(form.findChild<QPushButton*>(QStringLiteral("ExecuteButton"))->isEnabled());
}

TEST_F(RunEngineTest, RunLogHeaderNamesEveryColumnAndRowsCarryTheirCodes) {
    // Rows without a short name still get a header; a stopped drive shows
    // the code of its row; the sorting connection's state 3 reads "Sort".
    EXPECT_EQ(RunLogHeader({2, 46}, false),
              std::string("   No.\t  Port\t\t  StartTime\t\t    EndTime\t    SerialNumber\tCalibration\t") +
                  ErrorRow(46).sItemName + "\tResult\t\r\n");
    EXPECT_EQ(RunLogHeader({5}, true),
              "   No.\t  Port\t\t  StartTime\t\t    EndTime\t\t    Default SN\t    SerialNumber\tFlash\tResult\t\r\n");
    RunLogRowInput in;
    in.number = 7;
    in.port = 3;
    in.startTime = "S";
    in.endTime = "E";
    in.oldSn = "OLD";
    in.serial = "SN1";
    in.itemStates = {ITEM_FAIL, 3, ITEM_PASS, ITEM_NOT_RUN};
    in.nStatus = STATUS_FAIL;
    in.nErrorCode = ERROR_ROW_STOP;
    in.secondDownload = 214;
    EXPECT_EQ(RunLogRow(in, true), "000007\t000003\tS\tE\tOLD\tSN1\tFail\tSort\tPass\t----\tS00\tsecond download link fail\t\r\n");
    in.downloadEnabled = false;
    in.nStatus = STATUS_PASS;
    in.secondDownload = 0;
    in.itemStates = {};
    EXPECT_EQ(RunLogRow(in, false), "000007\t000003\tS\tE\tN/A\tPass\t\r\n");
}

struct FlowFault {
    const char* name;
    bool preformat;
    int row;            // the failed drive's nErrorItem
    int stateAfter;     // the R/W test's state after the failure
};

TEST_F(RunEngineTest, AFailingFlashInterfaceEndsOrContinuesTheFlowByItsKind) {
    // With preformat the loader-block step ends the flow at once; without
    // it every later enabled item is marked failed without running.
    const FlowFault cases[] = {
        {"with preformat", true, ITEM_ROW_FLASH_INTERFACE, ITEM_NOT_RUN},
        {"without", false, ITEM_ROW_FLASH_INTERFACE, ITEM_FAIL},
    };
    for (const FlowFault& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::copy_file(std::filesystem::path(QD_SOURCE_DIR) / "testdata/toolfolder/ZEDERE.ini", Tool("ZEDERE.ini"),
                                   std::filesystem::copy_options::overwrite_existing);
        if (world_->FindDrive("d1") == nullptr) AddDrives(2);
        SetKey("EnFlashTest", "1");
        SetKey("EnPreFormat", c.preformat ? "1" : "0");
        SetKey("EnRWTest", "1");
        // The flash diagnostic's second item fails on d1 only.
        Faults(1).Clear();
        Faults(1).Add({sim::FaultSite::Vendor, 0x21, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 1, 1});
        TMainForm form;
        Open(form);
        form.ExecuteButtonClick();
        const int bad = SlotOfDrive(1), good = SlotOfDrive(2);
        ASSERT_GE(bad, 0);
        ASSERT_GE(good, 0);
        const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(bad)];
        EXPECT_EQ(rec.nStatus, STATUS_FAIL);
        EXPECT_EQ(rec.nErrorItem, c.row);
        EXPECT_EQ(rec.nItemState[ITEM_ROW_FLASH_INTERFACE], ITEM_FAIL);
        EXPECT_EQ(rec.nItemState[ITEM_ROW_RW_TEST], c.stateAfter);
        const auto snap = SlotDisplays().Snapshot();
        EXPECT_EQ(snap[bad].status, "(B00) Flash Interface Fail");
        EXPECT_EQ(snap[bad].colour, COLOUR_RED);
        EXPECT_EQ(snap[bad].progress, 100);
        // The other drive is not touched by d1's failure.
        EXPECT_NE(g_PortDevInfo[PortOfSlot(good)].nErrorItem, c.row);
    }
}

TEST_F(StoppedRunTest, StopMarksEveryLiveWorkerAndTheRunEndsJoined) {
    AddDrives(2);
    SetKey("EnFlashTest", "1");
    TMainForm form;
    Open(form);
    bool wasRunning = false;
    RunWith(form, [&] {
        wasRunning = form.Engine()->IsRunning() && form.Engine()->WorkerActive(SlotOfDrive(1));
        form.StopSpeedButtonClick();
    }, [&] { return Running({1, 2}); });
    EXPECT_TRUE(wasRunning);
    for (int d : {1, 2}) {
        const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(SlotOfDrive(d))];
        EXPECT_EQ(rec.nStatus, STATUS_FAIL) << d;
        EXPECT_EQ(rec.nErrorItem, ERROR_ROW_STOP) << d;
    }
    EXPECT_EQ(AP_INIState.TotalTestCount, 2u);
    EXPECT_EQ(AP_INIState.NumberOfPass, 0u);
    EXPECT_FALSE(form.Engine()->IsRunning());
    EXPECT_FALSE(form.TimerArmed(SlotOfDrive(1) + 1));
    const std::string log = ReadAll(form.RunLog().file);
    EXPECT_NE(log.find("\tS00\t\r\n"), std::string::npos) << log;
}

TEST_F(StoppedRunTest, TheWatchdogEndsOneWorkerWithRow59) {
    AddDrives(2);
    SetKey("EnFlashTest", "1");
    TMainForm form;
    Open(form);
    const int slot = SlotOfDrive(2);
    bool armed = false;
    RunWith(
        form,
        [&] {
            armed = form.TimerArmed(slot + 1);
            form.OnTimer(slot + 1);
        },
        [&] { return form.TimerArmed(slot + 1); });
    EXPECT_TRUE(armed);
    const PORT_DEV_INFO& hit = g_PortDevInfo[PortOfSlot(slot)];
    EXPECT_EQ(hit.nErrorItem, ERROR_ROW_TIMEOUT);
    EXPECT_EQ(hit.nStatus, STATUS_FAIL);
    // The other worker ran to its end.
    EXPECT_EQ(g_PortDevInfo[PortOfSlot(SlotOfDrive(1))].nStatus, STATUS_PASS);
    EXPECT_EQ(AP_INIState.NumberOfPass, 1u);
}

TEST_F(StoppedRunTest, TheRunLimitEndsLiveWorkersRedAtFullProgress) {
    AddDrives(1);
    SetKey("EnFlashTest", "1");
    SetKey("EnCheckMPTRunTimes", "1");
    SetKey("MaxRunTimes", "5");
    TMainForm form;
    Open(form);
    const int slot = SlotOfDrive(1);
    RunWith(form, [&] {
        // Six seconds pass while the worker waits.
        static_cast<platform::VirtualClock&>(platform::GetClock()).Advance(6000);
        form.Engine()->CheckRunLimit();
    }, [&] { return Running({1}); });
    const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(slot)];
    EXPECT_EQ(rec.nStatus, STATUS_FAIL);
    EXPECT_EQ(rec.nErrorItem, 0); // the limit records no row
    const auto snap = SlotDisplays().Snapshot();
    EXPECT_EQ(snap[slot].colour, COLOUR_RED);
    EXPECT_EQ(snap[slot].progress, 100);
    EXPECT_EQ(AP_INIState.TotalTestCount, 1u);
}

TEST_F(StoppedRunTest, ADriveUnpluggedMidRunFailsAndItsWorkerJoins) {
    AddDrives(2);
    SetKey("EnFlashTest", "1");
    TMainForm form;
    Open(form);
    RunWith(form, [&] { ASSERT_TRUE(world_->Unplug("d2")); }, [&] { return Running({1, 2}); });
    EXPECT_EQ(g_PortDevInfo[PortOfSlot(SlotOfDrive(1))].nStatus, STATUS_PASS);
    const int slot2 = [&] {
        for (int s = 0; s < MAX_SLOTS; ++s)
            if (PortOfSlot(s) != NO_PORT && s != SlotOfDrive(1)) return s;
        return -1;
    }();
    ASSERT_GE(slot2, 0);
    EXPECT_EQ(g_PortDevInfo[PortOfSlot(slot2)].nStatus, STATUS_FAIL);
    EXPECT_FALSE(form.Engine()->IsRunning());
}

TEST_F(RunEngineTest, ThermalSettingsCheck) {
    struct Case {
        uint8_t minT, maxT, mid, high, low, nandHigh;
        bool ok;
    } cases[] = {
        {10, 50, 1, 2, 1, 2, true},    {60, 50, 1, 2, 1, 2, false}, {200, 50, 1, 2, 1, 2, true},
        {127, 50, 1, 2, 1, 2, false},  {10, 50, 3, 2, 1, 2, false}, {10, 50, 1, 2, 3, 2, false},
        {50, 50, 2, 2, 2, 2, true},
    };
    for (const Case& c : cases) {
        AP_INI_STATE s{};
        s.MinThermal = c.minT;
        s.MaxThermal = c.maxT;
        s.throttle_lv_mid = c.mid;
        s.throttle_lv_high = c.high;
        s.NandTempLow = c.low;
        s.NandTempHigh = c.nandHigh;
        EXPECT_EQ(CheckThermalSettings(s), c.ok) << int(c.minT) << " " << int(c.maxT);
    }
}

TEST_F(RunEngineTest, DeviceNumberChecks) {
    using E = std::vector<std::pair<bool, std::string>>;
    EXPECT_EQ(DeviceNumberCheck(E{{true, "1"}, {true, "16"}}), "");
    EXPECT_EQ(DeviceNumberCheck(E{{true, ""}}), "Device number can't be empty!");
    for (const char* bad : {"0", "-1", "17", "1x"})
        EXPECT_EQ(DeviceNumberCheck(E{{true, bad}}), "Device number must be 1 to 16!") << bad;
    EXPECT_EQ(DeviceNumberCheck(E{{true, "3"}, {true, "3"}}), "Device number is duplicated!");
    EXPECT_EQ(DeviceNumberCheck(E{{false, ""}, {true, "3"}}), "");
    // A disabled edit need not hold a number, but one it holds is checked
    // as the port-map save checks it.
    EXPECT_EQ(DeviceNumberCheck(E{{false, "17"}, {true, "3"}}), "Device number must be 1 to 16!");
    EXPECT_EQ(DeviceNumberCheck(E{{false, "3"}, {true, "3"}}), "Device number is duplicated!");
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

TEST_F(RunEngineTest, SortAndQcRunsEndWithAVerdictOnEveryDrive) {
    struct Case {
        const char* mode;
        int expectedStatus;
    } cases[] = {{"1", STATUS_PASS}, {"2", STATUS_PASS}};
    AddDrives(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::copy_file(std::filesystem::path(QD_SOURCE_DIR) / "testdata/toolfolder/ZEDERE.ini",
                                   Tool("ZEDERE.ini"), std::filesystem::copy_options::overwrite_existing);
        SetKey("ToolMode", c.mode);
        TMainForm form;
        Open(form);
        form.ExecuteButtonClick();
        const auto snap = SlotDisplays().Snapshot();
        for (int d : {1, 2}) {
            const int s = SlotOfDrive(d);
            ASSERT_GE(s, 0);
            EXPECT_EQ(g_PortDevInfo[PortOfSlot(s)].nStatus, c.expectedStatus) << snap[s].status;
            EXPECT_EQ(snap[s].progress, 100);
        }
        EXPECT_FALSE(form.Engine()->IsRunning());
    }
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

// Two productions of the same drive: the second finds the first one's
// serial number in the firmware parameter page it wrote ("Default SN"), and
// the table check passes on the loader blocks each download left.
TEST_F(RunEngineTest, TheSecondRunsDefaultSnIsTheSerialTheFirstRunWrote) {
    ScopedLocalTime time(FixedTime());
    AddDrives(1);
    for (const char* item : {"EnPreFormat", "EnDownload", "EnCheckTables"})
        SetKey(item, "1");
    SetKey("IDEMACapacity", "2000");
    // Each program life starts without port buffers (an earlier test's
    // window may have left its own) and its window allocates them.
    ASSERT_TRUE(FreePortBuffers());
    std::vector<std::vector<std::string>> rows;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        TMainForm form;
        Open(form);
        WriteSystemImage(form);
        form.ExecuteButtonClick();
        const PORT_DEV_INFO& rec = g_PortDevInfo[PortOfSlot(SlotOfDrive(1))];
        EXPECT_EQ(rec.nStatus, STATUS_PASS) << "failed item " << rec.nErrorItem << ", detail " << rec.nErrorDetail;
        EXPECT_EQ(rec.nItemState[ITEM_ROW_CHECK_TABLES], ITEM_PASS);
        // The run's row: No., port, start, end, Default SN, serial number, ...
        std::istringstream log(ReadAll(form.RunLog().file));
        std::string line, last;
        while (std::getline(log, line))
            if (!line.empty() && line != "\r") last = line;
        std::vector<std::string> columns;
        std::istringstream cells(last);
        for (std::string cell; std::getline(cells, cell, '\t');)
            columns.push_back(cell);
        ASSERT_GT(columns.size(), 5u) << last;
        rows.push_back(columns);
        form.FormDestroy(); // the program's end, as main() ends it
    }
    const std::string first = rows[0][5], second = rows[1][5];
    EXPECT_EQ(first.size(), 20u) << first;
    EXPECT_EQ(first.rfind("QRTS", 0), 0u) << first;
    EXPECT_NE(second, first) << "each run writes a serial number of its own";
    EXPECT_EQ(rows[1][4], first);
}

TEST_F(RunEngineTest, SixteenDrivesPassAndTheRunLogHasARowEach) {
    ScopedLocalTime time(FixedTime());
    // Four hubs of four drives; the fixture's hub holds d1..d4.
    AddDrives(4);
    const auto root = world_->AddRootHub();
    for (int h = 0; h < 3; ++h) {
        const auto hub = world_->AddHub(root, h + 1, 4, "x" + std::to_string(h + 2));
        for (int p = 0; p < 4; ++p) {
            sim::DriveIdentity id;
            id.name = "e" + std::to_string(h * 4 + p + 1);
            id.capacityMB = 2000;
            auto drive = world_->Attach(hub, p + 1, id);
            ASSERT_TRUE(drive);
            ASSERT_TRUE(sim::InstallDriveModel(*drive));
        }
    }
    platform::InstallBackend(world_->MakeBackend());
    TMainForm form;
    Open(form);
    ASSERT_EQ(g_nReadyDriveNum, 16);
    form.ExecuteButtonClick();
    const auto snap = SlotDisplays().Snapshot();
    for (int s = 0; s < MAX_SLOTS; ++s) {
        ASSERT_NE(PortOfSlot(s), NO_PORT) << s;
        EXPECT_EQ(snap[s].colour, COLOUR_LIME) << s << " " << snap[s].status;
    }
    EXPECT_EQ(AP_INIState.NumberOfPass, 16u);
    EXPECT_EQ(AP_INIState.TotalTestCount, 16u);
    std::vector<int> ports;
    for (int sl = 0; sl < MAX_SLOTS; ++sl)
        ports.push_back(PortOfSlot(sl));
    EXPECT_EQ(ReadAll(form.RunLog().file),
              ExpectedRunLog(form, ports, {ITEM_ROW_FLASH_MODULE, ITEM_ROW_CALIBRATION}));
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

TEST_F(RunEngineTest, SingleSlotRunsTouchOnlyTheirSlotAndNumberOn) {
    AddDrives(2);
    TMainForm form;
    Open(form);
    const int one = SlotOfDrive(1), two = SlotOfDrive(2);
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    for (int run = 0; run < 2; ++run) {
        g_SelectedDevice = static_cast<uint16_t>(1u << one);
        form.ExecuteButtonClick();
        g_SelectedDevice = 0;
    }
    EXPECT_EQ(AP_INIState.TotalTestCount, 2u);
    EXPECT_EQ(g_PortDevInfo[PortOfSlot(two)].nItemState[ITEM_ROW_CALIBRATION], ITEM_NOT_RUN);
    const std::string log = ReadAll(form.RunLog().file);
    // One row per run, numbered on from the drives counted before it.
    EXPECT_NE(log.find("\r\n000001\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\r\n000002\t"), std::string::npos) << log;
    EXPECT_EQ(log.find("\r\n000003\t"), std::string::npos) << log;
}

} // namespace
} // namespace qd::lineforge

namespace qd::lineforge {
namespace {

TEST_F(RunEngineTest, TheInterfaceClockBoundsOfThePreparation) {
    // 10 and 34 MHz pass; a hertz outside fails row 72 with out[0] = 1.
    struct Case {
        uint32_t hz;
        int row;
    } cases[] = {{34000000, 0}, {10000000, 0}, {34000001, ROW_NAND_INIT}, {9999999, ROW_NAND_INIT}};
    AddDrives(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        sim::ModelOf(*world_->FindDrive("d1"))->Controller().SetInterfaceFrequency(c.hz);
        TMainForm form;
        Open(form);
        form.ExecuteButtonClick();
        const int port = PortOfSlot(SlotOfDrive(1));
        const PORT_DEV_INFO& rec = g_PortDevInfo[port];
        EXPECT_EQ(AP_Instance[port].dwFreq, c.hz);
        if (c.row == 0) {
            EXPECT_EQ(rec.nStatus, STATUS_PASS);
        } else {
            EXPECT_EQ(rec.nStatus, STATUS_FAIL);
            EXPECT_EQ(rec.nErrorItem, c.row);
            EXPECT_EQ(ErrorSlotTable[port][c.row][0], 1);
            // A stopping step: the items after it never ran.
            EXPECT_EQ(rec.nItemState[ITEM_ROW_CALIBRATION], ITEM_NOT_RUN);
        }
    }
}

} // namespace
} // namespace qd::lineforge
