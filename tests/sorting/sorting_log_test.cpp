#include "sorting/sort_grading.h"
#include "sorting/sorting_log.h"

#include "qdlib/platform/named_lock.h"
#include "sorting/result_blocks.h"
#include "tests/sorting/golden_tree.h"
#include "tests/sorting/sort_results_fixture.h"
#include "tests/support/kill_harness.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <thread>

namespace qd::test {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(QD_SOURCE_DIR) / "tests/sorting/golden";

// A drive of four dies: (0,0) flagged with lists and errors, (0,1) clean,
// (1,0) failed its run (0xFFFF), (1,1) without a result block.
struct SortingLog : SortWorld {
    explicit SortingLog(uint8_t luns = 1) : SortWorld(luns) { Settings(); }
    TempDir tool{"sorting_log"};
    // Lock files of our own: other test processes save sorting logs in
    // parallel and would otherwise hold the same named lock.
    TempDir locks{"sorting_log_locks"};
    void Settings() {
        ::setenv("QD_RUN_DIR", locks.path.c_str(), 1);
        std::snprintf(AP_OtSet.sToolPath, sizeof AP_OtSet.sToolPath, "%s/", tool.path.c_str());
        AP_RDT_Param.SaveResultLog = 1;
        AP_INIState.RDTTemperatureOffset = 5;
        AP_FlashSet.wBlocks = 16;
        AP_FlashSet.wExtendBlock = 0;
        AP_FlashSet.ucFlashType = 0;
        AP_OtSet.DumpDebugFile = 0;
    }
    ~SortingLog() override {
        AP_OtSet.sToolPath[0] = 0;
        AP_INIState.RDTTemperatureOffset = 0;
        SetSortingLogMessageSink(nullptr);
        ::unsetenv("QD_RUN_DIR");
    }
    // Die (0,0) of the given LUN, flagged 0x09, every count its own value.
    static rdt::RDT_DIE_RECORD FlaggedRecord(uint8_t lun) {
        rdt::RDT_DIE_RECORD r = Record(0, 0, 0x09, 6, lun);
        r.retryCount = 12;
        r.slcEraseTime = 3;
        r.slcProgramTime = 0x1D0;
        r.slcReadTime = 0x31;
        r.eraseTime = 9;
        r.programTime = 0x670;
        r.readTime = 0x58;
        r.factoryBad = 2;
        r.eraseFails = 1;
        r.programFails = 1;
        r.eccFails = 2;
        return r;
    }
    void WriteDrive(const std::string& idText = "SN-TEST-0001") {
        DieResultSpec a;
        a.dif.version = 1;
        a.dif.flags = 0x09;
        rdt::RDT_DIE_RECORD r = FlaggedRecord(0);
        r.planeBad = {4, 2, 0, 0, 0, 0, 0, 0};
        a.dif.records = {Record(1, 1, 0x01, 99), r};
        a.factory = {{rdt::DieByte(0, 0, 0), 0x01, 5}, {rdt::DieByte(0, 0, 0), 0x03, 6}};
        a.all = {{rdt::DieByte(0, 0, 0), 0x01, 5},
                 {rdt::DieByte(0, 0, 0), 0x03, 6},
                 {rdt::DieByte(0, 0, 0), 0x02, 7}};
        a.errors = {{rdt::DieByte(0, 0, 0), 0xFA, 1, 0x01, 2, 77, 40, 7, 0x21, 0, 10, 59},
                    {rdt::DieByte(0, 0, 0), 0xFC, 3, 0x02, 0, 77, 41, 7, 0x22, 1, 2, 3},
                    {rdt::DieByte(0, 1, 0), 0xFD, 3, 0x02, 0, 0, 41, 7, 0x22, 1, 2, 3}};
        DieResultSpec b;
        b.ce = 1;
        b.dif.records = {Record(0, 1, 0, 0)};
        b.hours = 10;
        b.minutes = 20;
        b.seconds = 30;
        Write(a);
        Write(b);
        if (idText != "SN-TEST-0001") {
            auto info = InfoPageBytes(MakeInfo(0, 0, {}));
            std::memset(&info[rdt::info::ID_TEXT], 0, rdt::info::ID_TEXT_LENGTH);
            std::memcpy(&info[rdt::info::ID_TEXT], idText.data(), idText.size());
            ProgramResultPage(Nand(), {0, 0, 0}, 12, 0, info);
        }
        f.Ctrl(kPort).SortingFirmware().resultOverride[1 * 8 + 0] = rdt::RSLT_DIE_FAILED;
    }
    fs::path Root() const { return tool.path / "Sorting_Log"; }
    // The one run folder below the root.
    fs::path RunFolder() const {
        fs::path found;
        for (const auto& e : fs::directory_iterator(Root()))
            if (e.path().filename() != "AnalysisData") {
                EXPECT_TRUE(found.empty()) << "two run folders";
                found = e.path();
            }
        return found;
    }
};

TEST_F(SortingLog, TreeMatchesTheGoldenFiles) {
    WriteDrive();
    SaveSortingLog(kPort);
    const fs::path run = RunFolder();
    ASSERT_FALSE(run.empty());
    // month day _ hour minute second _Port, the identification text
    const std::string name = run.filename().string();
    ASSERT_EQ(name.size(), 31u) << name;
    EXPECT_EQ(name.substr(11), "_Port01_SN-TEST-0001");
    EXPECT_EQ(name[4], '_');
    for (int i : {0, 1, 2, 3, 5, 6, 7, 8, 9, 10})
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[i]))) << name;
    EXPECT_TRUE(fs::is_directory(Root() / "AnalysisData"));
    EXPECT_TRUE(fs::is_directory(run / "Die"));
    EXPECT_TRUE(fs::is_directory(run / "ECC_INFO"));
    EXPECT_FALSE(fs::exists(run / "RawData"));
    ExpectGolden(run, kGolden / "sorting_log");
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[kPort][1][0], rdt::RSLT_DIE_FAILED);
}

