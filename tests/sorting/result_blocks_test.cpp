/*
 * Runs the result-block functions against a simulated drive whose flash pages, firmware answers
 * and faults are set up by each test. The scan starts a search on the drive, polls until it is no
 * longer busy and then reads a table of block numbers, indexed by channel * 8 + bank. The sorting
 * check then takes one such block, reads its info page, follows the directory to the die-info
 * pages and turns their flags into a verdict code. Its outcome is also kept in the port's
 * AP_Instance entry, so tests that loop over cases reset those fields first.
 */
#include "sorting/result_blocks.h"

#include "qdlib/records/port_records.h"
#include "tests/sorting/result_fixture.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

namespace qd::test {
namespace {

using rdt::RDT_DIRECTORY_ENTRY;

struct ResultBlocks : ::testing::Test {
    FlashWorld f;
    static constexpr uint8_t kPort = 1;
    sim::NandArray& Nand() { return f.Nand(kPort); }
    // Faults are tied to a command code. Where a request can go out under either of two codes,
    // tests arm both, so that the fault strikes whichever is used.
    void AddFault(uint8_t code, sim::FaultKind kind = sim::FaultKind::TransportError, int times = 1) {
        AddVendorFault(f, kPort, code, kind, times);
    }
};

// Two slots hold no block, and for different reasons: 0xFFFF is the failed-die mark forced through
// the override, while 0 is left for a die on which no marked block was found.
TEST_F(ResultBlocks, ScanFindsTheMarkedBlockOfEachDie) {
    ProgramResultPage(Nand(), {1, 0, 0}, 9, 0, InfoPageBytes(MakeInfo(1, 0, {})));
    ProgramResultPage(Nand(), {0, 1, 0}, 12, 0, InfoPageBytes(MakeInfo(0, 1, {})));
    f.Ctrl(kPort).SortingFirmware().resultOverride[0] = rdt::RSLT_DIE_FAILED;
    uint16_t table[64] = {};
    uint8_t status = 0;
    ASSERT_TRUE(VP_ScanResultBlock(kPort, table, &status));
    EXPECT_EQ(table[1 * 8 + 0], 9);
    EXPECT_EQ(table[0 * 8 + 1], 12);
    EXPECT_EQ(table[0], 0xFFFF);
    EXPECT_EQ(table[1 * 8 + 1], 0);
}

// The drive reports the second LUN from bank 4 on. With two banks per LUN, entries 4 and 5 move
// down to 2 and 3 and the rest become 0xFFFF; with four banks the second LUN already starts in the
// right place, so the table stays as reported.
TEST_F(ResultBlocks, SecondLunIsReindexedOnlyBelowFourBanks) {
    struct Case {
        uint8_t maxPhyBank;
        bool reindexed;
    } cases[] = {{2, true}, {4, false}};
    for (const auto& c : cases) {
        AP_FlashSet.ucDiePerCE = 2;
        AP_INIState.MaxPhyBank = c.maxPhyBank;
        auto& ov = f.Ctrl(kPort).SortingFirmware().resultOverride;
        ov.clear();
        for (int j = 0; j < 8; ++j)
            ov[8 + j] = static_cast<uint16_t>(0x100 + j); // channel 1, reported banks 0..7
        uint16_t table[64] = {};
        uint8_t status = 0;
        ASSERT_TRUE(VP_ScanResultBlock(kPort, table, &status));
        const uint16_t* ch1 = table + 8;
        if (c.reindexed) {
            const uint16_t expect[8] = {0x100, 0x101, 0x104, 0x105, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
            for (int j = 0; j < 8; ++j)
                EXPECT_EQ(ch1[j], expect[j]) << j;
            EXPECT_EQ(table[7], 0xFFFF); // every channel is rebuilt
        } else {
            for (int j = 0; j < 8; ++j)
                EXPECT_EQ(ch1[j], 0x100 + j) << j;
        }
    }
}

// The drive never finishes, so the poll limit alone ends the scan. Polls are summed over both
// status codes, since either may carry one. The time is an initial 100 ms plus 20 waits of 1000 ms
// between the 21 polls, 20100 ms in all.
TEST_F(ResultBlocks, ADriveThatStaysBusyIsGivenUpAtTheTwentyFirstPoll) {
    f.Ctrl(kPort).SetProgramBusyMs(UINT64_MAX);
    f.CountRuns(kPort, {0x00, 0xD2});
    TraceCapture trace;
    const uint64_t begin = platform::NowMs();
    uint16_t table[64] = {};
    uint8_t status = 0;
    EXPECT_FALSE(VP_ScanResultBlock(kPort, table, &status));
    EXPECT_EQ(f.Runs(kPort, 0x00) + f.Runs(kPort, 0xD2), 21);
    EXPECT_EQ(platform::NowMs() - begin, 100u + 20u * 1000u);
    EXPECT_TRUE(trace.Contains("Line = 9457"));
    EXPECT_TRUE(trace.Contains("Counter > wTimeOutThreshold"));
    EXPECT_TRUE(trace.Contains("VP_ScanResultBlock fail!"));
}

// Breaks the scan at each of its stages in turn: start, status poll and table read. Whichever
// stage fails, the scan must return false instead of handing back a half-filled table as a result.
TEST_F(ResultBlocks, DriveFaultsFailTheScan) {
    struct Case {
        const char* name;
        uint8_t code;
        sim::FaultKind kind;
    } cases[] = {
        {"start refused", 0x47, sim::FaultKind::NvmeStatus},
        {"status read fails", 0x00, sim::FaultKind::TransportError},
        {"table read fails", 0x48, sim::FaultKind::TransportError},
        {"table read hangs", 0x48, sim::FaultKind::Hang},
    };
    for (const auto& c : cases) {
        // Drops faults left over from the previous row, which could otherwise fail the scan at an
        // earlier stage than the one under test.
        f.Faults(kPort).Clear();
        AddFault(c.code, c.kind);
        AddFault(static_cast<uint8_t>(c.code == 0x00 ? 0xD2 : c.code == 0x48 ? 0xDC : c.code), c.kind);
        uint16_t table[64] = {};
        uint8_t status = 0;
        EXPECT_FALSE(VP_ScanResultBlock(kPort, table, &status)) << c.name;
    }
}

TEST_F(ResultBlocks, SortingStatusIsReadFromTheSortingFirmware) {
    // The sorting firmware has to be running and vendor commands enabled before the status can be
    // asked for.
    f.Run(kPort, FW_MODE_RDT);
    ASSERT_TRUE(VP_EnableVendorCmd(kPort, 1, 0));
    f.Ctrl(kPort).SortingFirmware().status[rdt::status::STATE] = rdt::status::PASSED;
    f.Ctrl(kPort).SortingFirmware().status[31] = 0x5A;
    // The 0xEE fill differs from both expected bytes, so they can match only if the call really
    // copied the status in.
    std::vector<uint8_t> data(512, 0xEE);
    TraceCapture trace;
    ASSERT_TRUE(VP_PROC_GetRDTStatus(kPort, data.data()));
    EXPECT_EQ(data[rdt::status::STATE], rdt::status::PASSED);
    EXPECT_EQ(data[31], 0x5A);
    EXPECT_TRUE(trace.Contains("VP PROC_GetRDTStatus"));
    AddFault(0x3C);
    AddFault(0xF0);
    EXPECT_FALSE(VP_PROC_GetRDTStatus(kPort, data.data()));
    EXPECT_TRUE(trace.Contains("VP ScanRDTStatus fail!"));
}

// A result block with die-info pages at logical pages 3 and 4.
struct CheckSortingResult : ResultBlocks {
    // Check passes this buffer to every call, so it carries over from one case to the next within
    // a test.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(256 * 1024);
    // Lays out a block as the check expects it: the info page at 0, whose directory places the
    // die-info pages from page 3 on, one for each element of flagsPerPage.
    void Write(uint16_t block, std::vector<uint8_t> flagsPerPage) {
        ProgramResultPage(
            Nand(), {0, 1, 0}, block, 0,
            InfoPageBytes(MakeInfo(0, 1,
                                   {{rdt::DIR_ALL_BB, 1, 2},
                                    {rdt::DIR_DIE_INFO, static_cast<uint8_t>(flagsPerPage.size()), 3}})));
        for (size_t k = 0; k < flagsPerPage.size(); ++k) {
            rdt::RDT_DIF_PAGE d;
            // Alternates versions 0 and 1 so that blocks with several pages cover both.
            d.version = static_cast<uint8_t>(k % 2);
            d.flags = flagsPerPage[k];
            ProgramResultPage(Nand(), {0, 1, 0}, block, static_cast<uint16_t>(3 + k), DifPageBytes(d));
        }
    }
    uint8_t Check(uint16_t block) { return VP_PROC_CheckSortingResult(kPort, buffer, 0, 1, block); }
};

// When several flags are set, the order of testing decides: 0x08, 0x01, 0x04, 0x02, then 0x80. So
// 0x09 gives 92, 0x05 gives 91 and 0x82 gives 106. Verdict numbers do not follow that order, so
// they must not be compared by size.
TEST_F(CheckSortingResult, FlagsGiveTheVerdictInTheirOrder) {
    struct Case {
        uint8_t flags, verdict;
    } cases[] = {{0x00, 1},   {0x08, 92},  {0x09, 92},  {0x01, 91},  {0x05, 91},
                 {0x04, 105}, {0x06, 105}, {0x02, 106}, {0x82, 106}, {0x80, 107}};
    uint16_t block = 4;
    for (const auto& c : cases) {
        Write(block, {c.flags});
        AP_Instance[kPort].bRdtResultFound = 0;
        EXPECT_EQ(Check(block), c.verdict) << std::hex << int(c.flags);
        EXPECT_EQ(AP_Instance[kPort].bRdtResultFound, c.verdict == 1 ? 1 : 0);
        // Moves to a fresh block, as flash pages cannot simply be programmed a second time.
        ++block;
    }
}

// Pages are merged by severity and not by position: 0x02 followed by 0x08 gives 92, and so does
// the reverse. A later page without flags does not lift an earlier verdict, as {0x01, 0x00} still
// gives 91.
TEST_F(CheckSortingResult, EveryDieInfoPageCountsAndTheMostSevereWins) {
    struct Case {
        std::vector<uint8_t> flags;
        uint8_t verdict;
    } cases[] = {{{0x01, 0x00}, 91}, {{0x00, 0x02}, 106}, {{0x02, 0x08}, 92},
                 {{0x08, 0x02}, 92}, {{0x80, 0x04}, 105}, {{0x00, 0x00}, 1}};
    uint16_t block = 4;
    for (const auto& c : cases) {
        Write(block, c.flags);
        AP_Instance[kPort].bRdtResultFound = 0;
        AP_Instance[kPort].wRdtResultBlock = 0;
        EXPECT_EQ(Check(block), c.verdict) << block;
        // The found flags only when no page is flagged.
        EXPECT_EQ(AP_Instance[kPort].bRdtResultFound, c.verdict == 1 ? 1 : 0) << block;
        EXPECT_EQ(AP_Instance[kPort].wRdtResultBlock, c.verdict == 1 ? block : 0) << block;
        ++block;
    }
}

TEST_F(CheckSortingResult, UnreadableOrUnmarkedPages) {
    // Info page unreadable: 89, and nothing else is read.
    Write(7, {0x00});
    Nand().MakeUncorrectable({0, 1, 0}, 7, 0);
    f.CountRuns(kPort, {0x89, 0xD9});
    EXPECT_EQ(Check(7), 89);
    // The sum covers both read codes; a count of 1 means the check stopped right after the failed
    // info page.
    EXPECT_EQ(f.Runs(kPort, 0x89) + f.Runs(kPort, 0xD9), 1);
    // Not an RDT page.
    ProgramResultPage(Nand(), {0, 1, 0}, 8, 0, std::vector<uint8_t>(16384, 'X'));
    EXPECT_EQ(Check(8), 89);
    // A directory count above 44 is refused.
    auto info = InfoPageBytes(MakeInfo(0, 1, {{rdt::DIR_DIE_INFO, 1, 3}}));
    qd::PutLe16(&info[rdt::info::DIR_COUNT], 45);
    ProgramResultPage(Nand(), {0, 1, 0}, 9, 0, info);
    EXPECT_EQ(Check(9), 89);
    // A die-info page that cannot be read leaves the earlier verdict.
    Write(10, {0x04, 0x00});
    Nand().MakeUncorrectable({0, 1, 0}, 10, 4);
    // Page 3 has already given 105 through flag 0x04 when the read of page 4 fails, so the failure
    // does not replace it with 89.
    EXPECT_EQ(Check(10), 105);
    // Pages beyond the page map are not read.
    ProgramResultPage(Nand(), {0, 1, 0}, 11, 0, InfoPageBytes(MakeInfo(0, 1, {{rdt::DIR_DIE_INFO, 2, 383}})));
    // The directory asks for two pages from 383 on, and none of them yields a verdict, so the
    // result stays at 89 and not at a pass.
    EXPECT_EQ(Check(11), 89);
}

} // namespace
} // namespace qd::test
