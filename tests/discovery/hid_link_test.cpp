/*
 * Checks the search for the power board and the 64-byte exchange with it, on a simulated world
 * instead of real devices. Each test gets a new world and a virtual clock, installed as the
 * platform's backend and clock, so time-outs run in virtual time. Simulated boards record the
 * requests they receive and count their open handles, which shows what was really sent and that
 * devices are closed again on success and failure alike.
 */
#include "qdlib/discovery/hid_link.h"
#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"
#include "sim/power_board.h"
#include "sim/world.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stop_token>
#include <thread>

using namespace qd::platform;
using namespace qd::sim;

namespace {

class HidLink : public ::testing::Test {
  protected:
    void SetUp() override {
        w = SimWorld::Create();
        InstallBackend(w->MakeBackend());
        SetClock(&clock);
    }
    // The backend is global to the process, so the simulated one is replaced here before the next
    // test can meet it.
    void TearDown() override { InstallBackend(MakeLinuxBackend("/")); }
    std::shared_ptr<SimWorld> w;
    VirtualClock clock;
};

// Builds a request whose first bytes all follow from the command: for 0x21 they are AA, 21, then
// 21 to 28. A mixed-up request is therefore easy to tell from the right one.
std::array<uint8_t, 64> Request(uint8_t cmd) {
    std::array<uint8_t, 64> r{};
    r[0] = 0xAA;
    r[1] = cmd;
    for (int i = 0; i < 8; ++i)
        r[2 + i] = static_cast<uint8_t>(cmd + i);
    return r;
}

} // namespace

TEST_F(HidLink, FindsTheFirstOpenableBoard) {
    char path[256] = "unchanged";
    EXPECT_FALSE(FindBoardHidPath(path));
    EXPECT_STREQ(path, "unchanged");

    // The search has to pass over a device with other ids and a board that cannot be opened, then
    // take the first board that can, not the last.
    w->AddPowerBoard(0x046d, 0xc077); // a mouse
    auto locked = w->AddPowerBoard(); // a board nobody may open
    locked->SetOpenable(false);
    auto first = w->AddPowerBoard();
    auto second = w->AddPowerBoard();
    qd::test::TraceCapture trace;
    ASSERT_TRUE(FindBoardHidPath(path));
    EXPECT_EQ(std::string(path), first->Path());
    EXPECT_TRUE(trace.Contains("The VID: 0x 483   PID: 0x5750\r\n"));
    EXPECT_TRUE(trace.Contains("HID DEVICE PATH IS " + first->Path() + "\r\n"));
    // A path that does not fit the caller's buffer is not cut.
    char tiny[8];
    // The call fails as a whole, since a shortened path would name a different device or none.
    EXPECT_FALSE(FindBoardHidPath(tiny, sizeof tiny));
    EXPECT_EQ(first->OpenHandles() + second->OpenHandles(), 0);
}

TEST_F(HidLink, ExchangeEchoesTheCommandAndClosesTheDevice) {
    auto board = w->AddPowerBoard();
    auto buf = Request(0x21);
    ASSERT_TRUE(HidWriteReadReport(board->Path().c_str(), buf.data(), 64, 1));
    EXPECT_EQ(buf[0], 0xBB);
    EXPECT_EQ(buf[1], 0x21);
    ASSERT_EQ(board->Requests().size(), 1u);
    EXPECT_EQ(board->Requests()[0], Request(0x21)); // the 64 bytes behind report id 0
    EXPECT_EQ(board->OpenHandles(), 0);
}

TEST_F(HidLink, WriteOnlyReturnsWithoutReading) {
    auto board = w->AddPowerBoard();
    // The board never answers, so an attempt to read would move the virtual clock up to the
    // time-out. The unchanged time and buffer show that no read took place.
    board->SetSilent(true);
    auto buf = Request(0x05);
    const uint64_t t0 = clock.NowMs();
    EXPECT_TRUE(HidWriteReadReport(board->Path().c_str(), buf.data(), 64, 0));
    EXPECT_EQ(clock.NowMs(), t0);
    EXPECT_EQ(buf, Request(0x05));
    EXPECT_EQ(board->Requests().size(), 1u);
}

TEST_F(HidLink, WrongSizesAreRefusedBeforeTheDeviceIsOpened) {
    auto board = w->AddPowerBoard();
    qd::test::TraceCapture trace;
    // The buffer has 65 bytes so that the size of 65 is still backed by real memory.
    std::array<uint8_t, 65> buf{};
    for (int size : {63, 65, 0})
        EXPECT_FALSE(HidWriteReadReport(board->Path().c_str(), buf.data(), size, 1));
    EXPECT_TRUE(trace.Contains("######### - buff size err!\n"));
    EXPECT_TRUE(board->Requests().empty());
}

