// Queued calls from any thread to the thread an object lives in.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

#include <mutex>

// The runtime's per-thread switch for its memory checks (not in GCC 12's
// interface header).
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace qd::ui {
namespace detail {

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer, so the order its event queue gives
// (posted on one thread, run later on the receiver's) is invisible to the
// tool: the call's functor, written where it was posted, then run and freed
// on the receiving thread, would look unordered. The functor marks the
// hand-over on its own address: each construction (the last one is the move
// into Qt's slot object, after every write the posting side makes to it)
// releases there; the call acquires there before it runs and releases after
// (the posting thread may drop the slot object's last reference after the
// call ran); the destructor acquires before the functor's captures and its
// memory go.
template <class F> class HandedOver {
  public:
    explicit HandedOver(F f) : f_(std::move(f)) { __tsan_release(this); }
    HandedOver(HandedOver&& other) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(other.f_)) {
        __tsan_release(this);
    }
    HandedOver(const HandedOver& other) : f_(other.f_) { __tsan_release(this); }
    HandedOver& operator=(const HandedOver&) = delete;
    HandedOver& operator=(HandedOver&&) = delete;
    ~HandedOver() { __tsan_acquire(this); }

    void operator()() {
        __tsan_acquire(this);
        f_();
        __tsan_release(this);
    }

  private:
    F f_;
};

// Qt keeps each thread's posted events in a list of its own memory, moved
// and reallocated (memmove, realloc) as events are inserted, under a futex
// mutex the tool cannot see. Every thread that posts to the window thread
// writes that list, and the window thread posts into it from many places
// inside QtCore that no code of ours can wrap (a queued signal connection
// of QtWidgets, a scroll bar's range change among them; QObject::destroyed,
// deleteLater, QTimer::singleShot). Holding a lock of ours around all of
// that on the window thread would hold it while a handler joins a worker
// that is posting: a deadlock. So the accesses Qt makes while our code
// posts (the event's allocation, the list's insertion) are not checked:
// they touch only Qt's memory. The functor's move into Qt's slot object
// happens inside that span too (its order comes from HandedOver's marks);
// everything our code does before and after the post is still checked.
class QtPostUnchecked {
  public:
    QtPostUnchecked() { __tsan_ignore_thread_begin(); }
    ~QtPostUnchecked() { __tsan_ignore_thread_end(); }
    QtPostUnchecked(const QtPostUnchecked&) = delete;
    QtPostUnchecked& operator=(const QtPostUnchecked&) = delete;
};

// What a poster did before its post comes, in Qt, before the event is taken
// out of the list on the receiving thread (both under Qt's list mutex). One
// lock of ours, held around each post and taken once before each event is
// delivered (the test application, qdui/test_app.cpp), gives the tool that
// order: the event's type read by an event filter, a receiver's data the
// poster wrote. Every receiver of these posts lives on the window thread.
// Recursive: a post made while posting must not deadlock.
inline std::recursive_mutex& PostLock() {
    static std::recursive_mutex mu;
    return mu;
}
#endif

} // namespace detail

// Queues f to run on receiver's thread from its event loop (from any thread,
// also the receiver's own: then it runs at the loop's next turn). Dropped
// when receiver is destroyed before it ran. Every cross-thread post of the
// programs goes through here, so ThreadSanitizer sees the hand-over.
template <class F> void PostTo(QObject* receiver, F&& f) {
#if defined(__SANITIZE_THREAD__)
    detail::HandedOver<std::decay_t<F>> call(std::forward<F>(f));
    std::lock_guard lock(detail::PostLock());
    const detail::QtPostUnchecked unchecked;
    QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
#else
    QMetaObject::invokeMethod(receiver, std::forward<F>(f), Qt::QueuedConnection);
#endif
}

} // namespace qd::ui
