#include "qdui/test_app.h"

#include <QApplication>

#include <cstdlib>

// Under LeakSanitizer: the font library keeps its caches until exit, on
// purpose; those blocks are not ours to free. (Linked with every test program
// that creates the application, since they all call EnsureTestApplication.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace qd::ui {

QApplication& EnsureTestApplication() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (!platform || !*platform) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "qd-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: widgets of finished tests may outlive main's return.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

} // namespace qd::ui
