// Placeholder until the job type lands (replaced by it on merge).
#pragma once
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
namespace qd::ui {
enum class JobState { Queued, Running, Cancelling, Finished };
enum class JobResult { Success, Cancelled, Error };
class Job : public QObject {
    Q_OBJECT
  public:
    using Work = std::function<JobResult(Job& job, std::stop_token stop)>;
    explicit Job(Work work, QObject* parent = nullptr);
    ~Job() override;
    void Start();
    void RequestStop();
    void Join();
    JobState State() const { return state_.load(); }
    std::optional<JobResult> Result() const;
    std::stop_token StopToken() const { return stop_.get_token(); }
    std::stop_source StopSource() const { return stop_; }
  Q_SIGNALS:
    void finished(qd::ui::JobResult result);
  private:
    Work work_;
    std::stop_source stop_;
    std::atomic<JobState> state_{JobState::Queued};
    std::atomic<int> result_{-1};
    std::thread thread_;
};
} // namespace qd::ui
