// Device work on a thread of its own, watched from the
// user-interface thread: its state, its stop, its progress and its end.
// Device work never runs on the user-interface thread; every program's
// workers are jobs.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace qd::ui {

// Cancelling is a running job whose stop was requested (through RequestStop
// or the stop source); it ends as Finished like any other run.
enum class JobState { Queued, Running, Cancelling, Finished };
enum class JobResult { Success, Cancelled, Error };

class Job : public QObject {
    Q_OBJECT
  public:
    // work runs on the job's own std::jthread; what it returns is the end
    // result, also when a stop was requested meanwhile (the work decides
    // whether it got done). A work that throws ends the job with Error.
    using Work = std::function<JobResult(Job& job, std::stop_token stop)>;

    explicit Job(Work work, QObject* parent = nullptr);
    // Requests the stop and joins: a job never outlives its object, so its
    // work may use the object (SetProgress) until it returns. Destroying a
    // running job therefore blocks until its work has seen the stop and
    // returned; the work must watch its token. Never destroy a job from its
    // own work. A finished signal still queued is dropped with the object.
    ~Job() override;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Queued -> Running (Cancelling when the stop was already requested):
    // starts the thread. Only the first call counts.
    void Start();
    // Running -> Cancelling: requests the stop token. On a queued job the
    // token is stopped before the work ever runs; no effect once Finished.
    void RequestStop();
    // Blocks until the thread has ended; at once when it never started.
    // Callable from any thread but the job's own (there it returns at once).
    void Join();
    // On the object's (user-interface) thread: a nested event loop, no busy
    // spin, until the finished signal has been delivered or timeoutMs of the
    // installed platform clock have passed; true when finished. Events,
    // clicks and timers run meanwhile. On any other thread it waits for the
    // work to return (the signal is not awaited there).
    bool WaitFinished(uint32_t timeoutMs);

    JobState State() const; // thread-safe
    // The work's result, once Finished.
    std::optional<JobResult> Result() const;
    std::stop_token StopToken() const { return stop_.get_token(); }
    // So a caller (a watchdog, STOP) can request the stop without touching
    // the object's state.
    std::stop_source StopSource() const { return stop_; }

    // From any thread: the latest value wins; many calls between two turns
    // of the object's event loop give one queued progressChanged on the
    // thread the object lives in, carrying the latest value.
    void SetProgress(int percent, const QString& text = {});
    int Progress() const;
    QString ProgressText() const;

  Q_SIGNALS:
    void progressChanged(int percent, const QString& text);
    // Queued to the object's thread after the work returned; emitted once.
    void finished(qd::ui::JobResult result);

  private:
    void Run(std::stop_token stop);
    void DeliverProgress();
    void DeliverFinished(JobResult result);
    bool OnOwnThread() const;

    Work work_;
    std::stop_source stop_;
    // Queued, Running or Finished; Cancelling is derived from the stop.
    std::atomic<JobState> state_{JobState::Queued};
    std::atomic<JobResult> result_{JobResult::Error}; // valid once Finished
    std::atomic<bool> delivered_{false};              // finished emitted (object's thread)
    std::atomic<bool> finishPosted_{false};           // the finished call is in the queue

    mutable std::mutex progressMu_;
    int percent_ = 0;
    QString text_;
    bool progressQueued_ = false;

    mutable std::mutex finishMu_; // with finishCv_: waits off the object's thread
    std::condition_variable finishCv_;

    std::mutex threadMu_; // Start and Join from different threads
    std::jthread thread_;
};

} // namespace qd::ui

Q_DECLARE_METATYPE(qd::ui::JobResult)
