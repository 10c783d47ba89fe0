/*
 * Checks the decisions behind the main window's drive slots and run records without opening a
 * window. Error rows supply the codes and names that ComputeSlotView puts in a slot's text, and
 * ComputeSlotMap decides which port a slot shows, using a table that AutoMapLearn can fill drive
 * by drive. The run log works in two steps: ChooseRunLogFile picks a file, then AppendRunLog
 * writes to it and moves the same RunLogChoice on when that file is full. The log and yield tests
 * write real files under the temporary folder, with the process id in the path so that parallel
 * runs stay apart.
 */
#include "lineforge/run/error_table.h"
#include "lineforge/main_window/lifecycle.h"
#include "lineforge/main_window/slot_map.h"
#include "lineforge/main_window/slot_view.h"
#include "qdlib/platform/clock.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qd::lineforge {
namespace {

// --- error table ---------------------------------------------------------

TEST(ErrorTable, GoldenRows) {
    // One expected table row. n is both the index into g_ErrorCodeTable and the number the row
    // must hold in wIndex.
    struct Row {
        int n;
        const char *code, *fail, *item, *shortName;
    };
    // Hand-copied rows from both sides of the boundary at 56, the last item row. Several have
    // deliberate blanks: 57 is empty throughout, 59 and 127 have a fail text but no item name, and
    // 64 has a code alone. The TAB is part of the short name.
    const Row golden[] = {
        {0, "", "No Error", "", ""},
        {1, "M00", "Flash Module Fail", "Flash Module", "Module\t"},
        {12, "J00", "Check Tables Fail", "Check Tables", "Table\t"},
        {19, "Q09", "Check Temperature Fail", "Check Temperature", "CheckTemper\t"},
        {32, "J00", "QC Check Tables Fail", "QC Check Tables", "QC Check Table\t"},
        {46, "Q29", "Check PSID fail", "Check PSID", ""},
        {52, "Q27", "CheckCodeBlock Fail", "Check Code Block", "CheckCodeBlockI\t"},
        {54, "MD0", "Modify Device Setting Fail", "Modify Device Setting", ""},
        {56, "MD2", "Erase Data Fail", "Erase Data", ""},
        {57, "", "", "", ""},
        {59, "T00", "Timeout", "", ""},
        {64, "C01", "", "", ""},
        {99, "P20", "RDT Get Defect Fail", "Read RDT Defect table", ""},
        {120, "P37", "CHECK Volume Double Select fail", "Check Volume Double Select", ""},
        {126, "P44", "Read Vref Fail", "Read Vref", ""},
        {127, "S00", "Stop", "", ""},
    };
    for (const Row& r : golden) {
        SCOPED_TRACE(r.n);
        const ERROR_CODE_ITEM& e = g_ErrorCodeTable[r.n];
        EXPECT_EQ(e.wIndex, r.n);
        EXPECT_STREQ(e.sCode, r.code);
        EXPECT_STREQ(e.sFailText, r.fail);
        EXPECT_STREQ(e.sItemName, r.item);
        EXPECT_STREQ(e.sShortName, r.shortName);
    }
    // Every row numbers itself; every non-empty short name ends in a TAB; items 1..56 all named.
    for (int n = 0; n < ERROR_CODE_ROWS; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(g_ErrorCodeTable[n].wIndex, n);
        // An empty short name is allowed, so the length guards the look at the last character;
        // with length 0 the index len - 1 would wrap round.
        const std::size_t len = std::strlen(g_ErrorCodeTable[n].sShortName);
        if (len) {
            EXPECT_EQ(g_ErrorCodeTable[n].sShortName[len - 1], '\t');
        }
        if (n >= 1 && n <= 56) {
            EXPECT_GT(std::strlen(g_ErrorCodeTable[n].sItemName), 0u);
        }
        if (n > 56) {
            EXPECT_EQ(len, 0u);
        }
    }
    // Pins the table to 128 rows of 90 bytes, 11520 in total, so a changed field size, added
    // padding or an extra row shows up here.
    EXPECT_EQ(sizeof g_ErrorCodeTable, 128u * 90u);
}

// The addresses are compared, not the contents: a bad index must give back row 0 of the table
// itself, so a caller can read the result without a null check. 128 is the first index past the
// end and -1 the nearest below the start.
TEST(ErrorTable, LookupsOutsideTheTableGiveRowZeroWithATrace) {
    test::TraceCapture trace;
    EXPECT_EQ(&ErrorRow(59), &g_ErrorCodeTable[59]);
    EXPECT_EQ(&ErrorRow(128), &g_ErrorCodeTable[0]);
    EXPECT_EQ(&ErrorRow(-1), &g_ErrorCodeTable[0]);
    EXPECT_TRUE(trace.Contains("error row 128 out of range"));
    EXPECT_TRUE(trace.Contains("error row -1 out of range"));
}

// The search covers rows 1 to 56, compares whole names with case, and gives -1 for no match. An
// empty name must not match, although rows such as 0 and 57 have an empty item name.
TEST(ErrorTable, ItemNamesMatchWholeAndOnlyItemRows) {
    EXPECT_EQ(FindItemRow("Flash Module"), 1);
    EXPECT_EQ(FindItemRow("Erase Data"), 56);
    EXPECT_EQ(FindItemRow("Check PSID"), 46);
    EXPECT_EQ(FindItemRow("Flash module"), -1); // case matters
    EXPECT_EQ(FindItemRow("Flash Modul"), -1);
    EXPECT_EQ(FindItemRow(""), -1);
    EXPECT_EQ(FindItemRow("Get Loader Block"), -1); // row 58: not an item row
    EXPECT_EQ(FindItemRow("Check NGUID"), 44);      // row 119 shares the name; the item row wins
}

// --- slot map ------------------------------------------------------------

SlotTable Custom(std::initializer_list<std::pair<int, uint16_t>> entries) {
    // Starts from the empty table so that slots not listed hold NO_PORT. The slot numbers index
    // the table directly, so they must be below MAX_SLOTS.
    SlotTable t = EmptySlotTable();
    for (auto [slot, port] : entries)
        t[slot] = port;
    return t;
}

// With a customized table, ready ports it names take their named slots first, then the other ready
// ports fill the free slots from 0 upwards. With ready {4, 9} and slot 2 naming 9, port 9 goes to
// slot 2, port 4 to slot 0, and slot 1 stays empty. A named port that is not ready reserves
// nothing: ready {5} lands in slot 0 even though the table gives that slot to 9.
TEST(SlotMap, PlainAndCustomizedCases) {
    struct Case {
        const char* name;
        std::vector<uint16_t> ready;
        bool customized;
        SlotTable custom;
        std::vector<uint16_t> wantFirst; // leading slots; the rest empty
    };
    const Case cases[] = {
        {"plain in port order", {3, 7}, false, EmptySlotTable(), {3, 7}},
        {"customized named first", {4, 5, 9}, true, Custom({{0, 9}, {1, 4}}), {9, 4, 5}},
        {"customized gap filled", {4, 9}, true, Custom({{2, 9}}), {4, NO_PORT, 9}},
        {"table names absent ports", {5}, true, Custom({{0, 9}, {1, 4}}), {5}},
        {"nothing ready", {}, true, Custom({{0, 1}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SlotMapResult r = ComputeSlotMap(c.ready, c.customized, c.custom);
        int mapped = 0;
        for (int s = 0; s < MAX_SLOTS; ++s) {
            // Slots past the end of wantFirst must be empty too, so a stray port in a later slot
            // fails the case.
            const uint16_t want = s < static_cast<int>(c.wantFirst.size()) ? c.wantFirst[s] : NO_PORT;
            EXPECT_EQ(r.map[s], want) << "slot " << s;
            // Counts filled slots, not the highest one used: the gap case reaches slot 2 but has
            // mapped equal to 2.
            mapped += want != NO_PORT;
        }
        EXPECT_EQ(r.mapped, mapped);
    }
}

// Twenty ready ports exceed the 16 slots. In plain order ports 0 to 15 are mapped and 16 to 19 get
// no slot. Customized, port 19 takes slot 0 by name although it comes last in the ready list, and
// ports 0 to 14 follow in slots 1 to 15.
TEST(SlotMap, MoreThanSixteenDrivesStayBounded) {
    std::vector<uint16_t> ready;
    for (uint16_t p = 0; p < 20; ++p)
        ready.push_back(p);
    for (bool customized : {false, true}) {
        SCOPED_TRACE(customized);
        const SlotMapResult r = ComputeSlotMap(ready, customized, Custom({{0, 19}}));
        EXPECT_EQ(r.mapped, 16);
        if (customized) {
            EXPECT_EQ(r.map[0], 19);
            EXPECT_EQ(r.map[1], 0);
            // Ports 0 to 18 are not named by the table, 19 in number, but the unmapped list stops
            // at 16 entries, so its last one is port 15.
            EXPECT_EQ(r.unmapped[15], 15); // the list holds 16, no more
        } else {
            EXPECT_EQ(r.map[15], 15);
        }
    }
}

// AutoMapLearn puts a new port in the next free slot and returns that slot. The prompt asks for
// the drive after it, so slot 0 gives "2nd". The learned order 12, 2, 7 must then override the
// port order when the same table goes to ComputeSlotMap.
TEST(SlotMap, AutoMappingLearnsInsertionOrder) {
    SlotTable custom = EmptySlotTable();
    std::vector<std::string> prompts;
    for (uint16_t port : {12, 2, 7}) {
        const int l = AutoMapLearn(custom, port);
        ASSERT_GE(l, 0);
        prompts.push_back(AutoMapPrompt(l));
    }
    // A port already in the table returns -1 and takes no second slot; custom[3] staying NO_PORT
    // below confirms it.
    EXPECT_EQ(AutoMapLearn(custom, 2), -1); // already known
    EXPECT_EQ(custom[0], 12);
    EXPECT_EQ(custom[1], 2);
    EXPECT_EQ(custom[2], 7);
    EXPECT_EQ(custom[3], NO_PORT);
    EXPECT_EQ(prompts,
              std::vector<std::string>({"Please insert the 2nd device!", "Please insert the 3rd device!",
                                        "Please insert the 4th device!"}));
    const std::vector<uint16_t> ready = {2, 7, 12};
    const SlotMapResult r = ComputeSlotMap(ready, true, custom);
    EXPECT_EQ(r.map[0], 12);
    EXPECT_EQ(r.map[1], 2);
    EXPECT_EQ(r.map[2], 7);
}

// --- slot view -----------------------------------------------------------

TEST(SlotView, FailTextsByRow) {
    // One input is changed step by step through this test, so later checks keep whatever earlier
    // ones set, such as nStatus -1.
    SlotViewInput in;
    in.nStatus = -1;
    in.nErrorItem = ERROR_ROW_TIMEOUT;
    in.nErrorCode = ERROR_ROW_TIMEOUT;
    SlotView v = ComputeSlotView(in);
    EXPECT_EQ(v.text, "(T00)  Fail"); // row 59 has no item name
    EXPECT_EQ(v.colour, kRed);
    EXPECT_TRUE(v.pauseFirst);

    // nErrorItem picks the wording and nErrorCode the bracketed code, and they may name different
    // rows. Here the stop row gives "Stop" while row 11 gives E00; once the item is 11 too, its
    // item name and "Fail" follow the code.
    in.nErrorItem = ERROR_ROW_STOP;
    in.nErrorCode = 11;
    EXPECT_EQ(ComputeSlotView(in).text, "(E00) Stop");

    in.nErrorItem = 11;
    EXPECT_EQ(ComputeSlotView(in).text, "(E00) R/W Test Fail");

    // The temperature form needs item 19 as the failing item and item19State at -1. With the state
    // at 1 the same reading of 83 is left out of the text.
    in.nErrorItem = 19;
    in.nErrorCode = 19;
    in.item19State = -1;
    in.temperature = 83;
    EXPECT_EQ(ComputeSlotView(in).text, "Fail (Q09), Temperature:83");
    in.item19State = 1; // item 19 did not fail: the plain form
    EXPECT_EQ(ComputeSlotView(in).text, "(Q09) Check Temperature Fail");
}

TEST(SlotView, PassTextsAndGrades) {
    SlotViewInput in;
    in.nStatus = 1;
    in.testedCapacityMB = 476940;
    in.gradeColours = {0x111111, 0x222222, 0x333333};
    EXPECT_EQ(ComputeSlotView(in).text, "Pass");
    in.enRWTest = true;
    EXPECT_EQ(ComputeSlotView(in).text, "Pass(476940 MB)");
    // The read/write test is switched off again so that the capacity does not stand between "Pass"
    // and the grade.
    in.enRWTest = false;
    in.enRVQBinScore = true;

    // Inputs for one grade. tbb is compared with fbb: equal gives S, above gives C (14 against
    // 12), below gives A (10 against 12). A nonzero pf or ef gives A whatever the comparison says.
    // In firmware mode 4, a nonzero laterBad lowers an equal pair from S to C.
    struct Case {
        uint16_t tbb, pf, ef, fbb;
        int fwMode;
        uint16_t laterBad;
        const char* suffix;
        uint32_t colour;
    };
    const Case cases[] = {
        {12, 0, 0, 12, 0, 0, "   S", 0x111111}, {14, 0, 0, 12, 0, 0, "   C", 0x222222},
        {14, 1, 0, 12, 0, 0, "   A", 0x333333}, {14, 0, 2, 12, 0, 0, "   A", 0x333333},
        {10, 0, 0, 12, 0, 0, "   A", 0x333333}, {12, 0, 0, 12, 4, 3, "   C", 0x222222},
        {12, 0, 0, 12, 4, 0, "   S", 0x111111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        // Filled by position: tbb is the first field, pf the third, ef the fourth and fbb the
        // fifth. Reordering the record's fields would silently change what these cases test.
        in.sortStat = {c.tbb, 0, c.pf, c.ef, c.fbb, 0, 0, 0, 0};
        in.fwMode = c.fwMode;
        in.laterBadBlocks = c.laterBad;
        const SlotView v = ComputeSlotView(in);
        EXPECT_EQ(v.text, std::string("Pass") + c.suffix);
        EXPECT_EQ(v.colour, c.colour);
    }
    // The input still holds the last case, which graded S with colour 0x111111, so the lime colour
    // shows that the erase search turns grading off.
    in.enEraseSearch = true; // no grading then
    EXPECT_EQ(ComputeSlotView(in).colour, kLime);

    // A finished sorting drive gets neither text nor colour: setColour false tells the caller to
    // leave the slot's present look alone.
    SlotViewInput sorting;
    sorting.nStatus = 1;
    sorting.toolMode = 1;
    sorting.runSortingMode = 3;
    sorting.enSortingLine = true;
    const SlotView v = ComputeSlotView(sorting);
    EXPECT_TRUE(v.text.empty());
    EXPECT_FALSE(v.setColour);
}

// A finished sorting drive's slot is left alone only while it shows the same
// port; once it held another drive, it shows this port's kept text and
// colour, or, with nothing kept, a new drive's look (yellow, no text).
TEST(SlotView, AFinishedSortLeftAloneOnlyOnItsOwnSlot) {
    // portChanged says whether the slot held another port before; kept and keptColour are what was
    // last recorded for this port. The last case keeps red with an empty text and still expects
    // yellow, because the text decides whether anything was kept.
    struct Case {
        bool portChanged;
        const char* kept;
        uint32_t keptColour;
        bool setColour;
        const char* text;
        uint32_t colour;
    };
    const Case cases[] = {
        {false, "(RDT-Fail)", kRed, false, "", 0},
        {true, "(RDT-Fail)", kRed, true, "(RDT-Fail)", kRed},
        {true, "(RDT-Done)", kLime, true, "(RDT-Done)", kLime},
        {true, "", kRed, true, "", kYellow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.portChanged ? "moved, kept " : "same port, kept ") + c.kept);
        SlotViewInput in;
        in.nStatus = 1;
        in.toolMode = 1;
        in.runSortingMode = 1;
        in.enSortingLine = true;
        in.portChanged = c.portChanged;
        in.keptText = c.kept;
        in.keptColour = c.keptColour;
        const SlotView v = ComputeSlotView(in);
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.setColour, c.setColour);
        // With setColour false the colour carries no meaning, so it is not compared.
        if (c.setColour) {
            EXPECT_EQ(v.colour, c.colour);
        }
        EXPECT_TRUE(v.pauseFirst);
    }
    // Outside a sorting line the kept record plays no part.
    SlotViewInput mpt;
    mpt.nStatus = 1;
    mpt.portChanged = true;
    mpt.keptText = "(RDT-Fail)";
    mpt.keptColour = kRed;
    EXPECT_EQ(ComputeSlotView(mpt).text, "Pass");
    EXPECT_EQ(ComputeSlotView(mpt).colour, kLime);
}

TEST(SlotView, IdleAndRunningStates) {
    // For status 0 the text comes from the firmware mode: 1 to 3 give a fixed name, 4 the
    // capacity, 0 nothing. The partition warning adds to the capacity text and turns the slot
    // silver. Statuses 2, 3 and 4 do not depend on the mode.
    struct Case {
        int status, fwMode;
        bool ntfs;
        const char* text;
        uint32_t colour;
    };
    const Case cases[] = {
        {0, 1, false, "Loader", kYellow},
        {0, 2, false, "GDP", kYellow},
        {0, 3, false, "RDT", kYellow},
        {0, 4, false, "512000 MB", kYellow},
        {0, 4, true, "512000 MB, Find NTFS partition!", kSilver},
        {0, 0, false, "", kYellow},
        {3, 0, false, "(RDT-Running)", kYellow},
        {2, 0, false, "", kYellow},
        {4, 0, false, "", kYellow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SlotViewInput in;
        in.nStatus = c.status;
        in.fwMode = c.fwMode;
        in.ntfsWarn = c.ntfs;
        in.capacityMB = 512000;
        const SlotView v = ComputeSlotView(in);
        EXPECT_EQ(v.text, c.text);
        EXPECT_TRUE(v.setColour);
        EXPECT_EQ(v.colour, c.colour);
        // The caller has to supply the firmware mode just for idle slots, status 0, as the other
        // statuses here are shown without it.
        EXPECT_EQ(v.needsFwMode, c.status == 0);
    }
    // The warning needs mode 4, the second argument true and the third false; the three checks
    // after this one each break one of those conditions.
    EXPECT_TRUE(ShouldWarnPartition(4, true, false));
    EXPECT_FALSE(ShouldWarnPartition(4, true, true));
    EXPECT_FALSE(ShouldWarnPartition(3, true, false));
    EXPECT_FALSE(ShouldWarnPartition(4, false, false));
}

// --- start-up pieces -----------------------------------------------------

TEST(Lifecycle, SwitchesAreSearchedInTheArgumentsOnly) {
    // Switches are found as case-sensitive substrings of an argument. "AutoExecuteQuit" therefore
    // sets both autoExec and autoQuit, and "xAutoExecutey" still counts as AutoExecute, while
    // "autoexecute" does not.
    struct Case {
        std::vector<std::string> args;
        bool autoExec, autoQuit, sortQuit;
    };
    const Case cases[] = {
        {{}, false, false, false},
        {{"AutoExecute"}, true, false, false},
        {{"AutoExecuteQuit"}, true, true, false},
        {{"-x", "SortLinkQuit"}, false, false, true},
        {{"xAutoExecutey", "SortLinkQuit"}, true, false, true},
        {{"autoexecute"}, false, false, false},
    };
    for (const Case& c : cases) {
        const CommandSwitches s = ParseSwitches(c.args);
        EXPECT_EQ(s.bAutoExecute, c.autoExec);
        EXPECT_EQ(s.bAutoExecuteQuit, c.autoQuit);
        EXPECT_EQ(s.bSortLinkQuit, c.sortQuit);
    }
}

// Gives a test its own empty folder and removes it afterwards. folder_ ends in a slash because
// file names are appended to it directly.
class RunLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("lf_runlog_" + std::to_string(::getpid()));
        // Clears what a killed run with the same process id may have left; an old log file there
        // would change which number is chosen.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        folder_ = dir_.string() + "/";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void Make(int index, std::size_t bytes) {
        char name[64];
        std::snprintf(name, sizeof name, "20260504_%03d.txt", index);
        // Opening for output truncates, so calling Make again with the same index replaces the
        // file and can shrink it, as the size tests rely on.
        std::ofstream(folder_ + name) << std::string(bytes, 'x');
    }
    std::filesystem::path dir_;
    std::string folder_;
};

// The choice is the last file of the unbroken run from 000, not the first with room: files 0 to 3
// hold 10 bytes and are passed over. File 4 is full at 83000 bytes, so 5 is chosen; at 82999 it
// still has room and is kept.
TEST_F(RunLogTest, ChoosesTheDaysFile) {
    EXPECT_EQ(ChooseRunLogFile(folder_, 2026, 5, 4).index, 0);
    for (int i = 0; i < 4; ++i)
        Make(i, 10);
    Make(4, 83000);
    RunLogChoice c = ChooseRunLogFile(folder_, 2026, 5, 4);
    EXPECT_EQ(c.index, 5);
    EXPECT_EQ(c.file, folder_ + "20260504_005.txt");
    EXPECT_EQ(c.pattern, folder_ + "20260504_%03d.txt");
    Make(4, 82999);
    EXPECT_EQ(ChooseRunLogFile(folder_, 2026, 5, 4).index, 4);
}

// Numbers are tried upwards until one names no file, so file 2 is not seen while 1 is missing.
// Once file 0 is full the choice is 1, the gap itself.
TEST_F(RunLogTest, AGapEndsTheSearch) {
    Make(0, 10);
    Make(2, 10);
    EXPECT_EQ(ChooseRunLogFile(folder_, 2026, 5, 4).index, 0);
    Make(0, 90000);
    EXPECT_EQ(ChooseRunLogFile(folder_, 2026, 5, 4).index, 1);
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps CR and LF as written, which the comparisons of line ends depend on.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The run log as a kill may have left it, then one run's rows appended.
TEST_F(RunLogTest, AppendsOverWhatAKillLeft) {
    const std::string header = "H\tResult\t\r\n";
    const std::string rows = "000001\tPass\t\r\n";
    // The header is written only to a missing or empty file. A torn last line is first closed,
    // with CR LF or with just the LF if the CR is already there, so new rows start on their own
    // line. A torn header is closed the same way and not written again.
    struct Case {
        const char* name;
        std::optional<std::string> before; // nullopt: no file
        std::string after;
    } cases[] = {
        {"no file", std::nullopt, header + rows},
        {"empty (killed between create and header)", "", header + rows},
        {"whole rows", header + rows, header + rows + rows},
        {"a row cut mid-line", header + "000001\tPa", header + "000001\tPa\r\n" + rows},
        {"a row cut between CR and LF", header + "000001\tPass\t\r", header + rows + rows},
        {"a header cut mid-line", "H\tRes", "H\tRes\r\n" + rows},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunLogChoice log = ChooseRunLogFile(folder_, 2026, 5, 4);
        // Removes the previous case's file, which would otherwise stand in for "no file". The
        // choice made just before stays at index 0, since that file is far below the limit.
        std::filesystem::remove(log.file);
        if (c.before) std::ofstream(log.file, std::ios::binary) << *c.before;
        EXPECT_EQ(AppendRunLog(log, header, rows), "");
        EXPECT_EQ(log.index, 0);
        EXPECT_EQ(ReadFile(log.file), c.after);
    }
}

TEST_F(RunLogTest, RollsOverAtTheLimitOntoANumberWithRoom) {
    const std::string header = "H\r\n", rows = "r\r\n";
    const std::string first = folder_ + "20260504_000.txt";
    // The file chosen at the program's start, grown by the runs since.
    auto chosen = [&] {
        // Built by hand because ChooseRunLogFile would already step past a full file; this way the
        // roll-over has to happen inside AppendRunLog.
        RunLogChoice log;
        log.pattern = folder_ + "20260504_%03d.txt";
        log.index = 0;
        log.file = first;
        return log;
    };
    // One byte short of the limit: the rows still go in.
    const std::string below = std::string(static_cast<std::size_t>(kRunLogLimit) - 3, 'x') + "\r\n";
    // The size before writing decides, not the size after: limit - 3 characters plus CR LF make
    // limit - 1 bytes, so the rows go in even though they carry the file past the limit.
    std::ofstream(first, std::ios::binary) << below;
    RunLogChoice log = chosen();
    EXPECT_EQ(AppendRunLog(log, header, rows), "");
    EXPECT_EQ(log.index, 0);
    EXPECT_EQ(ReadFile(first), below + rows);

    // Exactly at the limit: the next number whose file has room. A full one
    // (a clock set back, a copied folder) keeps its rows; one that another
    // copy of the program on the tool folder began takes the rows after its
    // own, under its one header (the day's rows of both copies in one file).
    const std::string atLimit = std::string(static_cast<std::size_t>(kRunLogLimit) - 2, 'x') + "\r\n";
    std::ofstream(first, std::ios::binary | std::ios::trunc) << atLimit;
    std::ofstream(folder_ + "20260504_001.txt", std::ios::binary) << atLimit;
    std::ofstream(folder_ + "20260504_002.txt", std::ios::binary) << header + "other copy\r\n";
    // Starts again from file 0, so the append has to pass the full files 0 and 1 before it finds
    // room in 2.
    log = chosen();
    EXPECT_EQ(AppendRunLog(log, header, rows), "");
    EXPECT_EQ(log.index, 2);
    EXPECT_EQ(log.file, folder_ + "20260504_002.txt");
    EXPECT_EQ(ReadFile(first), atLimit);
    EXPECT_EQ(ReadFile(folder_ + "20260504_001.txt"), atLimit);
    EXPECT_EQ(ReadFile(log.file), header + "other copy\r\n" + rows);
    // That one full as well: the first number that names no file, with the
    // header.
    std::ofstream(folder_ + "20260504_002.txt", std::ios::binary | std::ios::trunc) << atLimit;
    log = chosen();
    EXPECT_EQ(AppendRunLog(log, header, rows), "");
    EXPECT_EQ(log.index, 3);
    EXPECT_EQ(ReadFile(folder_ + "20260504_002.txt"), atLimit);
    EXPECT_EQ(ReadFile(log.file), header + rows);
    // The next run goes on in the new file, under its one header.
    EXPECT_EQ(AppendRunLog(log, header, rows), "");
    EXPECT_EQ(ReadFile(log.file), header + rows + rows);
}

// A count must be a whole decimal number that fits 32 bits: 4294967295 is accepted and 4294967296
// becomes 0. Signs, trailing letters and empty text also become 0 with a trace, and a bad count
// leaves the other one as read.
TEST(Yield, CountsAreReadWithBounds) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("lf_yield_" + std::to_string(::getpid()))).string();
    struct Case {
        std::string total, pass;
        uint32_t wantTotal, wantPass;
        bool traced;
    } cases[] = {
        {"15", "12", 15, 12, false},        {"4294967295", "0", 4294967295u, 0, false},
        {"99999999999", "12", 0, 12, true}, // once printed "15 / 1215752207"
        {"4294967296", "1", 0, 1, true},    {"-1", "1", 0, 1, true},
        {"12abc", "1", 0, 1, true},         {"", "x", 0, 0, true},
        {"7", "\x1B[2J", 7, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total + "/" + c.pass);
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before LoadYieldFile opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << "[TestRecord]\r\nTotalTestCount=" << c.total << "\r\nNumberOfPass=" << c.pass << "\r\n";
        // A fresh capture for each case, so a trace from an earlier bad count cannot satisfy this
        // one.
        test::TraceCapture trace;
        const YieldCounts y = LoadYieldFile(path);
        EXPECT_EQ(y.total, c.wantTotal);
        EXPECT_EQ(y.pass, c.wantPass);
        EXPECT_EQ(trace.Contains("is no count, read as 0"), c.traced);
        // The last case has an escape character in its count; the trace reports the bad value but
        // must not contain that raw byte.
        EXPECT_FALSE(trace.Contains("\x1B"));
    }
    std::filesystem::remove(path);
    // A missing file reads as zero counts, as on a first run.
    const YieldCounts none = LoadYieldFile(path);
    EXPECT_EQ(none.total, 0u);
    EXPECT_EQ(none.pass, 0u);
    // 4000000000 lies above the signed 32-bit range, so saving, loading or printing it through a
    // signed int would show here.
    ASSERT_TRUE(SaveYieldFile(path, {4000000000u, 17}));
    const YieldCounts back = LoadYieldFile(path);
    EXPECT_EQ(back.total, 4000000000u);
    EXPECT_EQ(back.pass, 17u);
    EXPECT_EQ(YieldText(back.pass, back.total), "17 / 4000000000");
    std::filesystem::remove(path);
}

TEST(Lifecycle, SerialTimeYieldAndElapsedTexts) {
    // The text is hexadecimal of packed fields: month << 22, day << 17, hour << 12, minute << 6,
    // second. For 5, 4, 1, 2, 3 that is 0x1400000 + 0x80000 + 0x1000 + 0x80 + 3 = 0x1481083.
    EXPECT_EQ(SnTimeString(5, 4, 1, 2, 3), "1481083");
    EXPECT_EQ(SnTimeString(12, 31, 23, 59, 59), "33F7EFB");
    EXPECT_EQ(YieldText(12, 15), "12 / 15");
    // 3725 s is 3600 + 120 + 5. Units that are zero are left out, so whole hours or minutes end in
    // a space and 0 gives an empty text.
    EXPECT_EQ(ElapsedText(3725), "1 Hour 2 Min 5 Sec");
    EXPECT_EQ(ElapsedText(60), "1 Min ");
    EXPECT_EQ(ElapsedText(0), "");
    EXPECT_EQ(ElapsedText(7200), "2 Hour ");
    EXPECT_EQ(ElapsedText(59), "59 Sec");
}

TEST(Lifecycle, ElapsedTimeComesFromTheClockNotTheDate) {
    // 23:59:30 on the 5th to 00:00:10 on the 6th, and the same across the end
    // of a month: the clock counts 40 s either way.
    platform::VirtualClock clock(false);
    platform::ScopedClock use(clock);
    // Moves the clock off its starting value first, so a timer that reported the clock itself
    // instead of the difference would fail.
    clock.Advance(1234567);
    RunTimer t;
    t.Start();
    clock.Advance(40000);
    EXPECT_EQ(t.ElapsedSeconds(), 40);
    // 40999 ms have now passed; the result is cut to whole seconds, not rounded.
    clock.Advance(999);
    EXPECT_EQ(t.ElapsedSeconds(), 40);
}

} // namespace
} // namespace qd::lineforge
