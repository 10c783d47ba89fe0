// The device jobs of one window: one list through which the window starts
// them, waits for them, and stops and joins them (STOP, close).
#pragma once

#include "qdui/job.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace qd::ui {

// While a handler waits for its job, windows paint and run their timers but
// take no clicks or keys: a handler would read records half written, or send
// commands beside the job's.
class InputHold final : public QObject {
  public:
    InputHold();
    ~InputHold() override;
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

class JobList {
  public:
    // owner: the window; the jobs live on its thread.
    explicit JobList(QObject* owner);
    // Stops and joins every job still listed.
    ~JobList();
    JobList(const JobList&) = delete;
    JobList& operator=(const JobList&) = delete;

    // Starts work as a job of the list under a short description. The job
    // stays listed until it has ended and a later call prunes it; the
    // reference is valid until then.
    Job& Start(const QString& description, Job::Work work);
    // Starts work and waits for it in a nested event loop (timers and paints
    // run, input is held) until it ends. Every command of a device job is
    // bounded by its time-out, so the wait ends. Its result.
    JobResult RunAndWait(const QString& description, Job::Work work);

    // Stop requests to every listed job.
    void StopAll();
    // StopAll, then waits until every job's work has returned.
    void StopAndJoin();

    // A handler waits on a job of this list.
    bool Waiting() const { return waiting_ > 0; }
    // Jobs whose work has not returned.
    int Running() const;
    std::vector<QString> RunningDescriptions() const;
    // How often StopAll ran: a handler that sends several jobs in turn
    // starts no further one once this moved.
    uint64_t StopCount() const { return stops_; }

  private:
    struct Entry {
        QString description;
        std::unique_ptr<Job> job;
        bool waited; // a handler waits for it: not pruned
    };
    void Prune();

    QObject* owner_;
    std::list<Entry> jobs_;
    int waiting_ = 0;
    uint64_t stops_ = 0;
};

} // namespace qd::ui
