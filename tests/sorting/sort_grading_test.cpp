#include "qdlib/platform/bytes.h"
#include "sorting/result_blocks.h"
#include "sorting/sort_grading.h"

#include "tests/sorting/sort_results_fixture.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <functional>

namespace qd::test {
namespace {

using Grading = SortWorld;

TEST(GradingCodes, CodesOfTheDrive) {
    constexpr uint8_t kPort = SortDrive::kPort, kDev = SortDrive::kDev;
    using R = SortDrive;
    struct Case {
        const char* name;
        std::function<void(SortDrive&)> setup;
        SortResultCode code;
    } cases[] = {
        {"every die clean", [](SortDrive& t) { t.WriteAllClean(); }, SORT_RESULT_PASS},
        {"a flagged die before clean ones",
         [](SortDrive& t) {
             t.WriteAllClean();
             DieResultSpec d;
             d.block = 11;
             d.dif.flags = 0x02;
             d.dif.records = {R::Record(0, 0, 0x02)};
             t.Write(d);
         },
         SORT_RESULT_FLAGGED},
        {"a die that failed its run, whatever its pages say",
         [](SortDrive& t) {
             t.WriteAllClean();
             t.f.Ctrl(kPort).SortingFirmware().resultOverride[1 * 8 + 1] = rdt::RSLT_DIE_FAILED;
         },
         SORT_RESULT_DIE_MISSING},
        {"a die without a result block",
         [](SortDrive& t) {
             DieResultSpec d;
             d.dif.records = {R::Record(0, 0, 0)};
             t.Write(d);
         },
         SORT_RESULT_DIE_MISSING},
        {"no result block anywhere", [](SortDrive&) {}, SORT_RESULT_NONE},
        {"program fails at the advanced threshold",
         [](SortDrive& t) {
             AP_RDT_Param.Advance_TH = 1;
             AP_RDT_Param.Advance_PF = 3;
             t.WriteAllClean();
             DieResultSpec d;
             d.ch = 1;
             d.ce = 1;
             d.block = 11;
             d.dif.totals[rdt::TOTAL_PROGRAM_FAIL] = 3;
             d.dif.records = {R::Record(1, 1, 0)};
             t.Write(d);
         },
         SORT_RESULT_ADVANCE_TH},
        {"a cold run under the thermal threshold",
         [](SortDrive& t) {
             AP_RDT_Param.Advance_TH = 1;
             AP_RDT_Param.Advance_Thremal = 40;
             for (uint8_t ch = 0; ch < 2; ++ch)
                 for (uint8_t ce = 0; ce < 2; ++ce) {
                     DieResultSpec d;
                     d.ch = ch;
                     d.ce = ce;
                     d.dif.temperature = 35;
                     d.dif.records = {R::Record(ch, ce, 0)};
                     t.Write(d);
                 }
         },
         SORT_RESULT_ADVANCE_TH},
        {"a flagged die outranks a threshold reached",
         [](SortDrive& t) {
             AP_RDT_Param.Advance_TH = 1;
             AP_RDT_Param.Advance_PF = 3;
             t.WriteAllClean();
             DieResultSpec d;
             d.ch = 1;
             d.ce = 1;
             d.block = 11;
             d.dif.flags = 0x02;
             d.dif.totals[rdt::TOTAL_PROGRAM_FAIL] = 3;
             d.dif.records = {R::Record(1, 1, 0x02)};
             t.Write(d);
         },
         SORT_RESULT_FLAGGED},
        {"a threshold of 0 is off",
         [](SortDrive& t) {
             AP_RDT_Param.Advance_TH = 1;
             t.WriteAllClean();
         },
         SORT_RESULT_PASS},
        {"thresholds reached without Advance_TH",
         [](SortDrive& t) {
             AP_RDT_Param.Advance_BBDr = 1;
             DieResultSpec d;
             for (uint8_t ch = 0; ch < 2; ++ch)
                 for (uint8_t ce = 0; ce < 2; ++ce) {
                     d.ch = ch;
                     d.ce = ce;
                     d.dif.totals[rdt::TOTAL_BAD] = 9;
                     d.dif.records = {R::Record(ch, ce, 0)};
                     t.Write(d);
                 }
         },
         SORT_RESULT_PASS},
        {"the result table cannot be read",
         [](SortDrive& t) {
             t.WriteAllClean();
             AddVendorFault(t.f, kPort, 0x47);
         },
         SORT_RESULT_SCAN_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortDrive t;
        c.setup(t);
        EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, c.code);
    }
}

// The threshold tests run once per die record of a page: a page of three
// records that reaches two thresholds traces each line three times.
TEST_F(Grading, ThresholdLinesComeOncePerRecord) {
    AP_RDT_Param.Advance_TH = 1;
    AP_RDT_Param.Advance_PF = 3;
    AP_RDT_Param.Advance_ES = 4;
    WriteAllClean();
    DieResultSpec d;
    d.ch = 1;
    d.ce = 1;
    d.block = 11;
    d.dif.totals[rdt::TOTAL_PROGRAM_FAIL] = 3;
    d.dif.totals[rdt::TOTAL_ERASE_FAIL] = 4;
    d.dif.records = {Record(1, 1, 0), Record(1, 1, 0), Record(1, 1, 0)};
    Write(d);
    qd::test::TraceCapture trace;
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_ADVANCE_TH);
    int pf = 0, es = 0;
    for (const std::string& t : trace.Texts()) {
        pf += t == "Advance_TH 1\n";
        es += t == "Advance_TH 2\n";
    }
    EXPECT_EQ(pf, 3);
    EXPECT_EQ(es, 3);
}

// A flash of two channels on which the per-die lists are checked.
struct GradingGeometry {
    const char* name;
    uint8_t banks, luns, planes;
};

// The small flash (2 banks, 1 LUN, 2 planes) and 4 banks x 2 LUNs x 4
// planes, where a bank index split by the LUNs, or taken as bank x LUNs +
// LUN, files a die's record, serial text or errors under another die.
struct GradingOn : ::testing::TestWithParam<GradingGeometry>, SortDrive {
    static sim::NandGeometry Geometry(const GradingGeometry& c) {
        sim::NandGeometry g = SmallGeometry(c.luns);
        g.ces = c.banks;
        g.planes = c.planes;
        return g;
    }
    const GradingGeometry& c = GetParam();
    GradingOn() : SortDrive(Geometry(GetParam())) {}
};

INSTANTIATE_TEST_SUITE_P(Geometries, GradingOn,
                         ::testing::Values(GradingGeometry{"TwoBanksOneLunTwoPlanes", 2, 1, 2},
                                           GradingGeometry{"FourBanksTwoLunsFourPlanes", 4, 2, 4}),
                         [](const ::testing::TestParamInfo<GradingGeometry>& i) { return std::string(i.param.name); });

// The main window's per-die lists: each die's record from the die-information
// pages, its serial text from its info page, and the error records of its
// own error pages; a later grading starts them afresh.
TEST_P(GradingOn, DieRecordsAndBadEntriesAreKeptPerDie) {
    // k of die (ch, bank index lun x banks + ce): distinct on every die.
    auto key = [this](unsigned ch, unsigned ce, unsigned lun) { return 10 * ch + lun * c.banks + ce + 1; };
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t lun = 0; lun < c.luns; ++lun)
            for (uint8_t ce = 0; ce < c.banks; ++ce) {
                const auto k = static_cast<uint16_t>(key(ch, ce, lun));
                DieResultSpec d;
                d.ch = ch;
                d.ce = ce;
                d.lun = lun;
                rdt::RDT_DIE_RECORD r = Record(ch, ce, static_cast<uint8_t>(ce), k, lun);
                r.factoryBad = static_cast<uint16_t>(k + 100);
                r.eraseFails = static_cast<uint16_t>(k + 200);
                r.programFails = static_cast<uint16_t>(k + 300);
                r.eccFails = static_cast<uint16_t>(k + 400);
                r.planeBad = {k, static_cast<uint16_t>(k + 1), static_cast<uint16_t>(k + 2),
                              static_cast<uint16_t>(k + 3)};
                r.slcEraseTime = static_cast<uint8_t>(k + 5);
                r.eraseTime = static_cast<uint8_t>(k + 6);
                r.slcProgramTime = static_cast<uint16_t>(k + 7);
                r.slcReadTime = static_cast<uint16_t>(k + 8);
                r.programTime = static_cast<uint16_t>(k + 9);
                r.readTime = static_cast<uint16_t>(k + 10);
                d.dif.records = {r};
                rdt::RDT_ERR_RECORD e;
                e.die = rdt::DieByte(ch, ce, lun);
                e.unit = static_cast<uint16_t>(0x100 + k);
                e.type = 2;
                d.errors = {e};
                // A record of another die in this die's page is not this die's.
                e.die = rdt::DieByte(static_cast<uint8_t>(ch ^ 1), ce, lun);
                e.unit = 0x999;
                d.errors.push_back(e);
                Write(d);
            }
    GetDeviceSortResult(kPort, kDev);
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t lun = 0; lun < c.luns; ++lun)
            for (uint8_t ce = 0; ce < c.banks; ++ce) {
                SCOPED_TRACE(std::to_string(ch) + "/" + std::to_string(ce) + "/" + std::to_string(lun));
                const int k = static_cast<int>(key(ch, ce, lun));
                const rdt::RDT_RAW_HEADER& h = SortDieRecord[kDev][ch][ce][lun];
                EXPECT_EQ(h.ucChannel, ch);
                EXPECT_EQ(h.ucBankLun, ce);
                EXPECT_EQ(h.wTotalBad, k);
                EXPECT_EQ(h.wFactoryBad, k + 100);
                EXPECT_EQ(h.wEraseFail, k + 200);
                EXPECT_EQ(h.wProgramFail, k + 300);
                EXPECT_EQ(h.wEccFail, k + 400);
                EXPECT_EQ(h.wPlaneBad[3], k + 3);
                EXPECT_EQ(h.ucFailFlags, ce);
                EXPECT_EQ(h.ucEraseSLC, k + 5);
                EXPECT_EQ(h.ucErase, k + 6);
                EXPECT_EQ(h.wProgSLC, k + 7);
                EXPECT_EQ(h.wReadSLC, k + 8);
                EXPECT_EQ(h.wProg, k + 9);
                EXPECT_EQ(h.wRead, k + 10);
                EXPECT_EQ(rdt::RawHeaderSn(h), "SN-TEST-0001");
            }
    // The walk's order: channel, then bank index (the banks of LUN 0, then
    // those of LUN 1).
    const unsigned perChannel = unsigned{c.banks} * c.luns;
    ASSERT_EQ(SortBadTable[kDev].size(), 2 * perChannel);
    for (std::size_t i = 0; i < SortBadTable[kDev].size(); ++i) {
        const SortBadEntry& b = SortBadTable[kDev][i];
        const unsigned ch = static_cast<unsigned>(i / perChannel), idx = static_cast<unsigned>(i % perChannel);
        EXPECT_EQ(b.record.unit, 0x100 + key(ch, idx % c.banks, idx / c.banks)) << i;
        EXPECT_EQ(b.channel, ch) << i;
        EXPECT_EQ(b.bank, idx % c.banks) << i;
        EXPECT_EQ(b.lun, idx / c.banks) << i;
    }
    // The table cannot be read: nothing of the earlier grading stays.
    AddVendorFault(f, kPort, 0x47);
    GetDeviceSortResult(kPort, kDev);
    EXPECT_TRUE(SortBadTable[kDev].empty());
    EXPECT_EQ(SortDieRecord[kDev][1][1][0], rdt::RDT_RAW_HEADER{});
}

