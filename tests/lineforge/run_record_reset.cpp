// The power board's run record (g_ZediVOInfo) lives for the program, and
// every creation of its window reads the window's settings into it (a
// sample file without them sets 7 everywhere, ZediVoCheckFW among them).
// Every test of this program starts from the record's program-start value
// and leaves it so, whichever tests ran before it.
#include "lineforge/power_board/auto_mp_info.h"

#include <gtest/gtest.h>

namespace {

class RunRecordReset final : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { g_ZediVOInfo = AUTO_MP_INFO{}; }
    void OnTestEnd(const ::testing::TestInfo&) override { g_ZediVOInfo = AUTO_MP_INFO{}; }
};

const bool g_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RunRecordReset);
    return true;
}();

} // namespace

// The reset holds for a test that finds the record changed by the one before.
TEST(RunRecordReset, EveryTestStartsFromTheProgramStart) {
    EXPECT_EQ(g_ZediVOInfo.ucCheckFW, 0);
    EXPECT_EQ(g_ZediVOInfo.aDevInfo[0].ucPortNo, 0);
    g_ZediVOInfo.ucCheckFW = 7; // as a window's creation leaves it
}
TEST(RunRecordReset, AndTheNextOneToo) {
    EXPECT_EQ(g_ZediVOInfo.ucCheckFW, 0);
}
