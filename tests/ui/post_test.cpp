#include "qdui/post.h"

#include "qdui/test_app.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMetaObject>
#include <QVBoxLayout>
#include <QWidget>
#include <QObject>
#include <QString>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace qd::ui {
namespace {

using namespace std::chrono_literals;

class PostTest : public ::testing::Test {
  protected:
    void SetUp() override { EnsureTestApplication(); }

    // Runs the window thread's queue until done() holds (10 s real time at most).
    template <class P> static bool RunEventsUntil(P done) {
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
};

// Counts the copies of itself alive, so a test sees the posted call's
// captures go, run or not.
struct Tracked {
    explicit Tracked(std::shared_ptr<int> alive) : alive_(std::move(alive)) { ++*alive_; }
    Tracked(const Tracked& o) : alive_(o.alive_) { ++*alive_; }
    ~Tracked() { --*alive_; }
    std::shared_ptr<int> alive_;
};

TEST_F(PostTest, AWorkersCallRunsOnceOnTheReceiversThreadWithWhatItCaptured) {
    QObject receiver;
    QThread* ranOn = nullptr;
    int runs = 0;
    QString seen;
    std::vector<int> moved;
    std::thread worker([&] {
        // A move-only capture and implicitly shared data made on the worker.
        auto big = std::make_unique<std::vector<int>>(std::vector<int>{1, 2, 3});
        const QString text = QStringLiteral("drive %1").arg(7);
        PostTo(&receiver, [&, text, big = std::move(big)]() mutable {
            ranOn = QThread::currentThread();
            ++runs;
            seen = text;
            moved = std::move(*big);
        });
    });
    worker.join();
    ASSERT_TRUE(RunEventsUntil([&] { return runs > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, receiver.thread());
    EXPECT_NE(ranOn, nullptr);
    EXPECT_EQ(seen, QStringLiteral("drive 7"));
    EXPECT_EQ(moved, (std::vector<int>{1, 2, 3}));
}

TEST_F(PostTest, OnTheReceiversOwnThreadTheCallWaitsForTheLoop) {
    QObject receiver;
    int runs = 0;
    PostTo(&receiver, [&] { ++runs; });
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(RunEventsUntil([&] { return runs > 0; }));
    EXPECT_EQ(runs, 1);
}

TEST_F(PostTest, ACallWhoseReceiverWentIsDroppedWithItsCaptures) {
    auto alive = std::make_shared<int>(0);
    int runs = 0;
    {
        auto receiver = std::make_unique<QObject>();
        std::thread worker([&] { PostTo(receiver.get(), [&runs, t = Tracked(alive)] { ++runs; }); });
        worker.join();
        EXPECT_EQ(*alive, 1);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(*alive, 0);
}

TEST_F(PostTest, ManyWorkersPostingAtOnceEachGetTheirCallRun) {
    QObject receiver;
    constexpr int kWorkers = 4, kPosts = 50;
    std::vector<int> perWorker(kWorkers, 0); // written on the window thread only
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kPosts; ++i)
                PostTo(&receiver, [&perWorker, w, tag = QString::number(i)] { perWorker[w] += tag.isEmpty() ? 0 : 1; });
        });
    for (auto& t : workers)
        t.join();
    ASSERT_TRUE(RunEventsUntil([&] {
        for (int n : perWorker)
            if (n < kPosts) return false;
        return true;
    }));
    EXPECT_EQ(perWorker, std::vector<int>(kWorkers, kPosts));
}

// The window thread posts too (a widget's update request) into the list the
// workers post into: under ThreadSanitizer both sides must be ordered. The
// window relays out until the worker has made every post (not for a time:
// under a loaded sanitizer run the posts take long), then takes what is
// left in its list.
TEST_F(PostTest, WorkersPostWhileTheWindowRepaints) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(&window);
    layout->addWidget(label);
    window.resize(200, 80);
    window.show();
    constexpr int kPosts = 1000;
    int arrived = 0;
    std::atomic<bool> posted{false};
    // Spread out, so the window's update requests (low priority, at the
    // list's end) are moved by the workers' insertions before them.
    std::thread worker([&] {
        for (int i = 0; i < kPosts; ++i) {
            PostTo(&window, [&arrived] { ++arrived; });
            std::this_thread::sleep_for(200us);
        }
        posted.store(true, std::memory_order_release);
    });
    int turns = 0;
    while (!posted.load(std::memory_order_acquire)) {
        // A new size: a layout request and an update request.
        label->setText(QString(++turns % 40 + 1, QLatin1Char('x')));
        label->update();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    worker.join();
    QCoreApplication::sendPostedEvents(&window, QEvent::MetaCall);
    EXPECT_EQ(arrived, kPosts);
}

// QtCore posts on the window thread from inside itself, where neither the
// posting helper nor the test application's stand-in for Qt's post is
// called: a queued signal connection (as QtWidgets makes one from a scroll
// bar's range to its area), a queued call, a deferred delete. Those posts
// insert into the list the workers' posts insert into (before the low
// priority requests at its end), at the same time. Under ThreadSanitizer,
// Qt's accesses to that list made while our code posts must not be taken
// for a race with these.
TEST_F(PostTest, WorkersPostWhileQtPostsInsideItselfOnTheWindowThread) {
    QObject receiver;
    QObject source;
    constexpr int kPosts = 2000;
    int fromWorker = 0;
    int fromSignal = 0;
    int fromCall = 0;
    QObject::connect(&source, &QObject::objectNameChanged, &receiver, [&fromSignal] { ++fromSignal; },
                     Qt::QueuedConnection);
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        for (int i = 0; i < kPosts; ++i) {
            PostTo(&receiver, [&fromWorker] { ++fromWorker; });
            std::this_thread::sleep_for(50us);
        }
        posted.store(true, std::memory_order_release);
    });
    int turns = 0;
    while (!posted.load(std::memory_order_acquire)) {
        ++turns;
        // A low priority event at the list's end, posted through the
        // stand-in, so the posts after it are insertions that move it.
        QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User), Qt::LowEventPriority);
        source.setObjectName(QString::number(turns));
        QMetaObject::invokeMethod(&receiver, [&fromCall] { ++fromCall; }, Qt::QueuedConnection);
        (new QObject)->deleteLater();
        if (turns % 8 == 0) QCoreApplication::processEvents();
    }
    worker.join();
    QCoreApplication::sendPostedEvents(&receiver, QEvent::MetaCall);
    EXPECT_EQ(fromWorker, kPosts);
    EXPECT_EQ(fromSignal, turns);
    EXPECT_EQ(fromCall, turns);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Run only by scripts/tsan.sh, which expects each to end with a race report:
// proof that its suppressions and runtime flags still let a race between two
// of this project's own accesses through when one of them runs inside a
// queued call on the window thread. The worker's write comes after its post,
// so the hand-over does not order it; each side waits for the other through
// a relaxed atomic, which the tool does not count as order.
class TsanCanary : public PostTest {
  protected:
    // A worker posts a call that runs windowSide, then runs workerSide
    // itself; the call waits until workerSide is done.
    static void RaceThroughAQueuedCall(const std::function<void()>& windowSide,
                                       const std::function<void()>& workerSide) {
        QObject receiver;
        std::atomic<int> step{0};
        bool ran = false;
        std::thread worker([&] {
            PostTo(&receiver, [&] {
                while (step.load(std::memory_order_relaxed) == 0)
                    std::this_thread::yield();
                windowSide();
                ran = true;
            });
            workerSide();
            step.store(1, std::memory_order_relaxed);
        });
        EXPECT_TRUE(RunEventsUntil([&] { return ran; }));
        worker.join();
    }
};

TEST_F(TsanCanary, DISABLED_AWriteInsideAQueuedCallRacesWithTheWorker) {
    auto shared = std::make_unique<int>(0);
    RaceThroughAQueuedCall([&] { *shared = 1; }, [&] { *shared = 2; });
    EXPECT_EQ(*shared, 1);
}

TEST_F(TsanCanary, DISABLED_ACopyInsideAQueuedCallRacesWithTheWorker) {
    std::vector<char> source(4096, 'a'), target(4096, 0);
    // Through the C library (intercepted calls made by this project).
    RaceThroughAQueuedCall([&] { std::memcpy(target.data(), source.data(), source.size()); },
                           [&] { std::memset(source.data(), 'b', source.size()); });
    EXPECT_EQ(target[0], 'b');
}

} // namespace
} // namespace qd::ui
