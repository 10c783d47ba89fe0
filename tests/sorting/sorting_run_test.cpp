// The simulated sorting firmware's run, seen from the host: the status page
// through preparation, running and done, and result blocks that grade.
#include "sorting/result_blocks.h"
#include "sorting/save_log.h"
#include "sorting/sort_grading.h"
#include "sorting/sort_result.h"

#include "qdlib/platform/clock.h"
#include "qdlib/proc/gdp_bring_up.h"
#include "qdlib/proc/pattern_page.h"
#include "qdlib/proc/ram_download.h"
#include "qdlib/records/loader_block.h"
#include "sim/loader_layout.h"
#include "tests/sorting/sort_results_fixture.h"

#include <gtest/gtest.h>

namespace qd::test {
namespace {

namespace fs = std::filesystem;

struct SortingRun : SortWorld {
    sim::SortingFirmwareModel& Model() { return f.Ctrl(kPort).SortingFirmware(); }

    // Loader block 0 of die (0,0) holds the sorting firmware and, unless
    // told otherwise, its pattern page.
    void InstallSortingImage(bool withPattern = true) {
        const sim::PageOptions opt{1, 1, 0, 0};
        std::vector<uint8_t> code(16384, 0);
        std::memcpy(&code[ldbk::CODE_RDT_SIG_AT], "QDRDT", 5);
        ASSERT_EQ(Nand().Program({0, 0, 0}, 0, LDBK_PAGE_CODE, opt, code), sim::kNandOk);
        if (!withPattern) return;
        std::vector<uint8_t> page(16384, rdt_pattern::PAGE_FILL);
        SetRDT(std::span<uint8_t>(page).first(rdt_pattern::RECORD_SIZE), kPort, "SN-SORTED-0001");
        GetMPTSet(std::span<uint8_t>(page).subspan(rdt_pattern::MPT_SET, rdt_pattern::MPT_SET_SIZE));
        ASSERT_EQ(Nand().Program({0, 0, 0}, 0, rdt_pattern::PAGE_FIRST, opt, page), sim::kNandOk);
    }

    // One fault of each kind the pass finds, on four dies.
    void InjectFaults() {
        Nand().SetBad({0, 1, 0}, 7, sim::BadKind::Factory);
        Nand().SetBad({1, 0, 0}, 9, sim::BadKind::Grown); // its erase fails
        Nand().FailNextProgram({1, 1, 0}, 6);
        const std::vector<uint8_t> data(512, 0x33);
        ASSERT_EQ(Nand().Program({0, 0, 0}, 8, 3, {1, 1, 2, 0}, data), sim::kNandOk);
        Nand().MakeUncorrectable({0, 0, 0}, 8, 3);
    }

    void StartSorting() {
        f.Run(kPort, FW_MODE_RDT);
        ASSERT_TRUE(VP_EnableVendorCmd(kPort, 1, 0));
    }
    // A short run, started and left past its end with no status read.
    void SortPastTheEnd() {
        Model().preparationMs = 10;
        Model().runMs = 100;
        StartSorting();
        platform::SleepMs(200);
    }
    void BackToDiagnostic() {
        f.Run(kPort, FW_MODE_GDP);
        ASSERT_TRUE(VP_EnableVendorCmd(kPort, 1, 0));
    }

