// Runs through START that go past the clean MPT flow: faults at the
// preparation's later steps, the sorting firmware items, MDI, the partition
// step before the workers start, the automatic start, and the window closed
// while a run is active.
#include "lineforge/run/error_table.h"
#include "lineforge/run/item_flow.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/main_globals.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "sim/drive_model.h"
#include "sim/faults.h"
#include "sim/nvme_controller.h"
#include "sim/volume_model.h"
#include "tests/lineforge/run_engine_fixture.h"
#include "tests/support/trace_capture.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qd::lineforge {
namespace {

class RunStepsTest : public RunEngineTest {
  protected:
    sim::NvmeController& Ctrl(int drive) {
        return sim::ModelOf(*world_->FindDrive("d" + std::to_string(drive)))->Controller();
    }
    void FreshSettings() {
        std::filesystem::copy_file(std::filesystem::path(QD_SOURCE_DIR) / "testdata/toolfolder/ZEDERE.ini",
                                   Tool("ZEDERE.ini"), std::filesystem::copy_options::overwrite_existing);
    }
    const PORT_DEV_INFO& Rec(int drive) { return g_PortDevInfo[PortOfSlot(SlotOfDrive(drive))]; }
    int PortOf(int drive) { return PortOfSlot(SlotOfDrive(drive)); }
};

// ------------------------------------------------------------ preparation

struct PrepCase {
    const char* name;
    std::function<void()> setup; // keys and drive d1's faults
    int row;                                  // d1's nErrorItem
    int slotByte;                             // -1: no error record kept; else its out[0]
};

TEST_F(RunStepsTest, APreparationStepThatFailsStopsItsDriveWithItsRow) {
    // Every case strikes drive d1 only; d2 runs the same flow to its end.
    const std::array<uint8_t, 16>& chip = kQrt8208Signatures[1];
    auto setChip = [&](sim::NvmeController& c) {
        for (int w = 0; w < 4; ++w)
            c.Checks().efuses[static_cast<uint8_t>(24 + w)] = {chip[4 * w], chip[4 * w + 1], chip[4 * w + 2],
                                                               chip[4 * w + 3]};
    };
    const PrepCase cases[] = {
        {"SLT log with a failed result word (its third byte)",
         [this] {
             SetKey("EnCheckSLT", "1");
             Ctrl(1).SetVendorLogPage(0xD0, {0, 0, 1, 0});
         },
         ROW_SLT, -1},
        // A result page that does not come is no passed result.
        {"SLT result page refused",
         [this] {
             SetKey("EnCheckSLT", "1");
             Faults(1).Add({sim::FaultSite::Admin, 0x02, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 0, -1});
         },
         ROW_SLT, -1},
        {"OEM efuse set while encryption is off",
         [this] { Ctrl(1).Checks().SetEfuseWord(proc::kOemEfuse, 0x5A); }, ROW_ENCRYPTION_EFUSE, 1},
        {"OEM efuse clear while encryption is on",
         [this] {
             SetKey("EncryptionMode", "1");
             Ctrl(2).Checks().SetEfuseWord(proc::kOemEfuse, 0x5A);
         },
         ROW_ENCRYPTION_EFUSE, 0},
        {"QRT8208 chip above 800 MHz",
         [&, this] {
             SetKey("EncryptionMode", "2");
             SetKey("Clock", "801");
             setChip(Ctrl(1));
             setChip(Ctrl(2));
             Ctrl(2).Checks().efuses[27][0] ^= 0x40; // one byte off the signature
         },
         ROW_CHIP_EFUSE, -1},
        {"GPIO strap off the flash part's code",
         [this] { Ctrl(1).SetRegister(REG_GPIO_PIN_BASE + 4 * 7, 1); }, ROW_GPIO, -1},
        // Last: the pin stays unreadable.
        {"GPIO 16 cannot be read",
         [this] {
             Ctrl(1).SetRegister(REG_GPIO_PIN_BASE + 4 * 7, 0);
             Ctrl(1).SetRegisterUnreadable(REG_GPIO_PIN_BASE + 4 * 16);
         },
         ROW_GPIO, -1},
    };
    AddDrives(2);
    for (const PrepCase& c : cases) {
        SCOPED_TRACE(c.name);
        FreshSettings();
        SetKey("EnFlashTest", "1");
        for (int d : {1, 2}) {
            Ctrl(d).Checks().efuses.clear();
            Ctrl(d).SetVendorLogPage(0xD0, {});
            Faults(d).Clear();
        }
        c.setup();
        TMainForm form;
        Open(form);
        for (int p = 0; p < MAX_PORTS; ++p)
            if (ErrorSlotTable[p][c.row]) std::memset(ErrorSlotTable[p][c.row], 0xEE, 16);
        form.ExecuteButtonClick();
        const PORT_DEV_INFO& bad = Rec(1);
        EXPECT_EQ(bad.nStatus, STATUS_FAIL);
        EXPECT_EQ(bad.nErrorItem, c.row);
        // A stopping step: no item after it ran.
        EXPECT_EQ(bad.nItemState[ITEM_ROW_CALIBRATION], ITEM_NOT_RUN);
        EXPECT_EQ(bad.nItemState[ITEM_ROW_FLASH_INTERFACE], ITEM_NOT_RUN);
        const uint8_t* slot = ErrorSlotTable[PortOf(1)][c.row];
        if (c.slotByte < 0)
            EXPECT_EQ(slot[0], 0xEE) << "no error record";
        else
            EXPECT_EQ(slot[0], c.slotByte);
        const auto snap = SlotDisplays().Snapshot();
        EXPECT_EQ(snap[SlotOfDrive(1)].colour, COLOUR_RED);
        // The other drive ran to its end untouched.
        EXPECT_EQ(Rec(2).nStatus, STATUS_PASS);
        EXPECT_EQ(Rec(2).nItemState[ITEM_ROW_FLASH_INTERFACE], ITEM_PASS);
        EXPECT_EQ(snap[SlotOfDrive(2)].colour, COLOUR_LIME);
    }
}

TEST_F(RunStepsTest, TheChipCheckPassesAtItsBoundAndFailsWhenAWordCannotBeRead) {
    // A QRT8208 chip at 800 MHz passes; at 801 it fails. An efuse word that
    // cannot be read leaves the chip unknown: the drive fails at any clock
    // (it once passed, and a QRT8208 then ran above its limit).
    struct Case {
        const char* clock;
        bool readFault;
        int status;
    } cases[] = {{"800", false, STATUS_PASS},
                 {"801", false, STATUS_FAIL},
                 {"801", true, STATUS_FAIL},
                 {"800", true, STATUS_FAIL}};
    AddDrives(1);
    const std::array<uint8_t, 16>& chip = kQrt8208Signatures[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clock << " " << c.readFault);
        FreshSettings();
        SetKey("EncryptionMode", "2");
        SetKey("Clock", c.clock);
        Ctrl(1).Checks().efuses.clear();
        for (int w = 0; w < 4; ++w)
            Ctrl(1).Checks().efuses[static_cast<uint8_t>(24 + w)] = {chip[4 * w], chip[4 * w + 1], chip[4 * w + 2],
                                                                     chip[4 * w + 3]};
        Faults(1).Clear();
        // The efuse reads of the run: the OEM word, then words 24 to 27;
        // the third of those (word 26) fails.
        if (c.readFault) Faults(1).Add({sim::FaultSite::Vendor, 0x4F, sim::FaultKind::NvmeStatus, 0x0006, 0, 0, 3, 1});
        TMainForm form;
        Open(form);
        form.ExecuteButtonClick();
        EXPECT_EQ(Rec(1).nStatus, c.status);
        EXPECT_EQ(Rec(1).nErrorItem, c.status == STATUS_PASS ? 0 : ROW_CHIP_EFUSE);
    }
}

