// Flash-interface calibration and the NAND sweep against the simulated
// diagnostic firmware's tasks, and the window judgments on their own.
#include "qdlib/proc/calibration.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/transport/scsi_passthrough.h"
#include "tests/proc/flash_fixture.h"
#include "tests/support/trace_capture.h"

#include <fstream>

namespace qd::test {
namespace {

using namespace calibration;
using Window = std::pair<uint16_t, uint16_t>;

// The simulated drive's default windows (sim/calibration_tasks.cpp): 60
// steps wide at the optimum VREF, centred at 96 + 8 x channel + 2 x slot.
uint32_t DefaultMid(int ch, int slot) {
    // The window covers 60 values, start to start + 59. Channel 1, slot 1 starts at 76 and ends at
    // 135, and its midpoint is 211 / 2 = 105, rounded down.
    const int start = 96 + 8 * ch + 2 * slot - 30;
    return static_cast<uint32_t>((2 * start + 59) / 2);
}

// Two channels x two CEs in the diagnostic firmware; minimum windows of
// 100 x 10 / (2 x 10 + 5) = 40 steps.
struct CalWorld : FlashWorld {
    // The 0x11 fill marks the page as untouched: tests read it back to show that a failed
    // calibration wrote nothing, and that cleared areas were really set to 0.
    std::vector<uint8_t> tmc = std::vector<uint8_t>(TMC_PAGE_BYTES, 0x11);
    std::vector<uint8_t> out = std::vector<uint8_t>(OUT_BUFFER_SIZE, 0);
    uint8_t* savedTmc[4];
    CalWorld() {
        AP_INIState.FlashTestDQSValidTime = 100;
        AP_INIState.FlashTestDQSValidLoop = 3;
        // Ports 0 to 3 share the one page, so a test can run on any of them and look in tmc. The
        // old pointers are kept because AP_Instance is not part of this object.
        for (uint8_t p = 0; p < 4; ++p) {
            savedTmc[p] = AP_Instance[p].pTmcBuf;
            AP_Instance[p].pTmcBuf = tmc.data();
        }
    }
    // The pointers go back before the member vector is freed. Where two worlds live at once, the
    // later one is destroyed first and returns the earlier one's page, then the earlier one
    // returns what it found.
    ~CalWorld() {
        for (uint8_t p = 0; p < 4; ++p)
            AP_Instance[p].pTmcBuf = savedTmc[p];
    }
    sim::CalibrationModel& Model(uint8_t port) { return Ctrl(port).Calibration(); }
    static std::vector<uint8_t> Log() {
        // Byte i is i x 3 + 1 modulo 256, so neighbouring bytes differ and a copy from a wrong
        // offset shows: byte 8 is 25, byte 9 is 28.
        std::vector<uint8_t> log(4096);
        for (size_t i = 0; i < log.size(); ++i)
            log[i] = static_cast<uint8_t>(i * 3 + 1);
        return log;
    }
};

TEST(Calibration, PassFillsTheTmcPageAndTheFileOnEveryCarrier) {
    for (uint8_t port = 0; port < 4; ++port) {
        SCOPED_TRACE(int(port));
        CalWorld cw;
        TempDir dir("calibration");
        std::filesystem::create_directories(dir.path / "DAT");
        CopyText(AP_OtSet.sToolPath, dir.path.string() + "/");
        auto& t = AP_FwSet.timing_setting_after_setfeature;
        t.Vref_Set_en = 1;
        t.Nphy_Bdl_Read_En = 0x13;
        t.Nphy_Bdl_Write_En = 2;
        t.bEnMatrixOdt = 1;
        AP_FwSet.dwMatrixOdt[1][1][0] = 0x77;
        AP_FwSet.dwMatrixOdt[1][0][0] = 0x66;
        AP_FlashSet.bPageSector = 64; // a 32 KB page: the file still holds the 16 KB table
        cw.CountRuns(port, {0x53, 0x54, 0x57});

        ASSERT_TRUE(VP_PROC_CheckCalibration(port, cw.out.data()));
        EXPECT_EQ(cw.out[0], 0);
        const auto& page = cw.tmc;
        EXPECT_EQ(std::memcmp(page.data(), "LDBK FWTMC MARK", 16), 0);
        // ZQ bytes, VREF midpoints (the drive trains each die to VREF 36 +- 13).
        EXPECT_EQ(page[TMC_ZQ], 0x40);
        EXPECT_EQ(page[TMC_ZQ + 31], 0x40 + 31);
        for (int ch = 0; ch < 2; ++ch)
            for (int slot = 0; slot < 2; ++slot)
                EXPECT_EQ(GetLe32(&page[TMC_VREF + 4 * (ch * 16 + slot)]), 36u);
        // Write form of each die: write midpoint, read midpoint, 0, 0.
        for (int ch = 0; ch < 2; ++ch)
            for (int slot = 0; slot < 4; ++slot) {
                // Entries are 16 bytes, 16 slots to a channel: channel 1, slot 1 is entry 17, at
                // byte 272 of the area. Slots 2 and 3 have no die here and hold 0.
                const uint8_t* e = &page[TMC_LCDL + 16 * (ch * 16 + slot)];
                const uint32_t mid = slot < 2 ? DefaultMid(ch, slot) : 0;
                EXPECT_EQ(GetLe32(e), mid) << ch << " " << slot;
                EXPECT_EQ(GetLe32(e + 4), mid) << ch << " " << slot;
                EXPECT_EQ(GetLe32(e + 8), 0u);
            }
        // The BDL write result (selector 2 x 16), sent the BDL read result.
        EXPECT_EQ(page[TMC_BDL + 1], static_cast<uint8_t>(7 + 32));
        // ODT values of channel 1 packed in CE order.
        EXPECT_EQ(GetLe32(&page[TMC_ODT + 64]), 0x66u);
        EXPECT_EQ(GetLe32(&page[TMC_ODT + 68]), 0x77u);
        EXPECT_EQ(GetLe32(&page[TMC_ODT + 72]), 0u);

        // The drive received the read midpoints, then the write form.
        const auto& sent = cw.Model(port).run.lastValues;
        ASSERT_TRUE(sent.count(0) && sent.count(1));
        // Key 0 holds the read midpoints at 4 bytes a die, so entry 17 is at byte 68; key 1 holds
        // the write form, 2048 bytes for 128 entries of 16.
        EXPECT_EQ(GetLe32(&sent.at(0)[4 * 17]), DefaultMid(1, 1));
        EXPECT_EQ(std::memcmp(sent.at(1).data(), &page[TMC_LCDL], 2048), 0);
        // The BDL and LCDL tasks run twice, for read and for write; the VREF task runs once.
        EXPECT_EQ(cw.Runs(port, 0x53), 2);
        EXPECT_EQ(cw.Runs(port, 0x54), 2);
        EXPECT_EQ(cw.Runs(port, 0x57), 1);

        std::ifstream file(dir.path / "DAT" / "tmc_para.bin", std::ios::binary);
        std::vector<uint8_t> saved((std::istreambuf_iterator<char>(file)), {});
        EXPECT_EQ(saved, page);
    }
}

// In the firmware-download tunnel every phase moves 4 KB: the calibration
// and the sweep still run, and the values reach the drive.
TEST(Calibration, RunsInTheTunnel) {
    for (uint8_t port : {0, 2}) {
        CalWorld cw;
        AP_INIState.EnNvmeCmdMode = 1;
        AP_FwSet.timing_setting_after_setfeature.Vref_Set_en = 1;
        AP_FwSet.timing_setting_after_setfeature.Nphy_Bdl_Read_En = 1;
        ASSERT_TRUE(VP_PROC_CheckCalibration(port, cw.out.data()));
        EXPECT_EQ(GetLe32(&cw.tmc[TMC_LCDL + 16 * 17]), DefaultMid(1, 1));
        // Byte 1 of the BDL result is 7 plus the selector, here 1. The byte at 4096 + 1 carries a
        // further 0x40, so a second 4 KB transfer that repeated the first, or landed at a wrong
        // offset, would fail.
        EXPECT_EQ(cw.tmc[TMC_BDL + 1], 7 + 1);
        EXPECT_EQ(cw.tmc[TMC_BDL + 4096 + 1], 7 + 1 + 0x40); // the result's second part
        EXPECT_EQ(GetLe32(&cw.Model(port).run.lastValues.at(0)[4 * 17]), DefaultMid(1, 1));
        std::vector<uint8_t> readResult(WORK_BYTES), writeResult(WORK_BYTES);
        AP_INIState.EnFlashTestVREFRead = 1;
        ASSERT_TRUE(QD_Calibration_Test(port, readResult.data(), writeResult.data(), cw.out.data()));
        EXPECT_EQ(cw.Model(port).run.channelReadVref[1], 36);
    }
}

TEST(Calibration, WithoutVrefBdlAndOdtThoseAreasStayZero) {
    CalWorld cw;
    cw.CountRuns(0, {0x53, 0x57});
    ASSERT_TRUE(VP_PROC_CheckCalibration(0, cw.out.data()));
    EXPECT_EQ(cw.Runs(0, 0x53), 0);
    EXPECT_EQ(cw.Runs(0, 0x57), 0);
    // The page began as 0x11, so zeros here show that these areas were cleared rather than
    // skipped.
    for (uint32_t at : {TMC_BDL, TMC_BDL + BDL_BYTES - 1, TMC_ODT, TMC_VREF, TMC_VREF + 511})
        EXPECT_EQ(cw.tmc[at], 0) << at;
}

// A window exactly the minimum width passes; one step narrower fails with
// the die's record. Channel 1's timing pair {4, 0} gives 100 x 10 / 40 = 25.
TEST(Calibration, NarrowWindowFailsAtTheMinimumWidth) {
    // Both ends count: 100..139 is 40 steps and passes, 100..138 is 39 and fails; on channel 1,
    // 10..34 is exactly 25. In {200, 199} the end lies before the start.
    struct Case {
        bool read;
        int ch;
        Window w;
        bool pass;
    } cases[] = {{true, 0, {100, 139}, true},   {true, 0, {100, 138}, false}, {false, 0, {100, 139}, true},
                 {false, 0, {100, 138}, false}, {true, 1, {10, 34}, true},    {true, 1, {10, 33}, false},
                 {false, 1, {10, 34}, true},    {false, 1, {200, 199}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.read ? "read" : "write") << " ch " << c.ch << " " << c.w.first
                                        << ".." << c.w.second);
        CalWorld cw;
        cw.Model(1).timingPairs[1] = {4, 0};
        const int n = c.ch * 16 + 1;
        (c.read ? cw.Model(1).readWindows : cw.Model(1).writeWindows)[n] = c.w;
        EXPECT_EQ(VP_PROC_CheckCalibration(1, cw.out.data()), c.pass);
        if (c.pass) continue;
        // The record is the code, the number of failing dies, then 6 bytes a die: channel, slot,
        // first and last step as 16-bit little-endian values.
        EXPECT_EQ(cw.out[0], '6');
        EXPECT_EQ(cw.out[1], 1);
        EXPECT_EQ(cw.out[2], c.ch);
        EXPECT_EQ(cw.out[3], 1);
        EXPECT_EQ(GetLe16(&cw.out[4]), c.w.first);
        EXPECT_EQ(GetLe16(&cw.out[6]), c.w.second);
        EXPECT_EQ(cw.tmc[0], 0x11) << "a failure leaves the TMC buffer";
    }
}

TEST(Calibration, FailingDiesAreListedChannelByChannelDieByDie) {
    CalWorld cw;
    auto& m = cw.Model(0);
    // The dies are broken in another order than they are reported in, and in three ways: no window
    // at all (0xFFFF), end before start, and 2 steps where 40 are needed.
    m.readWindows[16 + 1] = {0xFFFF, 0xFFFF};
    m.readWindows[0] = {50, 40};
    m.readWindows[1] = {1, 2};
    ASSERT_FALSE(VP_PROC_CheckCalibration(0, cw.out.data()));
    EXPECT_EQ(cw.out[0], '6');
    EXPECT_EQ(cw.out[1], 3);
    const uint8_t dies[][2] = {{0, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cw.out[2 + 6 * i], dies[i][0]);
        EXPECT_EQ(cw.out[3 + 6 * i], dies[i][1]);
    }
    // The third record starts at byte 2 + 12 = 14; its window's first step follows the channel and
    // slot bytes.
    EXPECT_EQ(GetLe16(&cw.out[2 + 12 + 2]), 0xFFFF);
}

// A channel whose timing pair is 0/0 has no minimum window.
TEST(Calibration, ZeroTimingPairAppliesNoMinimum) {
    CalWorld cw;
    cw.Model(0).timingPairs[1] = {0, 0};
    // 100..104 is 5 steps, far below 40. It passes on channel 1, whose pair is 0/0, and fails when
    // channel 0 gets the same window.
    cw.Model(0).readWindows[16] = {100, 104};
    TraceCapture trace;
    EXPECT_TRUE(VP_PROC_CheckCalibration(0, cw.out.data()));
    EXPECT_TRUE(trace.Contains("pReadTimeValue is Zero Fail!\n"));
    cw.Model(0).readWindows[0] = {100, 104};
    EXPECT_FALSE(VP_PROC_CheckCalibration(0, cw.out.data()));
    EXPECT_EQ(cw.out[2], 0) << "channel 0 keeps its minimum";
}

// Each task's failure leaves its code and the GDP log; the steps after it
// never run.
TEST(Calibration, EachTaskFailureLeavesItsCodeAndTheLog) {
    struct Case {
        const char* what;
        char code;
        bool log;
        std::function<void(CalWorld&)> inject;
    } cases[] = {
        {"BDL read", '0', true,
         [](CalWorld& w) { w.Model(0).faults[sim::CalTask::Bdl] = sim::CalTaskFault::ErrorStatus; }},
        {"BDL write start", '1', true,
         [](CalWorld& w) {
             // One 0x53 command is let through, the start of the BDL read, and the next, the start
             // of the BDL write, is refused.
             w.Faults(0).Add({sim::FaultSite::Vendor, 0x53, sim::FaultKind::NvmeStatus, 0x0002, 0, 0, 1, 1});
         }},
        {"LCDL read", '2', true,
         [](CalWorld& w) { w.Model(0).faults[sim::CalTask::LcdlRead] = sim::CalTaskFault::ErrorStatus; }},
        {"LCDL write", '3', true,
         [](CalWorld& w) { w.Model(0).faults[sim::CalTask::LcdlWrite] = sim::CalTaskFault::ErrorStatus; }},
        {"ZQ", '4', false, [](CalWorld& w) { w.Model(0).zqZero = true; }},
        {"ZQ refused", '4', false,
         [](CalWorld& w) {
             w.Faults(0).Add({sim::FaultSite::Vendor, 0x55, sim::FaultKind::NvmeStatus});
         }},
        {"values refused", '5', false,
         [](CalWorld& w) {
             w.Faults(0).Add({sim::FaultSite::Vendor, 0x58, sim::FaultKind::NvmeStatus});
         }},
        {"write values refused", '5', false,
         [](CalWorld& w) {
             // The first 0x58 command, which sends the read midpoints, passes; the one with the
             // write form is refused. Both refusals end in the same code '5'.
             w.Faults(0).Add({sim::FaultSite::Vendor, 0x58, sim::FaultKind::NvmeStatus, 0x0002, 0, 0, 1});
         }},
        {"VREF", '7', true,
         [](CalWorld& w) { w.Model(0).faults[sim::CalTask::Vref] = sim::CalTaskFault::ErrorStatus; }},
        {"VREF result broken", '7', true,
         [](CalWorld& w) {
             // A result that cannot be fetched counts as a failure of the task, so the log is
             // taken as well.
             w.Faults(0).Add({sim::FaultSite::Vendor, 0x56, sim::FaultKind::TransportError});
         }},
        {"VREF no window", '7', false,
         [](CalWorld& w) {
             // The task itself succeeds and its result is then judged bad on channel 1, slot 1, so
             // there is the code '7' but no log.
             w.Model(0).vrefWindows[17] = {0xFFFF, 0xFFFF};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CalWorld cw;
        cw.Model(0).gdpLog = CalWorld::Log();
        auto& t = AP_FwSet.timing_setting_after_setfeature;
        // VREF and both BDL steps are switched on, because a fault in a step that is switched off
        // would not be met.
        t.Vref_Set_en = 1;
        t.Nphy_Bdl_Read_En = 1;
        t.Nphy_Bdl_Write_En = 1;
        c.inject(cw);
        EXPECT_FALSE(VP_PROC_CheckCalibration(0, cw.out.data()));
        EXPECT_EQ(cw.out[0], c.code);
        // 512 bytes of the log, from its byte 8 on, follow the code. Failures without a log leave
        // that byte as the 0 it was before the run.
        if (c.log)
            EXPECT_EQ(std::memcmp(&cw.out[1], &CalWorld::Log()[8], 512), 0);
        else
            EXPECT_EQ(cw.out[1], 0);
        EXPECT_EQ(cw.tmc[0], 0x11);
    }
}

TEST(Calibration, AFailedTaskWhoseLogCannotBeReadLeavesTheBufferUntouched) {
    CalWorld cw;
    cw.Model(0).faults[sim::CalTask::LcdlRead] = sim::CalTaskFault::ErrorStatus;
    cw.Faults(0).Add({sim::FaultSite::Vendor, 0xE3, sim::FaultKind::NvmeStatus});
    // 600 bytes cover the code and the 512 log bytes, so the check shows that not even the code
    // was written.
    std::fill(cw.out.begin(), cw.out.begin() + 600, 0x3C);
    EXPECT_FALSE(VP_PROC_CheckCalibration(0, cw.out.data()));
    EXPECT_TRUE(std::all_of(cw.out.begin(), cw.out.begin() + 600, [](uint8_t b) { return b == 0x3C; }));
}

// A refused start fails the task at once: nothing is polled or fetched.
TEST(Calibration, ARefusedStartIsAFailureWithoutFetch) {
    CalWorld cw;
    // 0x00 is the status poll and 0x56 the fetch of a result; counting starts before the run so
    // that zero means not sent.
    cw.CountRuns(0, {0x56, 0x00});
    cw.Faults(0).Add({sim::FaultSite::Vendor, 0x54, sim::FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_PROC_CheckCalibration(0, cw.out.data()));
    EXPECT_EQ(cw.out[0], '2');
    EXPECT_EQ(cw.Runs(0, 0x56), 0);
    EXPECT_EQ(cw.Runs(0, 0x00), 0);
}

// A task that stays busy is given up at its poll limit, 100 ms apart; a
// status read that fails, or a stop, ends the poll at once.
TEST(Calibration, PollLimitsOnThePlatformClock) {
    struct Case {
        sim::CalTask task;
        int polls;
        std::function<bool(uint8_t*)> run;
    } cases[] = {
        {sim::CalTask::Vref, VREF_POLLS, [](uint8_t* d) { return nand_vref_task_run(0, 0, d, 4, 100, 1); }},
        {sim::CalTask::LcdlRead, LCDL_POLLS, [](uint8_t* d) { return lcdl_task_run(0, d, 0, 100, 1, 0); }},
        {sim::CalTask::Bdl, BDL_POLLS, [](uint8_t* d) { return bdl_task_run(0, d, 1, 1); }},
    };
    for (const Case& c : cases) {
        CalWorld cw;
        cw.CountRuns(0, {0x00, 0x56});
        cw.Model(0).faults[c.task] = sim::CalTaskFault::NeverDone;
        std::vector<uint8_t> work(WORK_BYTES);
        const uint64_t t0 = platform::NowMs();
        EXPECT_FALSE(c.run(work.data()));
        EXPECT_EQ(cw.Runs(0, 0x00), c.polls);
        EXPECT_EQ(cw.Runs(0, 0x56), 0);
        const uint64_t waited = platform::NowMs() - t0;
        // With a wait of POLL_MS for each poll, the time is at least polls x 100 ms; two more
        // intervals are allowed for the rest of the run.
        EXPECT_GE(waited, uint64_t{POLL_MS} * c.polls);
        EXPECT_LT(waited, uint64_t{POLL_MS} * (c.polls + 2));
    }
    CalWorld cw;
    std::vector<uint8_t> work(WORK_BYTES);
    // A run that succeeds comes first, so the failures after it come from the injected faults and
    // not from the arguments.
    cw.Model(0).taskBusyMs = 0;
    EXPECT_TRUE(lcdl_task_run(0, work.data(), 0, 100, 1, 0));
    cw.Faults(0).Add({sim::FaultSite::Vendor, 0x00, sim::FaultKind::NvmeStatus});
    EXPECT_FALSE(lcdl_task_run(0, work.data(), 0, 100, 1, 0));
    cw.Faults(0).Add({sim::FaultSite::Vendor, 0x00, sim::FaultKind::Hang});
    EXPECT_FALSE(lcdl_task_run(0, work.data(), 0, 100, 1, 0));

    std::stop_source stop;
    // The stop is requested before the task starts, and the scope object must live through the
    // call for the port to see it.
    stop.request_stop();
    qd::transport::ScopedTransportStop scoped(0, stop.get_token());
    EXPECT_FALSE(lcdl_task_run(0, work.data(), 0, 100, 1, 0));
}

TEST(CalibrationJudgment, WindowsAgainstMinimumWidths) {
    SettingsReset reset;
    FlashWorld::Describe(SmallGeometry());
    // 10..29 is 20 steps with midpoint 39 / 2 = 19. A window with end 0 passes with value 0, even
    // under a minimum of 20; 30..10 fails even with minimum 0.
    struct Case {
        Window w;
        uint16_t min;
        bool pass;
        uint32_t mid;
    } cases[] = {{{10, 29}, 20, true, 19}, {{10, 28}, 20, false, 0}, {{0, 0}, 20, true, 0},
                 {{5, 0}, 0, true, 0},     {{30, 10}, 0, false, 0},  {{0xFFFF, 0xFFFF}, 0, false, 0},
                 {{7, 7}, 1, true, 7},     {{7, 7}, 2, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w.first << ".." << c.w.second << " min " << c.min);
        std::array<uint8_t, RESULT_BYTES> result{};
        // Entry 17 is channel 1, slot 1: 4 bytes, first step then last step. The other dies stay
        // 0..0, which passes, so this one decides the result.
        PutLe16(&result[4 * 17], c.w.first);
        PutLe16(&result[4 * 17 + 2], c.w.second);
        // A die on a channel the die map leaves out is never judged.
        PutLe16(&result[4 * 40], 0xFFFF);
        PutLe16(&result[4 * 40 + 2], 0xFFFF);
        std::array<uint8_t, 2048> values{};
        std::array<uint8_t, 1024> out{};
        const uint16_t min[CHANNELS] = {0, c.min};
        EXPECT_EQ(lcdl_rslt_analysis_judgment(result, values, nullptr, 0, min, out.data()), c.pass);
        EXPECT_EQ(GetLe32(&values[4 * 17]), c.mid);
        if (!c.pass) {
            EXPECT_EQ(out[0], '6');
        }
        // The write form carries the read value of the same die.
        std::array<uint8_t, 512> reads{};
        PutLe32(&reads[4 * 17], 0x1234);
        // The buffer is cleared so that a value left by the read form cannot pass for one of the
        // write form.
        values.fill(0);
        lcdl_rslt_analysis_judgment(result, values, reads.data(), 1, min, out.data());
        // The write form uses 16 bytes a die: the midpoint at byte 0, the read value at byte 4.
        // Dies with end 0 are left out of this check.
        if (c.pass && c.w.second != 0) {
            EXPECT_EQ(GetLe32(&values[16 * 17]), c.mid);
            EXPECT_EQ(GetLe32(&values[16 * 17 + 4]), 0x1234u);
        }
    }
}

// The analysis without minimum does not skip a die with end 0; the VREF
// judgment skips it and stops at the first bad die.
TEST(CalibrationJudgment, AnalysisAndVrefJudgment) {
    SettingsReset reset;
    FlashWorld::Describe(SmallGeometry());
    struct Case {
        // {5, 0} tells the two apart: the analysis sees an end before its start and fails, while
        // the VREF judgment skips a die with end 0 and passes.
        Window w;
        bool analysis, vref;
        uint32_t mid;
    } cases[] = {{{0, 0}, true, true, 0},
                 {{5, 0}, false, true, 0},
                 {{10, 20}, true, true, 15},
                 {{20, 10}, false, false, 0},
                 {{0xFFFF, 0xFFFF}, false, false, 0}};
    for (const Case& c : cases) {
        std::array<uint8_t, RESULT_BYTES> result{};
        PutLe16(&result[4 * 1], c.w.first);
        PutLe16(&result[4 * 1 + 2], c.w.second);
        std::array<uint8_t, 2048> values{};
        EXPECT_EQ(lcdl_rslt_analysis(result, values, nullptr, 0), c.analysis)
            << c.w.first << " " << c.w.second;
        if (c.analysis) {
            EXPECT_EQ(GetLe32(&values[4]), c.mid);
        }
        std::array<uint8_t, 512> vref{};
        EXPECT_EQ(nand_vref_rslt_analysis_judgment(result, vref), c.vref) << c.w.first << " " << c.w.second;
        if (c.vref) {
            EXPECT_EQ(GetLe32(&vref[4]), c.mid);
        }
    }
}

// The NAND sweep: read VREF 18..54 per channel, write VREF 16..50 per die,
// each set to the midpoint of its first passing window.
struct Sweep : CalWorld {
    std::vector<uint8_t> readResult = std::vector<uint8_t>(WORK_BYTES);
    std::vector<uint8_t> writeResult = std::vector<uint8_t>(WORK_BYTES);
    Sweep() {
        AP_INIState.EnFlashTestVREFRead = 1;
        AP_INIState.EnFlashTestVREFWrite = 1;
    }
    bool Run(uint8_t port = 0) {
        return QD_Calibration_Test(port, readResult.data(), writeResult.data(), out.data());
    }
};

TEST(NandSweep, SetsEachChannelAndDieToItsWindowsMidpoint) {
    for (uint8_t port : {0, 3}) {
        Sweep s;
        TraceCapture trace;
        ASSERT_TRUE(s.Run(port));
        auto& run = s.Model(port).run;
        // Pass for |VREF - 36| <= 13 (read) and |VREF - 33| <= 13 (write).
        EXPECT_EQ(run.channelReadVref[0], 36);
        // Read passes from 23 to 49, midpoint 36; write from 20 to 46, midpoint 33. Channel 2 has
        // no dies and keeps 0.
        EXPECT_EQ(run.channelReadVref[1], 36);
        EXPECT_EQ(run.channelReadVref[2], 0);
        EXPECT_EQ(run.dieWriteVref[1], 33);
        EXPECT_EQ(run.dieWriteVref[17], 33);
        // A slot without die never fails: its window spans the whole sweep.
        EXPECT_EQ(run.dieWriteVref[2], (16 + 49) / 2);
        EXPECT_TRUE(trace.Contains("dwVREFReadMid[1] = 36\n"));
        EXPECT_TRUE(trace.Contains("dwVREFWriteMid[1][1] = 33\n"));
        // 18..54 is 37 values, and one more start sets the chosen midpoint.
        EXPECT_EQ(run.readVrefsTried.size(), 37u + 1u);
        // The read result is the last LCDL read's, the write result the last write's.
        EXPECT_EQ(GetLe16(&s.readResult[4 * 17]), 96 + 8 + 2 - 30);
        EXPECT_EQ(GetLe16(&s.writeResult[512]), 2);
        EXPECT_EQ(GetLe32(&run.lastValues.at(0)[4 * 17]), DefaultMid(1, 1));
    }
}

TEST(NandSweep, WindowEdges) {
    struct Case {
        const char* what;
        // The drive passes 13 values to either side of the optimum: 60 gives 47 onwards, cut to
        // 47..53, midpoint 50, for read; 63 opens at 50 and 67 at 54, the last values of their
        // sweeps.
        int readOptimum, writeOptimum;
        std::map<int, std::vector<int>> readGaps;
        int readMid, writeMid; // -1: the sweep ends before
    } cases[] = {
        {"gap at 30 closes the first window", 36, 33, {{-1, {30}}}, (23 + 29) / 2, 33},
        {"read window open at 54 ends at 53", 60, 33, {}, (47 + 53) / 2, 33},
        {"write window open at 50 ends at 49", 36, 60, {}, 36, (47 + 49) / 2},
        {"write window opening at the last value keeps 0", 36, 63, {}, 36, 0},
        {"read window opening at the last value keeps 0", 67, 33, {}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sweep s;
        auto& m = s.Model(0);
        m.readOptimum = c.readOptimum;
        m.writeOptimum = c.writeOptimum;
        m.readGaps = c.readGaps;
        // A die left at write VREF 0 does not fail the run, but a channel left at read VREF 0
        // does, before the write sweep.
        EXPECT_EQ(s.Run(), c.writeMid >= 0);
        EXPECT_EQ(m.run.channelReadVref[0], c.readMid);
        if (c.writeMid >= 0) {
            EXPECT_EQ(m.run.dieWriteVref[0], c.writeMid);
        }
    }
}

// In the sweeps a die window with end - start = 20 passes, 19 fails.
TEST(NandSweep, SweepWindowWidthBoundary) {
    struct Case {
        Window w;
        int readMid;
    } cases[] = {{{100, 120}, 36}, {{100, 119}, 0}};
    for (const Case& c : cases) {
        Sweep s;
        AP_INIState.EnFlashTestVREFWrite = 0;
        // Entry 1 is a die of channel 0. With 100..119 on it no VREF value passes for that
        // channel, while channel 1 still gets its midpoint.
        s.Model(0).readWindows[1] = c.w;
        s.Run();
        EXPECT_EQ(s.Model(0).run.channelReadVref[0], c.readMid) << c.w.second;
        EXPECT_EQ(s.Model(0).run.channelReadVref[1], 36);
    }
}

// A VREF value whose start or LCDL run fails is no window.
TEST(NandSweep, AValueTheDriveDidNotMeasureIsNoWindow) {
    Sweep s;
    // Starts of mode 0 are the 1st..37th 0x57 commands: refuse the one for VREF 40.
    s.Faults(0).Add({sim::FaultSite::Vendor, 0x57, sim::FaultKind::NvmeStatus, 0x0002, 0, 0, 40 - 18, 1});
    // 22 starts pass, those for VREF 18 to 39, and the 23rd is refused. The window 23..49 is cut
    // to 23..39, midpoint 31.
    ASSERT_TRUE(s.Run());
    EXPECT_EQ(s.Model(0).run.channelReadVref[0], (23 + 39) / 2);

    // 38 LCDL reads come first; refuse the write task of VREF 30.
    Sweep w;
    // 38 + 14 = 52 LCDL commands pass, the last 14 being the writes at VREF 16 to 29. The window
    // is cut to 20..29, midpoint 49 / 2 = 24.
    w.Faults(0).Add({sim::FaultSite::Vendor, 0x54, sim::FaultKind::NvmeStatus, 0x0002, 0, 0, 38 + 30 - 16, 1});
    ASSERT_TRUE(w.Run());
    EXPECT_EQ(w.Model(0).run.dieWriteVref[0], (20 + 29) / 2);
}

TEST(NandSweep, ARefusedFinalStartFailsTheSweep) {
    // The read sweep takes 37 starts and the mode-2 start is the 38th; 35 more follow for write
    // VREF 16 to 50, so skipping 73 hits the mode-3 start.
    for (int skip : {37, 37 + 1 + 35}) { // the mode-2 start, the mode-3 start
        Sweep s;
        s.Faults(0).Add({sim::FaultSite::Vendor, 0x57, sim::FaultKind::NvmeStatus, 0x0002, 0, 0, skip, 1});
        TraceCapture trace;
        EXPECT_FALSE(s.Run());
        EXPECT_TRUE(trace.Contains("######### - Get lcdl_task_run vref read fail\n"));
        // This failure has no code: the buffer keeps its 0, so a caller must go by the return
        // value.
        EXPECT_EQ(s.out[0], 0);
    }
}

TEST(NandSweep, FailureCodes) {
    struct Case {
        const char* what;
        char code;
        std::function<void(Sweep&)> inject;
    } cases[] = {
        {"ZQ", '4', [](Sweep& s) { s.Model(0).zqZero = true; }},
        {"VREF judgment", '7',
         [](Sweep& s) {
             AP_FwSet.timing_setting_after_setfeature.Vref_Set_en = 1;
             s.Model(0).vrefWindows[0] = {9, 3};
         }},
        {"read analysis", '6',
         [](Sweep& s) {
             // Without a usable window on channel 1, slot 0 there is no VREF value that suits the
             // channel, and the run ends with the code of a bad window.
             s.Model(0).readWindows[16] = {0xFFFF, 0xFFFF};
         }},
        {"values refused", '5',
         [](Sweep& s) {
             s.Faults(0).Add({sim::FaultSite::Vendor, 0x58, sim::FaultKind::NvmeStatus});
         }},
        {"BDL read", '0',
         [](Sweep& s) {
             AP_FwSet.timing_setting_after_setfeature.Nphy_Bdl_Read_En = 1;
             s.Model(0).faults[sim::CalTask::Bdl] = sim::CalTaskFault::ErrorStatus;
         }},
        {"LCDL read without sweep", '2',
         [](Sweep& s) {
             // The sweep is off because inside it a failed LCDL run just makes that VREF value no
             // window; run once on its own, the failure gives the code.
             AP_INIState.EnFlashTestVREFRead = 0;
             s.Model(0).faults[sim::CalTask::LcdlRead] = sim::CalTaskFault::ErrorStatus;
         }},
        {"LCDL write without sweep", '3',
         [](Sweep& s) {
             AP_INIState.EnFlashTestVREFWrite = 0;
             s.Model(0).faults[sim::CalTask::LcdlWrite] = sim::CalTaskFault::ErrorStatus;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sweep s;
        c.inject(s);
        EXPECT_FALSE(s.Run());
        EXPECT_EQ(s.out[0], c.code);
    }
}

TEST(NandSweep, WithoutTheSweepsOneReadAndOneWriteTask) {
    Sweep s;
    AP_INIState.EnFlashTestVREFRead = 0;
    AP_INIState.EnFlashTestVREFWrite = 0;
    s.CountRuns(0, {0x54, 0x57});
    ASSERT_TRUE(s.Run());
    // One LCDL task reads and one writes, against 38 reads with the read sweep on, and no VREF
    // start is sent.
    EXPECT_EQ(s.Runs(0, 0x54), 2);
    EXPECT_EQ(s.Runs(0, 0x57), 0);
    EXPECT_EQ(GetLe16(&s.readResult[4 * 17]), 96 + 8 + 2 - 30);
    EXPECT_EQ(GetLe16(&s.writeResult[4 * 17]), 96 + 8 + 2 - 30);
}

} // namespace
} // namespace qd::test
