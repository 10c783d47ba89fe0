/*
 * Works on a window's outer rectangle: its own geometry plus the margins of its frame. Until the
 * desktop reports real margins, FrameOf answers with an assumed title bar, so an early placement
 * can be off. FitAgainWhenFramed therefore polls FrameOf and calls back when the answer changes.
 */
#include "qdui/screen_area.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <memory>

namespace qd::ui {

QMargins FrameOf(const QWidget* window) {
    constexpr int kTitleBarAllowance = 32;
    if (const QWindow* w = window->windowHandle(); w && window->isVisible()) {
        // While the desktop frames it the frame can read as the window's
        // own size less a 1 x 1 frame window: negative, not yet a frame.
        const QMargins m = w->frameMargins();
        if (!m.isNull() && m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0) return m;
    }
    return QMargins(0, kTitleBarAllowance, 0, 0);
}

void MoveIntoArea(QWidget* window, const QRect& area) {
    const QMargins m = FrameOf(window);
    const QRect frame = window->geometry().marginsAdded(m);
    // right() is the last column inside, hence the + 1: an area from 0 to 999 and a frame 300 wide
    // allow x from 0 to 700. The max keeps clamp's bounds in order when the frame is wider than
    // the area.
    const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    if (x != frame.x() || y != frame.y()) window->move(x, y);
}

void FitAgainWhenFramed(QWidget* window, std::function<void()> fit) {
    constexpr int kLookEveryMs = 50, kLooks = 40;
    auto* timer = new QTimer(window);
    timer->setInterval(kLookEveryMs);
    QPointer<QWidget> w(window);
    auto seen = std::make_shared<QMargins>(FrameOf(window));
    auto looks = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, window, [timer, w, seen, looks, fit = std::move(fit)] {
        if (w && w->isVisible()) {
            const QMargins now = FrameOf(w);
            if (now != *seen) {
                *seen = now;
                fit();
            }
        }
        // Looks at a hidden window count too. deleteLater, because the timer is still emitting
        // here.
        if (++*looks >= kLooks) timer->deleteLater();
    });
    timer->start();
}

} // namespace qd::ui
