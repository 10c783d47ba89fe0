#include "qdlib/platform/backend.h"
#include "qdlib/platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace qd::platform;

TEST(VirtualClock, AutoAdvanceMovesTimeWithoutWaiting) {
    VirtualClock clock;
    ScopedClock scope(clock);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(SleepMs(1000));
    EXPECT_EQ(NowMs(), 11000u);
    // Real sleeps would take the 11 s themselves.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));
}

TEST(VirtualClock, ManualSleeperWakesOnlyWhenDeadlinePassed) {
    VirtualClock clock(false);
    bool woke = false;
    std::thread t([&] { woke = clock.SleepMs(1000, {}); });
    while (clock.Sleepers() == 0)
        std::this_thread::yield();
    clock.Advance(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(clock.Sleepers(), 1);
    clock.Advance(1);
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.NowMs(), 1000u);
}

TEST(VirtualClock, StopEndsAManualSleep) {
    VirtualClock clock(false);
    std::stop_source stop;
    bool result = true;
    std::thread t([&] { result = clock.SleepMs(60000, stop.get_token()); });
    while (clock.Sleepers() == 0)
        std::this_thread::yield();
    stop.request_stop();
    t.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(clock.NowMs(), 0u);
}

// Sleepers() counts the threads still waiting for time: one whose deadline
// has come, or whose stop was asked, no longer counts at once, however late
// it gets to run, so a ticker that moves the clock while someone waits does
// not move it on for a thread merely slow to wake.
TEST(VirtualClock, OnlySleepersStillWaitingForTimeCount) {
    VirtualClock clock(false);
    constexpr int kEach = 8;
    std::stop_source stop;
    std::vector<std::thread> threads;
    for (int i = 0; i < kEach; ++i) {
        threads.emplace_back([&] { EXPECT_TRUE(clock.SleepMs(1000, {})); });
        threads.emplace_back([&] { EXPECT_FALSE(clock.SleepMs(60000, stop.get_token())); });
    }
    while (clock.Sleepers() < 2 * kEach)
        std::this_thread::yield();
    clock.Advance(1000);
    EXPECT_EQ(clock.Sleepers(), kEach) << "the woken ones, gone or not";
    stop.request_stop();
    EXPECT_EQ(clock.Sleepers(), 0) << "the stopped ones, gone or not";
    for (std::thread& t : threads)
        t.join();
}

// A clock destroyed while a thread still sleeps on it ends the process with
// a message naming the fault, instead of leaving the thread waiting on freed
// memory (a hang in the condition variable's destructor, or worse).
TEST(VirtualClock, DestroyedUnderASleeperEndsTheProcessSayingSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto* clock = new VirtualClock(false);
            std::thread([clock] { clock->SleepMs(60000, {}); }).detach();
            while (clock->Sleepers() == 0)
                std::this_thread::yield();
            delete clock;
        },
        "VirtualClock destroyed while 1 thread still sleeps on it");
}

TEST(SteadyClock, StopEndsALongSleepEarly) {
    SteadyClock clock;
    std::stop_source stop;
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    // Two minutes asked; a sleep the stop did not end takes all of them.
    EXPECT_FALSE(clock.SleepMs(120000, stop.get_token()));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // A token already stopped does not sleep at all.
    EXPECT_FALSE(clock.SleepMs(10000, stop.get_token()));
}

TEST(ScaledClock, RunsFasterByItsFactor) {
    ScaledClock clock(50.0);
    auto start = std::chrono::steady_clock::now();
    uint64_t t0 = clock.NowMs();
    EXPECT_TRUE(clock.SleepMs(10000, {})); // 200 ms of real time
    auto real = std::chrono::steady_clock::now() - start;
    EXPECT_GE(clock.NowMs() - t0, 10000u);
    // Unscaled, the sleep would take the whole 10 s.
    EXPECT_LT(real, std::chrono::seconds(10));
}

TEST(ScaledClock, GoesOnFromTheSteadyClocksTime) {
    // What was stamped on the steady clock before the scaled one took over
    // lies in the scaled clock's past, not hours ahead of it.
    SteadyClock steady;
    const uint64_t before = steady.NowMs();
    ScaledClock clock(1000.0);
    const uint64_t scaled = clock.NowMs();
    const uint64_t after = steady.NowMs();
    EXPECT_GE(scaled, before);
    // At most the real time that passed meanwhile, sped up (however long
    // the machine took), and a millisecond's rounding of each reading.
    EXPECT_LE(scaled, after + (after - before + 2) * 1000u) << "not far ahead of real time at once";
}

namespace {
// A backend install and the clock in use: a test's clock stays across a
// backend without one; a backend's own clock goes with its backend.
TEST(BackendClock, ABackendWithoutAClockKeepsTheClockInUse) {
    using namespace qd::platform;
    VirtualClock test;
    {
        ScopedClock use(test);
        InstallBackend(MakeLinuxBackend());
        EXPECT_EQ(&GetClock(), &test);

        Backend scaled = MakeLinuxBackend();
        auto own = std::make_shared<ScaledClock>(10.0);
        scaled.clock = own;
        InstallBackend(scaled);
        EXPECT_EQ(&GetClock(), own.get());

        // The scaled clock leaves with its backend (it would dangle).
        InstallBackend(MakeLinuxBackend());
        EXPECT_NE(&GetClock(), own.get());
        EXPECT_NE(&GetClock(), &test);
        EXPECT_EQ(dynamic_cast<SteadyClock*>(&GetClock()) != nullptr, true);

        SetClock(&test);
        InstallBackend(MakeLinuxBackend());
        EXPECT_EQ(&GetClock(), &test);
    }
    InstallBackend(MakeLinuxBackend());
}
} // namespace
