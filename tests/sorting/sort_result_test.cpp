// The result window's parse of a drive's result blocks and its log tree.
#include "sorting/sort_result.h"

#include "sorting/ecc_figures.h"
#include "sorting/sort_grading.h"
#include "sorting/sort_rules.h"
#include "tests/sorting/golden_tree.h"
#include "tests/sorting/result_fixture.h"
#include "tests/sorting/sort_result_fixture.h"
#include "tests/support/kill_harness.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

namespace qd::test {
namespace {

namespace fs = std::filesystem;
using rdt::DieByte;

const fs::path kGolden = fs::path(QD_SOURCE_DIR) / "testdata/golden";

// The flags given here belong to the page, while each record in records carries its own flags
// byte, so a failing die has to be given the value twice: the golden drive passes 0x29 here and
// 0x29 again in the die's own record.
rdt::RDT_DIF_PAGE Dif(uint8_t version, uint8_t flags, uint8_t temperature, std::array<uint32_t, 8> totals,
                      std::vector<rdt::RDT_DIE_RECORD> records) {
    rdt::RDT_DIF_PAGE d;
    d.version = version;
    d.flags = flags;
    d.temperature = temperature;
    d.totals = totals;
    d.records = std::move(records);
    return d;
}

// The fields are spread from base so that two records of different base can be told apart in a
// list or a log line. Base 2, for example, gives failLoop 3, tsad 302, unit 0x22 and page 0x102.
// An even base marks plane 0 and an odd one plane 1, so the record also fits a flash of two
// planes.
rdt::RDT_ERR_RECORD Err(uint8_t ch, uint8_t bank, uint8_t lun, uint8_t type, uint8_t maxBits, unsigned base) {
    rdt::RDT_ERR_RECORD e;
    e.die = DieByte(ch, bank, lun);
    e.type = type;
    e.failLoop = static_cast<uint8_t>(base + 1);
    e.planeBits = static_cast<uint8_t>(1u << (base % 2));
    e.readLoop = static_cast<uint8_t>(base + 2);
    e.maxErrorBits = maxBits;
    e.tsad = static_cast<uint16_t>(300 + base);
    e.unit = static_cast<uint16_t>(0x20 + base);
    e.page = static_cast<uint16_t>(0x100 + base);
    e.hours = static_cast<uint8_t>(base % 24);
    e.minutes = static_cast<uint8_t>(base + 3);
    e.seconds = static_cast<uint8_t>(base + 4);
    return e;
}

// Joins the simulated drive of ResultDrive with the inputs of the parse. The block table is filled
// by hand here instead of being scanned from the drive, so a test must keep blocks in step with
// the dies it writes: the parse looks for a die's pages only in the block listed for it.
struct SortResult : ::testing::Test, ResultDrive {
    TempDir tool{"sort_result"};
    rdt::SortResultBlocks blocks{};
    rdt::SortParseSettings settings;

    // The start time is fixed so that the run folder's name is known in advance and a second parse
    // lands in the same folder. The value 1 for saveResultLog is the one that writes a log; tests
    // that only look at the parse result set it to 0.
    explicit SortResult(const sim::NandGeometry& g = ResultGeometry()) : ResultDrive(g) {
        settings.saveResultLog = 1;
        settings.toolDir = tool.path.string() + "/";
        settings.snText = "SN-WINDOW-01";
        settings.start.tm_mon = 2; // March
        settings.start.tm_mday = 14;
        settings.start.tm_hour = 10;
        settings.start.tm_min = 20;
        settings.start.tm_sec = 30;
    }

    // Geometry and die maps are taken from the global settings at each call, so a test may change
    // AP_FlashSet or AP_INIState up to the moment it parses. Each call also makes a new reader,
    // and the result is a fresh value that shares nothing with an earlier one in the test.
    rdt::SortParseResult Parse() {
        rdt::PortPageReader reader(kPort);
        return rdt::ParseSortingResult(kPort, rdt::CurrentSortGeometry(), rdt::CurrentSortDieMaps(), blocks,
                                       settings, reader);
    }
    // The name is month and day, then time, port and serial text. tm_mon counts from 0, so the 2
    // set in the constructor prints as 03. The serial is the one in settings, SN-WINDOW-01, not
    // the SN-RESULT-0001 that the info pages hold.
    fs::path Run() const { return tool.path / "Sorting_Log/0314_102030_Port01_SN-WINDOW-01"; }

    // Die (ch, bank index) with one die-info page carrying its own record.
    void WriteDie(uint8_t ch, uint8_t idx, uint16_t block, uint8_t flags) {
        sim::RdtResultSpec s = Spec();
        rdt::RDT_DIF_PAGE dif;
        dif.flags = flags;
        // The divisor 2 is the bank count of ResultGeometry, so this helper suits that geometry
        // only. Index 3 is bank 1 of LUN 1. The base runs from 1 for die (0,0) to 8 for die (1,3),
        // which gives each of the eight dies other figures.
        dif.records = {DistinctRecord(ch, idx % 2, static_cast<uint8_t>(idx / 2), flags, 1u + ch * 4 + idx)};
        s.dif = {dif};
        Write(ch, idx, block, s);
    }

