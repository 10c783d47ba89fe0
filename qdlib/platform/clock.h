// Time source for every poll, sleep and time-out of the library.
// Production code uses the steady clock; tests install a virtual clock so that
// polls of many seconds run in microseconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <stop_token>

namespace qd::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary fixed point; never goes backwards.
    virtual uint64_t NowMs() = 0;
    // Sleeps for ms milliseconds. Returns false when the stop token asked for a
    // stop before the time was up (the sleep then ends early).
    virtual bool SleepMs(uint64_t ms, std::stop_token stop) = 0;
};

// The process-wide clock. Defaults to the steady clock.
Clock& GetClock();
// Installs another clock (tests, the simulated world). Passing nullptr restores
// the steady clock. The caller keeps ownership and must outlive its use.
void SetClock(Clock* clock);

// Shorthands over the installed clock.
inline uint64_t NowMs() {
    return GetClock().NowMs();
}
inline bool SleepMs(uint64_t ms, std::stop_token stop = {}) {
    return GetClock().SleepMs(ms, stop);
}

class SteadyClock final : public Clock {
  public:
    uint64_t NowMs() override;
    bool SleepMs(uint64_t ms, std::stop_token stop) override;
};

// Real time sped up by a factor: a 1000 ms sleep at factor 10 takes 100 ms.
// It goes on from the steady clock's time at its creation, so a deadline
// stamped on the steady clock before it was installed (a simulated drive
// booted while its world was built) is not pushed into the far future.
class ScaledClock final : public Clock {
  public:
    explicit ScaledClock(double factor);
    uint64_t NowMs() override;
    bool SleepMs(uint64_t ms, std::stop_token stop) override;

  private:
    double factor_;
    uint64_t startReal_;
};

// Virtual time for tests. In auto-advance mode (the default) a sleep moves the
// clock forward by its length at once, so a thread that polls never waits. In
// manual mode a sleeper waits until Advance() has moved the clock past its
// deadline, or until its stop token fires.
//
// The clock must outlive every thread that can sleep on it: one destroyed
// while a thread still sleeps (or has woken and not yet left) ends the
// process with a message saying so, rather than leaving that thread waiting
// on freed memory.
class VirtualClock final : public Clock {
  public:
    explicit VirtualClock(bool autoAdvance = true) : autoAdvance_(autoAdvance) {}
    ~VirtualClock() override;
    uint64_t NowMs() override;
    bool SleepMs(uint64_t ms, std::stop_token stop) override;
    void Advance(uint64_t ms);
    // Number of threads waiting in SleepMs for time to pass (manual mode): a
    // sleeper whose deadline has come, or whose stop was asked, no longer
    // counts, though it may not have left yet. A ticker that advances the
    // clock while this is above 0 so moves time only for those that need it,
    // however late a woken thread gets to run.
    int Sleepers() const;

  private:
    struct Sleeper {
        uint64_t deadline;
        std::stop_token stop;
    };
    const bool autoAdvance_;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    uint64_t now_ = 0;
    // Every thread inside SleepMs (manual mode), woken or not.
    std::list<Sleeper> sleepers_;
};

// Installs a clock for the life of a scope and restores the previous one.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    Clock* previous_;
};

} // namespace qd::platform
