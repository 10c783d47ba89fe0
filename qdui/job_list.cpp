#include "qdui/job_list.h"

#include "qdlib/platform/trace.h"

#include <QCoreApplication>
#include <QEvent>

#include <limits>
#include <utility>

namespace qd::ui {

InputHold::InputHold() {
    qApp->installEventFilter(this);
}

InputHold::~InputHold() {
    qApp->removeEventFilter(this);
}

bool InputHold::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
        return true;
    default:
        return QObject::eventFilter(watched, event);
    }
}

JobList::JobList(QObject* owner) : owner_(owner) {}

JobList::~JobList() {
    StopAndJoin();
}

void JobList::Prune() {
    // A job that a handler still waits for stays: the handler reads it.
    jobs_.remove_if([](const Entry& e) { return !e.waited && e.job->State() == JobState::Finished; });
}

Job& JobList::Start(const QString& description, Job::Work work) {
    Prune();
    // No parent: the list owns the job; it lives on the owner's thread.
    Entry& e = jobs_.emplace_back(Entry{description, std::make_unique<Job>(std::move(work)), false});
    e.job->moveToThread(owner_->thread());
    e.job->Start();
    return *e.job;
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

void JobList::StopAll() {
    ++stops_;
    for (Entry& e : jobs_)
        if (e.job->State() != JobState::Finished) {
            DebugTrace("######### - stop: %s\n", e.description.toUtf8().constData());
            e.job->RequestStop();
        }
}

void JobList::StopAndJoin() {
    StopAll();
    for (Entry& e : jobs_)
        e.job->Join();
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
