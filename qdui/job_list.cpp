#include "qdui/job_list.h"

#include <algorithm>

namespace qd::ui {

namespace {
// Each wait is bounded; a job ends once its commands' own time-outs have.
constexpr uint32_t kWaitStepMs = 1000;
} // namespace

void JobList::Add(Job* job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(job);
    if (stopped_) job->RequestStop();
}

void JobList::Remove(Job* job) {
    std::lock_guard lock(mu_);
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
}

JobResult JobList::RunAndWait(Job::Work work) {
    Job job(std::move(work));
    Add(&job);
    struct Unlist {
        JobList& list;
        Job* job;
        ~Unlist() { list.Remove(job); }
    } unlist{*this, &job};
    job.Start();
    while (!job.WaitFinished(kWaitStepMs)) {
    }
    return job.Result().value_or(JobResult::Error);
}

void JobList::StopAll() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (Job* j : jobs_)
        j->RequestStop();
}

void JobList::StopAndJoinAll() {
    StopAll();
    std::vector<Job*> jobs;
    {
        std::lock_guard lock(mu_);
        jobs = jobs_;
    }
    for (Job* j : jobs)
        j->Join();
}

std::size_t JobList::Running() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
}

} // namespace qd::ui
