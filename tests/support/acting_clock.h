// A clock for tests of code that pauses and then looks again: every sleep
// passes at once, is noted, and first runs the test's action (the world
// changes while the code waits). One thread only.
#pragma once

#include "qdlib/platform/clock.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <vector>

namespace qd::test {

class ActingClock final : public platform::Clock {
  public:
    uint64_t NowMs() override { return now_; }
    bool SleepMs(uint64_t ms, std::stop_token) override {
        sleeps.push_back(ms);
        if (onSleep) onSleep(sleeps.size());
        now_ += ms;
        return true;
    }
    // Runs inside each sleep, given how many sleeps there have been (1 first).
    std::function<void(size_t)> onSleep;
    std::vector<uint64_t> sleeps;

  private:
    uint64_t now_ = 0;
};

} // namespace qd::test
