// Waiting without freezing the windows, and the window lock of one-shot
// actions.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>

class QEventLoop;

namespace qd::ui {

// Lets ms milliseconds of the installed clock pass. On the user-interface
// thread the wait is a nested event loop woken by a timer, so clicks, timers
// and paints run inside it (callers must expect their state to change). On
// any other thread it is the platform's stop-aware sleep. Returns false when
// stop was requested before the time was up (the wait then ends at once).
// With a virtual clock the time passes at once and pending events run once.
bool Delay(uint32_t ms, std::stop_token stop = {});

// The nested loop of the waits on the user-interface thread: runs loop until
// it is quit (by what the caller connected) or the installed clock reaches
// deadlineMs, re-reading the clock at least every 50 ms. Returns at once
// when the deadline has passed.
void ExecUntil(QEventLoop& loop, uint64_t deadlineMs);

// The lock taken by actions that talk to drives from the user-interface
// thread: the first Lock runs the lock step, the matching last Restore the
// restore step, so an action that runs inside another (START pressed by a
// timer during an engineering action) cannot unlock the window early.
class WindowLock {
  public:
    WindowLock(std::function<void()> lockStep, std::function<void()> restoreStep);

    void Lock();
    // Ignored when not locked.
    void Restore();
    int Depth() const { return depth_; }
    bool Locked() const { return depth_ > 0; }

    // Locks for the life of a scope: restored on every way out.
    class Guard {
      public:
        explicit Guard(WindowLock& lock) : lock_(lock) { lock_.Lock(); }
        ~Guard() { lock_.Restore(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        WindowLock& lock_;
    };

  private:
    std::function<void()> lockStep_;
    std::function<void()> restoreStep_;
    int depth_ = 0;
};

} // namespace qd::ui