TEST_F(Grading, OnlyTheDirectoryEntriesTheCountAllowsAreRead) {
    WriteAllClean();
    // Die (1,0): count 1, a flagged die-info page behind a second slot.
    auto info = InfoPageBytes(MakeInfo(1, 0, {{rdt::DIR_DIE_INFO, 1, 1}, {rdt::DIR_DIE_INFO, 1, 5}}));
    qd::PutLe16(&info[rdt::info::DIR_COUNT], 1);
    ProgramResultPage(Nand(), {1, 0, 0}, 12, 0, info);
    rdt::RDT_DIF_PAGE clean, flagged;
    clean.records = {Record(1, 0, 0)};
    flagged.flags = 0x01;
    ProgramResultPage(Nand(), {1, 0, 0}, 12, 1, DifPageBytes(clean));
    ProgramResultPage(Nand(), {1, 0, 0}, 12, 5, DifPageBytes(flagged));
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_PASS);
    // The same page with the count raised to 2 flags the drive.
    qd::PutLe16(&info[rdt::info::DIR_COUNT], 2);
    ProgramResultPage(Nand(), {1, 0, 0}, 13, 0, info);
    ProgramResultPage(Nand(), {1, 0, 0}, 13, 1, DifPageBytes(clean));
    ProgramResultPage(Nand(), {1, 0, 0}, 13, 5, DifPageBytes(flagged));
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_FLAGGED);
}

