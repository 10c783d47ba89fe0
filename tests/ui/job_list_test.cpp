#include "qdui/job_list.h"

#include "qdui/test_app.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qd::ui {
namespace {

using namespace std::chrono_literals;

// A flag a job's work waits on, ended early by the job's stop (real time-out,
// so a broken list fails the test instead of hanging it).
class Gate {
  public:
    void Open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True when opened; false when stopped or timed out.
    bool Wait(std::stop_token stop) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, stop, 10s, [&] { return open_; });
    }

  private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool open_ = false;
};

// Work that waits for its gate: Success when opened, Cancelled when stopped.
Job::Work GatedWork(Gate& gate, std::atomic<bool>* sawStop = nullptr) {
    return [&gate, sawStop](Job&, std::stop_token stop) {
        const bool opened = gate.Wait(stop);
        if (sawStop && stop.stop_requested()) *sawStop = true;
        return opened ? JobResult::Success : JobResult::Cancelled;
    };
}

// Until the job's work has returned (real time-out).
void AwaitEnd(Job& job) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (job.State() != JobState::Finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
}

class JobListTest : public ::testing::Test {
  protected:
    void SetUp() override { EnsureTestApplication(); }
};

TEST_F(JobListTest, OwnedJobsAreListedUntilTheirWorkReturns) {
    JobList list;
    Gate a, b;
    Job& first = list.Start(QStringLiteral("first"), GatedWork(a));
    Job& second = list.Start(QStringLiteral("second"), GatedWork(b));
    EXPECT_EQ(list.Running(), 2);
    EXPECT_EQ(list.RunningDescriptions(), (std::vector<QString>{QStringLiteral("first"), QStringLiteral("second")}));
    a.Open();
    AwaitEnd(first);
    EXPECT_EQ(first.Result(), JobResult::Success);
    EXPECT_EQ(list.Running(), 1);
    EXPECT_EQ(list.RunningDescriptions(), std::vector<QString>{QStringLiteral("second")});
    b.Open();
    AwaitEnd(second);
    EXPECT_EQ(list.Running(), 0);
    EXPECT_TRUE(list.RunningDescriptions().empty());
    EXPECT_FALSE(list.Waiting());
    EXPECT_EQ(list.StopCount(), 0u);
}

TEST_F(JobListTest, StopAllReachesOwnedAndAddedJobsAndRemoveUnlistsAnAddedOne) {
    JobList list;
    Gate owned, added;
    std::atomic<bool> ownedStopped{false}, addedStopped{false};
    Job& mine = list.Start(QStringLiteral("owned"), GatedWork(owned, &ownedStopped));
    Job other(GatedWork(added, &addedStopped));
    other.Start();
    list.Add(&other, QStringLiteral("added"));
    EXPECT_EQ(list.RunningDescriptions(), (std::vector<QString>{QStringLiteral("owned"), QStringLiteral("added")}));
    list.StopAll();
    EXPECT_EQ(list.StopCount(), 1u);
    AwaitEnd(mine);
    AwaitEnd(other);
    EXPECT_TRUE(ownedStopped);
    EXPECT_TRUE(addedStopped);
    EXPECT_EQ(mine.Result(), JobResult::Cancelled);
    EXPECT_EQ(other.Result(), JobResult::Cancelled);
    // A removed job is no longer reached by the list.
    Gate later;
    Job removed(GatedWork(later));
    removed.Start();
    list.Add(&removed, QStringLiteral("removed"));
    EXPECT_EQ(list.RunningDescriptions(), std::vector<QString>{QStringLiteral("removed")});
    list.Remove(&removed);
    EXPECT_TRUE(list.RunningDescriptions().empty());
    list.StopAll();
    EXPECT_FALSE(removed.StopToken().stop_requested());
    later.Open();
    AwaitEnd(removed);
    EXPECT_EQ(removed.Result(), JobResult::Success);
    list.Remove(&other); // an added job leaves the list before it goes
}

TEST_F(JobListTest, StopAndJoinWaitsForEveryJobAndLaterJobsStartStopped) {
    std::atomic<bool> sawStop{false};
    Gate never;
    JobList list;
    Job& running = list.Start(QStringLiteral("running"), GatedWork(never, &sawStop));
    EXPECT_FALSE(list.Closed());
    list.StopAndJoin();
    // Joined: the work has returned before StopAndJoin did.
    EXPECT_EQ(running.State(), JobState::Finished);
    EXPECT_TRUE(sawStop);
    EXPECT_TRUE(list.Closed());
    EXPECT_EQ(list.Running(), 0);

    std::atomic<bool> stoppedAtStart{false};
    Job& late = list.Start(QStringLiteral("late"), [&](Job&, std::stop_token stop) {
        stoppedAtStart = stop.stop_requested();
        return JobResult::Cancelled;
    });
    AwaitEnd(late);
    EXPECT_TRUE(stoppedAtStart);
    Gate g;
    Job added(GatedWork(g));
    list.Add(&added, QStringLiteral("added late"));
    EXPECT_TRUE(added.StopToken().stop_requested());
    list.Remove(&added);
}

