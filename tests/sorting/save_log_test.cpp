// Save Log: the older result family of every die read back and written as
// its run folder.
#include "sorting/save_log.h"

#include "sim/result_pages.h"
#include "tests/proc/flash_fixture.h"
#include "tests/sorting/golden_tree.h"
#include "tests/support/kill_harness.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qd::test {
namespace {

namespace fs = std::filesystem;

const fs::path kGolden = fs::path(QD_SOURCE_DIR) / "testdata/golden";

std::array<uint8_t, 16> OldErr(uint8_t x, uint8_t ch, uint8_t planes, uint8_t type, unsigned base) {
    std::array<uint8_t, 16> r{};
    r[0] = static_cast<uint8_t>((x & 0x0F) | (ch & 7) << 4);
    r[1] = static_cast<uint8_t>((planes & 0x0F) | (type & 0x0F) << 4);
    PutLe16(&r[2], static_cast<uint16_t>(0x200 + base)); // page
    PutLe16(&r[4], static_cast<uint16_t>(0x30 + base));  // unit
    r[6] = static_cast<uint8_t>(60 + base);              // never shown
    r[7] = static_cast<uint8_t>(((base + 1) & 0x0F) | (base & 1 ? 0x02 : 0x01)); // action, TSAD bits 8-9
    r[8] = static_cast<uint8_t>(base + 2);               // read loop
    r[9] = static_cast<uint8_t>(base + 40);              // TSAD bits 0-7
    PutLe16(&r[10], static_cast<uint16_t>(1000 + base)); // fail loop
    PutLe16(&r[12], static_cast<uint16_t>(3600 * base + 61 * base + 7)); // seconds
    return r;
}

struct SaveLogTest : ::testing::Test {
    FlashWorld f;
    static constexpr uint8_t kPort = 2;
    TempDir tool{"save_log"};
    rdt::SortResultBlocks blocks{};
    rdt::SortParseSettings settings;

