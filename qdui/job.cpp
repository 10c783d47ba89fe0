#include "qdui/job.h"

#include "qdlib/platform/clock.h"
#include "qdlib/platform/trace.h"
#include "qdui/post.h"
#include "qdui/wait.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace qd::ui {
namespace {

// A wait off the object's thread re-reads the installed clock at least this
// often, as the nested loop does, so a clock moved by another thread (a
// virtual clock) ends it on time.
constexpr uint64_t kRecheckMs = 50;

// The job whose work runs on this thread (Join from the work returns at once).
thread_local const Job* t_currentJob = nullptr;

} // namespace

Job::Job(Work work, QObject* parent) : QObject(parent), work_(std::move(work)) {
    qRegisterMetaType<JobResult>("qd::ui::JobResult");
}

Job::~Job() {
    stop_.request_stop();
    Join();
}

void Job::Start() {
    std::lock_guard lock(threadMu_);
    JobState expected = JobState::Queued;
    if (!state_.compare_exchange_strong(expected, JobState::Running)) return;
    thread_ = std::jthread([this] { Run(stop_.get_token()); });
}

void Job::RequestStop() {
    if (state_.load(std::memory_order_acquire) == JobState::Finished) return;
    stop_.request_stop();
}

void Job::Join() {
    if (t_currentJob == this) return;
    std::lock_guard lock(threadMu_);
    if (thread_.joinable()) thread_.join();
}

JobState Job::State() const {
    const JobState s = state_.load(std::memory_order_acquire);
    if (s == JobState::Running && stop_.stop_requested()) return JobState::Cancelling;
    return s;
}

std::optional<JobResult> Job::Result() const {
    if (state_.load(std::memory_order_acquire) != JobState::Finished) return std::nullopt;
    return result_.load(std::memory_order_acquire);
}

void Job::Run(std::stop_token stop) {
    t_currentJob = this;
    JobResult result = JobResult::Error;
    try {
        if (work_) result = work_(*this, std::move(stop));
    } catch (const std::exception& e) {
        DebugTrace("[ERROR]Job: the work ended with an exception: %s\n", e.what());
        result = JobResult::Error;
    } catch (...) {
        DebugTrace("[ERROR]Job: the work ended with an exception\n");
        result = JobResult::Error;
    }
    result_.store(result, std::memory_order_release);
    {
        std::lock_guard lock(finishMu_);
        state_.store(JobState::Finished, std::memory_order_release);
    }
    finishCv_.notify_all();
    // The object outlives this thread (its destructor joins), so the queued
    // call cannot reach a destroyed object; one still queued when the object
    // goes is dropped with it.
    PostTo(this, [this, result] { DeliverFinished(result); });
    finishPosted_.store(true, std::memory_order_release);
    t_currentJob = nullptr;
}

void Job::DeliverFinished(JobResult result) {
    if (delivered_.exchange(true)) return;
    Q_EMIT finished(result);
}

void Job::SetProgress(int percent, const QString& text) {
    bool queue = false;
    {
        std::lock_guard lock(progressMu_);
        percent_ = percent;
        text_ = text;
        queue = !progressQueued_;
        progressQueued_ = true;
    }
    if (queue) PostTo(this, [this] { DeliverProgress(); });
}

void Job::DeliverProgress() {
    int percent = 0;
    QString text;
    {
        std::lock_guard lock(progressMu_);
        // Cleared before the copy: a value set after it queues a new call.
        progressQueued_ = false;
        percent = percent_;
        text = text_;
    }
    Q_EMIT progressChanged(percent, text);
}

int Job::Progress() const {
    std::lock_guard lock(progressMu_);
    return percent_;
}

QString Job::ProgressText() const {
    std::lock_guard lock(progressMu_);
    return text_;
}

bool Job::OnOwnThread() const {
    return QThread::currentThread() == thread();
}

bool Job::WaitFinished(uint32_t timeoutMs) {
    platform::Clock& clock = platform::GetClock();
    const uint64_t deadline = clock.NowMs() + timeoutMs; // 64-bit: no wrap to handle
    auto workReturned = [this] { return state_.load(std::memory_order_acquire) == JobState::Finished; };

    auto waitReturned = [&] {
        std::unique_lock lock(finishMu_);
        while (!workReturned()) {
            const uint64_t now = clock.NowMs();
            if (now >= deadline) return false;
            finishCv_.wait_for(lock, std::chrono::milliseconds(std::min(deadline - now, kRecheckMs)),
                               workReturned);
        }
        return true;
    };
    if (!OnOwnThread()) return waitReturned();

    // Without an application (a flow driven without windows) no event loop
    // can run: the wait blocks, and the finished call is made here; the
    // queued one then finds it made.
    if (!QCoreApplication::instance()) {
        if (!waitReturned()) return false;
        DeliverFinished(result_.load(std::memory_order_acquire));
        return true;
    }

    // The work may have returned with its finished call still queued: the
    // object's own queued calls are delivered now, in their order, once the
    // work's thread has posted the finished call (it posts after the work
    // returned); before that, the loop below takes it as it comes.
    auto deliverQueued = [&] {
        if (finishPosted_.load(std::memory_order_acquire) && !delivered_)
            QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    };
    deliverQueued();
    if (delivered_) return true;

    QEventLoop loop;
    QObject::connect(this, &Job::finished, &loop, [&loop] { loop.quit(); });
    ExecUntil(loop, deadline);
    deliverQueued();
    return delivered_;
}

} // namespace qd::ui