TEST_F(SortingLog, NothingIsWrittenWithoutSaveResultLogOrAReadableDie) {
    WriteDrive();
    AP_RDT_Param.SaveResultLog = 0;
    f.CountRuns(kPort, {0x89, 0xD9});
    SaveSortingLog(kPort);
    EXPECT_GT(f.Runs(kPort, 0x89) + f.Runs(kPort, 0xD9), 0); // the pages are still read
    EXPECT_FALSE(fs::exists(Root()));
    // No die readable at all.
    AP_RDT_Param.SaveResultLog = 1;
    Nand().MakeUncorrectable({0, 0, 0}, 10, 0);
    Nand().MakeUncorrectable({0, 1, 0}, 10, 0);
    SaveSortingLog(kPort);
    EXPECT_FALSE(fs::exists(Root()));
}

TEST_F(SortingLog, OperatorMessagesWaitUntilTheLockIsFree) {
    WriteDrive();
    Nand().MakeUncorrectable({0, 1, 0}, 10, 0);
    std::vector<std::string> shown;
    std::vector<bool> lockFree;
    SetSortingLogMessageSink([&](const std::string& m) {
        shown.push_back(m);
        // Another port must be able to take the lock while the message waits.
        bool free = false;
        std::thread([&] { free = platform::AcquireNamedLock(kSortingLogLock, 0).Held(); }).join();
        lockFree.push_back(free);
    });
    SaveSortingLog(kPort);
    ASSERT_EQ(shown, std::vector<std::string>{"SORT Page read: fail. Block:10  Page: 0"});
    EXPECT_EQ(lockFree, std::vector<bool>{true});
    // The other dies are still reported.
    EXPECT_TRUE(fs::exists(RunFolder() / "RDT_BadBlock/Fail_RDTBad_CH0_BK0(L0).ms0"));
}

TEST_F(SortingLog, TextFromTheFlashStaysOneNameInsideTheTree) {
    WriteDrive("../../x/y");
    SaveSortingLog(kPort);
    const fs::path run = RunFolder();
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.parent_path(), Root());
    EXPECT_NE(run.filename().string().find("Port01_.._.._x_y"), std::string::npos) << run;
    EXPECT_TRUE(fs::exists(run / ".._.._x_y_TotalResult.ms1"));
    EXPECT_EQ(std::distance(fs::directory_iterator(tool.path), fs::directory_iterator()), 1);
}