// ------------------------------------------------------------ partitions

class PartitionStepTest : public RunStepsTest {
  protected:
    // Sector 0 of drive dN: an MBR with an NTFS partition, one the host sees.
    void PutNtfs(int drive) {
        std::array<uint8_t, 512> mbr{};
        mbr[446 + 4] = 0x07;
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        ASSERT_TRUE(sim::ModelOf(*world_->FindDrive("d" + std::to_string(drive)))->Write(0, mbr, {}));
        world_->VolumeModel().AddPartition(Disk(drive), 1);
    }
    bool SectorZeroBlank(int drive) {
        std::array<uint8_t, 512> s{};
        EXPECT_TRUE(sim::ModelOf(*world_->FindDrive("d" + std::to_string(drive)))->Read(0, s, {}));
        return std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0; });
    }
    std::string Disk(int drive) { return world_->BlockNodeOf("d" + std::to_string(drive)); }
};

TEST_F(PartitionStepTest, ZeroingTouchesOnlyTheRunsDrivesAndRescansEach) {
    AddDrives(3);
    for (int d : {1, 2, 3})
        PutNtfs(d);
    SetKey("EnDeleteVolumeBeforeMP", "1");
    SetKey("DelVolumeMode", "0");
    TMainForm form;
    Open(form);
    // A run of d1 and d3 only.
    g_SelectedDevice = static_cast<uint16_t>(1u << SlotOfDrive(1) | 1u << SlotOfDrive(3));
    form.ExecuteButtonClick();
    g_SelectedDevice = 0;
    EXPECT_TRUE(SectorZeroBlank(1));
    EXPECT_FALSE(SectorZeroBlank(2));
    EXPECT_TRUE(SectorZeroBlank(3));
    EXPECT_EQ(world_->VolumeModel().Rescans(Disk(1)), 1);
    EXPECT_EQ(world_->VolumeModel().Rescans(Disk(2)), 0);
    EXPECT_EQ(world_->VolumeModel().Rescans(Disk(3)), 1);
    EXPECT_EQ(AP_INIState.TotalTestCount, 2u);
    EXPECT_EQ(Rec(2).nItemState[ITEM_ROW_CALIBRATION], ITEM_NOT_RUN);
}

