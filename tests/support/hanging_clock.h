// A clock for tests of work kept off the user-interface thread: sleeps of
// the thread that made the clock (the user-interface thread) pass at once,
// as do sleeps nothing can stop; a stoppable sleep on any other thread (a
// drive command that hangs) waits until its stop is asked or the test
// releases it (at most 20 s of real time: such a wait is counted in
// timedOut_, the mark of work that did not honour its stop; tests assert on
// that count, never on how long the machine took). Like the virtual clock,
// it must outlive every thread that can wait on it: destroyed while one
// still does, it ends the process saying so.
#pragma once

#include "qdlib/platform/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qd::test {

class HangingWorkerClock final : public platform::Clock {
  public:
    HangingWorkerClock() = default;
    ~HangingWorkerClock() override {
        std::lock_guard lock(mu_);
        if (inside_ == 0) return;
        std::fprintf(stderr, "HangingWorkerClock destroyed while %d thread(s) still wait on it: the clock must "
                             "outlive every thread that can wait on it\n",
                     inside_);
        std::fflush(stderr);
        std::abort();
    }
    uint64_t NowMs() override { return now_.load(); }
    bool SleepMs(uint64_t ms, std::stop_token stop) override {
        if (std::this_thread::get_id() == ui_ || !stop.stop_possible()) {
            now_ += ms;
            return true;
        }
        ++waiting_;
        std::unique_lock lock(mu_);
        ++inside_;
        const bool released = cv_.wait_for(lock, stop, std::chrono::seconds(20), [this] { return released_.load(); });
        --inside_;
        if (stop.stop_requested() && !released) {
            ++stopped_;
            return false;
        }
        if (!released) ++timedOut_;
        now_ += ms;
        return true;
    }
    std::atomic<int> waiting_{0}, stopped_{0}, timedOut_{0};
    std::atomic<bool> released_{false};
    void Release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Until a worker waits (at most 10 s).
    void AwaitWaiter() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waiting_ == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

  private:
    const std::thread::id ui_ = std::this_thread::get_id();
    std::atomic<uint64_t> now_{0};
    std::mutex mu_;
    std::condition_variable_any cv_;
    int inside_ = 0; // threads in the wait, woken or not (under mu_)
};

} // namespace qd::test

#include <QObject>
#include <QTimer>

#include <functional>

namespace qd::test {

// Calls act on the user-interface thread once a drive command hangs on
// another thread (polled every 5 ms while the thread runs events).
inline void WhenACommandHangs(HangingWorkerClock& hanging, QObject* context, std::function<void()> act) {
    auto* poll = new QTimer(context);
    QObject::connect(poll, &QTimer::timeout, context, [poll, &hanging, act = std::move(act)] {
        if (hanging.waiting_ == 0) return;
        poll->stop();
        poll->deleteLater();
        act();
    });
    poll->start(5);
}

} // namespace qd::test