TEST_F(SortingLog, RawAndEccDumpsWhenAskedFor) {
    AP_OtSet.DumpDebugFile = 1;
    AP_RDT_Param.DumpRAWFile = 1;
    AP_RDT_Param.EnECCInfo = 1;
    const sim::DieAddress die{0, 0, 0};
    ProgramResultPage(Nand(), die, 10, 0,
                      InfoPageBytes(MakeInfo(0, 0, {{rdt::DIR_FACTORY_BB, 1, 1}, {rdt::DIR_ECC, 1, 2}})));
    ProgramResultPage(Nand(), die, 10, 1,
                      BbPageBytes({rdt::BbKind::Factory, {{rdt::DieByte(0, 0, 0), 1, 3}}}));
    // Two dies on the page, ours second: its bytes of every SBU and unit.
    rdt::RDT_ECC_PAGE ecc;
    ecc.sbuCount = 2;
    ecc.unitsPerDie = 3;
    ecc.dies = {rdt::DieByte(0, 1, 0), rdt::DieByte(0, 0, 0)};
    ecc.maxBits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<uint8_t> page(16384);
    ASSERT_TRUE(rdt::BuildEccPage(ecc, page));
    ProgramResultPage(Nand(), die, 10, 2, page);
    SaveSortingLog(kPort);
    const fs::path run = RunFolder();
    EXPECT_EQ(ReadFile(run / "ECC_INFO/ECCInfo_CH0_BK0(Block10).raw"),
              std::string("\x04\x05\x06\x0A\x0B\x0C"));
    EXPECT_EQ(ReadFile(run / "RawData/R_BB_0_0_10_001.raw").size(), 16384u);
    AP_OtSet.DumpDebugFile = 0;
}

// The run folder's name carries the time of the save ("mmdd_hhmmss_"):
// compared without it.
std::string WithoutRunTime(const std::string& rel) {
    const auto slash = rel.find('/');
    if (slash == std::string::npos || slash < 12 || rel[4] != '_' || rel[11] != '_') return rel;
    return "RUN" + rel.substr(11);
}

// The sorting log killed at every step of every file it saves, dumps
// included: each file is whole or absent.
TEST_F(SortingLog, AKillLeavesEveryFileWholeOrAbsent) {
    WriteDrive();
    AP_OtSet.DumpDebugFile = 1;
    AP_RDT_Param.DumpRAWFile = 1;
    AP_RDT_Param.EnECCInfo = 1;
    KillEveryStepOptions options;
    options.olderFiles = false;
    options.key = WithoutRunTime;
    ExpectEveryKillLeavesOldOrNew(Root(), [] { SaveSortingLog(kPort); }, options);
    AP_OtSet.DumpDebugFile = 0;
}

TEST_F(SortingLog, AnOverLongPathIsReportedAndTheLogStillWritten) {
    // A tool folder deep enough that the run folder passes 260 characters.
    fs::path deep = tool.path;
    while (deep.string().size() < 225)
        deep /= std::string(20, 'd');
    ASSERT_LT(deep.string().size(), sizeof AP_OtSet.sToolPath - 1);
    fs::create_directories(deep);
    std::snprintf(AP_OtSet.sToolPath, sizeof AP_OtSet.sToolPath, "%s/", deep.c_str());
    WriteDrive();
    std::vector<std::string> shown;
    SetSortingLogMessageSink([&](const std::string& m) { shown.push_back(m); });
    SaveSortingLog(kPort);
    EXPECT_EQ(shown, std::vector<std::string>{"Path length too long!"});
    bool written = false;
    for (const auto& e : fs::recursive_directory_iterator(deep / "Sorting_Log"))
        written = written || e.path().filename() == "SN-TEST-0001_TotalResult.ms1";
    EXPECT_TRUE(written);
}

