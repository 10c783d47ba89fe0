#include "qdui/job_list.h"

#include "qdlib/platform/trace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QVariant>
#include <QThread>

#include <algorithm>
#include <limits>
#include <utility>

namespace qd::ui {

// Without an application (a flow driven without windows) there is no input
// to hold.
InputHold::InputHold() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

InputHold::~InputHold() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    app->removeEventFilter(this);
    // The deferred input, in its order, behind what is queued now; a wait
    // that begins before it is delivered holds it again.
    for (Held& h : held_)
        if (h.target) QCoreApplication::postEvent(h.target, h.event.release());
}

namespace {

constexpr const char* kAnswersDuringWait = "qdAnswersDuringWait";
constexpr const char* kDefersDuringWait = "qdDefersDuringWait";

// The control itself or one of its parents (a button's label, a list's
// viewport) is marked.
bool Marked(const QObject* o, const char* mark) {
    for (; o; o = o->parent())
        if (o->property(mark).toBool()) return true;
    return false;
}

} // namespace

void AnswerDuringWait(QObject* control) {
    control->setProperty(kAnswersDuringWait, true);
}

void DeferDuringWait(QObject* control) {
    control->setProperty(kDefersDuringWait, true);
}

bool InputHold::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
        // The window system gives input to the top-level window, which hands
        // it to the control under the pointer or with the focus: it is held
        // or let through there. Held at the window, STOP never got a click.
        if (watched->isWindowType() || Marked(watched, kAnswersDuringWait)) return false;
        if (Marked(watched, kDefersDuringWait)) held_.push_back({watched, std::unique_ptr<QEvent>(event->clone())});
        return true;
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
        // A shortcut is never kept: it would act on the window after the
        // wait as if it came then.
        if (watched->isWindowType()) return false;
        return !Marked(watched, kAnswersDuringWait);
    default:
        return QObject::eventFilter(watched, event);
    }
}

JobList::JobList(QObject* owner) : thread_(owner ? owner->thread() : QThread::currentThread()) {}

JobList::~JobList() {
    StopAndJoin();
}

void JobList::Prune() {
    // A job that a handler still waits for stays: the handler reads it.
    // Added jobs stay until their owner removes them.
    jobs_.remove_if(
        [](const Entry& e) { return e.owned && !e.waited && e.job->State() == JobState::Finished; });
}

Job& JobList::Start(const QString& description, Job::Work work) {
    Prune();
    // No parent: the list owns the job; it lives on the owner's thread.
    auto job = std::make_unique<Job>(std::move(work));
    Job* raw = job.get();
    jobs_.push_back(Entry{description, std::move(job), raw, false});
    raw->moveToThread(thread_);
    if (closed_) raw->RequestStop();
    raw->Start();
    return *raw;
}

JobResult JobList::RunAndWait(const QString& description, Job::Work work) {
    Job& job = Start(description, std::move(work));
    Entry& entry = jobs_.back();
    entry.waited = true;
    ++waiting_;
    {
        const InputHold hold;
        while (!job.WaitFinished(std::numeric_limits<uint32_t>::max() / 2)) {
        }
    }
    --waiting_;
    entry.waited = false;
    return job.Result().value_or(JobResult::Error);
}

Job& JobList::StartForWait(const QString& description, Job::Work work) {
    Job& job = Start(description, std::move(work));
    jobs_.back().waited = true;
    return job;
}

std::vector<JobResult> JobList::WaitAll(const std::vector<Job*>& jobs) {
    ++waiting_;
    {
        const InputHold hold;
        for (Job* job : jobs)
            while (!job->WaitFinished(std::numeric_limits<uint32_t>::max() / 2)) {
            }
    }
    --waiting_;
    std::vector<JobResult> results;
    for (Job* job : jobs)
        results.push_back(job->Result().value_or(JobResult::Error));
    for (Entry& e : jobs_)
        if (std::find(jobs.begin(), jobs.end(), e.job) != jobs.end()) e.waited = false;
    return results;
}

void JobList::Add(Job* job, const QString& description) {
    jobs_.push_back(Entry{description, nullptr, job, false});
    if (closed_) job->RequestStop();
}

void JobList::Remove(Job* job) {
    jobs_.remove_if([job](const Entry& e) { return !e.owned && e.job == job; });
}

void JobList::Stop(bool waitedOnly) {
    ++stops_;
    for (Entry& e : jobs_)
        if ((e.waited || !waitedOnly) && e.job->State() != JobState::Finished) {
            DebugTrace("######### - stop: %s\n", e.description.toUtf8().constData());
            e.job->RequestStop();
        }
}

void JobList::StopAll() {
    Stop(false);
}

void JobList::StopWaited() {
    Stop(true);
}

void JobList::Join() {
    for (Entry& e : jobs_)
        e.job->Join();
}

void JobList::StopAndJoin() {
    closed_ = true;
    StopAll();
    Join();
}

int JobList::Running() const {
    int n = 0;
    for (const Entry& e : jobs_)
        n += e.job->State() != JobState::Finished;
    return n;
}

std::vector<QString> JobList::RunningDescriptions() const {
    std::vector<QString> out;
    for (const Entry& e : jobs_)
        if (e.job->State() != JobState::Finished) out.push_back(e.description);
    return out;
}

} // namespace qd::ui