    explicit SaveLogTest(const sim::NandGeometry& g = SmallGeometry(2)) : f(g) {
        AP_FlashSet.wBlocks = 16;
        for (int i = 0; i < LDBK_PAGE_COUNT; ++i)
            AP_FlashSet.LDBK_PAGE_MAP[i] = static_cast<uint16_t>((i * 5 + 2) % 128);
        settings.toolDir = tool.path.string() + "/";
        settings.start.tm_mon = 10;
        settings.start.tm_mday = 2;
        settings.start.tm_hour = 3;
        settings.start.tm_min = 4;
        settings.start.tm_sec = 5;
    }
    void Write(uint8_t ch, uint8_t bank, uint8_t lun, uint16_t block, const std::vector<sim::ResultPage>& pages) {
        ASSERT_TRUE(sim::WriteResultPages(f.Nand(kPort), {ch, bank, lun}, block,
                                          std::span<const uint16_t>(AP_FlashSet.LDBK_PAGE_MAP, LDBK_PAGE_COUNT),
                                          pages));
    }
    rdt::SaveLogResult Save(rdt::SortGeometry g = rdt::CurrentSortGeometry()) {
        rdt::PortPageReader reader(kPort);
        return rdt::SaveSortingResult(kPort, g, rdt::CurrentSortDieMaps(), blocks, settings, reader);
    }
    fs::path Run() const { return tool.path / "Sorting_Log/1102_030405_Port02"; }
};

TEST_F(SaveLogTest, OlderFamilyGivesTheGoldenTree) {
    AP_INIState.bOriDieMapMultiLun[1][2] = 0xFF; // (1, bank 0, LUN 1) not fitted
    // [channel][LUN x 2 + bank]
    blocks[0] = {12, 11, 0xFFFF, 13, 0, 0, 0, 0};
    blocks[1] = {10, 9, 8, 14, 0, 0, 0, 0};

    // (0,0,0): lists, a factory bitmap with bytes in and after the first
    // row, errors of its own and of another die.
    sim::OldResultSpec a;
    a.bad = {{0x10, 0x3}, {0x11, 0x2}};
    a.tagChannel = 0;
    a.tagBank = 0;
    a.tagDie = 3;
    a.wholeResult = 1;
    sim::MarkFactoryBad(a.factory, 0, 0, 2, 4, 0x3);
    sim::MarkFactoryBad(a.factory, 0, 0, 2, 9, 0x1);
    sim::MarkFactoryBad(a.factory, 0, 0, 2, 100, 0x2);
    sim::MarkFactoryBad(a.factory, 1, 0, 2, 5, 0x3); // another die's section
    a.errors = {OldErr(0, 0, 0x5, 0xA, 1), OldErr(1, 0, 0x1, 0xB, 2), OldErr(0, 0, 0x8, 0xC, 3)};
    Write(0, 0, 0, 12, sim::OldResultPages(a, 16384));

    // (0,1,0): error area without an end record: 255 records at most.
    sim::OldResultSpec b;
    b.bad = {};
    b.tagChannel = 0;
    b.tagBank = 1;
    b.errors = {OldErr(1, 0, 0x2, 0x1, 4)};
    b.endRecord = false;
    Write(0, 1, 0, 11, sim::OldResultPages(b, 16384));

    // (0,1,1): more entries than a LUN has blocks.
    sim::OldResultSpec c;
    for (uint16_t u = 0; u < 9; ++u) c.bad.push_back({u, 1});
    Write(0, 1, 1, 13, sim::OldResultPages(c, 16384));

    // (1,0,0): the mark page does not read.
    sim::OldResultSpec d;
    d.bad = {{0x01, 0x1}};
    auto pages = sim::OldResultPages(d, 16384);
    pages[1].unreadable = true;
    Write(1, 0, 0, 10, pages);

    // (1,1,0): a tag channel beyond 8: no factory file.
    sim::OldResultSpec e;
    e.bad = {{0x02, 0x2}};
    e.tagChannel = 9;
    e.tagBank = 1;
    e.factory.assign(100, 0x01);
    e.errors = {OldErr(1, 1, 0x1, 0x2, 5)};
    Write(1, 1, 0, 9, sim::OldResultPages(e, 16384));

    // (1,1,1): LUN 1, tag bank 3 = LUN 1 x 2 + bank 1.
    sim::OldResultSpec g;
    g.bad = {{0x07, 0x1}, {0x07, 0x2}};
    g.tagChannel = 1;
    g.tagBank = 3;
    sim::MarkFactoryBad(g.factory, 1, 3, 2, 3, 0x2);
    g.errors = {OldErr(3, 1, 0xF, 0x3, 6), OldErr(3, 0, 0x1, 0x3, 7)};
    Write(1, 1, 1, 14, sim::OldResultPages(g, 16384));

    TraceCapture trace;
    const rdt::SaveLogResult r = Save();
    EXPECT_FALSE(r.geometryRefused);
    EXPECT_EQ(r.runFolder, Run().string() + "/");
    // The page that did not read, then every die whose lists stopped early,
    // in the walk's order (LUN, channel, bank), each with its reason.
    EXPECT_EQ(r.messages, (std::vector<std::string>{"SORT Page read: fail. Block:10  Page: 12",
                                                    "Save Log: 3 of 7 dies not saved in full:\n"
                                                    "Ch:1 Bank:0 LUN:0 page not read, All Bad list only\n"
                                                    "Ch:0 Bank:0 LUN:1 no result block\n"
                                                    "Ch:0 Bank:1 LUN:1 \"BB\" count over the die's blocks"}));
    EXPECT_TRUE(trace.Contains("No result block at Ch 0, Bank 0, lun 1 (0xFFFF)"));
    EXPECT_TRUE(trace.Contains("====== > BB num overflow break"));
    EXPECT_TRUE(trace.Contains("Error records stop at 255"));
    EXPECT_TRUE(trace.Contains("Factory tag Ch 9 Bank 1 refused"));
    EXPECT_TRUE(trace.Contains("RdtWholeInfo   - ucTagDie = 3 ,bResult = 1"));
    ExpectGolden(Run(), kGolden / "save_log");
}

// A drive that holds the newer result pages: Save Log reads the older family
// it does not have. The folders are made as before, no list is written, and
// the operator is told which dies were not saved and why.
TEST_F(SaveLogTest, DiesWithoutTheOlderPagesAreNamedToTheOperator) {
    blocks[0] = {12, 11, 13, 14, 0, 0, 0, 0};
    blocks[1] = {10, 9, 8, 7, 0, 0, 0, 0};
    const uint16_t block[2][4] = {{12, 11, 13, 14}, {10, 9, 8, 7}};
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t lun = 0; lun < 2; ++lun)
            for (uint8_t bank = 0; bank < 2; ++bank) {
                sim::RdtResultSpec spec;
                spec.info.idText = "SN-NEWER";
                std::vector<sim::ResultPage> pages;
                ASSERT_TRUE(sim::RdtResultPages(spec, 16384, pages));
                Write(ch, bank, lun, block[ch][lun * 2 + bank], pages);
            }
    // One die's older "SORT" mark page is missing: its All Bad list only.
    sim::OldResultSpec only;
    only.bad = {{0x03, 0x1}};
    auto pages = sim::OldResultPages(only, 16384);
    std::vector<uint8_t>& mark = pages[1].bytes;
    std::fill(mark.begin(), mark.begin() + 4, uint8_t{0});
    Write(1, 1, 0, 9, pages);