// Counts past the page are capped as the result window caps them; a die
// whose record a capped page left out is never taken for a pass.
TEST_F(Grading, DriveCountsBeyondThePageAreCappedAndNeverPass) {
    WriteAllClean();
    // A directory of 45 entries: the first 44 are read, the flagged page among them.
    auto info = InfoPageBytes(MakeInfo(0, 1, {{rdt::DIR_DIE_INFO, 1, 1}}));
    qd::PutLe16(&info[rdt::info::DIR_COUNT], 45);
    ProgramResultPage(Nand(), {0, 1, 0}, 12, 0, info);
    rdt::RDT_DIF_PAGE flagged;
    flagged.flags = 0x08;
    flagged.records = {Record(0, 1, 0x08)};
    ProgramResultPage(Nand(), {0, 1, 0}, 12, 1, DifPageBytes(flagged));
    TraceCapture trace;
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_FLAGGED);
    EXPECT_TRUE(trace.Contains("Info page capped: 1 directory entries of 45 past the page"));

    ProgramResultPage(Nand(), {0, 1, 0}, 13, 0, InfoPageBytes(MakeInfo(0, 1, {{rdt::DIR_DIE_INFO, 1, 1}})));
    auto dif = DifPageBytes(flagged);
    dif[rdt::dif::RECORD_COUNT] = 1;
    qd::PutLe16(&dif[rdt::dif::FIRST_RECORD], 16384 - 100);
    ProgramResultPage(Nand(), {0, 1, 0}, 13, 1, dif);
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_DIE_MISSING);
    // A directory entry past the page map is not read.
    ProgramResultPage(Nand(), {0, 1, 0}, 14, 0, InfoPageBytes(MakeInfo(0, 1, {{rdt::DIR_DIE_INFO, 2, 383}})));
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_DIE_MISSING);
    EXPECT_TRUE(trace.Contains("beyond the page map"));
}