    struct Status {
        uint8_t state, percent;
    };
    Status Poll() {
        std::vector<uint8_t> data(4096, 0);
        EXPECT_TRUE(VP_PROC_GetRDTStatus(kPort, data.data()));
        EXPECT_EQ(std::memcmp(data.data(), "SORT", 4), 0);
        return {data[rdt::status::STATE], data[rdt::status::PERCENT]};
    }
};

TEST_F(SortingRun, StatusThroughPreparationRunningAndDone) {
    InstallSortingImage();
    InjectFaults();
    Model().preparationMs = 2000;
    Model().runMs = 60000;
    StartSorting();
    const uint64_t start = platform::NowMs();
    struct Step {
        uint64_t at;
        uint8_t state, percent;
    } steps[] = {{0, 0, 0}, {1900, 0, 0}, {2000, 1, 0}, {32000, 1, 50}, {61900, 1, 99}, {62000, 4, 100}};
    for (const auto& s : steps) {
        const uint64_t now = platform::NowMs() - start;
        if (s.at > now) platform::SleepMs(s.at - now);
        // Each poll takes some virtual time of its own: read the clock first.
        const Status st = Poll();
        EXPECT_EQ(st.state, s.state) << s.at;
        EXPECT_EQ(st.percent, s.percent) << s.at;
    }

    BackToDiagnostic();
    const SortGrading g = GetDeviceSortResult(kPort, kDev);
    EXPECT_EQ(g.code, SORT_RESULT_PASS);
    EXPECT_EQ(g.found, 4u);
    // Bad blocks, ECC, program and erase fails, factory bad blocks of the drive.
    EXPECT_EQ(g.stat[0], 4);
    EXPECT_EQ(g.stat[1], 1);
    EXPECT_EQ(g.stat[2], 1);
    EXPECT_EQ(g.stat[3], 1);
    EXPECT_EQ(g.stat[4], 1);
    EXPECT_EQ(g.stat[8], 45);
    EXPECT_STREQ(SortDieInfoText[kDev][1][1][0], "SN-SORTED-0001");
    // Each die's result block is the highest good block, written SLC.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce) {
            EXPECT_EQ(AP_RDT_Param.wRsltBlk[kPort][ch][ce], 15);
            EXPECT_EQ(Nand().OptionsOf({ch, ce, 0}, 15, 0), (sim::PageOptions{1, 1, 1, 0}));
        }
    // The loader blocks were left alone: the drive still boots the sorting firmware.
    EXPECT_EQ(sim::BootFirmwareOf(Nand()), FW_MODE_RDT);
}

TEST_F(SortingRun, LimitsOfThePatternFailTheDrive) {
    AP_RDT_Param.SortMaxBadBlockPerDie = 1;
    InstallSortingImage();
    Nand().SetBad({0, 1, 0}, 6, sim::BadKind::Factory);
    Nand().SetBad({0, 1, 0}, 7, sim::BadKind::Factory);
    SortPastTheEnd();
    EXPECT_EQ(Poll().state, rdt::status::FAILED);
    BackToDiagnostic();
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_FLAGGED);
    std::vector<uint8_t> buffer(256 * 1024);
    EXPECT_EQ(VP_PROC_CheckSortingResult(kPort, buffer, 0, 1, AP_RDT_Param.wRsltBlk[kPort][0][1]),
              rdt::VERDICT_BAD_BLOCK);
}

// A scripted run reports the script's final state; its result pages carry
// the same verdict, so that the grading (and Scan SORT of the drive in its
// sorting firmware) agrees with the status the poll showed.
struct ScriptedRun : SortingRun {
    uint8_t Run(uint8_t final) {
        Model().script.on = true;
        Model().script.finalState = final;
        SortPastTheEnd();
        EXPECT_EQ(Poll().state, final);
        BackToDiagnostic();
        return GetDeviceSortResult(kPort, kDev).code;
    }
};

// Within every limit, a scripted fail still fails: a die is flagged.
TEST_F(ScriptedRun, AFailLeavesAFlaggedDie) {
    InstallSortingImage();
    EXPECT_EQ(Run(rdt::status::FAILED), SORT_RESULT_FLAGGED);
    std::vector<uint8_t> buffer(256 * 1024);
    EXPECT_EQ(VP_PROC_CheckSortingResult(kPort, buffer, 0, 0, AP_RDT_Param.wRsltBlk[kPort][0][0]),
              rdt::VERDICT_BAD_BLOCK);
}

// Over a limit of its pattern, a scripted pass still passes: no die is flagged.
TEST_F(ScriptedRun, APassLeavesNoFlaggedDie) {
    AP_RDT_Param.SortMaxBadBlockPerDie = 1;
    InstallSortingImage();
    Nand().SetBad({0, 1, 0}, 6, sim::BadKind::Factory);
    Nand().SetBad({0, 1, 0}, 7, sim::BadKind::Factory);
    EXPECT_EQ(Run(rdt::status::PASSED), SORT_RESULT_PASS);
}

TEST_F(SortingRun, WithoutItsPatternNothingRuns) {
    InstallSortingImage(false);
    StartSorting();
    platform::SleepMs(Model().preparationMs + Model().runMs + 1000);
    EXPECT_EQ(Poll().state, rdt::status::PATTERN_FAILED);
    BackToDiagnostic();
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_NONE);
}

TEST_F(SortingRun, AJumpBeforeTheEndLeavesNoResults) {
    InstallSortingImage();
    StartSorting();
    platform::SleepMs(Model().preparationMs + Model().runMs / 2);
    EXPECT_EQ(Poll().state, rdt::status::RUNNING);
    BackToDiagnostic();
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_NONE);
    // A power cycle after the run time finishes the pass before the drive goes off.
    StartSorting();
    platform::SleepMs(Model().preparationMs + Model().runMs);
    f.Ctrl(kPort).PowerOff();
    f.Ctrl(kPort).PowerOn();
    BackToDiagnostic();
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_PASS);
}