    TraceCapture trace;
    const rdt::SaveLogResult r = Save();
    ASSERT_FALSE(r.geometryRefused);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], "Save Log: 8 of 8 dies not saved in full:\n"
                             "Ch:0 Bank:0 LUN:0 no \"BB\" table\n"
                             "Ch:0 Bank:1 LUN:0 no \"BB\" table\n"
                             "Ch:1 Bank:0 LUN:0 no \"BB\" table\n"
                             "Ch:1 Bank:1 LUN:0 no \"SORT\" mark page, All Bad list only\n"
                             "Ch:0 Bank:0 LUN:1 no \"BB\" table\n"
                             "Ch:0 Bank:1 LUN:1 no \"BB\" table\n"
                             "Ch:1 Bank:0 LUN:1 no \"BB\" table\n"
                             "Ch:1 Bank:1 LUN:1 no \"BB\" table");
    EXPECT_TRUE(trace.Contains("This Die not find BB table"));
    // The folders as before; the one All Bad list.
    for (const char* folder : {"All_BadBlock", "Factory_BadBlock", "RDT_BadBlock"})
        EXPECT_TRUE(fs::is_directory(Run() / folder)) << folder;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Run()))
        if (e.is_regular_file()) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"AllBB_CH1_BK1(L0).ms0"});
}

// The message counts the dies not saved in full among the fitted ones and
// names each: none gives no message; one die alone, and two, are counted.
TEST_F(SaveLogTest, DiesNotSavedInFullAreCountedAmongTheFittedOnes) {
    struct Die {
        uint8_t ch, bank, lun;
    };
    struct Case {
        const char* name;
        std::vector<Die> withoutResultBlock;
        std::vector<std::string> messages;
    } cases[] = {
        {"none", {}, {}},
        {"one", {{1, 0, 1}}, {"Save Log: 1 of 8 dies not saved in full:\nCh:1 Bank:0 LUN:1 no result block"}},
        {"two",
         {{0, 1, 0}, {1, 0, 1}},
         {"Save Log: 2 of 8 dies not saved in full:\nCh:0 Bank:1 LUN:0 no result block\n"
          "Ch:1 Bank:0 LUN:1 no result block"}},
    };
    auto blockOf = [](const Die& d) { return static_cast<uint16_t>(8 + d.ch * 4 + d.lun * 2 + d.bank); };
    // Every die of the small flash holds a whole older result of its own.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t lun = 0; lun < 2; ++lun)
            for (uint8_t bank = 0; bank < 2; ++bank) {
                sim::OldResultSpec spec;
                spec.bad = {{static_cast<uint16_t>(1 + bank), 0x1}};
                spec.tagChannel = ch;
                spec.tagBank = static_cast<uint8_t>(lun * 2 + bank);
                Write(ch, bank, lun, blockOf({ch, bank, lun}), sim::OldResultPages(spec, 16384));
            }
    for (const Case& c : cases) {
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t lun = 0; lun < 2; ++lun)
                for (uint8_t bank = 0; bank < 2; ++bank)
                    blocks[ch][lun * 2 + bank] = blockOf({ch, bank, lun});
        for (const Die& d : c.withoutResultBlock)
            blocks[d.ch][d.lun * 2 + d.bank] = 0xFFFF;
        fs::remove_all(tool.path / "Sorting_Log");
        const rdt::SaveLogResult r = Save();
        EXPECT_FALSE(r.geometryRefused) << c.name;
        EXPECT_EQ(r.messages, c.messages) << c.name;
    }
}

