// The device jobs of one window: one list through which the window starts
// them, waits for them, and stops and joins them (STOP, close).
#pragma once

#include "qdui/job.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

class QThread;

namespace qd::ui {

// While a handler waits for its job, windows paint and run their timers but
// take no clicks or keys: a handler would read records half written, or send
// commands beside the job's. A control marked with AnswerDuringWait (a STOP
// button: it only asks jobs to stop) still takes its input, so an operator
// can end a wait on a drive that stopped answering. A control marked with
// DeferDuringWait (a device list whose choice is remembered while pages
// load) gets its clicks, wheel turns and keys once the wait has ended, in
// the order they came, as the next events of its thread: none is lost.
class InputHold final : public QObject {
  public:
    InputHold();
    ~InputHold() override;
    InputHold(const InputHold&) = delete;
    InputHold& operator=(const InputHold&) = delete;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Held {
        QPointer<QObject> target; // a control destroyed meanwhile gets nothing
        std::unique_ptr<QEvent> event;
    };
    std::vector<Held> held_;
};

// Marks control as one that takes input while a handler waits.
void AnswerDuringWait(QObject* control);
// Marks control as one whose input during a wait is kept and delivered after
// it (its handlers then run while the window may still be busy: they must
// only remember what was asked).
void DeferDuringWait(QObject* control);

class JobList {
  public:
    // owner: the window (null: the thread that makes the list); the jobs
    // live on its thread. From that thread only.
    explicit JobList(QObject* owner = nullptr);
    // Stops and joins every job still listed.
    ~JobList();
    JobList(const JobList&) = delete;
    JobList& operator=(const JobList&) = delete;

    // Starts work as a job of the list under a short description. The job
    // stays listed until it has ended and a later call prunes it; the
    // reference is valid until then. After StopAndJoin (a closing window)
    // the job starts already stopped.
    Job& Start(const QString& description, Job::Work work);
    // Starts work and waits for it in a nested event loop (timers and paints
    // run, input is held) until it ends. Every command of a device job is
    // bounded by its time-out, so the wait ends. Its result.
    JobResult RunAndWait(const QString& description, Job::Work work);
    // Several jobs one handler waits for together (one per drive): Start,
    // but the job stays listed until WaitAll has seen it end.
    Job& StartForWait(const QString& description, Job::Work work);
    // Waits for jobs of StartForWait as RunAndWait does (timers and paints
    // run, input is held) until every one has ended. Their results, in order.
    std::vector<JobResult> WaitAll(const std::vector<Job*>& jobs);
    // A window shown again after its close (a dialog made once) starts its
    // jobs running again.
    void Reopen() { closed_ = false; }

    // Lists a job that another object owns and starts (Diskscope's
    // analysis), so that STOP and close reach it too, until Remove.
    void Add(Job* job, const QString& description);
    void Remove(Job* job);

    // Stop requests to every listed job.
    void StopAll();
    // Stop requests to the jobs handlers wait for (an auxiliary window that
    // closes while its handler waits); jobs running on their own go on.
    void StopWaited();
    // Waits until the work of every listed job has returned (after StopAll:
    // a STOP that goes on with new jobs).
    void Join();
    // StopAll, then Join. The window's close: jobs started afterwards start
    // stopped.
    void StopAndJoin();
    bool Closed() const { return closed_; }

    // A handler waits on a job of this list.
    bool Waiting() const { return waiting_ > 0; }
    // Jobs whose work has not returned.
    int Running() const;
    std::vector<QString> RunningDescriptions() const;
    // How many times StopAll ran: a handler that saw it change was stopped.
    uint64_t StopCount() const { return stops_; }

  private:
    struct Entry {
        QString description;
        std::unique_ptr<Job> owned; // null for an added job
        Job* job;
        bool waited; // a handler waits for it: not pruned
    };
    void Prune();
    void Stop(bool waitedOnly);

    QThread* thread_;
    std::list<Entry> jobs_;
    int waiting_ = 0;
    uint64_t stops_ = 0;
    bool closed_ = false;
};

} // namespace qd::ui