// As the result window: a die is judged from its own record only (the cases
// of result_fixture.h). Die (1, bank 1, LUN 1) of two LUNs, every other die
// clean.
TEST(GradingOwnRecord, OnlyTheDiesOwnRecordJudgesIt) {
    using R = SortDrive;
    for (const OwnRecordCase& c :
         OwnRecordCases(R::Record(1, 1, 0, 5, 1), R::Record(0, 1, 0, 6, 1), R::Record(1, 1, 0, 7, 0))) {
        SCOPED_TRACE(c.name);
        SortDrive t(2);
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t lun = 0; lun < 2; ++lun)
                for (uint8_t ce = 0; ce < 2; ++ce) {
                    DieResultSpec d;
                    d.ch = ch;
                    d.ce = ce;
                    d.lun = lun;
                    d.dif.records = {R::Record(ch, ce, 0, 0, lun)};
                    t.Write(d);
                }
        // The die's result block 12: its info page, then its die-info pages.
        const auto n = static_cast<uint8_t>(c.pages.size());
        ProgramResultPage(t.Nand(), {1, 1, 1}, 12, 0, InfoPageBytes(MakeInfo(1, 1 + 8, {{rdt::DIR_DIE_INFO, n, 1}})));
        for (uint8_t k = 0; k < n; ++k) {
            rdt::RDT_DIF_PAGE dif;
            dif.records = c.pages[k];
            auto bytes = DifPageBytes(dif);
            if (k == c.capped) PutLastRecordPastTheEnd(bytes, dif.records.size());
            ProgramResultPage(t.Nand(), {1, 1, 1}, 12, static_cast<uint16_t>(1 + k), bytes);
        }
        TraceCapture trace;
        const SortGrading g = GetDeviceSortResult(R::kPort, R::kDev);
        EXPECT_EQ(trace.Contains("[SORT]######## - Die-info page capped: 1 die records of "), c.capped >= 0);
        EXPECT_EQ(AP_RDT_Param.wRsltBlk[R::kPort][1][3], 12);
        EXPECT_EQ(g.code, c.judged ? SORT_RESULT_PASS : SORT_RESULT_DIE_MISSING);
        EXPECT_EQ(g.unreadable, c.judged ? 0u : 1u);
    }
}