// One flash geometry and the one fitted die of the cases below.
struct OldDieCase {
    const char* name;
    uint8_t banks, planes;
    uint8_t ch, bank, lun;
};

sim::NandGeometry OldDieGeometry(const OldDieCase& c) {
    sim::NandGeometry g = SmallGeometry(2);
    g.ces = c.banks;
    g.planes = c.planes;
    return g;
}

// Cases on one fitted die alone, on the small flash (die (0,0,0)) and on 4
// banks x 2 LUNs x 4 planes (die (1, bank 2, LUN 1): bank index 6, bank byte
// 18), where the die's index taken as bank x LUNs + LUN (5) or a bank split
// by the LUNs (bank 0, LUN 3) reads or names another die.
struct OneOldDie : SaveLogTest, ::testing::WithParamInterface<OldDieCase> {
    const OldDieCase& d = GetParam();
    OneOldDie() : SaveLogTest(OldDieGeometry(GetParam())) {
        std::memset(AP_INIState.bOriDieMapMultiLun, 0xFF, sizeof AP_INIState.bOriDieMapMultiLun);
        AP_INIState.bOriDieMapMultiLun[d.ch][Index()] = 0;
        blocks[d.ch][Index()] = 12;
    }
    // The die's position in the die map and the result-block table.
    unsigned Index() const { return d.lun * d.banks + d.bank; }
    void WriteDie(const std::vector<sim::ResultPage>& pages) { Write(d.ch, d.bank, d.lun, 12, pages); }
    // "AllBB", "FactoryBB" or "RDTBad" with the die's name.
    std::string FileName(const char* kind) const {
        return std::string(kind) + "_CH" + std::to_string(d.ch) + "_BK" + std::to_string(d.bank) + "(L" +
               std::to_string(d.lun) + ").ms0";
    }
    std::string Head() const {
        return "CH: " + std::to_string(d.ch) + ", BK: " + std::to_string(d.bank) + ", Lun: " + std::to_string(d.lun) +
               "\r\n";
    }
    std::string LinePrefix() const {
        return "Ch:" + std::to_string(d.ch) + " Bank:" + std::to_string(d.bank) + " LUN:" + std::to_string(d.lun) +
               "\t";
    }
    fs::path DieFile(const char* folder, const char* kind) const { return Run() / folder / FileName(kind); }
    std::string File(const char* folder, const char* kind) const { return ReadWholeFile(DieFile(folder, kind)); }
};

INSTANTIATE_TEST_SUITE_P(Geometries, OneOldDie,
                         ::testing::Values(OldDieCase{"TwoBanksTwoLunsTwoPlanes", 2, 2, 0, 0, 0},
                                           OldDieCase{"FourBanksTwoLunsFourPlanes", 4, 4, 1, 2, 1}),
                         [](const ::testing::TestParamInfo<OldDieCase>& i) { return std::string(i.param.name); });

TEST_P(OneOldDie, FourPlaneBitmapByte0x21GivesTwoUnits) {
    AP_FlashSet.ucPlanes = 4;
    sim::OldResultSpec s;
    s.tagChannel = 0;
    s.tagBank = 0;
    s.factory.assign(750, 0);
    s.factory[3] = 0x21; // blocks 24..31: units 6 and 7
    WriteDie(sim::OldResultPages(s, 16384));
    Save();
    EXPECT_EQ(File("Factory_BadBlock", "FactoryBB"),
              Head() + "====================Factory Bad====================\r\n" + LinePrefix() +
                  "unit:0x0006  block:0x0018,      ,      ,      ,      ,      ,      ,      \r\n" + LinePrefix() +
                  "unit:0x0007  block:      ,0x001d,      ,      ,      ,      ,      ,      \r\n");
}