    // The drive of the golden tree: die (0,0) fails (flags 0x29) and is read
    // before the passing dies (0,1), (1,1) and (1,3); (0,2) failed its run,
    // (0,3)'s info page does not read, (1,0)'s lacks its mark and (1,2) is
    // not fitted.
    void WriteGoldenDrive() {
        // 0xFF in the die map means no die is fitted. Block 7 is still listed for this die below,
        // though nothing is written there, so a parse that ignored the map would try to read it
        // and report a failure.
        AP_INIState.bOriDieMapMultiLun[1][2] = 0xFF;
        // Rows are channels and columns are bank indexes. Two banks on two LUNs use the first four
        // columns. 0xFFFF marks the die whose run failed, which is not the same as a die that is
        // not fitted: it counts against the drive.
        blocks[0] = {12, 11, 0xFFFF, 13, 0, 0, 0, 0};
        blocks[1] = {10, 9, 7, 14, 0, 0, 0, 0};

        sim::RdtResultSpec a = Spec();
        // The neighbour's record stands first on purpose. A parse that took the first record of
        // the page would show a bad total of 99 + 20 = 119 for this die; its own record gives 1 +
        // 20 = 21.
        a.dif = {Dif(0, 0x29, 61, {101, 102, 103, 104, 105, 106, 107, 108},
                     {DistinctRecord(0, 1, 0, 0, 99), DistinctRecord(0, 0, 0, 0x29, 1)})};
        a.factory = {{rdt::BbKind::Factory, {{DieByte(0, 0, 0), 0x05, 0x0010}, {DieByte(0, 0, 0), 0x02, 0x0003}}}};
        a.test = {{rdt::BbKind::Test, {{DieByte(0, 0, 0), 0x01, 0x0004}}}};
        a.all = {{rdt::BbKind::All,
                  {{DieByte(0, 0, 0), 0x03, 0x0005}, {DieByte(0, 0, 0), 0x01, 0x0006}, {DieByte(0, 0, 0), 0x02, 0x0007}}}};
        rdt::RDT_ECC_PAGE ecc;
        ecc.sbuCount = 2;
        ecc.unitsPerDie = 3;
        ecc.dies = {DieByte(0, 0, 0), DieByte(1, 1, 0)};
        ecc.maxBits = {5, 7, 255, 9, 11, 13, 5, 250, 2, 0, 12, 200};
        // Twelve values are 2 SBUs x 2 dies x 3 units, with the unit running fastest and the SBU
        // slowest. Die (0,0) therefore owns 5, 7, 255 and then 5, 250, 2, and die (1,1) owns 9,
        // 11, 13 and then 0, 12, 200.
        a.ecc = {ecc};
        // The third record names die (1,1) but lies in the page of die (0,0), so it must not be
        // listed from here. The same record is written again in die (1,1)'s own page, where it
        // does count.
        a.errors = {{{Err(0, 0, 0, 0xFA, 37, 1), Err(0, 0, 0, 0xFC, 7, 2), Err(1, 1, 0, 0xFD, 0, 3)}}};
        Write(0, 0, 12, a);

        sim::RdtResultSpec b = Spec();
        // Version 1 pages hold totals wider than 16 bits, hence 70000. None of these figures reach
        // the final result, because dies read later replace them.
        b.dif = {Dif(1, 0, 58, {70000, 202, 203, 204, 205, 206, 207, 208}, {DistinctRecord(0, 1, 0, 0, 2)})};
        b.factory = {{rdt::BbKind::Factory, {{DieByte(0, 1, 0), 0x01, 0x0010}}}};
        rdt::RDT_ECC_PAGE eccB;
        eccB.sbuCount = 1;
        eccB.unitsPerDie = 2;
        eccB.dies = {DieByte(0, 1, 0)};
        eccB.maxBits = {1, 2};
        b.ecc = {eccB};
        Write(0, 1, 11, b);

        std::vector<sim::ResultPage> unreadable;
        ASSERT_TRUE(sim::RdtResultPages(Spec(), 4096, unreadable));
        // Only page 0, the info page, is made unreadable. With it goes the directory, so none of
        // the die's other pages can be found and the die ends up without a result.
        unreadable[0].unreadable = true;
        Write(0, 3, 13, unreadable);

        sim::RdtResultSpec unmarked = Spec("SN-UNMARKED");
        // The salt changes byte 64 from 41 to 46. The test expects the unsalted block at the end,
        // so it would notice if the settings of this unmarked page were still in place after the
        // walk.
        unmarked.info.settings = DistinctRunSetting(5);
        std::vector<sim::ResultPage> pages;
        ASSERT_TRUE(sim::RdtResultPages(unmarked, 4096, pages));
        // Spoiling the first byte breaks the mark while the page itself still reads without error,
        // which keeps this case apart from the unreadable info page of die (0,3).
        pages[0].bytes[0] = 'X';
        Write(1, 0, 10, pages);

        sim::RdtResultSpec c = Spec();
        c.dif = {Dif(0, 0, 59, {301, 302, 303, 304, 305, 306, 307, 308}, {DistinctRecord(1, 1, 0, 0, 3)})};
        c.errors = {{{Err(1, 1, 0, 0xF8, 9, 4), Err(1, 1, 0, 0xFD, 0, 3), Err(0, 0, 0, 0xF9, 0, 5)}}};
        Write(1, 1, 9, c);

        sim::RdtResultSpec d = Spec();
        // The run time differs from the 05:06:07 of the other dies, so the test can see that the
        // time shown comes from the last die read.
        d.info.hours = 8;
        d.info.minutes = 9;
        d.info.seconds = 10;
        d.dif = {Dif(1, 0, 57, {401, 402, 403, 404, 405, 406, 407, 408}, {DistinctRecord(1, 1, 1, 0, 4)})};
        d.all = {{rdt::BbKind::All, {{DieByte(1, 1, 1), 0x02, 0x0009}}}};
        // The second record differs from this die only in its LUN: same channel, same bank, LUN 0
        // instead of 1. It must be dropped, which shows that the LUN takes part in deciding whose
        // record it is.
        d.errors = {{{Err(1, 1, 1, 0xFB, 0, 6), Err(1, 1, 0, 0xF7, 0, 7)}}};
        Write(1, 3, 14, d);
    }
};

TEST_F(SortResult, FailingDieBeforePassingOnesFailsTheDriveAndWritesTheGoldenTree) {
    WriteGoldenDrive();
    settings.dumpDebugFile = settings.dumpRawFile = settings.enEccInfo = true;
    const rdt::SortParseResult r = Parse();

    EXPECT_TRUE(r.bDriveFail);
    // The codes come from flags 0x29, which has bits 0, 3 and 5 set: three bits, three codes. A
    // code's number is not the bit number plus one, since that would give R04 for bit 3, and the
    // wide geometry's lone 0x80, bit 7, prints as R09.
    EXPECT_EQ(r.rdtCodeText, "[R01][R02][R06]");
    EXPECT_EQ(r.snText, "SN-RESULT-0001");
    // Run time, temperature and totals are those of the last die read, (1,3), although that die
    // passed. The failure found on the first die has to outlive these replacements, which is why
    // the verdict and the codes are checked beside them.
    EXPECT_EQ(r.sRunTime, " 08:09:10");
    EXPECT_EQ(r.temperature, 57);
    EXPECT_EQ(r.totals, (std::array<uint16_t, 8>{401, 402, 403, 404, 405, 406, 407, 408}));
    EXPECT_EQ(r.runSetting, DistinctRunSetting());

    const rdt::RDT_RAW_HEADER& a = r.DieSummary[0][0][0];
    const rdt::RDT_DIE_RECORD ra = DistinctRecord(0, 0, 0, 0x29, 1);
    EXPECT_EQ(a.ucFailFlags, 0x29);
    EXPECT_EQ(a.ucChannel, 0);
    EXPECT_EQ(a.wTotalBad, ra.totalBad);
    EXPECT_EQ(a.wEraseFail, ra.eraseFails);
    EXPECT_EQ(a.wProgramFail, ra.programFails);
    EXPECT_EQ(a.wEccFail, ra.eccFails);
    EXPECT_EQ(a.wFactoryBad, ra.factoryBad);
    EXPECT_EQ(a.wPlaneBad, ra.planeBad);
    EXPECT_EQ(a.dwRetryCount, ra.retryCount);
    EXPECT_EQ(a.ucEraseSLC, ra.slcEraseTime);
    EXPECT_EQ(a.ucErase, ra.eraseTime);
    EXPECT_EQ(a.wProgSLC, ra.slcProgramTime);
    EXPECT_EQ(a.wReadSLC, ra.slcReadTime);
    EXPECT_EQ(a.wProg, ra.programTime);
    EXPECT_EQ(a.wRead, ra.readTime);
    const rdt::RDT_RAW_HEADER& lun1 = r.DieSummary[1][1][1];
    // ucBankLun packs the bank into the low three bits and the LUN above them: bank 1 on LUN 1 is
    // 1 + 8 = 9. The shift binds tighter than the or, so the expression needs no brackets.
    EXPECT_EQ(lun1.ucBankLun, 1 | 1 << 3);
    EXPECT_EQ(lun1.ucLun, 1);
    EXPECT_EQ(lun1.wTotalBad, DistinctRecord(1, 1, 1, 0, 4).totalBad);
    // Dies without a usable result block: failed run, unreadable and unmarked info page.
    EXPECT_EQ(r.DieSummary[0][0][1].ucFailFlags, rdt::DIE_NO_RESULT);
    EXPECT_EQ(r.DieSummary[0][1][1].ucFailFlags, rdt::DIE_NO_RESULT);
    EXPECT_EQ(r.DieSummary[1][0][0].ucFailFlags, rdt::DIE_NO_RESULT);
    EXPECT_EQ(r.DieSummary[1][0][1].ucFailFlags, 0); // not fitted
    // Only the unreadable info page gives a message. The page named is the physical one: logical
    // page 0 goes through the map as (0 x 3 + 1) % 128 = 1. The failure entry below holds both
    // numbers, 0 and then 1.
    ASSERT_EQ(r.messages, std::vector<std::string>{"SORT Page read: fail. Block:13  Page: 1"});
    EXPECT_EQ(r.readFailures, (std::vector<rdt::SortReadFailure>{{0, 3, 13, 0, 1}}));

    // Lists: the drive's, in the order read; entry numbers per die and kind.
    ASSERT_EQ(r.factoryBad.size(), 3u);
    EXPECT_EQ(r.factoryBad[1].dwIndex, 1u);
    EXPECT_EQ(r.factoryBad[1].wBlockUnit, 0x0003);
    EXPECT_EQ(r.factoryBad[2].dwIndex, 0u); // the next die starts again
    // The plane byte 0x05 has bits 0 and 2 set, and each set bit becomes a 1 in the array, which
    // has eight places whatever the number of planes.
    EXPECT_EQ(r.factoryBad[0].ucPlane, (std::array<uint8_t, 8>{1, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.testBad.size(), 1u);
    EXPECT_EQ(r.allBad.size(), 4u);
    EXPECT_EQ(r.allBad[3].ucLun, 1);
    // Errors: only each die's own records while it is read.
    ASSERT_EQ(r.errors.size(), 5u);
    EXPECT_EQ(r.errors[0].ucMaxErrBit, 37);
    EXPECT_EQ(r.errors[1].ucMaxErrBit, rdt::NO_MAX_ERROR_BITS);
    EXPECT_EQ(r.errors[1].ucErrorType, 0xFC);
    const uint32_t none = rdt::NO_PLANE_BLOCK;
    // The record was built with base 2, so its unit is 0x22 and only plane 0 is marked. On two
    // planes its block is 0x22 x 2 + 0 = 0x44, and the planes without a mark hold the no-block
    // value.
    EXPECT_EQ(r.errors[1].wPlaneBlock, (std::array<uint32_t, 8>{0x22 * 2, none, none, none, none, none, none, none}));
    EXPECT_EQ(r.errors[2].ucErrorType, 0xF8);
    EXPECT_EQ(r.errors[3].ucErrorType, 0xFD);
    EXPECT_EQ(r.errors[3].ucChannel, 1);
    EXPECT_EQ(r.errors[4].ucLun, 1);
    EXPECT_EQ(r.errors[4].ucErrorType, 0xFB);

    EXPECT_EQ(r.memoLogPath, Run().string() + "/RDT_BadBlock/");
    // The factory page dump is the page; die (0,0)'s ECC bytes SBU by SBU.
    EXPECT_EQ(ReadWholeFile(Run() / "RawData/R_BB_0_0_12_002.raw").size(), 4096u);
    EXPECT_EQ(ReadWholeFile(Run() / "ECC_INFO/ECCInfo_CH0_BK0(Block12).raw"),
              std::string("\x05\x07\xFF\x05\xFA\x02", 6));
    EXPECT_TRUE(fs::is_directory(tool.path / "Sorting_Log/AnalysisData"));
    EXPECT_TRUE(fs::is_directory(Run() / "Die"));
    ExpectGolden(Run(), kGolden / "sorting_log");
}

// The result window's log killed at every step of every file it saves,
// its dumps included, over the files of an earlier parse: each file is the
// old one or the whole new one.
TEST_F(SortResult, AKillLeavesEveryLogFileOldOrWholeNew) {
    // The drive is written once and parsed again for each kill. This works because the start time
    // in settings does not move: every repeat aims at the same file names, so old content is there
    // to be compared with.
    WriteGoldenDrive();
    settings.dumpDebugFile = settings.dumpRawFile = settings.enEccInfo = true;
    ExpectEveryKillLeavesOldOrNew(tool.path, [&] { Parse(); });
}

TEST_F(SortResult, EccListKeepsRunningTotalsOfTheFirstDieWithAnEccEntry) {
    WriteGoldenDrive();
    const rdt::SortParseResult r = Parse();
    // 2 SBUs x 2 dies of die (0,0)'s page; die (0,1)'s entry changes nothing.
    ASSERT_EQ(r.eccList.size(), 4u);
    EXPECT_EQ(r.eccList[0].ucChannel, 0);
    EXPECT_EQ(r.eccList[1].ucChannel, 1);
    EXPECT_EQ(r.eccList[1].ucBank, 1);
    EXPECT_EQ(r.eccList[0].aMaxErrBit[1], 7);
    EXPECT_EQ(r.eccList[0].awErrBitCount[5], 1);
    // The unit value 255 is not counted as a number of error bits, and it is not pushed down into
    // slot 254 either.
    EXPECT_EQ(r.eccList[0].awErrBitCount[255 - 1], 0);
    // Counts carry over from one SBU to the next for the same die. Die (0,0) has a 5 in SBU 0 and
    // another in SBU 1, so its second entry shows 2 where its first showed 1.
    EXPECT_EQ(r.eccList[2].awErrBitCount[5], 2);
    EXPECT_EQ(r.eccList[2].awErrBitCount[250], 1);
    EXPECT_EQ(r.eccList[3].awErrBitCount[9], 1);
    EXPECT_EQ(r.eccList[3].awErrBitCount[200], 1);
    EXPECT_EQ(r.eccList[3].awErrBitCount[1], 0);
    // The histogram table: per die row (LUN x banks + bank) x channels + channel.
    EXPECT_EQ(r.eccHistogram[0][5], 2);
    EXPECT_EQ(r.eccHistogram[0][250], 1);
    EXPECT_EQ(r.eccHistogram[0][9], 0);
    EXPECT_EQ(r.eccHistogram[3][9], 1);
    EXPECT_EQ(r.eccHistogram[3][0], 1);
    EXPECT_EQ(r.eccHistogram[1][1], 0);
}

TEST_F(SortResult, SaveResultLogOtherThanOneWritesNothing) {
    WriteGoldenDrive();
    // All three values share one folder, which is never cleared between them. The verdict must
    // still be reached each time, so switching the log off may not cut the parse short.
    for (uint8_t v : {0, 2, 3}) {
        settings.saveResultLog = v;
        const rdt::SortParseResult r = Parse();
        EXPECT_TRUE(r.bDriveFail);
        EXPECT_TRUE(r.memoLogPath.empty());
        EXPECT_TRUE(fs::is_empty(tool.path)) << int{v};
    }
}

TEST_F(SortResult, SerialTextBecomesOneSafeNameOrNoLog) {
    // Path separators and control characters each turn into an underscore, while dots stay, so the
    // name remains one folder level below Sorting_Log. For the last case the text before the
    // serial, 0314_102030_Port01_, is 19 characters long, and 19 + 185 = 204 passes the limit of
    // 200.
    WriteGoldenDrive();
    struct Case {
        std::string sn;
        const char* folder; // below Sorting_Log; null: no log
    } cases[] = {
        {"../up", "0314_102030_Port01_.._up"},
        {"a/b\\c", "0314_102030_Port01_a_b_c"},
        {"bad\x01name", "0314_102030_Port01_bad_name"},
        {std::string(185, 'S'), nullptr}, // the folder name would pass 200 characters
    };
    for (const Case& c : cases) {
        // Without this the folders of earlier cases would still be listed below, and the
        // comparison with a single name would fail. AnalysisData is skipped there because it lies
        // beside the run folders and is not one of them.
        fs::remove_all(tool.path / "Sorting_Log");
        TraceCapture trace;
        settings.snText = c.sn;
        const rdt::SortParseResult r = Parse();
        EXPECT_EQ(r.rdtCodeText, "[R01][R02][R06]"); // the parse goes on
        std::vector<std::string> runs;
        if (fs::exists(tool.path / "Sorting_Log"))
            for (const auto& e : fs::directory_iterator(tool.path / "Sorting_Log"))
                if (e.path().filename() != "AnalysisData") runs.push_back(e.path().filename().string());
        if (c.folder) {
            EXPECT_EQ(runs, std::vector<std::string>{c.folder});
            EXPECT_EQ(r.memoLogPath, (tool.path / "Sorting_Log" / c.folder).string() + "/RDT_BadBlock/");
        } else {
            EXPECT_TRUE(runs.empty());
            EXPECT_TRUE(r.memoLogPath.empty());
            EXPECT_TRUE(trace.Contains("Run folder name refused, no sorting log"));
        }
    }
}

// One flash geometry and the drive's one fitted die.
struct DieCase {
    // The name becomes the suffix of the test's name, where GoogleTest accepts only letters,
    // digits and underscores, and it must differ between cases.
    const char* name;
    uint8_t banks, planes;
    uint8_t ch, bank, lun;
};

sim::NandGeometry DieGeometry(const DieCase& c) {
    sim::NandGeometry g = ResultGeometry();
    g.ces = c.banks;
    g.planes = c.planes;
    return g;
}

// Cases on a drive of one fitted die at block 12: die (0,0,0) of the small
// flash, and die (1, bank 2, LUN 1) of 4 banks x 2 LUNs x 4 planes (bank
// index 6), where the index taken as bank x LUNs + LUN (5), a bank split by
// the LUNs (bank 0, LUN 3) or plane blocks of a fixed 2 planes read, judge
// or list another die.
struct OneDie : SortResult, ::testing::WithParamInterface<DieCase> {
    const DieCase& d = GetParam();
    // Base classes are built before members, so the member d cannot be used for the base's
    // argument; GetParam() is called again instead. Inside the body d is ready, and Index() may
    // rely on it.
    OneDie() : SortResult(DieGeometry(GetParam())) {
        // Every die is first marked as not fitted and then the one under test as present. The
        // order matters: the memset would wipe the entry again if it came second. With one fitted
        // die, the drive's verdict is that die's verdict.
        std::memset(AP_INIState.bOriDieMapMultiLun, 0xFF, sizeof AP_INIState.bOriDieMapMultiLun);
        AP_INIState.bOriDieMapMultiLun[d.ch][Index()] = 0;
        blocks[d.ch][Index()] = 12;
        settings.saveResultLog = 0;
    }
    uint8_t Index() const { return static_cast<uint8_t>(d.lun * d.banks + d.bank); }
    rdt::RDT_DIE_RECORD Own(uint8_t flags, unsigned base) const {
        return DistinctRecord(d.ch, d.bank, d.lun, flags, base);
    }
    rdt::RDT_ERR_RECORD OwnErr(uint8_t type, uint8_t maxBits, unsigned base) const {
        return Err(d.ch, d.bank, d.lun, type, maxBits, base);
    }
    // These two overloads hide the WriteDie of SortResult, which takes a channel and an index and
    // splits it by two banks. That split would name the wrong die on the four-bank geometry.
    void WriteDie(const std::vector<sim::ResultPage>& pages) { Write(d.ch, Index(), 12, pages); }
    void WriteDie(const sim::RdtResultSpec& spec) { Write(d.ch, Index(), 12, spec); }
    const rdt::RDT_RAW_HEADER& Summary(const rdt::SortParseResult& r) const {
        return r.DieSummary[d.ch][d.bank][d.lun];
    }
};

INSTANTIATE_TEST_SUITE_P(Geometries, OneDie,
                         ::testing::Values(DieCase{"TwoBanksTwoLunsTwoPlanes", 2, 2, 0, 0, 0},
                                           DieCase{"FourBanksTwoLunsFourPlanes", 4, 4, 1, 2, 1}),
                         [](const ::testing::TestParamInfo<DieCase>& i) { return std::string(i.param.name); });

TEST_P(OneDie, DirectoryEntryBeyondThePageMapIsAFailedRead) {
    sim::RdtResultSpec s = Spec();
    rdt::RDT_DIF_PAGE dif;
    dif.records = {Own(0, 1)};
    s.dif = {dif};
    std::vector<sim::ResultPage> pages;
    ASSERT_TRUE(sim::RdtResultPages(s, 4096, pages));
    rdt::RDT_INFO_PAGE info = *rdt::ParseInfoPage(pages[0].bytes);
    // Entries past the 384-entry map: a count running over its end, and a first page beyond it.
    info.directory.insert(info.directory.begin(), {rdt::DIR_ERRORS, 3, 382});
    info.directory.push_back({rdt::DIR_FACTORY_BB, 1, 0xFFFF});
    // The page is built anew from the changed directory, so the info page stays well formed and
    // marked; only the page numbers in it are out of range.
    ASSERT_TRUE(rdt::BuildInfoPage(info, pages[0].bytes));
    WriteDie(pages);
    TraceCapture trace;
    const rdt::SortParseResult r = Parse();
    EXPECT_FALSE(r.bDriveFail);
    EXPECT_EQ(Summary(r).wTotalBad, Own(0, 1).totalBad);
    // 382 and 383 are asked for (erased pages do not read); the rest never.
    EXPECT_EQ(r.readFailures, (std::vector<rdt::SortReadFailure>{{d.ch, Index(), 12, 382, AP_FlashSet.LDBK_PAGE_MAP[382]},
                                                                 {d.ch, Index(), 12, 383, AP_FlashSet.LDBK_PAGE_MAP[383]},
                                                                 {d.ch, Index(), 12, 384, 0xFFFF},
                                                                 {d.ch, Index(), 12, 0xFFFF, 0xFFFF}}));
    EXPECT_TRUE(trace.Contains("Logical page 384 beyond the page map"));
}

TEST_P(OneDie, UnreadableLaterPagesAreSkippedAndListed) {
    sim::RdtResultSpec s = Spec();
    rdt::RDT_DIF_PAGE dif;
    dif.records = {Own(0, 1)};
    s.dif = {dif, dif};
    s.errors = {{{OwnErr(0xFA, 20, 1)}}, {{OwnErr(0xFA, 21, 2)}}};
    std::vector<sim::ResultPage> pages;
    ASSERT_TRUE(sim::RdtResultPages(s, 4096, pages));
    // The pages lie in the order info page, two die-info pages, two error pages, which makes
    // indexes 1 and 4 the first die-info page and the second error page. Changing the spec above
    // shifts these numbers.
    pages[1].unreadable = true; // the first die-info page
    pages[4].unreadable = true; // the second error page
    WriteDie(pages);
    const rdt::SortParseResult r = Parse();
    EXPECT_FALSE(r.bDriveFail); // the second die-info page judged the die
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].ucMaxErrBit, 20);
    EXPECT_EQ(r.errors[0].ucChannel, d.ch);
    EXPECT_EQ(r.errors[0].ucBank, d.bank);
    EXPECT_EQ(r.errors[0].ucLun, d.lun);
    // Unit 0x21 with plane 1 set: block unit x planes + 1.
    EXPECT_EQ(r.errors[0].wPlaneBlock[1], 0x21 * d.planes + 1);
    EXPECT_EQ(r.errors[0].wPlaneBlock[0], rdt::NO_PLANE_BLOCK);
    EXPECT_EQ(r.readFailures, (std::vector<rdt::SortReadFailure>{{d.ch, Index(), 12, 1, AP_FlashSet.LDBK_PAGE_MAP[1]},
                                                                 {d.ch, Index(), 12, 4, AP_FlashSet.LDBK_PAGE_MAP[4]}}));
    // A later page that does not read appears only in readFailures. The text message is kept for a
    // failed info page, as the golden drive shows.
    EXPECT_TRUE(r.messages.empty());
}

TEST_P(OneDie, EccHistogramRowsKeepLunsApart) {
    sim::RdtResultSpec s = Spec();
    rdt::RDT_DIF_PAGE dif;
    s.dif = {dif};
    rdt::RDT_ECC_PAGE ecc;
    ecc.sbuCount = 1;
    ecc.unitsPerDie = 2;
    // Bank 0 of channel 1 on LUN 1 and LUN 0, and a die outside the geometry (channel 5).
    ecc.dies = {DieByte(1, 0, 1), DieByte(1, 0, 0), DieByte(5, 0, 0)};
    // With one SBU and two units per die the values pair up: 17, 17 for LUN 1, then 18, 255 for
    // LUN 0, then 19, 19 for channel 5. The 255 is not counted and channel 5 has no row, which
    // leaves the 3 counts summed below.
    ecc.maxBits = {17, 17, 18, 255, 19, 19};
    s.ecc = {ecc};
    WriteDie(s);
    const rdt::SortParseResult r = Parse();
    const rdt::SortGeometry g = rdt::CurrentSortGeometry();
    // Row (LUN x banks + bank) x channels + channel: 5 on 2 banks, 9 on 4.
    const unsigned lun1 = (1u * d.banks + 0) * 2 + 1;
    EXPECT_EQ(unsigned{rdt::EccDieIndex(g, 1, 0, 1)}, lun1);
    EXPECT_EQ(r.eccHistogram[lun1][17], 2);
    EXPECT_EQ(r.eccHistogram[1][18], 1);
    EXPECT_EQ(r.eccHistogram[1][17], 0);
    unsigned total = 0;
    for (const auto& row : r.eccHistogram)
        for (uint16_t n : row) total += n;
    EXPECT_EQ(total, 3u); // channel 5 has no row
    ASSERT_EQ(r.eccList.size(), 3u);
    EXPECT_EQ(r.eccList[2].awErrBitCount[19], 2); // the list still counts it
}

TEST_P(OneDie, VersionOneTotalsKeepTheirLow16Bits) {
    sim::RdtResultSpec s = Spec();
    s.dif = {Dif(1, 0, 44, {65536 + 7, 65535, 0x12345, 4, 5, 0x10006, 7, 0xFFFF0008},
                 {Own(0, 1)})};
    WriteDie(s);
    const rdt::SortParseResult r = Parse();
    // The upper half is cut off, not clamped: 65536 + 7 becomes 7 and 0xFFFF0008 becomes 8, while
    // 65535 passes unchanged.
    EXPECT_EQ(r.totals, (std::array<uint16_t, 8>{7, 65535, 0x2345, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r.temperature, 44);
}

TEST_P(OneDie, InfoPageWithoutItsMarkStillReplacesTheRunSettings) {
    sim::RdtResultSpec s = Spec();
    s.info.settings = DistinctRunSetting(9);
    std::vector<sim::ResultPage> pages;
    ASSERT_TRUE(sim::RdtResultPages(s, 4096, pages));
    // Byte 15 is spoiled here and byte 0 in the golden drive, so a comparison that stopped short
    // of either end of these sixteen bytes would be noticed.
    pages[0].bytes[15] = '?';
    WriteDie(pages);
    const rdt::SortParseResult r = Parse();
    EXPECT_TRUE(r.runSettingRead);
    EXPECT_EQ(r.runSetting, DistinctRunSetting(9));
    EXPECT_FALSE(r.runTimeRead);
    EXPECT_TRUE(r.bDriveFail);
    EXPECT_EQ(Summary(r).ucFailFlags, rdt::DIE_NO_RESULT);
    // The drive fails without any code: codes come from the flags of die-info pages, and none was
    // read for this die.
    EXPECT_EQ(r.rdtCodeText, "");
}

// A fitted die whose run failed has no result: its own summary row says
// so, and the drive fails.
TEST_P(OneDie, AFailedRunMarksTheDiesOwnSummary) {
    // No page is written for this die. The 0xFFFF in the block table is enough to decide it.
    blocks[d.ch][Index()] = 0xFFFF;
    const rdt::SortParseResult r = Parse();
    EXPECT_TRUE(r.bDriveFail);
    EXPECT_EQ(Summary(r).ucFailFlags, rdt::DIE_NO_RESULT);
}

// A die-info page whose count runs past its end keeps the records inside
// it: the in-page die is read and judged; a die whose record was left out
// is not taken for a pass. Bad-block and error counts past the page are
// capped to what the page holds.
TEST_P(OneDie, CountsPastThePageAreCappedToWhatItHolds) {
    struct Case {
        const char* name;
        uint16_t firstRecord; // 0: as built
        bool judged;
    } cases[] = {
        // Records 4,096 bytes apart: the first lies inside, the other 199 past the end.
        {"record count 200, the die's record inside", 0, true},
        {"the die's record past the end", 4096 - 100, false},
    };
    for (const Case& c : cases) {
        sim::RdtResultSpec s = Spec();
        rdt::RDT_DIF_PAGE dif;
        dif.records = {Own(0, 1)};
        s.dif = {dif};
        s.all = {{rdt::BbKind::All, {{0, 1, 2}}}};
        s.errors = {{{OwnErr(0xFA, 20, 1)}}};
        std::vector<sim::ResultPage> pages;
        ASSERT_TRUE(sim::RdtResultPages(s, 4096, pages));
        // Pages are found by their marks, not by position, so each kind gets its own false count.
        // The stride of 4096 puts record 0 at its usual place and record 1 already past the end of
        // the page. A first record at 4096 - 100 begins inside the page but does not fit in what
        // is left.
        for (auto& p : pages) {
            if (rdt::HasMark(p.bytes, rdt::dif::MARKER_V0)) {
                p.bytes[rdt::dif::RECORD_COUNT] = 200;
                qd::PutLe16(&p.bytes[rdt::dif::RECORD_STRIDE], 4096);
                if (c.firstRecord) qd::PutLe16(&p.bytes[rdt::dif::FIRST_RECORD], c.firstRecord);
            }
            if (rdt::HasMark(p.bytes, rdt::bb::MARKER_ALL)) qd::PutLe16(&p.bytes[rdt::bb::ENTRY_COUNT], 5000);
            if (rdt::HasMark(p.bytes, rdt::err::MARKER)) qd::PutLe16(&p.bytes[rdt::err::RECORD_COUNT], 300);
        }
        WriteDie(pages);
        TraceCapture trace;
        const rdt::SortParseResult r = Parse();
        EXPECT_TRUE(trace.Contains("[SORT]######## - Die-info page capped: ")) << c.name;
        EXPECT_EQ(r.bDriveFail, !c.judged) << c.name;
        if (c.judged) {
            EXPECT_EQ(Summary(r).ucFailFlags, 0) << c.name;
            EXPECT_EQ(Summary(r).wTotalBad, 21) << c.name;
        } else {
            EXPECT_EQ(Summary(r).ucFailFlags, rdt::DIE_NO_RESULT) << c.name;
        }
        // 1,016 entries fit a 4 KB page (the first is the one written, the rest zeros).
        EXPECT_EQ(r.allBad.size(), 1016u) << c.name;
        // The numbers follow from what fits: 5000 - 1016 = 3984 bad-block entries left out, and
        // 300 - 46 = 254 error records kept. How many of those 254 count as the die's own depends
        // on how blank records read for it, so the next check asks for at least one.
        EXPECT_TRUE(trace.Contains("Bad-block page capped: 3984 entries of 5000 past the page")) << c.name;
        EXPECT_TRUE(trace.Contains("Error page capped: 46 records of 300 past the page")) << c.name;
        EXPECT_GE(r.errors.size(), 1u) << c.name;
    }
}

// A die is judged from its own record only (the cases of result_fixture.h).
TEST_P(OneDie, OnlyTheDiesOwnRecordJudgesIt) {
    const rdt::RDT_DIE_RECORD own = Own(0, 1);
    // The two foreign records differ from the die's own in one part each, the first in the channel
    // and the second in the LUN, both flipped with ^ 1. Their bases 7 and 8 give bad totals of 27
    // and 28 against the die's 21, so a mix-up shows in the summary.
    for (const OwnRecordCase& c :
         OwnRecordCases(own, DistinctRecord(static_cast<uint8_t>(d.ch ^ 1), d.bank, d.lun, 0, 7),
                        DistinctRecord(d.ch, d.bank, static_cast<uint8_t>(d.lun ^ 1), 0, 8))) {
        SCOPED_TRACE(c.name);
        sim::RdtResultSpec s = Spec();
        for (const auto& records : c.pages) {
            rdt::RDT_DIF_PAGE dif;
            dif.records = records;
            s.dif.push_back(dif);
        }
        std::vector<sim::ResultPage> pages;
        ASSERT_TRUE(sim::RdtResultPages(s, 4096, pages));
        // k numbers the die-info pages alone: the second half of the condition, with its
        // increment, runs only for a page that has the mark. A negative c.capped never equals k,
        // so in those cases no page is altered.
        int k = 0;
        for (auto& p : pages)
            if (rdt::HasMark(p.bytes, rdt::dif::MARKER_V0) && k++ == c.capped)
                PutLastRecordPastTheEnd(p.bytes, c.pages[static_cast<std::size_t>(c.capped)].size());
        WriteDie(pages);
        TraceCapture trace;
        const rdt::SortParseResult r = Parse();
        EXPECT_EQ(trace.Contains("[SORT]######## - Die-info page capped: 1 die records of "), c.capped >= 0);
        EXPECT_EQ(r.bDriveFail, !c.judged);
        if (c.judged) {
            EXPECT_EQ(Summary(r).ucFailFlags, 0);
            EXPECT_EQ(Summary(r).wTotalBad, own.totalBad);
            EXPECT_EQ(Summary(r).dwRetryCount, own.retryCount);
        } else {
            EXPECT_EQ(Summary(r).ucFailFlags, rdt::DIE_NO_RESULT);
        }
    }
}

// A second geometry, 4 banks x 2 LUNs x 4 planes, where bank and LUN splits
// by the wrong divisor and plane arithmetic with a fixed 2 show. The drive's
// only failing die is read first and carries the single flag 0x80: the
// verdict comes from every die-info page read, not the last one.
struct WideResult : ::testing::Test {
    static sim::NandGeometry Wide() {
        sim::NandGeometry g = SmallGeometry(2);
        g.ces = 4;
        g.planes = 4;
        g.pageBytes = 4096;
        return g;
    }
    FlashWorld f{Wide()};
    static constexpr uint8_t kPort = 1;
    TempDir tool{"sort_result_wide"};
    rdt::SortResultBlocks blocks{};
    rdt::SortParseSettings settings;
    WideResult() {
        AP_FlashSet.wBlocks = 16;
        AP_FlashSet.wExtendBlock = 2;
        for (int i = 0; i < LDBK_PAGE_COUNT; ++i)
            AP_FlashSet.LDBK_PAGE_MAP[i] = static_cast<uint16_t>((i * 3 + 1) % 128);
        // No die is fitted until Die() marks it, so each test's drive consists of exactly the dies
        // it lays out.
        std::memset(AP_INIState.bOriDieMapMultiLun, 0xFF, sizeof AP_INIState.bOriDieMapMultiLun);
        settings.saveResultLog = 1;
        settings.toolDir = tool.path.string() + "/";
        settings.snText = "SN-WIDE";
    }
    // Die (ch, bank, lun): present, its block, one die-info page with its record.
    void Die(uint8_t ch, uint8_t bank, uint8_t lun, uint16_t block, uint8_t flags, sim::RdtResultSpec s) {
        // The index counts the four banks of LUN 0 and then those of LUN 1. It also feeds the
        // record's base, 10 + index + channel x 8: die (0,2,1) has index 6 and base 16, die
        // (1,1,1) index 5 and base 23. The tests repeat these bases in their expectations.
        const unsigned idx = lun * 4u + bank;
        AP_INIState.bOriDieMapMultiLun[ch][idx] = 0;
        blocks[ch][idx] = block;
        // The spec is taken by value because its serial text and die-info pages are replaced here.
        // Whatever else the caller put in, such as error or factory pages, is written as given.
        s.info.idText = "SN-WIDE";
        rdt::RDT_DIF_PAGE dif;
        dif.flags = flags;
        dif.records = {DistinctRecord(ch, bank, lun, flags, 10u + idx + ch * 8)};
        s.dif = {dif};
        std::vector<sim::ResultPage> pages;
        // A failed ASSERT leaves only this helper, not the test that called it, so the test would
        // go on with a die that is marked as fitted but has no pages.
        ASSERT_TRUE(sim::RdtResultPages(s, 4096, pages));
        ASSERT_TRUE(sim::WriteResultPages(f.Nand(kPort), {ch, bank, lun}, block,
                                          std::span<const uint16_t>(AP_FlashSet.LDBK_PAGE_MAP, LDBK_PAGE_COUNT),
                                          pages));
    }
    rdt::SortParseResult Parse() {
        rdt::PortPageReader reader(kPort);
        return rdt::ParseSortingResult(kPort, rdt::CurrentSortGeometry(), rdt::CurrentSortDieMaps(), blocks,
                                       settings, reader);
    }
};

TEST_F(WideResult, EarlyFailingDieWithFlag0x80FailsTheDriveAndSplitsBankAndLunByTheBanks) {
    sim::RdtResultSpec failing;
    // The plane byte 0x09 marks planes 0 and 3: unit 0x0010 gives blocks 0x40 and 0x43. The byte
    // 0x02 marks plane 1, where unit 0x5000 gives 0x14000 + 1, a number too large for 16 bits.
    failing.factory = {{rdt::BbKind::Factory, {{DieByte(0, 2, 1), 0x09, 0x0010}, {DieByte(0, 2, 1), 0x02, 0x5000}}}};
    Die(0, 2, 1, 12, 0x80, failing); // bank index 6: read before the passing dies
    sim::RdtResultSpec passing;
    Die(0, 3, 1, 11, 0, passing);
    Die(1, 0, 0, 10, 0, passing);
    sim::RdtResultSpec withErrors;
    withErrors.errors = {{{Err(1, 1, 1, 0xFB, 0, 2)}}};
    Die(1, 1, 1, 9, 0, withErrors); // bank index 5, read last

    const rdt::SortParseResult r = Parse();
    EXPECT_TRUE(r.bDriveFail) << "the early die's flag fails the drive";
    EXPECT_EQ(r.rdtCodeText, "[R09]");
    EXPECT_EQ(r.DieSummary[0][2][1].ucFailFlags, 0x80);
    EXPECT_EQ(r.DieSummary[0][2][1].wTotalBad, DistinctRecord(0, 2, 1, 0x80, 16).totalBad);
    EXPECT_EQ(r.DieSummary[1][1][1].wTotalBad, DistinctRecord(1, 1, 1, 0, 23).totalBad);
    EXPECT_EQ(r.DieSummary[1][1][1].ucBankLun, 1 | 1 << 3);
    EXPECT_EQ(r.DieSummary[1][1][1].ucLun, 1);
    EXPECT_EQ(r.DieSummary[0][3][1].ucFailFlags, 0);
    // Plane blocks are unit x 4 + p.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].ucBank, 1);
    EXPECT_EQ(r.errors[0].ucLun, 1);
    EXPECT_EQ(r.errors[0].wPlaneBlock[0], 0x22 * 4);

    // memoLogPath ends in a slash, so the first parent_path only removes that slash and the second
    // one steps up from RDT_BadBlock to the run folder.
    const fs::path run = fs::path(r.memoLogPath).parent_path().parent_path();
    const std::string total = ReadWholeFile(run / "SN-WIDE_TotalResult.ms1");
    // The bank total counts bank indexes, 4 banks x 2 LUNs = 8. The rows below show the bank
    // within its LUN instead, with the LUN in brackets: 2(1) is index 6.
    EXPECT_NE(total.find("Total CH: 2, Total BK: 8, 2 LUN"), std::string::npos) << total;
    EXPECT_NE(total.find("Fail\t0\t2(1)"), std::string::npos) << total;
    EXPECT_NE(total.find("Pass\t1\t1(1)"), std::string::npos) << total;
    const std::string rdtFile = ReadWholeFile(run / "RDT_BadBlock/Fail_RDTBad_CH0_BK2(L1).ms0");
    EXPECT_NE(rdtFile.find("====RDT Test Error Code====\r\n[R09] PerPlaneFail\r\n----"), std::string::npos)
        << rdtFile;
    EXPECT_TRUE(fs::exists(run / "RDT_BadBlock/Pass_RDTBad_CH1_BK1(L1).ms0"));
    EXPECT_NE(ReadWholeFile(run / "RDT_BadBlock/Pass_RDTBad_CH1_BK1(L1).ms0").find("Ch:1 Bank:1 LUN:1  unit:0x0022"),
              std::string::npos);
    // Factory blocks of 4 planes, and a unit whose blocks pass 0xFFFF printed whole.
    EXPECT_EQ(ReadWholeFile(run / "Factory_BadBlock/FactoryBB_CH0_BK2(L1).ms0"),
              "CH: 0, BK: 2, Lun: 1\r\n====================Factory Bad====================\r\n"
              "Ch:0 Bank:2 LUN:1\tunit:0x0010  block:0x0040,      ,      ,0x0043,      ,      ,      ,      \r\n"
              "Ch:0 Bank:2 LUN:1\tunit:0x5000  block:      ,0x14001,      ,      ,      ,      ,      ,      \r\n");
}

// Error-record blocks are unit x 4 + p whole: 0x5000 on plane 1 is 0x14001
// (not 0x4001), and 0x3FFF on plane 3 is block 0xFFFF, printed, not blank.
TEST_F(WideResult, ErrorBlocksPastSixteenBitsAreKeptAndPrintedWhole) {
    rdt::RDT_ERR_RECORD wide = Err(1, 1, 1, 0xFB, 0, 2);
    wide.unit = 0x5000;
    wide.planeBits = 0x02;
    rdt::RDT_ERR_RECORD edge = Err(1, 1, 1, 0xFB, 0, 3);
    edge.unit = 0x3FFF;
    edge.planeBits = 0x08;
    sim::RdtResultSpec s;
    s.errors = {{{wide, edge}}};
    Die(1, 1, 1, 9, 0, s);
    const rdt::SortParseResult r = Parse();
    ASSERT_EQ(r.errors.size(), 2u);
    const uint32_t none = rdt::NO_PLANE_BLOCK;
    EXPECT_EQ(r.errors[0].wPlaneBlock, (std::array<uint32_t, 8>{none, 0x14001, none, none, none, none, none, none}));
    EXPECT_EQ(r.errors[1].wPlaneBlock, (std::array<uint32_t, 8>{none, none, none, 0xFFFF, none, none, none, none}));
    const fs::path run = fs::path(r.memoLogPath).parent_path().parent_path();
    const std::string rdtFile = ReadWholeFile(run / "RDT_BadBlock/Pass_RDTBad_CH1_BK1(L1).ms0");
    // A plane without a block prints as six blanks, the width of a four-digit block such as
    // 0xffff, so the columns stay in line. The five-digit 0x14001 is one character wider and
    // pushes the rest of its line along.
    EXPECT_NE(rdtFile.find("unit:0x5000  block:      ,0x14001,      ,      ,      ,      ,      ,        Page:"),
              std::string::npos)
        << rdtFile;
    EXPECT_NE(rdtFile.find("unit:0x3fff  block:      ,      ,      ,0xffff,      ,      ,      ,        Page:"),
              std::string::npos)
        << rdtFile;
}

TEST(SortResultCells, BadBlockLunCellShowsTheBankIndexBeforeTheLun) {
    rdt::_FactoryBadMessage m;
    m.ucBank = 3;
    m.ucLun = 1;
    // With 4 banks, bank 3 on LUN 1 is index 1 x 4 + 3 = 7. On LUN 0 the index and the bank are
    // the same.
    EXPECT_EQ(rdt::BbLunCell(m, 4), "7(1)");
    m.ucLun = 0;
    EXPECT_EQ(rdt::BbLunCell(m, 4), "3(0)");
}

TEST(SortGeometryCheck, RefusesWhatWouldIndexPastTheTablesAndReadsNothing) {
    rdt::SortGeometry good;
    good.channels = 8;
    good.banks = 4;
    good.lunsPerCe = 2;
    good.planes = 4;
    good.blocks = 2000;
    good.sectorsPerPage = 32;
    // The check returns nothing when the geometry is accepted. Proving that first ensures that
    // each refusal below comes from the field its case spoils.
    ASSERT_FALSE(rdt::CheckSortGeometry(good));
    // The fields are checked before their product: 4 banks x 5 LUNs would be 20 indexes, yet the
    // message names the 5. In the case of 12, 3 banks and 4 LUNs each pass alone and only the
    // product is refused, under the name ucDiePerCE.
    struct Case {
        const char* name;
        void (*spoil)(rdt::SortGeometry&);
        const char* message;
    } cases[] = {
        {"channels 9", [](rdt::SortGeometry& g) { g.channels = 9; }, "MaxPhyChannel = 9"},
        {"channels 0", [](rdt::SortGeometry& g) { g.channels = 0; }, "MaxPhyChannel = 0"},
        {"banks 5", [](rdt::SortGeometry& g) { g.banks = 5; }, "MaxPhyBank = 5"},
        {"LUNs 0", [](rdt::SortGeometry& g) { g.lunsPerCe = 0; }, "ucDiePerCE = 0"},
        {"LUNs 5", [](rdt::SortGeometry& g) { g.lunsPerCe = 5; }, "ucDiePerCE = 5"},
        {"bank indexes 12", [](rdt::SortGeometry& g) { g.banks = 3, g.lunsPerCe = 4; }, "ucDiePerCE = 12"},
        {"planes 0", [](rdt::SortGeometry& g) { g.planes = 0; }, "ucPlanes = 0"},
        {"blocks 1", [](rdt::SortGeometry& g) { g.blocks = 1; }, "wBlocks = 1"},
        {"sectors 0", [](rdt::SortGeometry& g) { g.sectorsPerPage = 0; }, "sectors per page = 0"},
    };
    for (const Case& c : cases) {
        rdt::SortGeometry g = good;
        c.spoil(g);
        const auto why = rdt::CheckSortGeometry(g);
        ASSERT_TRUE(why) << c.name;
        EXPECT_NE(why->find(c.message), std::string::npos) << c.name << ": " << *why;
        rdt::MemoryPageReader reader;
        rdt::SortParseSettings s;
        s.saveResultLog = 1;
        s.toolDir = "/nonexistent-sort-root/";
        rdt::SortResultBlocks blocks;
        // Each die gets a plausible block, so a parse that went past the refusal would have pages
        // to ask for and the reader's count would leave 0.
        for (auto& row : blocks) row.fill(12);
        const auto r = rdt::ParseSortingResult(0, g, {}, blocks, s, reader);
        EXPECT_TRUE(r.geometryRefused) << c.name;
        EXPECT_EQ(r.messages, std::vector<std::string>{*why});
        EXPECT_EQ(reader.reads, 0u) << c.name;
    }
}

TEST(SortGeometryCheck, CurrentGeometryIsTheSettings) {
    SettingsReset reset;
    // Each setting gets a value of its own, so two fields copied into each other's place would
    // show. Entry 383 is the last of the page map and proves that the map is copied to its end.
    // The page size follows from 32 sectors of 512 bytes, 16384.
    AP_INIState.MaxPhyChannel = 3;
    AP_INIState.MaxPhyBank = 2;
    AP_FlashSet.ucDiePerCE = 4;
    AP_FlashSet.ucPlanes = 6;
    AP_FlashSet.wBlocks = 1234;
    AP_FlashSet.wExtendBlock = 56;
    AP_FlashSet.bPageSector = 32;
    AP_FlashSet.ucFlashType = 7;
    AP_FlashSet.LDBK_PAGE_MAP[383] = 999;
    const rdt::SortGeometry g = rdt::CurrentSortGeometry();
    EXPECT_EQ(g.channels, 3u);
    EXPECT_EQ(g.banks, 2u);
    EXPECT_EQ(g.lunsPerCe, 4u);
    EXPECT_EQ(g.planes, 6u);
    EXPECT_EQ(g.blocks, 1234u);
    EXPECT_EQ(g.extendBlocks, 56u);
    EXPECT_EQ(g.sectorsPerPage, 32u);
    EXPECT_EQ(g.flashType, 7u);
    EXPECT_EQ(g.pageMap[383], 999);
    EXPECT_EQ(g.PageBytes(), 16384u);
}

// The verdict of the window and the grading agree on every drive.
TEST_F(SortResult, VerdictAgreesWithTheGrading) {
    // The drive's result-block scan finds info pages on physical page 0.
    for (int i = 0; i < LDBK_PAGE_COUNT; ++i) AP_FlashSet.LDBK_PAGE_MAP[i] = static_cast<uint16_t>(i);
    // Only the verdict matters in this test, so no log is written for any case.
    settings.saveResultLog = 0;
    struct Case {
        const char* name;
        void (*spoil)(SortResult&);
        bool fails;
    } cases[] = {
        {"clean", [](SortResult&) {}, false},
        {"flagged die last", [](SortResult& t) { t.WriteDie(1, 3, 12, 0x40); }, true},
        {"flagged die first", [](SortResult& t) { t.WriteDie(0, 0, 12, 0x01); }, true},
        {"failed run", [](SortResult& t) { t.f.Ctrl(kPort).SortingFirmware().resultOverride[8] = 0xFFFF; }, true},
        {"unreadable info page", [](SortResult& t) { t.Nand().MakeUncorrectable({0, 1, 0}, 12, 0); }, true},
        {"no die-info page", [](SortResult& t) { t.Write(1, 1, 12, Spec()); }, true},
        {"no result block", [](SortResult& t) { t.Nand().Erase({1, 0, 1}, 12); }, true},
    };
    for (const Case& c : cases) {
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t idx = 0; idx < 4; ++idx) WriteDie(ch, idx, 12, 0);
        // The drive lives through all cases. The override has to go before the next die is
        // spoiled, or the failed run of one case would also fail the cases after it and hide what
        // they are meant to show.
        f.Ctrl(kPort).SortingFirmware().resultOverride.clear();
        c.spoil(*this);
        // The grading runs first, and the block table is then fetched from PortResultBlocks
        // instead of being set by hand as in the other tests. Both verdicts therefore concern the
        // same drive in the same state.
        const SortGrading g = GetDeviceSortResult(kPort, 0);
        blocks = rdt::PortResultBlocks(kPort);
        const rdt::SortParseResult r = Parse();
        EXPECT_EQ(r.bDriveFail, c.fails) << c.name;
        // The grading tells several kinds of failure apart while the window has a single yes or
        // no, so the two are compared only on pass against not pass.
        EXPECT_EQ(g.code != SORT_RESULT_PASS, c.fails) << c.name << " code " << int{g.code};
    }
}

// The verdict table of the window and the grading on the second geometry:
// 4 banks x 2 LUNs x 4 planes, 24 blocks (3 extended). Every spoiled die
// sits where a bank/LUN split by the wrong divisor reads another die.
TEST_F(WideResult, VerdictAgreesWithTheGradingOnFourBanksTwoLuns) {
    AP_FlashSet.wBlocks = 24;
    AP_FlashSet.wExtendBlock = 3;
    // This replaces the shifted map of the constructor with the identity, for the same reason as
    // in the two-bank test: the scan expects info pages on physical page 0. It must happen before
    // the first Die(), which writes through the map.
    for (int i = 0; i < LDBK_PAGE_COUNT; ++i) AP_FlashSet.LDBK_PAGE_MAP[i] = static_cast<uint16_t>(i);
    settings.saveResultLog = 0;
    struct Case {
        const char* name;
        void (*spoil)(WideResult&);
        bool fails;
    } cases[] = {
        {"clean", [](WideResult&) {}, false},
        {"flagged die last (bank 3, LUN 1)", [](WideResult& t) { t.Die(1, 3, 1, 12, 0x40, {}); }, true},
        {"flagged die first", [](WideResult& t) { t.Die(0, 0, 0, 12, 0x01, {}); }, true},
        {"only flag 0x80 (bank 2, LUN 1)", [](WideResult& t) { t.Die(0, 2, 1, 12, 0x80, {}); }, true},
        {"unreadable info page (bank 1, LUN 1)",
         [](WideResult& t) { t.f.Nand(kPort).MakeUncorrectable({0, 1, 1}, 12, 0); }, true},
        {"no result block (bank 2, LUN 0)", [](WideResult& t) { t.f.Nand(kPort).Erase({1, 2, 0}, 12); }, true},
    };
    for (const Case& c : cases) {
        // Calling Die() for all sixteen places also marks them all as fitted, which undoes the
        // constructor's empty map. A flagged case then writes its die a second time with the same
        // base, so only the flags change.
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t lun = 0; lun < 2; ++lun)
                for (uint8_t bank = 0; bank < 4; ++bank) Die(ch, bank, lun, 12, 0, {});
        c.spoil(*this);
        const SortGrading g = GetDeviceSortResult(kPort, 0);
        blocks = rdt::PortResultBlocks(kPort);
        const rdt::SortParseResult r = Parse();
        EXPECT_EQ(r.bDriveFail, c.fails) << c.name;
        EXPECT_EQ(g.code != SORT_RESULT_PASS, c.fails) << c.name << " code " << int{g.code};
        // The figures are compared on the clean drive only. The bad totals run from 30 for die
        // (0,0,0) to 45 for die (1,3,1), one value per die, so two dies exchanged by a wrong split
        // cannot go unseen.
        if (!c.fails) {
            // Every die judged as its own: bank index = LUN x 4 + bank.
            for (uint8_t ch = 0; ch < 2; ++ch)
                for (uint8_t lun = 0; lun < 2; ++lun)
                    for (uint8_t bank = 0; bank < 4; ++bank)
                        EXPECT_EQ(r.DieSummary[ch][bank][lun].wTotalBad,
                                  DistinctRecord(ch, bank, lun, 0, 10u + lun * 4u + bank + ch * 8u).totalBad)
                            << int{ch} << "/" << int{bank} << "/" << int{lun};
        }
    }
}

} // namespace
} // namespace qd::test