TEST_F(PartitionStepTest, ALayoutThatStaysEndsStartAfterFiveDeletions) {
    // The partition check reads the drive's own sector 0, which deleting
    // the host's layout does not change: the deletion never helps.
    AddDrives(2);
    PutNtfs(2);
    SetKey("EnDeleteVolumeBeforeMP", "1");
    SetKey("DelVolumeMode", "1");
    TMainForm form;
    Open(form);
    prompt_.Clear();
    form.ExecuteButtonClick();
    EXPECT_EQ(world_->VolumeModel().LayoutDeletions(Disk(2)), 5);
    EXPECT_EQ(world_->VolumeModel().LayoutDeletions(Disk(1)), 0);
    EXPECT_EQ(prompt_.Messages(),
              std::vector<QString>{QStringLiteral("Please remove the #%1 SSD's disk partition (NTFS) before initialize the SSD.")
                                       .arg(PortOf(2) + 1)});
    // START stopped before any worker.
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    EXPECT_EQ(Rec(1).nItemState[ITEM_ROW_CALIBRATION], ITEM_NOT_RUN);
    EXPECT_TRUE(form.findChild<QPushButton*>(QStringLiteral("ExecuteButton"))->isEnabled());
}

TEST_F(PartitionStepTest, AnUnreadablePartitionCheckStopsStartOnlyWhereThePartitionIsKept) {
    // d2's sector 0 does not read once: whether it holds the partition is
    // unknown. Kept partitions stop START; deleted ones let the run go on
    // (the operator agreed to lose them), the drive not written.
    AddDrives(2);
    PutNtfs(2);
    for (const bool deleteVolumes : {false, true}) {
        SCOPED_TRACE(deleteVolumes ? "volumes deleted" : "partitions kept");
        SetKey("EnDeleteVolumeBeforeMP", deleteVolumes ? "1" : "0");
        SetKey("DelVolumeMode", "0");
        TMainForm form;
        Open(form);
        prompt_.Clear();
        Faults(2).Clear();
        Faults(2).Add({sim::FaultSite::Io, 0x02, sim::FaultKind::TransportError, 0x0006, 0, 0, 0, 1});
        test::TraceCapture trace;
        const uint32_t runs = AP_INIState.TotalTestCount;
        form.ExecuteButtonClick();
        EXPECT_TRUE(trace.Contains(("#########Port(" + std::to_string(PortOf(2) + 1) + ") - partition check read fail").c_str()));
        EXPECT_FALSE(SectorZeroBlank(2));
        if (deleteVolumes) {
            EXPECT_TRUE(prompt_.Messages().empty());
            EXPECT_EQ(AP_INIState.TotalTestCount, runs + 2);
        } else {
            EXPECT_EQ(prompt_.Messages(),
                      std::vector<QString>{
                          QStringLiteral("The #%1 SSD's disk partition could not be checked before initialize the SSD.")
                              .arg(PortOf(2) + 1)});
            EXPECT_EQ(AP_INIState.TotalTestCount, runs);
        }
    }
}