TEST_F(Grading, AResultBlockThatDoesNotReadNeverPasses) {
    WriteAllClean();
    struct Case {
        const char* name;
        uint16_t page; // made uncorrectable on die (1,1)
    } cases[] = {{"its info page", 0}, {"its die-info page", 1}};
    uint16_t block = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DieResultSpec d;
        d.ch = 1;
        d.ce = 1;
        d.block = block++;
        d.dif.records = {Record(1, 1, 0)};
        Write(d);
        Nand().MakeUncorrectable({1, 1, 0}, d.block, c.page);
        const SortGrading g = GetDeviceSortResult(kPort, kDev);
        EXPECT_EQ(g.code, SORT_RESULT_DIE_MISSING);
        EXPECT_EQ(g.unreadable, 1u);
        EXPECT_EQ(g.missing, 0u);
    }
    // An error page that does not read changes nothing.
    DieResultSpec d;
    d.ch = 1;
    d.ce = 1;
    d.block = block;
    d.dif.records = {Record(1, 1, 0)};
    Write(d);
    Nand().MakeUncorrectable({1, 1, 0}, d.block, 2);
    EXPECT_EQ(GetDeviceSortResult(kPort, kDev).code, SORT_RESULT_PASS);
}

TEST(GradingCodes, FiguresOfTheDevice) {
    struct Case {
        uint8_t version;
        uint32_t ecc; // the total the grading reads as ECC fails (not totals[6])
    } cases[] = {{0, 5}, {1, 0x10005}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.version));
        SortDrive t;
        t.WriteAllClean();
        // Die (1,1) is the last one read: its pages give the figures.
        DieResultSpec d;
        d.ch = 1;
        d.ce = 1;
        d.block = 11;
        d.hours = 7;
        d.minutes = 8;
        d.seconds = 9;
        d.dif.version = c.version;
        d.dif.temperature = 41;
        d.dif.totals = {7, 2, 4, 3, c.ecc, 98, 99, 1};
        d.dif.records = {SortDrive::Record(1, 1, 0)};
        d.errors = {{rdt::DieByte(0, 0, 0), 0xFC, 1, 1, 2, 0, 40, 3, 4, 0, 0, 0},
                    {rdt::DieByte(0, 1, 0), 0xFD, 6, 1, 9, 0, 40, 3, 4, 0, 0, 0}};
        t.Write(d);
        const SortGrading g = GetDeviceSortResult(SortDrive::kPort, SortDrive::kDev);
        EXPECT_EQ(g.code, SORT_RESULT_PASS);
        const std::array<uint16_t, 9> expect = {7, 5, 3, 4, 2, 6, 9, 0x0906, 41};
        EXPECT_EQ(g.stat, expect);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(SortDevStat[SortDrive::kDev][i], expect[i]) << i;
        EXPECT_STREQ(AP_INIState.sSortTimeText[SortDrive::kDev], "RDT Time : 07:08:09\r\n");
        EXPECT_STREQ(SortDieInfoText[SortDrive::kDev][1][1][0], "SN-TEST-0001");
        EXPECT_EQ(AP_RDT_Param.wRsltBlk[SortDrive::kPort][1][1], 11);
        EXPECT_EQ(SortDevStat[SortDrive::kDev + 1][0], 0); // no other device's figures
    }
}

} // namespace
} // namespace qd::test