TEST_F(HidLink, ASilentBoardFailsWithinTheTimeOut) {
    auto board = w->AddPowerBoard();
    board->SetSilent(true);
    qd::test::TraceCapture trace;
    auto buf = Request(0x07);
    const uint64_t t0 = clock.NowMs();
    EXPECT_FALSE(HidWriteReadReport(board->Path().c_str(), buf.data(), 64, 1));
    const uint64_t waited = clock.NowMs() - t0;
    EXPECT_GE(waited, BOARD_HID_READ_TIMEOUT_MS);
    EXPECT_LT(waited, 20000u); // the board workers' watchdog
    EXPECT_TRUE(trace.Contains("######### - ReadFile fail!\n"));
    EXPECT_EQ(board->OpenHandles(), 0);
}

// A stop of the thread's ScopedHidStop ends the wait for a reply within one
// slice of the read, and once stopped nothing more is sent.
TEST_F(HidLink, AStopEndsTheReplyWaitAndSendsNothingAfter) {
    // The stop comes when the clock passes 1,000 ms of the wait.
    struct StoppingClock final : Clock {
        VirtualClock inner;
        std::stop_source stop;
        uint64_t at = 1000;
        // Asking for the time is what triggers the stop. No second thread is needed, and the stop
        // falls at the same virtual moment in each run.
        uint64_t NowMs() override {
            const uint64_t now = inner.NowMs();
            if (now >= at) stop.request_stop();
            return now;
        }
        bool SleepMs(uint64_t ms, std::stop_token token) override { return inner.SleepMs(ms, token); }
    } stopping;
    ScopedClock use(stopping);
    auto board = w->AddPowerBoard();
    board->SetSilent(true);
    // Ties the stop token to this thread until the end of the scope, so the second exchange below
    // still sees it as stopped.
    const ScopedHidStop scoped(stopping.stop.get_token());
    qd::test::TraceCapture trace;
    auto buf = Request(0x07);
    EXPECT_FALSE(HidWriteReadReport(board->Path().c_str(), buf.data(), 64, 1));
    const uint64_t waited = stopping.inner.NowMs();
    EXPECT_GE(waited, 1000u);
    // The wait is cut into slices and the stop is looked at between them, so it may be noticed up
    // to one slice late.
    EXPECT_LE(waited, 1000u + kHidStopCheckMs) << "ended at the stop, not the board's time-out";
    EXPECT_TRUE(trace.Contains("######### - board read stopped\n"));
    EXPECT_EQ(board->OpenHandles(), 0);
    EXPECT_FALSE(HidWriteReadReport(board->Path().c_str(), buf.data(), 64, 1));
    EXPECT_EQ(board->Requests().size(), 1u) << "nothing sent once stopped";
}

TEST_F(HidLink, MissingOrLockedBoardFailsToOpen) {
    qd::test::TraceCapture trace;
    auto buf = Request(1);
    EXPECT_FALSE(HidWriteReadReport("/sim/hidraw9", buf.data(), 64, 1));
    EXPECT_TRUE(trace.Contains("######### - INVALID_HANDLE_VALUE!\n"));
}

TEST_F(HidLink, ConcurrentExchangesNeverCrossReplies) {
    // Every open handle receives every reply, as on hidraw: only whole
    // exchanges kept apart keep each reply with its request.
    SetClock(nullptr);
    auto board = w->AddPowerBoard();
    std::atomic<int> wrong{0}, failed{0};
    auto worker = [&](uint8_t base) {
        for (int i = 0; i < 200; ++i) {
            // The three workers use the separate ranges 10 to 1F, 80 to 8F and C0 to CF, so a
            // reply meant for another worker always carries a foreign command byte.
            const uint8_t cmd = static_cast<uint8_t>(base + i % 16);
            auto buf = Request(cmd);
            if (!HidWriteReadReport(board->Path().c_str(), buf.data(), 64, 1))
                ++failed;
            else if (buf[0] != 0xBB || buf[1] != cmd)
                ++wrong;
        }
    };
    std::thread a(worker, 0x10), b(worker, 0x80), c(worker, 0xC0);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // Three workers with 200 exchanges each make 600 requests, so none was lost or sent twice.
    EXPECT_EQ(board->Requests().size(), 600u);
}