TEST_F(PartitionStepTest, ClosingTheWindowWhileStartStillChecksStartsNoWorker) {
    // START's waits serve events: the window is closed in one, before any
    // worker has started. In a drive job the job is stopped and START ends
    // there; in the rescan's wait the window asks first.
    const struct {
        bool inJob;
        const char* trace;
    } cases[] = {{true, "START stopped in the partition step"}, {false, "window closing, no run"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inJob ? "in a drive job" : "in the rescan's wait");
        if (!world_->FindDrive("d1")) AddDrives(2);
        PutNtfs(1);
        SetKey("EnDeleteVolumeBeforeMP", "1");
        SetKey("DelVolumeMode", "0");
        TMainForm form;
        Open(form);
        form.show();
        prompt_.Clear();
        prompt_.Queue(ui::PromptAnswer::Yes());
        test::TraceCapture trace;
        bool visibleInStart = false;
        bool closed = false;
        QTimer closer;
        closer.setInterval(0);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (closed || (!c.inJob && (form.ScanRunning() || !SectorZeroBlank(1)))) return;
            closed = true;
            form.close();
            visibleInStart = form.isVisible();
        });
        closer.start();
        form.ExecuteButtonClick();
        closer.stop();
        EXPECT_TRUE(closed);
        EXPECT_TRUE(visibleInStart);
        if (c.inJob) {
            EXPECT_TRUE(prompt_.Calls().empty());
        } else {
            ASSERT_EQ(prompt_.Calls().size(), 1u);
            EXPECT_EQ(prompt_.Calls()[0].buttons, ui::BoxButtons::YesNo);
        }
        EXPECT_TRUE(trace.Contains(c.trace));
        EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
        EXPECT_EQ(Rec(1).nItemState[ITEM_ROW_CALIBRATION], ITEM_NOT_RUN);
        EXPECT_EQ(Rec(2).nItemState[ITEM_ROW_CALIBRATION], ITEM_NOT_RUN);
        QApplication::processEvents();
        EXPECT_FALSE(form.isVisible());
    }
}

// ------------------------------------------------------- automatic start