// A part of two LUNs per CE (2 channels x 2 CEs x 2 LUNs): the drive reports
// the second LUN in banks 4..7, the scan puts it after the first (die index
// LUN x 2 + CE). Dies: (0,0,L0) clean, (0,0,L1) flagged with lists and
// errors, (1,1,L1) clean; the pages of (0,0,L1) also carry records of its
// LUN 0 neighbour, which stay out of its report.
struct TwoLunSortingLog : SortingLog {
    TwoLunSortingLog() : SortingLog(2) {}
    void WriteDrive() {
        DieResultSpec a;
        a.dif.records = {Record(0, 0, 0, 1)};
        DieResultSpec b;
        b.lun = 1;
        rdt::RDT_DIE_RECORD r = FlaggedRecord(1);
        r.planeBad = {4, 2, 0, 0, 0, 0, 0, 1};
        b.dif.records = {r, Record(0, 0, 0x01, 99, 0)};
        b.factory = {{rdt::DieByte(0, 0, 1), 0x03, 6}};
        b.all = {{rdt::DieByte(0, 0, 1), 0x03, 6}, {rdt::DieByte(0, 0, 1), 0x02, 9}};
        b.errors = {{rdt::DieByte(0, 0, 1), 0xFA, 1, 0x01, 2, 77, 40, 7, 0x21, 0, 10, 59},
                    {rdt::DieByte(0, 0, 0), 0xFC, 3, 0x02, 0, 0, 41, 8, 0x22, 1, 2, 3}};
        DieResultSpec c;
        c.ch = 1;
        c.ce = 1;
        c.lun = 1;
        c.dif.records = {Record(1, 1, 0, 5, 1)};
        Write(a);
        Write(b);
        Write(c);
    }
};

// The lines where the LUN counts, written out from the log's formats: the
// drive head, the die index of the error lines, the files of each LUN and
// the summary rows "bank(LUN)".
TEST_F(TwoLunSortingLog, EveryLunHasItsOwnRecordsFilesAndLines) {
    WriteDrive();
    SaveSortingLog(kPort);
    const fs::path run = RunFolder();
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[kPort][0][2], 10) << "LUN 1 of CE 0 follows the CEs of LUN 0";
    EXPECT_EQ(AP_RDT_Param.wRsltBlk[kPort][1][3], 10);

    const std::string summary = ReadFile(run / "SN-TEST-0001_TotalResult.ms1");
    EXPECT_NE(summary.find("\r\n\rTotal CH: 2, Total BK: 4, 2 LUN, Total BLKs(+Extend):   16, ExtendBLKs:  0\r\n"),
              std::string::npos)
        << summary;
    const std::string dash(217, '-');
    const std::string rows = "Pass\t0\t0(0)\t     0\t   \t     1  \t     0  \t     0  \t     0\t\r\n"
                             "Retry Count : 0\r\n" +
                             dash + "\r\n" +
                             "Fail\t0\t0(1)\t     2\t   \t     6  \t     2  \t     1  \t     1\t\r\n"
                             "Retry Count : 12\r\n" +
                             dash + "\r\n" +
                             "Pass\t1\t1(1)\t     0\t   \t     5  \t     0  \t     0  \t     0\t\r\n"
                             "Retry Count : 0\r\n" +
                             dash + "\r\n";
    ASSERT_GE(summary.size(), rows.size());
    EXPECT_EQ(summary.substr(summary.size() - rows.size()), rows);

    const std::string blanks = ",      ,      ,      ,      ,      ,      ";
    EXPECT_EQ(ReadFile(run / "Factory_BadBlock/FactoryBB_CH0_BK0(L1).ms0"),
              "CH: 0, BK: 0, Lun: 1\r\n====================Factory Bad====================\r\n"
              "Ch:0 Bank:0 LUN:1\tunit:0x0006  block:0x000c,0x000d" +
                  blanks + "\r\n");
    EXPECT_EQ(ReadFile(run / "All_BadBlock/AllBB_CH0_BK0(L1).ms0"),
              "CH: 0, BK: 0, Lun: 1\r\n====================All Bad====================\r\n"
              "Ch:0 Bank:0 LUN:1\tunit:0x0006  block:0x000c,0x000d" +
                  blanks +
                  "\r\n"
                  "Ch:0 Bank:0 LUN:1\tunit:0x0009  block:      ,0x0013" +
                  blanks + "\r\n");
    EXPECT_EQ(ReadFile(run / "Factory_BadBlock/FactoryBB_CH0_BK0(L0).ms0"),
              "CH: 0, BK: 0, Lun: 0\r\n====================Factory Bad====================\r\n");

    const std::string report = ReadFile(run / "RDT_BadBlock/Fail_RDTBad_CH0_BK0(L1).ms0");
    EXPECT_TRUE(report.starts_with("CH: 0, BK: 0, Lun: 1\r\n====RDT Setting===\r\n")) << report;
    EXPECT_NE(report.find("====Tprogram Time===\r\nCh:0 Bank:0 LUN:1\tErase_SLC:0x0003, Erase:0x0009, "
                          "Prog_SLC:0x01d0, Read_SLC:0x0031, Prog:0x0670, Read:0x0058\r\n"
                          "===Total B.B. / Erase Fail / Program Fail / ECC Fail / Factory B.B.===\r\n"
                          "6 / 1 / 1 / 2 / 2 \r\nRetry Count : 12\r\n"
                          "====Plane Bad Block Number(P0/P1/P2/P3/P4/P5/P6/P7)====\r\n"
                          "4 / 2 / 0 / 0 / 0 / 0 / 0 / 1 \r\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("====RDT Test Error Code====\r\n[R01] EccFail\r\n[R02] BadBlock\r\n---"),
              std::string::npos);
    // Error lines name the die index (LUN x CEs + CE) as the bank; the LUN 0
    // neighbour's entry stays out.
    const std::string tail = "CH: 0, BK: 0, Lun: 1\r\n====================RDT Bad====================\r\n"
                             "Ch:0 Bank:2 LUN:1  unit:0x0007  block:0x000e,      " +
                             blanks +
                             "  Page:0x0021  MaxErrBit: 77  ErrorType:250  Action:250  FailLoop:1  "
                             "ReadLoop:2   TSAD:45  Time: 00:10:59\r\n";
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);

    const std::string clean = ReadFile(run / "RDT_BadBlock/Pass_RDTBad_CH1_BK1(L1).ms0");
    EXPECT_TRUE(clean.ends_with("CH: 1, BK: 1, Lun: 1\r\n====================RDT Bad====================\r\n"));
    EXPECT_EQ(ReadFile(run / "SORT_BadBlock/Pass_EraseBad_CH1_BK1(L1).ms0"),
              "CH: 1, BK: 1, Lun: 1\r\n====================Erase Bad====================\r\n");
    ExpectGolden(run, kGolden / "sorting_log_two_lun");
}