TEST_P(OneOldDie, FactoryBitmapThatCannotBeDecodedWritesNoFactoryFile) {
    struct Case {
        unsigned planes;
        uint8_t tagChannel, tagBank;
        const char* trace;
    } cases[] = {
        {3, 0, 0, "Factory bitmap of 3 planes not decoded"},
        {8, 0, 0, "Factory bitmap of 8 planes not decoded"},
        // The section starts at 47,250, past the one page the mark page counts.
        {2, 7, 7, "Factory section at 47250 outside the 16384 bytes read"},
        {2, 8, 0, "Factory tag Ch 8 Bank 0 refused"},
        {2, 0, 8, "Factory tag Ch 0 Bank 8 refused"},
    };
    for (const Case& c : cases) {
        AP_FlashSet.ucPlanes = static_cast<uint8_t>(c.planes);
        sim::OldResultSpec s;
        s.tagChannel = c.tagChannel;
        s.tagBank = c.tagBank;
        s.factory.assign(750, 0x11);
        WriteDie(sim::OldResultPages(s, 16384));
        fs::remove_all(tool.path / "Sorting_Log");
        TraceCapture trace;
        Save();
        EXPECT_FALSE(fs::exists(DieFile("Factory_BadBlock", "FactoryBB"))) << c.trace;
        EXPECT_TRUE(trace.Contains(c.trace)) << c.trace;
        EXPECT_TRUE(fs::exists(DieFile("All_BadBlock", "AllBB")));
    }
}

TEST_P(OneOldDie, PageCountsBeyondTheAreaReadOnlyWhatFits) {
    sim::OldResultSpec s;
    s.errors = {OldErr(0, 0, 1, 1, 1)};
    auto pages = sim::OldResultPages(s, 16384);
    PutLe16(&pages[1].bytes[5140], 60000); // error pages
    PutLe16(&pages[1].bytes[5144], 9);     // factory pages
    WriteDie(pages);
    TraceCapture trace;
    const rdt::SaveLogResult r = Save();
    EXPECT_TRUE(trace.Contains("factory pages 9, 4 fit the area"));
    EXPECT_TRUE(trace.Contains("Error pages 60000, 4 fit the area"));
    EXPECT_FALSE(r.geometryRefused);
    EXPECT_NE(File("RDT_BadBlock", "RDTBad").find("Page:0x0201"), std::string::npos);
}

TEST_P(OneOldDie, EndRecordFirstWritesNoRdtBadFile) {
    for (int which : {0, 7}) {
        sim::OldResultSpec s;
        s.endRecord = false;
        auto rec = OldErr(0, 0, 1, 1, 1);
        rec[static_cast<std::size_t>(which)] = 0xAA;
        s.errors = {rec, OldErr(0, 0, 1, 1, 2)};
        WriteDie(sim::OldResultPages(s, 16384));
        Save();
        EXPECT_FALSE(fs::exists(DieFile("RDT_BadBlock", "RDTBad"))) << which;
        EXPECT_TRUE(fs::exists(DieFile("All_BadBlock", "AllBB")));
    }
}

// Only the bytes of error pages that were read hold records: a die without
// error pages, or with its error pages unreadable, lists nothing from the
// zeros of the cleared area.
TEST_P(OneOldDie, ErrorRecordsComeOnlyFromPagesRead) {
    struct Case {
        const char* name;
        int errorPages;     // -1: as the records need
        int unreadable;     // error page (0-based) that does not read, -1 none
        const char* lines;  // the RDT Bad file's lines after its head, nullptr: no file
        const char* trace;  // nullptr: none expected
    } cases[] = {
        {"no error pages", 0, -1, nullptr, nullptr},
        {"first page unreadable", -1, 0, nullptr, "Error records stop at page 3, not read"},
        // Records of page 0 are listed; the scan ends before page 1's zeros.
        {"second page unreadable", 2, 1, "Page:0x0201", "Error records stop at page 4, not read"},
    };
    for (const Case& c : cases) {
        sim::OldResultSpec s;
        s.errors = {OldErr(0, 0, 1, 1, 1)};
        s.endRecord = false;
        auto pages = sim::OldResultPages(s, 16384);
        if (c.errorPages >= 0) PutLe16(&pages[1].bytes[5140], static_cast<uint16_t>(c.errorPages));
        if (c.errorPages == 2) pages.push_back({4, std::vector<uint8_t>(16384, 0), false});
        for (auto& p : pages)
            if (c.unreadable >= 0 && p.logical == 3 + c.unreadable) p.unreadable = true;
        WriteDie(pages);
        fs::remove_all(tool.path / "Sorting_Log");
        TraceCapture trace;
        Save();
        const fs::path file = DieFile("RDT_BadBlock", "RDTBad");
        if (!c.lines) {
            EXPECT_FALSE(fs::exists(file)) << c.name;
        } else {
            const std::string text = ReadWholeFile(file);
            EXPECT_NE(text.find(c.lines), std::string::npos) << c.name;
        }
        if (c.trace)
            EXPECT_TRUE(trace.Contains(c.trace)) << c.name;
        else
            EXPECT_FALSE(trace.Contains("Error records stop at page")) << c.name;
    }
}