TEST_F(RunStepsTest, TheAutomaticStartRunsOnlyWhenStartIsAllowed) {
    AddDrives(1);
    TMainForm form;
    Open(form);
    auto* timer = form.findChild<QTimer*>(QStringLiteral("AutoTestTimer"));
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 3500);
    // Not asked for: the tick does nothing.
    gJMGlobal.bAutoExecute = 0;
    timer->start();
    form.AutoTestTimerTimer();
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    EXPECT_TRUE(timer->isActive());
    // START locked: nothing either.
    gJMGlobal.bAutoExecute = 1;
    auto* start = form.findChild<QPushButton*>(QStringLiteral("ExecuteButton"));
    start->setEnabled(false);
    form.AutoTestTimerTimer();
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    start->setEnabled(true);
    // Now it runs once and switches itself off.
    form.AutoTestTimerTimer();
    EXPECT_EQ(AP_INIState.TotalTestCount, 1u);
    EXPECT_EQ(Rec(1).nStatus, STATUS_PASS);
    EXPECT_FALSE(timer->isActive());
    gJMGlobal.bAutoExecute = 0;
}

// ----------------------------------------------- closing during a run

// Two drives; the window is closed while the run goes on and the question
// is answered; then the run ends (stopped or not) and START returns.
class CloseDuringRunTest : public StoppedRunTest {
  protected:
    // Whether the window was still shown right after the close.
    bool CloseDuringRun(ui::PromptAnswer answer, bool& runningAfterClose) {
        AddDrives(2);
        SetKey("EnFlashTest", "1");
        form_ = std::make_unique<TMainForm>();
        TMainForm& form = *form_;
        Open(form);
        form.show();
        prompt_.Clear();
        prompt_.Queue(answer);
        bool visible = false;
        // Closed once the workers run (START's drive jobs before them end
        // START without a question).
        RunWith(
            form,
            [&] {
                form.close();
                visible = form.isVisible();
                runningAfterClose = form.Engine()->IsRunning();
            },
            [&] { return form.Engine()->IsRunning(); });
        EXPECT_EQ(prompt_.Calls().size(), 1u);
        EXPECT_EQ(prompt_.Calls().at(0).buttons, ui::BoxButtons::YesNo);
        return visible;
    }
    void TearDown() override {
        form_.reset(); // before the tool folder goes
        StoppedRunTest::TearDown();
    }
    const PORT_DEV_INFO& Rec(int drive) { return g_PortDevInfo[PortOfSlot(SlotOfDrive(drive))]; }
    std::unique_ptr<TMainForm> form_;
};

TEST_F(CloseDuringRunTest, NoKeepsTheRunAndTheWindow) {
    bool running = false;
    EXPECT_TRUE(CloseDuringRun(ui::PromptAnswer::No(), running));
    EXPECT_TRUE(running);
    // The run went on to its end.
    for (int d : {1, 2})
        EXPECT_EQ(Rec(d).nStatus, STATUS_PASS) << d;
    QApplication::processEvents();
    EXPECT_TRUE(form_->isVisible());
}

TEST_F(CloseDuringRunTest, YesStopsJoinsAndClosesAfterStartReturned) {
    bool running = false;
    // The window stays while the workers are stopped and joined.
    EXPECT_TRUE(CloseDuringRun(ui::PromptAnswer::Yes(), running));
    EXPECT_FALSE(form_->Engine()->IsRunning());
    for (int d : {1, 2}) {
        EXPECT_EQ(Rec(d).nErrorItem, ERROR_ROW_STOP) << d;
        EXPECT_EQ(Rec(d).nStatus, STATUS_FAIL) << d;
    }
    EXPECT_EQ(AP_INIState.TotalTestCount, 2u);
    // START has returned; the close follows from the event loop.
    QApplication::processEvents();
    EXPECT_FALSE(form_->isVisible());
}

// ------------------------------------------------ sorting firmware items

class CountingSortPoll final : public SortStatusPoll {
  public:
    void SORTStatusClick() override { ++clicks; }
    int clicks = 0;
};