TEST_F(JobListTest, RunAndWaitRunsTimersHoldsInputAndReturnsTheResult) {
    JobList list;
    Gate gate;
    // A key sent to this object while the handler waits must not arrive.
    struct Sink : QObject {
        int keys = 0;
        bool event(QEvent* e) override {
            if (e->type() == QEvent::KeyPress) ++keys;
            return QObject::event(e);
        }
    } sink;
    int ticks = 0;
    bool waitingSeen = false;
    std::vector<QString> seen;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks == 1) {
            waitingSeen = list.Waiting();
            seen = list.RunningDescriptions();
            QCoreApplication::postEvent(&sink, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier));
        }
        if (ticks == 3) gate.Open();
    });
    timer.start();
    const JobResult r = list.RunAndWait(QStringLiteral("waited"), GatedWork(gate));
    timer.stop();
    EXPECT_EQ(r, JobResult::Success);
    EXPECT_GE(ticks, 3) << "the timer ran while the handler waited";
    EXPECT_TRUE(waitingSeen);
    EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("waited")});
    EXPECT_FALSE(list.Waiting());
    QCoreApplication::processEvents();
    EXPECT_EQ(sink.keys, 0) << "input was held during the wait";
    // After the wait input flows again.
    QCoreApplication::postEvent(&sink, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier));
    QCoreApplication::processEvents();
    EXPECT_EQ(sink.keys, 1);

    EXPECT_EQ(list.RunAndWait(QStringLiteral("throws"), [](Job&, std::stop_token) -> JobResult {
        throw std::runtime_error("drive gone");
    }),
              JobResult::Error);
}

// A STOP button takes its click while a handler waits: its handler stops the
// waited job, which ends the wait; every other control's input stays held.
TEST_F(JobListTest, AControlMarkedToAnswerTakesItsInputDuringTheWait) {
    JobList list;
    Gate gate;
    struct Sink : QObject {
        std::function<void()> onKey;
        int keys = 0;
        bool event(QEvent* e) override {
            if (e->type() == QEvent::KeyPress) {
                ++keys;
                if (onKey) onKey();
            }
            return QObject::event(e);
        }
    };
    QObject stopButton;      // marked; its label (a child) gets the event
    auto* label = new Sink;  // owned by stopButton
    label->setParent(&stopButton);
    AnswerDuringWait(&stopButton);
    Sink other;
    label->onKey = [&] { list.StopAll(); };
    QTimer::singleShot(5, [&] {
        QCoreApplication::postEvent(&other, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier));
        QCoreApplication::postEvent(label, new QKeyEvent(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier));
    });
    const JobResult r = list.RunAndWait(QStringLiteral("hung drive"), GatedWork(gate));
    EXPECT_EQ(r, JobResult::Cancelled) << "the marked control's handler ended the wait";
    EXPECT_EQ(label->keys, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(other.keys, 0) << "an unmarked control's input was held during the wait";
}

// A click comes through the window system: the press and release go to the
// top-level window first, which hands them to the button under the pointer.
// A marked STOP takes its click that way during the wait; the button beside
// it does not.
TEST_F(JobListTest, AClickThroughTheWindowReachesTheMarkedControlDuringTheWait) {
    QWidget window;
    window.resize(200, 60);
    auto* stop = new QPushButton(QStringLiteral("STOP"), &window);
    stop->setGeometry(10, 10, 80, 30);
    auto* start = new QPushButton(QStringLiteral("START"), &window);
    start->setGeometry(100, 10, 80, 30);
    AnswerDuringWait(stop);
    window.show();
    ASSERT_NE(window.windowHandle(), nullptr);
    JobList list;
    Gate gate;
    int starts = 0;
    QObject::connect(stop, &QPushButton::clicked, [&] { list.StopAll(); });
    QObject::connect(start, &QPushButton::clicked, [&] { ++starts; });
    auto click = [&](QPushButton* button) {
        const QPointF at = button->geometry().center();
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, at, window.mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(window.windowHandle(), &e);
        }
    };
    // Outside a wait the window hands the click on.
    click(start);
    ASSERT_EQ(starts, 1);
    QTimer::singleShot(5, [&] {
        click(start);
        click(stop);
    });
    std::atomic<bool> stopped{false};
    EXPECT_EQ(list.RunAndWait(QStringLiteral("hung drive"), GatedWork(gate, &stopped)), JobResult::Cancelled);
    EXPECT_TRUE(stopped) << "STOP's click ended the wait";
    EXPECT_EQ(starts, 1) << "the other button's click was held";
}