TEST_P(OneOldDie, FactorySectionOnAnUnreadPageWritesNoFactoryFile) {
    sim::OldResultSpec s;
    s.factory.assign(750, 0x11);
    auto pages = sim::OldResultPages(s, 16384);
    for (auto& p : pages)
        if (p.logical == 7) p.unreadable = true;
    WriteDie(pages);
    TraceCapture trace;
    Save();
    EXPECT_FALSE(fs::exists(DieFile("Factory_BadBlock", "FactoryBB")));
    EXPECT_TRUE(trace.Contains("Factory section at 0 on a page not read"));
}

TEST_P(OneOldDie, BadBlockCountAgainstBlocksPerLun) {
    // wBlocks 2,000 and 2 LUNs: 1,000 entries pass, 1,001 end the die.
    AP_FlashSet.wBlocks = 2000;
    for (uint16_t count : {1000, 1001}) {
        sim::OldResultSpec s;
        for (uint16_t u = 0; u < count; ++u) s.bad.push_back({u, 0});
        WriteDie(sim::OldResultPages(s, 16384));
        fs::remove_all(tool.path / "Sorting_Log");
        TraceCapture trace;
        Save();
        EXPECT_EQ(fs::exists(DieFile("All_BadBlock", "AllBB")), count == 1000) << count;
        EXPECT_EQ(trace.Contains("BB num overflow break"), count == 1001) << count;
    }
}

TEST_P(OneOldDie, AllBadFileWithoutEntriesHasItsHeadOnly) {
    WriteDie(sim::OldResultPages({}, 16384));
    Save();
    EXPECT_EQ(File("All_BadBlock", "AllBB"), Head() + "====================All Bad====================\r\n");
}

TEST_P(OneOldDie, ErrorRecordOfDieIndexFiveIsBankOneLunTwo) {
    sim::OldResultSpec s;
    s.tagChannel = 2;
    s.tagBank = 5;
    s.errors = {OldErr(5, 2, 0x3, 0x9, 2)};
    WriteDie(sim::OldResultPages(s, 16384));
    Save();
    // Unit 0x32, planes 0 and 1: 100 and 101 on 2 planes, 200 and 201 on 4.
    const char* blocks01 = d.planes == 2 ? "0x0064,0x0065" : "0x00c8,0x00c9";
    EXPECT_EQ(File("RDT_BadBlock", "RDTBad"),
              Head() + "====================RDT Bad====================\r\n"
              "Ch:2 Bank:1 LUN:2\tunit:0x0032  block:" + blocks01 + ",      ,      ,      ,      ,      ,      "
              "  Page:0x0202  MaxErrBit:238  ErrorType:9  Action:3  FailLoop:1002  ReadLoop:4   TSAD:810  "
              "Time: 02:02:09\r\n");
}

// At most 255 error records are listed, the end record or not: 255 are all
// listed, the 256th is not.
TEST_P(OneOldDie, ErrorRecordsStopAt255) {
    for (unsigned count : {255u, 256u}) {
        sim::OldResultSpec s;
        for (unsigned i = 0; i < count; ++i) s.errors.push_back(OldErr(0, 0, 1, 1, i % 16));
        WriteDie(sim::OldResultPages(s, 16384));
        fs::remove_all(tool.path / "Sorting_Log");
        TraceCapture trace;
        Save();
        const std::string text = File("RDT_BadBlock", "RDTBad");
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 255) << count;
        EXPECT_EQ(trace.Contains("Error records stop at 255"), count == 256) << count;
    }
}

