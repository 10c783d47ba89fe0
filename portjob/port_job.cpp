/*
 * Runs device work on a set of ports and works out afterwards which of them had a command fail.
 * RunOnPorts is the core: it notes the ports' failure counts, puts the stop on them, calls the
 * work, and compares the counts again. PortJobWork packs that into a job body, and RunPortJob
 * starts such a body in a job list and carries its result back to the waiting caller through the
 * done callback. The trace is written in RunOnPorts, or in RunPortJob when the body never
 * delivered a result.
 */
#include "portjob/port_job.h"

#include "qdlib/platform/format.h"
#include "qdlib/platform/trace.h"

#include <QString>

#include <list>
#include <utility>

namespace qd::portjob {
namespace {

const char* IoStatusText(platform::IoStatus s) {
    switch (s) {
    case platform::IoStatus::Ok:
        return "answered";
    case platform::IoStatus::CheckCondition:
        return "check condition";
    case platform::IoStatus::DeviceError:
        return "device error";
    case platform::IoStatus::TransportError:
        return "transport error";
    case platform::IoStatus::Timeout:
        return "time-out";
    case platform::IoStatus::Stopped:
        return "stopped";
    case platform::IoStatus::NoDevice:
        return "no device";
    case platform::IoStatus::Busy:
        return "busy";
    case platform::IoStatus::Unsupported:
        return "unsupported";
    }
    return "?";
}

} // namespace

// The pointer goes into causes, so it lasts only as long as this result is neither changed nor
// destroyed. For a port named twice the first entry is returned.
const PortCause* PortJobResult::CauseOf(uint8_t port) const {
    for (const PortCause& c : causes)
        if (c.port == port) return &c;
    return nullptr;
}

// The record alone is not enough: RunOnPorts copies the last error even when the count did not
// move, so a NoDevice left by earlier work must be ruled out by failed.
bool PortJobResult::DriveLeft(uint8_t port) const {
    const PortCause* c = CauseOf(port);
    return c && c->failed && c->record.io == platform::IoStatus::NoDevice;
}

// A null operation is printed as "-", since %s must not get a null pointer. A time-out with status
// 0, no operation and step 3 reads "time-out, status 0x0000, - step 3".
std::string CauseText(const transport::LastErrorRecord& r) {
    return FormatText(255, "%s, status 0x%04X, %s step %d", IoStatusText(r.io), r.nvmeStatus,
                      r.operation ? r.operation : "-", r.step);
}

void TracePortJobError(const std::string& description, const PortJobResult& result) {
    bool told = false;
    for (const PortCause& c : result.causes) {
        if (!c.failed) continue;
        DebugTrace("[ERROR]%s: port %d: %s\n", description.c_str(), c.port, CauseText(c.record).c_str());
        told = true;
    }
    // Reached when the work returned false although no port's count moved, so the error still
    // leaves one line.
    if (!told) DebugTrace("[ERROR]%s failed\n", description.c_str());
}

PortJobResult RunOnPorts(const std::string& description, const std::vector<uint8_t>& ports, std::stop_token stop,
                         const PortWork& work) {
    // A port whose failure count moves during the work had a command fail:
    // its last-error record is then this work's cause.
    std::vector<uint32_t> marks;
    // The counts must be read before the work starts; marks[i] belongs to ports[i].
    marks.reserve(ports.size());
    for (uint8_t p : ports)
        marks.push_back(transport::FailureCount(p));
    bool ok = false;
    {
        // The stop ends the commands on every port of the work.
        std::list<transport::ScopedTransportStop> scoped;
        // A list builds each guard in place and does not move it as more are added.
        for (uint8_t p : ports)
            scoped.emplace_back(p, stop);
        ok = work(stop);
        // Given back in the reverse order (a port named twice restores its own token last).
        while (!scoped.empty())
            scoped.pop_back();
    }
    PortJobResult out;
    // The stop outranks the verdict: work that returned true after a stop was requested is still
    // reported as Cancelled.
    out.result = stop.stop_requested() ? ui::JobResult::Cancelled : ok ? ui::JobResult::Success : ui::JobResult::Error;
    out.causes.reserve(ports.size());
    // Comparing with != rather than > also catches a counter that wrapped round.
    for (size_t i = 0; i < ports.size(); ++i)
        out.causes.push_back({ports[i], transport::FailureCount(ports[i]) != marks[i], transport::LastError(ports[i])});
    if (out.result == ui::JobResult::Error) TracePortJobError(description, out);
    return out;
}

ui::Job::Work PortJobWork(std::string description, std::vector<uint8_t> ports, PortWork work, PortDone done) {
    // The closure owns its copies because the job runs later on its own thread, when the caller's
    // arguments may be gone.
    return [description = std::move(description), ports = std::move(ports), work = std::move(work),
            done = std::move(done)](ui::Job&, std::stop_token stop) {
        const PortJobResult r = RunOnPorts(description, ports, stop, work);
        // Calling an empty std::function would throw, and done is optional.
        if (done) done(r);
        return r.result;
    };
}

PortJobResult RunPortJob(ui::JobList& jobs, const std::string& description, const std::vector<uint8_t>& ports,
                         const PortWork& work) {
    PortJobResult out;
    bool ran = false;
    // The job has ended (and its done returned) before RunAndWait returns.
    const ui::JobResult result =
        jobs.RunAndWait(QString::fromStdString(description), PortJobWork(description, ports, work,
                                                                         [&out, &ran](const PortJobResult& r) {
                                                                             out = r;
                                                                             ran = true;
                                                                         }));
    // When the body did deliver, RunOnPorts has already traced an error, so tracing only here
    // avoids a second report. With failed false on each port, the trace is the general "failed"
    // line.
    if (!ran) {
        // The work ended with an exception: no cause was taken.
        for (uint8_t p : ports)
            out.causes.push_back({p, false, transport::LastError(p)});
        if (result == ui::JobResult::Error) TracePortJobError(description, out);
    }
    // The job list's result has the last word; without a delivered result, out would still hold
    // its default, Error.
    out.result = result;
    return out;
}

} // namespace qd::portjob
