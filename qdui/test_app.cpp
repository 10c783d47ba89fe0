#include "qdui/test_app.h"
#include "qdui/fonts.h"

#include <QApplication>
#include <QThreadPool>

#include <cstdlib>

// Under LeakSanitizer: the font library keeps its caches until exit, on
// purpose, and so does the D-Bus library that Qt's xcb platform opens (the
// X11 tests); those blocks are not ours to free. (Linked with every test
// program that creates the application, since they all call
// EnsureTestApplication.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

#if defined(__SANITIZE_THREAD__)
#include "qdui/post.h"

#include <QCoreApplication>

#include <dlfcn.h>

// The window thread's own posts (update requests from QtWidgets and QtGui)
// go into the same posted-event list as the workers' posts, under Qt's futex
// mutex, which ThreadSanitizer cannot see. In the test programs this
// definition stands in for Qt's for every caller outside QtCore (QtCore calls
// its own directly) and takes the posting helper's lock around it, so the
// tool sees the order Qt's lock gives between these posts and the workers'
// (what either side wrote before its post). The accesses to the list itself
// that the workers' posts make are not checked (qdui/post.h): QtCore's own
// posts on the window thread bypass this stand-in. Qt's own function still
// does the post.
void QCoreApplication::postEvent(QObject* receiver, QEvent* event, int priority) {
    using Post = void (*)(QObject*, QEvent*, int);
    static const Post qtPost =
        reinterpret_cast<Post>(dlsym(RTLD_NEXT, "_ZN16QCoreApplication9postEventEP7QObjectP6QEventi"));
    std::lock_guard lock(qd::ui::detail::PostLock());
    qtPost(receiver, event, priority);
}

namespace {

// The taking side of the same order. Qt's loop takes a posted event out of
// the list under the lock the post put it in under, and only then delivers
// it, so all that the posting thread did before its post (making the event
// itself: a queued call's event is allocated and filled on the job's
// thread) comes before the event is read on the receiving thread. The
// programs' posts (PostTo, qdui/post.h) and those of QtWidgets and QtGui
// (the stand-in above) take the posting helper's lock around Qt's post;
// taking it once before each event is delivered gives the tool that order
// too, before the application's event filters (qd::ui::InputHold reads the
// event's type) or the receiver see the event. What a poster does after
// its post stays unordered, as it is in Qt: the canaries of
// tests/ui/post_test.cpp race there.
class TestApplication final : public QApplication {
  public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        { const std::lock_guard taken(qd::ui::detail::PostLock()); }
        return QApplication::notify(receiver, event);
    }
};

} // namespace
#endif

namespace qd::ui {

QApplication& EnsureTestApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qd-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: widgets of finished tests may outlive main's return.
#if defined(__SANITIZE_THREAD__)
    static QApplication* app = new TestApplication(argc, argv);
#else
    static QApplication* app = new QApplication(argc, argv);
#endif
    // The windows lay out as in the programs.
    UseProgramFonts();
#if defined(__SANITIZE_THREAD__)
    // Qt's global pool (QtGui paints large spans on it) keeps its lists of
    // waiting threads under a futex mutex ThreadSanitizer cannot see, so two
    // pooled threads seem to race in QtCore frames that carry no symbol a
    // suppression could name. With one pooled thread that cannot happen, and
    // the painting still runs beside the programs' own threads.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
#endif
    return *app;
}

} // namespace qd::ui