// A control marked to defer (a device list) gets the clicks, wheel turns
// and keys that came during a wait once the wait has ended, each kind in the
// order it came, as the next events; an unmarked control gets none of its
// own, and a marked control destroyed meanwhile gets nothing. Input held by
// a wait inside another wait comes only after the outer one.
TEST_F(JobListTest, AControlMarkedToDeferGetsItsInputAfterTheWait) {
    struct Sink : QObject {
        std::vector<QEvent::Type> got;
        bool event(QEvent* e) override {
            switch (e->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::Wheel:
                got.push_back(e->type());
                return true;
            default:
                return QObject::event(e);
            }
        }
    };
    const QPointF at(5, 5);
    auto mouse = [&](QEvent::Type t) {
        return QMouseEvent(t, at, at, Qt::LeftButton, t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                           Qt::NoModifier);
    };
    // One of each kind the wait holds, in an operator's order.
    const std::vector<QEvent::Type> kinds = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                             QEvent::MouseButtonDblClick, QEvent::Wheel, QEvent::KeyPress,
                                             QEvent::KeyRelease};
    auto send = [&](QObject* to, QEvent::Type t) {
        if (t == QEvent::KeyPress || t == QEvent::KeyRelease) {
            QKeyEvent e(t, Qt::Key_Down, Qt::NoModifier);
            QCoreApplication::sendEvent(to, &e);
        } else if (t == QEvent::Wheel) {
            QWheelEvent e(at, at, {}, {0, -120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(to, &e);
        } else {
            QMouseEvent e = mouse(t);
            QCoreApplication::sendEvent(to, &e);
        }
    };

    QObject list;              // marked; its viewport (a child) gets the events
    auto* viewport = new Sink; // owned by list
    viewport->setParent(&list);
    DeferDuringWait(&list);
    Sink other;
    auto* gone = new Sink;
    DeferDuringWait(gone);
    JobList jobs;
    Gate gate;
    size_t duringWait = 99;
    QTimer::singleShot(5, [&] {
        for (QEvent::Type t : kinds)
            send(viewport, t);
        send(&other, QEvent::KeyPress);
        send(gone, QEvent::KeyPress);
        delete gone;
        duringWait = viewport->got.size();
        gate.Open();
    });
    EXPECT_EQ(jobs.RunAndWait(QStringLiteral("pages"), GatedWork(gate)), JobResult::Success);
    EXPECT_EQ(duringWait, 0u) << "input reached the list during the wait";
    EXPECT_TRUE(viewport->got.empty()) << "delivered inside the wait's end, not as the next events";
    QCoreApplication::processEvents();
    EXPECT_EQ(viewport->got, kinds);
    EXPECT_TRUE(other.got.empty()) << "an unmarked control's input was held and dropped";

    // A wait inside a wait: the key held by the inner one waits for the outer.
    viewport->got.clear();
    Gate outer, inner;
    size_t afterInner = 99;
    QTimer::singleShot(5, [&] {
        QTimer::singleShot(5, [&] {
            send(viewport, QEvent::KeyPress);
            inner.Open();
        });
        EXPECT_EQ(jobs.RunAndWait(QStringLiteral("inner"), GatedWork(inner)), JobResult::Success);
        // Its held key is posted again and taken by the outer wait.
        QCoreApplication::processEvents();
        afterInner = viewport->got.size();
        outer.Open();
    });
    EXPECT_EQ(jobs.RunAndWait(QStringLiteral("outer"), GatedWork(outer)), JobResult::Success);
    EXPECT_EQ(afterInner, 0u);
    QCoreApplication::processEvents();
    EXPECT_EQ(viewport->got, std::vector<QEvent::Type>{QEvent::KeyPress});
}

TEST_F(JobListTest, StopWaitedStopsOnlyTheJobAHandlerWaitsFor) {
    JobList list;
    Gate background, waited;
    std::atomic<bool> backgroundStopped{false};
    Job& bg = list.Start(QStringLiteral("background"), GatedWork(background, &backgroundStopped));
    QTimer::singleShot(0, [&] { list.StopWaited(); });
    EXPECT_EQ(list.RunAndWait(QStringLiteral("waited"), GatedWork(waited)), JobResult::Cancelled);
    EXPECT_EQ(list.StopCount(), 1u);
    EXPECT_FALSE(backgroundStopped);
    EXPECT_NE(bg.State(), JobState::Finished);
    EXPECT_EQ(list.RunningDescriptions(), std::vector<QString>{QStringLiteral("background")});
    background.Open();
    AwaitEnd(bg);
    EXPECT_EQ(bg.Result(), JobResult::Success);
}

// Without an application (a flow driven without windows) the wait blocks on
// the job's end; a child process runs it, as this one has an application.
TEST(JobListWithoutApplication, RunAndWaitBlocksUntilTheEndAndReturnsTheResult) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (QCoreApplication::instance()) std::_Exit(3);
            JobList list;
            int finished = 0;
            std::atomic<int> steps{0};
            const JobResult r = list.RunAndWait(QStringLiteral("no app"), [&](Job& job, std::stop_token) {
                QObject::connect(&job, &Job::finished, [&finished](JobResult) { ++finished; });
                std::this_thread::sleep_for(20ms);
                ++steps;
                return JobResult::Success;
            });
            const bool ok = r == JobResult::Success && steps == 1 && !list.Waiting() && list.Running() == 0;
            // The finished call was made by the wait itself, once.
            std::_Exit(ok && finished == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace qd::ui