// Block numbers are unit x planes + p whole in all three lists: unit 0x8000
// passes 0xFFFF on any plane count, and the block 0xFFFF itself is printed.
TEST_P(OneOldDie, BlockNumbersPastSixteenBitsArePrintedWhole) {
    sim::OldResultSpec s;
    const auto edgeUnit = static_cast<uint16_t>(0x10000 / d.planes - 1); // its last plane's block is 0xFFFF
    const uint8_t lastPlane = static_cast<uint8_t>(1u << (d.planes - 1));
    s.bad = {{0x8000, 0x3}, {edgeUnit, lastPlane}};
    auto wide = OldErr(0, 0, 0x3, 1, 1), edge = OldErr(0, 0, lastPlane, 1, 2);
    PutLe16(&wide[4], 0x8000);
    PutLe16(&edge[4], edgeUnit);
    s.errors = {wide, edge};
    WriteDie(sim::OldResultPages(s, 16384));
    Save();
    // Planes 0 and 1 of unit 0x8000, and the edge unit's last plane.
    const std::string w0 = d.planes == 2 ? "0x10000,0x10001" : "0x20000,0x20001";
    const std::string edgeBlocks = d.planes == 2 ? "      ,0xffff" : "      ,      ,      ,0xffff";
    const std::string edgeUnitText = d.planes == 2 ? "0x7fff" : "0x3fff";
    const std::string all = File("All_BadBlock", "AllBB");
    EXPECT_NE(all.find("unit:0x8000  block:" + w0 + ","), std::string::npos) << all;
    EXPECT_NE(all.find("unit:" + edgeUnitText + "  block:" + edgeBlocks), std::string::npos) << all;
    const std::string rdtBad = File("RDT_BadBlock", "RDTBad");
    EXPECT_NE(rdtBad.find("unit:0x8000  block:" + w0 + ",      ,"), std::string::npos) << rdtBad;
    EXPECT_NE(rdtBad.find("unit:" + edgeUnitText + "  block:" + edgeBlocks + ","), std::string::npos) << rdtBad;
}

TEST_P(OneOldDie, RawDumpsNameEveryPageRead) {
    settings.dumpDebugFile = true;
    fs::create_directories(tool.path / "raw");
    // Die (1, bank 0, LUN 1): bank index 2 on 2 banks, 4 on 4; bank byte
    // LUN x 16 + bank = 16 (bank x 16 + LUN would be 1).
    AP_INIState.bOriDieMapMultiLun[d.ch][Index()] = 0xFF;
    AP_INIState.bOriDieMapMultiLun[1][d.banks] = 0;
    blocks[1][d.banks] = 14;
    sim::OldResultSpec s;
    s.errors = {OldErr(0, 0, 1, 1, 1)};
    s.factory.assign(10, 1);
    Write(1, 0, 1, 14, sim::OldResultPages(s, 16384));
    Save();
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tool.path / "raw")) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"R_BB_1_16_14_000.raw", "R_Mark_1_16_14_002.raw", "R_Error_1_16_14_003.raw",
                                            "R_factory_1_16_14_007.raw", "R_Whole_1_16_14_015.raw",
                                            "R_DieInfo_1_16_14_016.raw"}));
    EXPECT_EQ(ReadWholeFile(tool.path / "raw/R_BB_1_16_14_000.raw").size(), 16384u);
}

// Save Log killed at every step of every file it saves, the raw dumps
// included, over the files of an earlier save: each file is the old one or
// the whole new one.
TEST_P(OneOldDie, AKillLeavesEveryFileOldOrWholeNew) {
    settings.dumpDebugFile = true;
    fs::create_directories(tool.path / "raw");
    sim::OldResultSpec s;
    s.bad = {{0x10, 0x3}, {0x11, 0x2}};
    s.errors = {OldErr(0, 0, 0x5, 0xA, 1), OldErr(0, 0, 0x8, 0xC, 3)};
    s.factory.assign(10, 1);
    WriteDie(sim::OldResultPages(s, 16384));
    ExpectEveryKillLeavesOldOrNew(tool.path, [&] { Save(); });
}

