/*
 * Runs a Job through its life on real threads: start, progress, stop, end, destruction and
 * waiting. The work runs on the job's thread and is held at chosen points by gates, so that
 * Running or Cancelling can be read while it surely lasts. Join waits for the thread without
 * delivering queued signals, while WaitFinished on the UI thread turns the event loop too; two
 * tests read a counter between the two calls to show this. What the work writes for a test to read
 * is atomic.
 */
#include "qdui/job.h"

#include "qdlib/platform/clock.h"
#include "qdui/test_app.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qd::ui {
namespace {

using namespace std::chrono_literals;

// A flag one thread waits on (with a real time-out, so a broken job fails the
// test instead of hanging it).
class Gate {
  public:
    // The flag is set under the mutex, so a waiter between its look at open_ and its sleep cannot
    // miss the change. Nothing sets open_ back, so a Wait after Open returns at once.
    void Open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True once the gate is open, false when the limit ran out first. The predicate is tested
    // again after a spurious wake-up.
    bool Wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Blocks until the token is stopped (real time-out as above).
bool WaitForStop(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nobody notifies cv and the predicate stays false, so the wait ends by the stop or after 10
    // s. wait_for returns the predicate's value, false both ways, and the look at the token tells
    // the two apart.
    return cv.wait_for(lock, stop, 10s, [] { return false; }) || stop.stop_requested();
}

class JobTest : public ::testing::Test {
  protected:
    void SetUp() override { EnsureTestApplication(); }
};

TEST_F(JobTest, StatesAndResultThroughARun) {
    struct Case {
        const char* name;
        std::function<JobResult()> end;
        JobResult result;
    };
    // The last case lets an exception out of the work. It must end as an Error result, since an
    // exception that leaves a thread's function ends the process.
    const Case cases[] = {
        {"success", [] { return JobResult::Success; }, JobResult::Success},
        {"error", [] { return JobResult::Error; }, JobResult::Error},
        {"cancelled without a stop", [] { return JobResult::Cancelled; }, JobResult::Cancelled},
        {"throws", []() -> JobResult { throw std::runtime_error("drive gone"); }, JobResult::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The gates and the counter are declared before the job and so destroyed after it. When an
        // ASSERT leaves the test early, the job's destructor still joins a thread that uses them.
        Gate started, release;
        std::atomic<int> runs{0};
        Job job([&](Job&, std::stop_token) {
            ++runs;
            started.Open();
            release.Wait();
            return c.end();
        });
        EXPECT_EQ(job.State(), JobState::Queued);
        EXPECT_FALSE(job.Result());
        job.Start();
        ASSERT_TRUE(started.Wait());
        EXPECT_EQ(job.State(), JobState::Running);
        EXPECT_FALSE(job.Result()) << "no result while the work runs";
        job.Start(); // ignored: the work runs once
        release.Open();
        ASSERT_TRUE(job.WaitFinished(10000));
        EXPECT_EQ(job.State(), JobState::Finished);
        ASSERT_TRUE(job.Result());
        EXPECT_EQ(*job.Result(), c.result);
        job.Start(); // a finished job does not run again
        // After the join a second run, had Start begun one, would have been counted in runs.
        job.Join();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(job.State(), JobState::Finished);
    }
}

TEST_F(JobTest, StopWhileRunningIsSeenByTheWorkAndTheWorkDecidesTheResult) {
    // Both results follow the same stop: Success after a stop stays Success, so a stop asks the
    // work to end and does not write the result itself.
    for (JobResult decided : {JobResult::Cancelled, JobResult::Success}) {
        Gate started, release;
        std::atomic<bool> sawStop{false};
        Job job([&](Job&, std::stop_token stop) {
            started.Open();
            sawStop = WaitForStop(stop);
            release.Wait(); // still running after the stop
            return decided;
        });
        job.Start();
        ASSERT_TRUE(started.Wait());
        EXPECT_FALSE(job.StopToken().stop_requested());
        job.RequestStop();
        EXPECT_TRUE(job.StopToken().stop_requested());
        // The work cannot return before release opens, so Cancelling is read without a race
        // against Finished.
        EXPECT_EQ(job.State(), JobState::Cancelling) << "Finished only after the work returned";
        EXPECT_FALSE(job.Result());
        release.Open();
        ASSERT_TRUE(job.WaitFinished(10000));
        EXPECT_TRUE(sawStop);
        EXPECT_EQ(job.State(), JobState::Finished);
        EXPECT_EQ(job.Result(), decided);
    }
}

TEST_F(JobTest, StopThroughTheSourceBeforeStartAndAfterTheEnd) {
    // Through the source, without the object.
    {
        Gate started;
        Job job([&](Job&, std::stop_token stop) {
            started.Open();
            return WaitForStop(stop) ? JobResult::Cancelled : JobResult::Error;
        });
        // Taken before Start, the source still stops the work, so the run uses the same stop state
        // and does not make a new one.
        std::stop_source source = job.StopSource();
        job.Start();
        ASSERT_TRUE(started.Wait());
        std::thread([source]() mutable { source.request_stop(); }).join();
        ASSERT_TRUE(job.WaitFinished(10000));
        EXPECT_EQ(job.Result(), JobResult::Cancelled);
    }
    // Before the start: the work's token is stopped from its first line.
    {
        std::atomic<bool> stoppedAtEntry{false};
        Gate release;
        Job job([&](Job&, std::stop_token stop) {
            stoppedAtEntry = stop.stop_requested();
            release.Wait();
            return JobResult::Cancelled;
        });
        job.RequestStop();
        EXPECT_EQ(job.State(), JobState::Queued);
        // A stop before the start does not keep the work from running: State goes from Queued
        // straight to Cancelling, and release holds the work so that Finished cannot come first.
        job.Start();
        EXPECT_EQ(job.State(), JobState::Cancelling);
        release.Open();
        ASSERT_TRUE(job.WaitFinished(10000));
        EXPECT_TRUE(stoppedAtEntry);
    }
    // After the end: nothing.
    {
        Job job([](Job&, std::stop_token) { return JobResult::Success; });
        job.Start();
        ASSERT_TRUE(job.WaitFinished(10000));
        job.RequestStop();
        EXPECT_FALSE(job.StopToken().stop_requested());
        EXPECT_EQ(job.State(), JobState::Finished);
    }
}

TEST_F(JobTest, ProgressFromTheThreadIsMergedAndTheLatestValueArrives) {
    Job job([](Job& self, std::stop_token) {
        for (int i = 1; i <= 1000; ++i)
            self.SetProgress(i / 10, QString("step %1").arg(i));
        return JobResult::Success;
    });
    int signals = 0;
    int percent = -1;
    QString text;
    bool onUiThread = false;
    // Connected without a context object, the lambda runs on whichever thread emits the signal.
    // That is why comparing threads inside it shows where the job emits.
    QObject::connect(&job, &Job::progressChanged, [&](int p, const QString& t) {
        ++signals;
        percent = p;
        text = t;
        onUiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    job.Start();
    job.Join(); // the event loop does not turn while the thread sets its values
    EXPECT_EQ(job.Progress(), 100);
    EXPECT_EQ(job.ProgressText(), "step 1000");
    EXPECT_EQ(signals, 0) << "queued, not emitted on the job's thread";
    ASSERT_TRUE(job.WaitFinished(10000));
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(text, "step 1000");
    EXPECT_TRUE(onUiThread);

    // Once delivered, the next value queues a new signal.
    job.SetProgress(7, "again");
    // Set before the event loop turns, this value joins the signal already queued for 7, so
    // signals goes from 1 to 2 and the handler sees 8.
    job.SetProgress(8, "again and again");
    QCoreApplication::processEvents();
    EXPECT_EQ(signals, 2);
    EXPECT_EQ(percent, 8);
    EXPECT_EQ(text, "again and again");
}

TEST_F(JobTest, ProgressWhileTheUiTurnsDeliversEveryLatestValue) {
    // The UI thread turns while the thread sets values: some signals, never
    // more than the calls, and the last one carries the last value.
    Job job([&](Job& self, std::stop_token) {
        for (int i = 1; i <= 1000; ++i) {
            self.SetProgress(i, {});
            if (i % 100 == 0) std::this_thread::sleep_for(1ms);
        }
        return JobResult::Success;
    });
    int signals = 0, last = -1;
    QObject::connect(&job, &Job::progressChanged, [&](int p, const QString&) {
        ++signals;
        // Strictly greater: a value delivered twice would fail here as well as one out of order.
        EXPECT_GT(p, last) << "values arrive in order";
        last = p;
    });
    job.Start();
    ASSERT_TRUE(job.WaitFinished(10000));
    EXPECT_GE(signals, 1);
    EXPECT_LT(signals, 1000);
    // 1000 comes through as it is, so SetProgress does not cap its number at 100.
    EXPECT_EQ(last, 1000);
}

TEST_F(JobTest, FinishedIsEmittedOnceOnTheUiThread) {
    Job job([](Job&, std::stop_token) { return JobResult::Success; });
    int count = 0;
    JobResult got = JobResult::Error;
    bool onUiThread = false;
    QObject::connect(&job, &Job::finished, [&](JobResult r) {
        ++count;
        got = r;
        onUiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    job.Start();
    job.Join();
    // State is already Finished after Join, before the signal is delivered. Code that polls the
    // state can thus be ahead of the handlers.
    EXPECT_EQ(job.State(), JobState::Finished);
    EXPECT_EQ(count, 0) << "queued to the object's thread";
    ASSERT_TRUE(job.WaitFinished(10000));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(got, JobResult::Success);
    EXPECT_TRUE(onUiThread);
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(job.WaitFinished(0));
    job.Start();
    QCoreApplication::processEvents();
    EXPECT_EQ(count, 1);
}

TEST_F(JobTest, DestroyingARunningJobStopsAndJoinsIt) {
    Gate started;
    std::atomic<bool> sawStop{false}, returned{false};
    int finishedSignals = 0;
    auto job = std::make_unique<Job>([&](Job& self, std::stop_token stop) {
        started.Open();
        sawStop = WaitForStop(stop);
        std::this_thread::sleep_for(20ms); // the destructor must wait for this
        self.SetProgress(50);              // the object is still there
        returned = true;
        return JobResult::Cancelled;
    });
    QObject::connect(job.get(), &Job::finished, [&](JobResult) { ++finishedSignals; });
    job->Start();
    ASSERT_TRUE(started.Wait());
    // The destructor runs on this thread: it asks for the stop, which lets WaitForStop return, and
    // then waits for the thread. Without the request the work would wait out its 10 s and sawStop
    // would be false.
    job.reset();
    EXPECT_TRUE(sawStop);
    EXPECT_TRUE(returned) << "the work returned before the object went";
    QCoreApplication::processEvents();
    EXPECT_EQ(finishedSignals, 0) << "a queued end dies with the object";

    // A job that never started goes without a thread to join.
    auto idle = std::make_unique<Job>([](Job&, std::stop_token) { return JobResult::Success; });
    idle->Join();
    idle.reset();
}

TEST_F(JobTest, WaitFinishedTimesOutOnTheInstalledClock) {
    platform::VirtualClock clock(false); // manual: only Advance moves it
    platform::ScopedClock use(clock);
    Job job([](Job&, std::stop_token stop) {
        WaitForStop(stop);
        return JobResult::Cancelled;
    });
    job.Start();
    bool ranInside = false;
    // A timer of 0 ms fires when the event loop next turns, and here WaitFinished is what turns
    // it.
    QTimer::singleShot(0, [&] { ranInside = true; });
    // The clock stands at 0 until WaitFinished has had 30 real ms to begin. Advance(4999) leaves
    // the wait 1 ms short of its limit and Advance(1) reaches 5000. If the clock moved before the
    // wait began, the limit would lie past 5000 and nobody would move the clock there.
    std::thread mover([&] {
        std::this_thread::sleep_for(30ms);
        clock.Advance(4999);
        std::this_thread::sleep_for(30ms);
        clock.Advance(1);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(job.WaitFinished(5000));
    mover.join();
    EXPECT_EQ(clock.NowMs(), 5000u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "5,000 virtual ms, not real ones";
    EXPECT_TRUE(ranInside) << "events run during the wait";
    EXPECT_EQ(job.State(), JobState::Running);
    job.RequestStop();
    EXPECT_TRUE(job.WaitFinished(1)) << "ends with the work, the clock standing still";
    EXPECT_EQ(job.Result(), JobResult::Cancelled);
}

TEST_F(JobTest, WaitFinishedWithoutATimeOutPassingAndOffTheUiThread) {
    platform::VirtualClock clock; // auto-advance: nobody sleeps, time stands
    platform::ScopedClock use(clock);
    Gate release;
    Job job([&](Job& self, std::stop_token) {
        self.Join(); // from its own thread: returns at once
        release.Wait();
        return JobResult::Success;
    });
    job.Start();
    std::atomic<int> offThread{-1};
    std::thread waiter([&] { offThread = job.WaitFinished(10) ? 1 : 0; });
    std::thread joiner([&] { job.Join(); });
    // Gives both threads real time to enter their waits before the work is let go; the virtual
    // clock does not count it.
    std::this_thread::sleep_for(20ms);
    release.Open();
    EXPECT_TRUE(job.WaitFinished(10)) << "10 virtual ms never pass";
    waiter.join();
    joiner.join();
    EXPECT_EQ(offThread, 1);
    // Still 0: no wait moved the auto-advancing clock, neither on the UI thread nor off it.
    EXPECT_EQ(clock.NowMs(), 0u);
}

} // namespace
} // namespace qd::ui
