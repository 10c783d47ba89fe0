/*
 * Checks that Delay keeps events running while it waits on the UI thread and sleeps on a worker,
 * returning true once the time has passed and false when a stop ends it. Several tests swap in
 * their own clock for the scope of the test, so long waits cost little real time. WindowLock is
 * checked as a counted lock whose callbacks run only at the outermost Lock and Restore.
 */
#include "qdlib/platform/clock.h"
#include "qdui/test_app.h"
#include "qdui/wait.h"

#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace qd::ui {
namespace {

class DelayTest : public ::testing::Test {
  protected:
    void SetUp() override { EnsureTestApplication(); }
};

TEST_F(DelayTest, ZeroReturnsAtOnceAndAStopBeforeEndsIt) {
    platform::VirtualClock clock(false); // manual: a real wait would block
    platform::ScopedClock use(clock);
    EXPECT_TRUE(Delay(0));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(Delay(1000, stop.get_token()));
    EXPECT_EQ(clock.NowMs(), 0u);
}

TEST_F(DelayTest, WaitsTheFullTimeOnTheUiThread) {
    const uint64_t start = platform::NowMs();
    EXPECT_TRUE(Delay(30));
    EXPECT_GE(platform::NowMs() - start, 30u);
}

TEST_F(DelayTest, AClickDuringTheWaitRunsBeforeItEnds) {
    QPushButton button;
    bool ran = false;
    QObject::connect(&button, &QPushButton::clicked, [&] { ran = true; });
    QTimer::singleShot(5, &button, [&] { button.click(); });
    Delay(60);
    EXPECT_TRUE(ran);
}

TEST_F(DelayTest, AStopFromAnotherThreadEndsAUiWait) {
    std::stop_source stop;
    std::thread stopper([&] {
        platform::SleepMs(20);
        stop.request_stop();
    });
    // Without the stop this would outlast the test's time-out.
    EXPECT_FALSE(Delay(600000, stop.get_token()));
    // Joined before stop goes out of scope, since the thread's lambda holds it by reference.
    stopper.join();
}

TEST_F(DelayTest, VirtualClockPassesTheTimeAndRunsPendingEvents) {
    platform::VirtualClock clock;
    platform::ScopedClock use(clock);
    bool ran = false;
    // A zero timer fires only when events are processed, so it shows that Delay does this even
    // when the clock jumps.
    QTimer::singleShot(0, [&] { ran = true; });
    EXPECT_TRUE(Delay(3000));
    EXPECT_EQ(clock.NowMs(), 3000u);
    EXPECT_TRUE(ran);
}

TEST_F(DelayTest, FastClockEndsTheWaitByItsOwnTime) {
    platform::ScaledClock clock(200.0);
    platform::ScopedClock use(clock);
    const uint64_t start = clock.NowMs();
    EXPECT_TRUE(Delay(4000));
    EXPECT_GE(clock.NowMs() - start, 4000u);
}

TEST_F(DelayTest, OnAWorkerItIsTheStopAwareSleep) {
    platform::VirtualClock clock(false);
    platform::ScopedClock use(clock);
    std::atomic<int> result{-1};
    std::thread worker([&] { result = Delay(100) ? 1 : 0; });
    // This clock moves only by Advance, so the worker must be asleep first: a sleep begun at 100
    // would wait for 200, and the join would never return.
    while (clock.Sleepers() == 0)
        std::this_thread::yield();
    clock.Advance(100);
    worker.join();
    EXPECT_EQ(result, 1);

    std::stop_source stop;
    std::thread stopped([&] { result = Delay(100, stop.get_token()) ? 1 : 0; });
    while (clock.Sleepers() == 0)
        std::this_thread::yield();
    // Time stands still here, so only the stop can end this sleep.
    stop.request_stop();
    stopped.join();
    EXPECT_EQ(result, 0);
}

TEST(WindowLock, LocksOnceAndRestoresAtTheOutermostRestore) {
    int locks = 0, restores = 0;
    WindowLock lock([&] { ++locks; }, [&] { ++restores; });
    lock.Restore(); // not locked: nothing
    EXPECT_EQ(restores, 0);
    lock.Lock();
    lock.Lock();
    EXPECT_EQ(lock.Depth(), 2);
    EXPECT_EQ(locks, 1);
    lock.Restore();
    EXPECT_TRUE(lock.Locked());
    EXPECT_EQ(restores, 0);
    lock.Restore();
    EXPECT_FALSE(lock.Locked());
    EXPECT_EQ(restores, 1);

    // The guard locks from depth 0, so locks goes to 2; unwinding must restore before the handler
    // runs.
    try {
        WindowLock::Guard g(lock);
        EXPECT_EQ(locks, 2);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(restores, 2);
    EXPECT_EQ(lock.Depth(), 0);
}

} // namespace
} // namespace qd::ui
