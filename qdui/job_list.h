// The jobs a window has running: every handler that talks to a drive runs
// its commands in a job listed here, so that STOP and the window's close stop
// and join them all through one path.
#pragma once

#include "qdui/job.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace qd::ui {

class JobList {
  public:
    JobList() = default;
    JobList(const JobList&) = delete;
    JobList& operator=(const JobList&) = delete;

    // Lists a job until it is taken off (Remove, or its destruction through
    // ListedJob). From the window's thread.
    void Add(Job* job);
    void Remove(Job* job);

    // Runs work as a listed job and waits for it in the window's event loop
    // (the window repaints and answers meanwhile). Its result; Cancelled
    // when the list was stopped before it could start.
    JobResult RunAndWait(Job::Work work);

    // Requests the stop of every listed job.
    void StopAll();
    // Requests the stop of every listed job and waits until each has ended
    // (the stop cuts their drive commands, so this is quick).
    void StopAndJoinAll();
    // Once stopped, a job run later is stopped before it starts (a closing
    // window starts no new device work).
    bool Stopped() const { return stopped_; }

    std::size_t Running() const;

  private:
    mutable std::mutex mu_;
    std::vector<Job*> jobs_;
    bool stopped_ = false;
};

} // namespace qd::ui
