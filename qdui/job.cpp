#include "qdui/job.h"
#include <QMetaObject>
namespace qd::ui {
Job::Job(Work work, QObject* parent) : QObject(parent), work_(std::move(work)) {}
Job::~Job() { stop_.request_stop(); Join(); }
void Job::Start() {
    JobState q = JobState::Queued;
    if (!state_.compare_exchange_strong(q, JobState::Running)) return;
    thread_ = std::thread([this] {
        const JobResult r = work_(*this, stop_.get_token());
        result_ = static_cast<int>(r);
        state_ = JobState::Finished;
        QMetaObject::invokeMethod(this, [this, r] { Q_EMIT finished(r); }, Qt::QueuedConnection);
    });
}
void Job::RequestStop() {
    JobState r = JobState::Running;
    state_.compare_exchange_strong(r, JobState::Cancelling);
    stop_.request_stop();
}
void Job::Join() { if (thread_.joinable()) thread_.join(); }
std::optional<JobResult> Job::Result() const {
    const int r = result_.load();
    if (r < 0) return std::nullopt;
    return static_cast<JobResult>(r);
}
} // namespace qd::ui