TEST_F(RunStepsTest, TheSortingFirmwareCheckJudgesItsStatusPage) {
    // The drive's loader blocks boot the sorting firmware, whose status page
    // the item reads; a pattern that did not load fails the item only.
    struct Case {
        const char* name;
        FW_MODE boots;
        std::array<uint8_t, 5> status; // "SORT" and the state byte
        int item;
        int driveStatus;
        int row;
    } cases[] = {
        {"pattern loaded", FW_MODE_RDT, {'S', 'O', 'R', 'T', 1}, ITEM_PASS, STATUS_PASS, 0},
        {"pattern not loaded", FW_MODE_RDT, {'S', 'O', 'R', 'T', 7}, ITEM_FAIL, STATUS_PASS, 0},
        {"no sorting log", FW_MODE_RDT, {'S', 'O', 'R', 'X', 1}, ITEM_FAIL, STATUS_PASS, 0},
        {"no sorting firmware", FW_MODE_LOADER, {'S', 'O', 'R', 'T', 1}, ITEM_FAIL, STATUS_FAIL, ITEM_ROW_CHECK_RDT_FW},
    };
    AddDrives(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshSettings();
        SetKey("ToolMode", "1");
        SetKey("EnCheckRDTFW", "1");
        SetKey("RunSortingMode", "0");
        for (int d : {1, 2}) {
            Ctrl(d).SetLoaderBlockFirmware(FW_MODE_RDT);
            auto& status = Ctrl(d).SortingFirmware().status;
            status.fill(0);
            std::memcpy(status.data(), "SORT", 4);
        }
        Ctrl(1).SetLoaderBlockFirmware(c.boots);
        std::memcpy(Ctrl(1).SortingFirmware().status.data(), c.status.data(), c.status.size());
        TMainForm form;
        Open(form);
        form.ExecuteButtonClick();
        EXPECT_EQ(Rec(1).nItemState[ITEM_ROW_CHECK_RDT_FW], c.item);
        EXPECT_EQ(Rec(1).nStatus, c.driveStatus);
        EXPECT_EQ(Rec(1).nErrorItem, c.row);
        EXPECT_EQ(SlotDisplays().Snapshot()[SlotOfDrive(1)].progress, 100);
        EXPECT_EQ(Rec(2).nItemState[ITEM_ROW_CHECK_RDT_FW], ITEM_PASS);
        EXPECT_EQ(Rec(2).nStatus, STATUS_PASS);
    }
}

TEST_F(RunStepsTest, TheSortingConnectionLeavesItsDrivesInTheSortingFirmware) {
    AddDrives(2);
    SetKey("ToolMode", "1");
    SetKey("EnSortingLine", "1");
    SetKey("RunSortingMode", "1");
    for (int d : {1, 2})
        Ctrl(d).SetLoaderBlockFirmware(FW_MODE_RDT);
    Ctrl(2).SetLoaderBlockFirmware(FW_MODE_LOADER); // d2 has no sorting firmware
    CountingSortPoll poll;
    TMainForm form;
    Open(form);
    form.SetSortStatusPoll(&poll);
    form.ExecuteButtonClick();
    EXPECT_EQ(Rec(1).nItemState[ITEM_ROW_SORT_LINE], ITEM_SORT_LINE_RUNNING);
    EXPECT_EQ(Rec(1).nStatus, STATUS_PASS);
    EXPECT_EQ(Ctrl(1).FwMode(), FW_MODE_RDT);
    EXPECT_EQ(Rec(2).nItemState[ITEM_ROW_SORT_LINE], ITEM_FAIL);
    EXPECT_EQ(Rec(2).nErrorItem, ITEM_ROW_SORT_LINE);
    EXPECT_EQ(Rec(2).nStatus, STATUS_FAIL);
    // START then polls the sorting status once and keeps polling.
    EXPECT_EQ(AP_RDT_Param.bSortingLine, 1);
    EXPECT_EQ(poll.clicks, 1);
    EXPECT_TRUE(form.findChild<QTimer*>(QStringLiteral("SortStatusTimer"))->isActive());
    // The run log shows the running sorting connection as "Sort".
    EXPECT_NE(ReadAll(form.RunLog().file).find("\tSort\t"), std::string::npos);
}