TEST_P(OneOldDie, PagesLargerThanTheAreaAreRefused) {
    rdt::SortGeometry g = rdt::CurrentSortGeometry();
    g.sectorsPerPage = 160; // 80 KB
    rdt::MemoryPageReader reader;
    const auto r = rdt::SaveSortingResult(kPort, g, rdt::CurrentSortDieMaps(), blocks, settings, reader);
    EXPECT_TRUE(r.geometryRefused);
    EXPECT_EQ(reader.reads, 0u);
    EXPECT_FALSE(fs::exists(tool.path / "Sorting_Log"));
}

// Save Log on a second geometry, 4 banks x 2 LUNs x 4 planes: the die's
// bank index and bank byte, plane blocks of 4 planes, and the error
// record's bank and LUN split by the LUNs per chip enable.
TEST(SaveLogWide, FourBanksTwoLunsFourPlanes) {
    sim::NandGeometry g = SmallGeometry(2);
    g.ces = 4;
    g.planes = 4;
    FlashWorld f{g};
    constexpr uint8_t kPort = 2;
    TempDir tool{"save_log_wide"};
    AP_FlashSet.wBlocks = 16;
    for (int i = 0; i < LDBK_PAGE_COUNT; ++i)
        AP_FlashSet.LDBK_PAGE_MAP[i] = static_cast<uint16_t>((i * 5 + 2) % 128);
    std::memset(AP_INIState.bOriDieMapMultiLun, 0xFF, sizeof AP_INIState.bOriDieMapMultiLun);
    AP_INIState.bOriDieMapMultiLun[1][7] = 0; // channel 1, bank 3, LUN 1
    rdt::SortResultBlocks blocks{};
    blocks[1][7] = 12;
    rdt::SortParseSettings settings;
    settings.toolDir = tool.path.string() + "/";
    settings.dumpDebugFile = true;
    fs::create_directories(tool.path / "raw");

    sim::OldResultSpec s;
    s.bad = {{0x10, 0x9}};
    s.tagChannel = 1;
    s.tagBank = 7;
    s.factory.assign(6000 + 7 * 750 + 750, 0);
    s.factory[6000 + 7 * 750 + 3] = 0x21; // blocks 24..31: units 6 and 7
    s.errors = {OldErr(7, 1, 0x5, 0x2, 1)};
    ASSERT_TRUE(sim::WriteResultPages(f.Nand(kPort), {1, 3, 1}, 12,
                                      std::span<const uint16_t>(AP_FlashSet.LDBK_PAGE_MAP, LDBK_PAGE_COUNT),
                                      sim::OldResultPages(s, 16384)));
    rdt::PortPageReader reader(kPort);
    const rdt::SaveLogResult r =
        rdt::SaveSortingResult(kPort, rdt::CurrentSortGeometry(), rdt::CurrentSortDieMaps(), blocks, settings, reader);
    ASSERT_FALSE(r.geometryRefused);
    const fs::path run = r.runFolder;
    EXPECT_EQ(ReadWholeFile(run / "All_BadBlock/AllBB_CH1_BK3(L1).ms0"),
              "CH: 1, BK: 3, Lun: 1\r\n====================All Bad====================\r\n"
              "Ch:1 Bank:3 LUN:1\tunit:0x0010  block:0x0040,      ,      ,0x0043\r\n");
    EXPECT_EQ(ReadWholeFile(run / "Factory_BadBlock/FactoryBB_CH1_BK3(L1).ms0"),
              "CH: 1, BK: 3, Lun: 1\r\n====================Factory Bad====================\r\n"
              "Ch:1 Bank:3 LUN:1\tunit:0x0006  block:0x0018,      ,      ,      ,      ,      ,      ,      \r\n"
              "Ch:1 Bank:3 LUN:1\tunit:0x0007  block:      ,0x001d,      ,      ,      ,      ,      ,      \r\n");
    // Die index 7 with 2 LUNs per chip enable: bank 7 mod 2, LUN 7 div 2.
    const std::string e = ReadWholeFile(run / "RDT_BadBlock/RDTBad_CH1_BK3(L1).ms0");
    EXPECT_NE(e.find("Ch:1 Bank:1 LUN:3\tunit:0x0031  block:0x00c4,      ,0x00c6,      ,"), std::string::npos) << e;
    EXPECT_TRUE(fs::exists(tool.path / "raw/R_BB_1_19_12_000.raw")) << "bank byte LUN x 16 + bank";
}

} // namespace
} // namespace qd::test
