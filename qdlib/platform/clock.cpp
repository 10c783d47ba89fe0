/*
 * Routes time reads and sleeps through one atomic pointer that SetClock swaps and GetClock
 * follows. The steady and scaled clocks read real time and wait in RealSleep, while the virtual
 * clock counts under its own mutex and moves by auto-advancing sleeps or by Advance. A swap does
 * not move threads already asleep on the earlier clock.
 */
#include "qdlib/platform/clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qd::platform {

namespace {
SteadyClock g_steady;
std::atomic<Clock*> g_clock{&g_steady};

uint64_t SteadyNowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool RealSleep(std::chrono::microseconds d, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // wait_for with a stop token returns the predicate: false on time-out.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}
} // namespace

Clock& GetClock() {
    return *g_clock.load(std::memory_order_acquire);
}

void SetClock(Clock* clock) {
    // Release pairs with the acquire in GetClock: a thread that sees the new pointer also sees the
    // clock fully constructed.
    g_clock.store(clock ? clock : &g_steady, std::memory_order_release);
}

uint64_t SteadyClock::NowMs() {
    return SteadyNowMs();
}

bool SteadyClock::SleepMs(uint64_t ms, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    return RealSleep(std::chrono::milliseconds(ms), stop);
}

ScaledClock::ScaledClock(double factor) : factor_(factor > 0 ? factor : 1.0), startReal_(SteadyNowMs()) {}

uint64_t ScaledClock::NowMs() {
    // Only the time since creation is scaled: created at 5000 with factor 10, a steady reading of
    // 5200 gives 7000.
    return startReal_ + static_cast<uint64_t>(static_cast<double>(SteadyNowMs() - startReal_) * factor_);
}

bool ScaledClock::SleepMs(uint64_t ms, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    // Microseconds keep short sleeps alive: 5 ms at factor 10 is 500 us, which whole milliseconds
    // would cut to 0.
    auto us = static_cast<int64_t>(static_cast<double>(ms) * 1000.0 / factor_);
    return RealSleep(std::chrono::microseconds(us), stop);
}

VirtualClock::~VirtualClock() {
    size_t left = 0;
    {
        std::lock_guard lock(mu_);
        left = sleepers_.size();
    }
    if (left == 0) return;
    std::fprintf(stderr,
                 "VirtualClock destroyed while %zu thread%s still sleep%s on it: the clock must outlive every "
                 "thread that can wait on it\n",
                 left, left == 1 ? "" : "s", left == 1 ? "s" : "");
    std::fflush(stderr);
    std::abort();
}

uint64_t VirtualClock::NowMs() {
    std::lock_guard lock(mu_);
    return now_;
}

bool VirtualClock::SleepMs(uint64_t ms, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return false;
    if (autoAdvance_) {
        now_ += ms;
        cv_.notify_all();
        return true;
    }
    const uint64_t deadline = now_ + ms;
    // List iterators survive other threads' inserts and erases, so a sleeper can remove exactly
    // its own entry after the wait.
    const auto me = sleepers_.insert(sleepers_.end(), Sleeper{deadline, stop});
    const bool reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    sleepers_.erase(me);
    return reached;
}

void VirtualClock::Advance(uint64_t ms) {
    {
        std::lock_guard lock(mu_);
        now_ += ms;
    }
    cv_.notify_all();
}

int VirtualClock::Sleepers() const {
    std::lock_guard lock(mu_);
    int waiting = 0;
    for (const Sleeper& s : sleepers_)
        waiting += s.deadline > now_ && !s.stop.stop_requested();
    return waiting;
}

// Nested scopes must end in reverse order, or a restore reinstalls the wrong clock.
ScopedClock::ScopedClock(Clock& clock) : previous_(&GetClock()) {
    SetClock(&clock);
}
ScopedClock::~ScopedClock() {
    SetClock(previous_);
}

} // namespace qd::platform
