// Windows on a desktop (ctest x11wm.lineforge: a private Xvfb whose window
// manager frames the windows): once the desktop has given a window its
// borders and title bar, the window with them stays within the screen's
// available area (the main window in its tallest layout, the NAND sweep
// window).
#include "lineforge/main_window/main_form.h"
#include "lineforge/sorting_windows/nand_sweep_form.h"
#include "tests/lineforge/x11_form_fixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWindow>

#include <optional>

namespace qd::lineforge {
namespace {

class WindowsX11Framed : public fixture::X11MainFormTest {};

std::string Describe(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// Waits (at most 10 s) until the window manager has framed the window and
// the window with its frame lies within area; says whether it was framed.
bool FramedWithin(QWidget& w, const QRect& area) {
    QElapsedTimer waited;
    waited.start();
    // A frame being made can read negative; openbox gives a title bar.
    const auto framed = [&] {
        if (!w.windowHandle()) return false;
        const QMargins m = w.windowHandle()->frameMargins();
        return m.left() >= 0 && m.top() > 0 && m.right() >= 0 && m.bottom() >= 0;
    };
    while (waited.elapsed() < 10000 && !(framed() && area.contains(w.frameGeometry()))) {
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    return framed();
}

std::string FrameText(QWidget& w) {
    const QMargins m = w.windowHandle()->frameMargins();
    return Describe(w.frameGeometry()) + " margins " + std::to_string(m.left()) + "," + std::to_string(m.top()) +
           "," + std::to_string(m.right()) + "," + std::to_string(m.bottom());
}

TEST_F(WindowsX11Framed, TheMainWindowInTheBlockLayoutKeepsWithinItsScreen) {
    AddDrives(16);
    ForgetDeviceEvents();
    TMainForm form;
    form.EnumUSBDevice();
    const QRect area(0, 0, 1024, 768);
    form.ScreenArea = [area] { return std::optional<QRect>(area); };
    form.findChild<QAction*>(QStringLiteral("BlockLayout"))->trigger();
    form.findChild<QAction*>(QStringLiteral("Full"))->trigger();
    form.move(50, 300); // partly below the screen's bottom
    form.show();
    ASSERT_TRUE(FramedWithin(form, area)) << "no window manager framed the window";
    EXPECT_TRUE(area.contains(form.frameGeometry())) << FrameText(form);
    form.close();
}

TEST_F(WindowsX11Framed, TheNandSweepWindowKeepsWithinItsScreen) {
    AddDrives(0);
    // The display is 1280 x 1024; the stand-in screens lie within it, one of
    // them away from its corner.
    for (const QRect area : {QRect(0, 0, 1024, 768), QRect(0, 0, 800, 600), QRect(120, 60, 1000, 700)}) {
        SCOPED_TRACE(Describe(area));
        TNandSweepResultForm form;
        form.ScreenArea = [area] { return std::optional<QRect>(area); };
        form.move(area.x() + 300, area.y() + 200);
        form.Open(0, 150);
        ASSERT_TRUE(FramedWithin(form, area)) << "no window manager framed the window";
        EXPECT_TRUE(area.contains(form.frameGeometry())) << FrameText(form);
        form.close();
    }
}

} // namespace
} // namespace qd::lineforge
