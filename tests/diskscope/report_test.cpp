/*
 * Checks how report sections are appended to a text file and how report folders and files are
 * named. Tests on the fixture work in a directory of their own, made before and removed after each
 * one, and compare the stored bytes or the returned path with a literal. The append tests first
 * create an empty file, add sections through the code under test and read the result back raw,
 * also after a kill in mid-write and after two threads have written at once.
 */
#include "diskscope/report.h"
#include "tests/support/kill_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Report : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id plus test name keeps test processes that run side by side apart; the removal
        // that follows drops leftovers from an earlier process that had the same id.
        dir = fs::temp_directory_path() / ("qd_ds_report_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Binary mode matters: the tests compare \r and \n byte for byte. A file that cannot be opened
    // reads as an empty string.
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
};

} // namespace

TEST_F(Report, SectionsAreFramedAsATextModeWriteStoresThem) {
    const std::string file = (dir / "r.txt").string();
    ASSERT_TRUE(CreateEmptyFile(file));
    ASSERT_TRUE(AppendReportSection(file, "Device Info\n", MemoText({"A : 1", "50%"})));
    ASSERT_TRUE(AppendReportSection(file, "SSD Info\n", ""));
    const std::string dashes(90, '-');
    // Each \n is stored as \r\n, so the title ends in \r\n while the lines ending in \r\r\n are
    // what text mode makes of \r\n. The second section has an empty body and stops right after its
    // lower rule. The % must come through unchanged.
    const std::string want = "\r\r\n" + dashes + "\r\nDevice Info\r\n" + dashes + "\r\nA : 1\r\r\n50%\r\r\n" +
                             "\r\r\n" + dashes + "\r\nSSD Info\r\n" + dashes + "\r\n";
    EXPECT_EQ(Read(file), want);
    EXPECT_FALSE(AppendReportSection((dir / "no" / "such.txt").string(), "X\n", "y"));
    EXPECT_FALSE(AppendReportSection("", "X\n", "y"));
}

// A kill while a section goes in leaves the report with or without it,
// never cut; the window and the bad-block thread adding sections at once
// lose none.
TEST_F(Report, ASectionIsAddedWholeOrNotAtAll) {
    const std::string file = (dir / "r.txt").string();
    const std::string body(1 << 16, 'b');
    ASSERT_TRUE(CreateEmptyFile(file));
    ASSERT_TRUE(AppendReportSection(file, "Device Info\n", "x"));
    // The two contents a kill may leave, both taken from real, undisturbed appends.
    const std::string before = Read(file);
    ASSERT_TRUE(AppendReportSection(file, "Bad Block Info\n", body));
    const std::string after = Read(file);
    for (const auto step : qd::test::kAllWriteSteps) {
        SCOPED_TRACE(qd::test::WriteStepName(step));
        // Start over from the old content, because a kill at Published leaves the new section in
        // the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
        ASSERT_EQ(qd::test::RunKilledAt(step, [&] { AppendReportSection(file, "Bad Block Info\n", body); }),
                  qd::test::KillOutcome::Killed);
        // Published is the one step at which the new content already counts; a kill at any other
        // must show the old bytes.
        EXPECT_EQ(Read(file), step == qd::platform::WriteStep::Published ? after : before);
    }

    ASSERT_TRUE(CreateEmptyFile(file));
    std::vector<std::thread> writers;
    // w is captured by value, since the loop changes it while the thread is already running.
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 20; ++i)
                AppendReportSection(file, "W" + std::to_string(w) + "S" + std::to_string(i) + "\n", "");
        });
    for (auto& t : writers)
        t.join();
    const std::string all = Read(file);
    // The line ends on both sides are part of the search: a bare W0S1 would also be found inside
    // W0S10.
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < 20; ++i)
            EXPECT_NE(all.find("\r\nW" + std::to_string(w) + "S" + std::to_string(i) + "\r\n"), std::string::npos)
                << w << " " << i;
}

TEST_F(Report, FolderTakesTheNextFreeNumberAndATrimmedSafeSerial) {
    // Same drive number and serial twice: the first call takes (0), so the second must move on to
    // (1). Outer blanks of the serial go, the inner one stays.
    const auto a = MakeReportFolder(dir.string(), 3, "  SN 01   ");
    const auto b = MakeReportFolder(dir.string(), 3, "  SN 01   ");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(fs::path(*a).filename(), "3_SN 01(0)");
    EXPECT_EQ(fs::path(*b).filename(), "3_SN 01(1)");
    // A serial number cannot lead the folder out of the chosen one.
    const auto c = MakeReportFolder(dir.string(), 1, "../../etc");
    ASSERT_TRUE(c);
    // Used unchanged, the serial would give a path ending in 1_../../etc(0), whose parent is not
    // dir.
    EXPECT_EQ(fs::path(*c).parent_path(), dir);
    EXPECT_EQ(fs::path(*c).filename().string().find('/'), std::string::npos);
    // A drive without a number prints as the design's unsigned value.
    const auto d = MakeReportFolder(dir.string(), -1, "X");
    ASSERT_TRUE(d);
    // 2^32 - 1, which is -1 seen as a 32-bit unsigned number.
    EXPECT_EQ(fs::path(*d).filename(), "4294967295_X(0)");
}

TEST(ReportFileNames, MonthDayHourMinuteSecondWithoutZeros) {
    std::tm t{};
    // tm_mon counts from 0, so the name must show 1 for January.
    t.tm_mon = 0; // January
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 3;
    t.tm_sec = 9;
    const ReportFiles f = ReportFileNames("/r", t);
    EXPECT_EQ(f.systemInfo, "/r/1_5_7_3_9_SystemInfo.txt");
    EXPECT_EQ(f.uartLog, "/r/1_5_7_3_9_UARTLogInfo.txt");
}