// What the result window and Save Log read of a finished run.
struct SortingRunRead : SortingRun {
    TempDir tool{"sorting_run_read"};
    rdt::SortParseSettings settings;
    SortingRunRead() {
        AP_FlashSet.wBlocks = 16;
        settings.toolDir = tool.path.string() + "/";
    }
    void RunToTheEnd() {
        InstallSortingImage();
        InjectFaults();
        SortPastTheEnd();
        BackToDiagnostic();
    }
    rdt::SortParseResult Parse() {
        rdt::PortPageReader reader(kPort);
        return rdt::ParseSortingResult(kPort, rdt::CurrentSortGeometry(), rdt::CurrentSortDieMaps(),
                                       rdt::PortResultBlocks(kPort), settings, reader);
    }
};

TEST_F(SortingRunRead, ResultWindowReadsTheRunsPages) {
    RunToTheEnd();
    ASSERT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_PASS);
    const rdt::SortParseResult r = Parse();
    EXPECT_FALSE(r.bDriveFail);
    EXPECT_EQ(r.rdtCodeText, "[R00]");
    EXPECT_EQ(r.snText, "SN-SORTED-0001");
    EXPECT_TRUE(r.readFailures.empty());
    // Die (0,1)'s factory-bad block 7 is unit 3, plane 1; die (1,1)'s failed program is in its summary.
    ASSERT_EQ(r.factoryBad.size(), 1u);
    EXPECT_EQ(r.factoryBad[0].wBlockUnit, 3);
    EXPECT_EQ(r.factoryBad[0].ucBank, 1);
    EXPECT_EQ(r.factoryBad[0].ucPlane[1], 1);
    EXPECT_EQ(r.DieSummary[1][1][0].wProgramFail, 1);
    EXPECT_EQ(r.DieSummary[1][0][0].wEraseFail, 1);
    EXPECT_EQ(r.DieSummary[0][0][0].wEccFail, 1);
}

// Scan SORT of a drive still in its sorting firmware reads it in place: the
// channel, the diagnostic firmware's parameters, init block and switch to
// legacy, then the grading's result-block scan and page reads, all answered
// by the sorting firmware. No status was read after the run's time: the
// first of these commands finishes the pass.
TEST_F(SortingRunRead, TheSortingFirmwareAnswersTheResultReadInPlace) {
    InstallSortingImage();
    InjectFaults();
    SortPastTheEnd();
    ASSERT_EQ(VP_GetCurrentMode(kPort), FW_MODE_RDT);
    std::vector<uint8_t> work(256 * 1024, 0);
    proc::GdpBringUpPlan plan;
    plan.load = [](uint8_t, std::span<uint8_t>) { return true; }; // already running
    std::vector<proc::GdpStep> failed;
    EXPECT_TRUE(proc::GdpBringUp(kPort, work, plan, [&](proc::GdpStep st) {
        failed.push_back(st);
        return true;
    }));
    EXPECT_TRUE(failed.empty()) << "step " << static_cast<int>(failed.front());
    const SortGrading g = GetDeviceSortResult(kPort, kDev);
    EXPECT_EQ(g.code, SORT_RESULT_PASS);
    EXPECT_EQ(g.found, 4u);
    EXPECT_EQ(g.stat[0], 4);
    EXPECT_EQ(g.stat[4], 1);
    EXPECT_EQ(VP_GetCurrentMode(kPort), FW_MODE_RDT) << "read in place, no firmware loaded";
    const rdt::SortParseResult r = Parse();
    EXPECT_TRUE(r.readFailures.empty());
    ASSERT_EQ(r.factoryBad.size(), 1u);
    EXPECT_EQ(r.factoryBad[0].wBlockUnit, 3);
    EXPECT_EQ(r.DieSummary[0][1][0].wFactoryBad, 1);
    EXPECT_EQ(r.DieSummary[1][1][0].wProgramFail, 1);
    // The status still reads, and says the run passed.
    EXPECT_EQ(Poll().state, rdt::status::PASSED);
}

// The sorting firmware's result read fails the way the diagnostic
// firmware's does: a refused scan leaves the drive unread (code 4).
TEST_F(SortingRunRead, ARefusedScanInTheSortingFirmwareIsACommandFailure) {
    RunToTheEnd();
    StartSorting(); // a second run: its blocks of the first run stay
    f.Faults(kPort).Add(
        {.site = sim::FaultSite::Vendor, .code = 0x47, .kind = sim::FaultKind::NvmeStatus, .status = 0x0002});
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_SCAN_FAILED);
    f.Faults(kPort).Clear();
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_PASS);
}