// ---------------------------------------------------------------- MDI

TEST_F(RunStepsTest, MdiRunsThroughStartOnTwoDrives) {
    AddDrives(2);
    SetKey("ToolMode", "3");
    SetKey("EnModifyDeviceSetting", "1");
    SetKey("EnModifySN", "1");
    TMainForm form;
    Open(form);
    form.ExecuteButtonClick();
    std::set<std::string> serials;
    for (int d : {1, 2}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(Rec(d).nStatus, STATUS_PASS);
        EXPECT_EQ(Rec(d).nItemState[ITEM_ROW_MODIFY_DEVICE_SETTING], ITEM_PASS);
        const auto& blocks = Ctrl(d).ProductionTests().deviceInfoBlocks;
        ASSERT_EQ(blocks.size(), 1u);
        const std::string sn(reinterpret_cast<const char*>(blocks[0].data()) + 4, 20);
        EXPECT_EQ(sn.substr(0, 4), "QRTS");
        serials.insert(sn);
    }
    EXPECT_EQ(serials.size(), 2u) << "each drive its own serial number";
    EXPECT_EQ(AP_INIState.NumberOfPass, 2u);
}

TEST_F(RunStepsTest, MdiSerialSettingsThatDoNotAgreeStopStart) {
    AddDrives(2);
    SetKey("ToolMode", "3");
    SetKey("EnModifyDeviceSetting", "1");
    SetKey("EnModifySN", "1");
    SetKey("SNLength", "19"); // the mask has 20 characters
    TMainForm form;
    Open(form);
    prompt_.Clear();
    form.ExecuteButtonClick();
    EXPECT_FALSE(prompt_.Messages().empty());
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    for (int d : {1, 2})
        EXPECT_TRUE(Ctrl(d).ProductionTests().deviceInfoBlocks.empty()) << d;
    EXPECT_TRUE(form.findChild<QPushButton*>(QStringLiteral("ExecuteButton"))->isEnabled());
}

// A failed sorting firmware check adds its step before the flow ends (the
// end then shows 100 % whatever the steps were): the drive's last step comes
// after the item failed.
TEST_F(RunStepsTest, AFailedSortingFirmwareCheckAddsItsProgressStep) {
    AddDrives(1);
    SetKey("ToolMode", "1");
    SetKey("EnCheckRDTFW", "1");
    SetKey("RunSortingMode", "0");
    Ctrl(1).SetLoaderBlockFirmware(FW_MODE_LOADER); // the jump to the sorting firmware fails
    TMainForm form;
    Open(form);
    const int slot = SlotOfDrive(1);
    const int port = PortOfSlot(slot);
    std::mutex mu;
    std::vector<int> checkStateAtStep;
    SlotDisplays().SetProgressObserver([&](int s, int) {
        if (s != slot) return;
        std::lock_guard lock(mu);
        checkStateAtStep.push_back(g_PortDevInfo[port].nItemState[ITEM_ROW_CHECK_RDT_FW]);
    });
    form.ExecuteButtonClick();
    SlotDisplays().SetProgressObserver(nullptr);
    ASSERT_EQ(Rec(1).nItemState[ITEM_ROW_CHECK_RDT_FW], ITEM_FAIL);
    EXPECT_EQ(Rec(1).nErrorItem, ITEM_ROW_CHECK_RDT_FW);
    ASSERT_FALSE(checkStateAtStep.empty());
    EXPECT_EQ(std::count(checkStateAtStep.begin(), checkStateAtStep.end(), ITEM_FAIL), 1);
    EXPECT_EQ(checkStateAtStep.back(), ITEM_FAIL);
}

} // namespace
} // namespace qd::lineforge
