// Port jobs: the one way the three programs run device work. A port job puts
// the job's stop on each of its ports (so a stop ends a command that hangs),
// runs the work, and returns its result with each port's last-error record,
// the cause of a failure. A job that ends in error is traced with that cause.
#pragma once

#include "qdlib/transport/port_context.h"
#include "qdui/job.h"
#include "qdui/job_list.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace qd::portjob {

// What a port job left on one of its ports.
struct PortCause {
    uint8_t port = 0;
    bool failed = false; // a command failed on the port during the work
    transport::LastErrorRecord record; // the port's last failure (io Ok: none since its clear)
};

struct PortJobResult {
    // Cancelled once the stop was requested, else the work's verdict.
    ui::JobResult result = ui::JobResult::Error;
    std::vector<PortCause> causes; // one per port, in the job's order
    // The entry of port; null when it is none of the job's ports.
    const PortCause* CauseOf(uint8_t port) const;
    // A command of the job found no drive on the port: it was pulled out, or
    // another disk took its node (a port refused until a rescan maps it
    // again). Only a new scan can reach a drive there.
    bool DriveLeft(uint8_t port) const;
};

// The work: true when it got done. Runs on the job's thread.
using PortWork = std::function<bool(std::stop_token stop)>;
// Sees the result on the job's thread, after the error trace.
using PortDone = std::function<void(const PortJobResult& result)>;

// On the calling thread (a job's, a worker's): the work with stop on each
// port. An error is traced under description.
PortJobResult RunOnPorts(const std::string& description, const std::vector<uint8_t>& ports, std::stop_token stop,
                         const PortWork& work);

// The body of a job that runs work on ports (RunOnPorts with the job's
// stop), for JobList::Start, StartForWait or a ui::Job of its own.
ui::Job::Work PortJobWork(std::string description, std::vector<uint8_t> ports, PortWork work, PortDone done = {});

// Runs work as a job of jobs and waits for it in the event loop (input held,
// timers and paints run).
PortJobResult RunPortJob(ui::JobList& jobs, const std::string& description, const std::vector<uint8_t>& ports,
                         const PortWork& work);

// "[ERROR]<description>: port <n>: <cause>" for each port whose command
// failed during the job, else "[ERROR]<description> failed".
void TracePortJobError(const std::string& description, const PortJobResult& result);
// "<I/O status>, status 0x<NVMe status>, <routine> step <n>".
std::string CauseText(const transport::LastErrorRecord& record);

} // namespace qd::portjob
