#include "qdui/wait.h"

#include "qdlib/platform/clock.h"
#include "qdui/post.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace qd::ui {
namespace {

// The timer re-reads the installed clock at least this often, so a clock
// faster than real time (the simulated world's Speed) ends the wait on time.
constexpr uint64_t kRecheckMs = 50;

bool OnUiThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

bool Delay(uint32_t ms, std::stop_token stop) {
    if (stop.stop_requested()) return false;
    if (ms == 0) return true;
    platform::Clock& clock = platform::GetClock();
    if (!OnUiThread()) return clock.SleepMs(ms, stop);
    if (dynamic_cast<platform::VirtualClock*>(&clock)) {
        const bool done = clock.SleepMs(ms, stop);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return done && !stop.stop_requested();
    }

    const uint64_t deadline = clock.NowMs() + ms; // 64-bit: no wrap to handle
    QEventLoop loop;
    // A stop from any thread wakes the loop through its queue.
    std::stop_callback onStop(
        stop, [&loop] { PostTo(&loop, [&loop] { loop.quit(); }); });
    if (!stop.stop_requested()) ExecUntil(loop, deadline);
    return !stop.stop_requested();
}

void ExecUntil(QEventLoop& loop, uint64_t deadlineMs) {
    platform::Clock& clock = platform::GetClock();
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    auto arm = [&] {
        const uint64_t now = clock.NowMs();
        if (now >= deadlineMs) {
            loop.quit();
            return;
        }
        timer.start(static_cast<int>(std::min(deadlineMs - now, kRecheckMs)));
    };
    QObject::connect(&timer, &QTimer::timeout, &loop, arm);
    arm();
    if (clock.NowMs() < deadlineMs) loop.exec();
}

WindowLock::WindowLock(std::function<void()> lockStep, std::function<void()> restoreStep)
    : lockStep_(std::move(lockStep)), restoreStep_(std::move(restoreStep)) {}

void WindowLock::Lock() {
    if (depth_++ == 0 && lockStep_) lockStep_();
}

void WindowLock::Restore() {
    if (depth_ == 0) return;
    if (--depth_ == 0 && restoreStep_) restoreStep_();
}

} // namespace qd::ui