struct MesLog : SortingLog {
    MesLog() {
        AP_INIState.Mes_Log = 1;
        std::snprintf(AP_INIState.MESlog_path, sizeof AP_INIState.MESlog_path, "NA");
        std::snprintf(g_PortDevInfo[kPort].sBurnedSerialNum, sizeof g_PortDevInfo[kPort].sBurnedSerialNum,
                      "AB/1 tail");
    }
    ~MesLog() override {
        AP_INIState.Mes_Log = 0;
        g_PortDevInfo[kPort].sBurnedSerialNum[0] = 0;
    }
    fs::path Log() const { return tool.path / "Log file Aray" / "Port1_AB_1-RDT.log"; }
};

TEST_F(MesLog, MatchesTheGoldenFile) {
    WriteDrive();
    EXPECT_EQ(GetDeviceSortResult_ForDornik(kPort, kDev).code, SORT_RESULT_DIE_MISSING);
    ASSERT_TRUE(fs::exists(Log()));
    ExpectGolden(tool.path / "Log file Aray", kGolden / "mes_log");
}

// The grading's MES log killed at every step of its save, over the log of
// an earlier grading: the old log or the whole new one.
TEST_F(MesLog, AKillLeavesTheOldLogOrTheWholeNewOne) {
    WriteDrive();
    ExpectEveryKillLeavesOldOrNew(tool.path / "Log file Aray", [] { GetDeviceSortResult_ForDornik(kPort, kDev); });
    EXPECT_NE(ReadFile(Log()).find("\r\n"), std::string::npos);
}

TEST_F(MesLog, WithoutResultsOnlyTheNotExistLine) {
    EXPECT_EQ(GetDeviceSortResult_ForDornik(kPort, kDev).code, SORT_RESULT_NONE);
    EXPECT_EQ(ReadFile(Log()), "RDT Result Not Exist!\r\n");
    fs::remove(Log());
    AddVendorFault(f, kPort, 0x47);
    EXPECT_EQ(GetDeviceSortResult_ForDornik(kPort, kDev).code, SORT_RESULT_SCAN_FAILED);
    EXPECT_EQ(ReadFile(Log()), "RDT Result Not Exist!\r\n");
    // Without Mes_Log nothing is written.
    fs::remove(Log());
    AP_INIState.Mes_Log = 0;
    WriteDrive();
    EXPECT_EQ(GetDeviceSortResult_ForDornik(kPort, kDev).code, SORT_RESULT_DIE_MISSING);
    EXPECT_FALSE(fs::exists(Log()));
}

} // namespace
} // namespace qd::test
