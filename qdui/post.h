// Queued calls from any thread to the thread an object lives in.
#pragma once

#include <QMetaObject>
#include <QObject>

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

#include <mutex>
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

// Two threads posting at once both insert into the receiving thread's list
// of posted events inside Qt, under a mutex the tool cannot see either (Qt's
// is a futex): the insertions (memmove) would look unordered. Every receiver
// of these posts lives on the window thread, so one lock of ours, held
// around the post, gives the tool the same order Qt's lock gives. The test
// programs also take it around the posts QtWidgets and QtGui make (update
// requests on the window thread; qdui/test_app.cpp). Recursive: a post made
// while posting must not deadlock.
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
    QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
#else
    QMetaObject::invokeMethod(receiver, std::forward<F>(f), Qt::QueuedConnection);
#endif
}

} // namespace qd::ui