// A drive whose world seeded factory-bad blocks before the host described
// its flash: the diagnostic firmware's init block gives the array the
// host's geometry (two channels of one CE with two LUNs of four planes) and
// the bad blocks stay the flash's; the run lists and counts them, and the
// result window's parse and its total-result file show them die by die.
TEST_F(SortingRunRead, FactoryBadBlocksOfASeededDriveReachTheTotalResult) {
    sim::SeedBadBlocks(Nand(), 0x5EED, 3, 0);
    sim::NandGeometry host;
    host.channels = 2;
    host.ces = 1;
    host.luns = 2;
    host.planes = 4;
    host.blocks = 40;
    host.pages = 128;
    host.pageBytes = 16384;
    host.spareBytes = 0; // the settings give none
    FlashWorld::Describe(host);
    AP_FlashSet.ucBankNum = host.ces;
    AP_FlashSet.wBlocks = static_cast<uint16_t>(host.blocks * host.luns);
    AP_FlashSet.wPages = host.pages;
    AP_FlashSet.wPageSize = static_cast<uint16_t>(host.pageBytes / 1024);
    std::vector<uint8_t> work(256 * 1024, 0);
    ASSERT_TRUE(VP_InitGDP(kPort, work.data()));
    ASSERT_EQ(Nand().Geometry(), host);
    // What the flash holds: factory-bad blocks on every die.
    unsigned want[2][2] = {};
    unsigned total = 0;
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t lun = 0; lun < 2; ++lun) {
            for (uint16_t b = 0; b < host.blocks; ++b)
                want[ch][lun] += Nand().Bad({ch, 0, lun}, b) == sim::BadKind::Factory;
            ASSERT_GE(want[ch][lun], 1u) << "ch " << int(ch) << " lun " << int(lun);
            total += want[ch][lun];
        }

    InstallSortingImage();
    SortPastTheEnd();
    EXPECT_EQ(Poll().state, rdt::status::PASSED);
    BackToDiagnostic();
    ASSERT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_PASS);
    settings.saveResultLog = 1;
    settings.snText = "SN-SEEDED";
    const rdt::SortParseResult r = Parse();
    EXPECT_TRUE(r.readFailures.empty());
    unsigned listed = 0;
    for (const auto& e : r.factoryBad)
        for (uint8_t bit : e.ucPlane)
            listed += bit;
    EXPECT_EQ(listed, total) << "every factory-bad block in the lists";
    const std::string totalResult =
        ReadFile(fs::path(r.memoLogPath).parent_path().parent_path() / "SN-SEEDED_TotalResult.ms1");
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t lun = 0; lun < 2; ++lun) {
            SCOPED_TRACE("ch " + std::to_string(ch) + " lun " + std::to_string(lun));
            const auto& d = r.DieSummary[ch][0][lun];
            EXPECT_EQ(d.wFactoryBad, want[ch][lun]);
            EXPECT_EQ(d.wTotalBad, want[ch][lun]);
            char line[96];
            std::snprintf(line, sizeof line, "Pass\t%d\t0(%d)\t%6d\t   \t%6d  \t", ch, lun, want[ch][lun],
                          want[ch][lun]);
            EXPECT_NE(totalResult.find(line), std::string::npos) << line << "\n" << totalResult;
        }
}

TEST_F(SortingRunRead, OlderFamilySwitchWritesTheBbAndSortPages) {
    Model().olderResultFamily = true;
    RunToTheEnd();
    // The scan finds the blocks by their "BB" page; the RDT readers find no info page there.
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_DIE_MISSING);
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[kPort][0][1], 15);
    EXPECT_TRUE(Parse().bDriveFail);

    rdt::PortPageReader reader(kPort);
    const rdt::SaveLogResult save = rdt::SaveSortingResult(kPort, rdt::CurrentSortGeometry(), rdt::CurrentSortDieMaps(),
                                                           rdt::PortResultBlocks(kPort), settings, reader);
    EXPECT_TRUE(save.messages.empty());
    const std::string run = save.runFolder;
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(ReadFile(run + "All_BadBlock/AllBB_CH0_BK1(L0).ms0"),
              "CH: 0, BK: 1, Lun: 0\r\n====================All Bad====================\r\n"
              "Ch:0 Bank:1 LUN:0\tunit:0x0003  block:      ,0x0007,      ,      \r\n");
    EXPECT_EQ(ReadFile(run + "Factory_BadBlock/FactoryBB_CH0_BK1(L0).ms0"),
              "CH: 0, BK: 1, Lun: 0\r\n====================Factory Bad====================\r\n"
              "Ch:0 Bank:1 LUN:0\tunit:0x0003  block:      ,0x0007,      ,      ,      ,      ,      ,      \r\n");
    // Die (0,0)'s uncorrectable page 3 of block 8 (unit 4, plane 0).
    const std::string errors = ReadFile(run + "RDT_BadBlock/RDTBad_CH0_BK0(L0).ms0");
    EXPECT_NE(errors.find("Ch:0 Bank:0 LUN:0\tunit:0x0004  block:0x0008,      ,"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Page:0x0003  MaxErrBit:238  ErrorType:10"), std::string::npos) << errors;
    EXPECT_FALSE(std::filesystem::exists(run + "RDT_BadBlock/RDTBad_CH0_BK1(L0).ms0")); // no errors there
}

} // namespace
} // namespace qd::test
