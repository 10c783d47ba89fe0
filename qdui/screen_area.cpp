#include "qdui/screen_area.h"

#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace qd::ui {

QMargins FrameOf(const QWidget* window) {
    constexpr int kTitleBarAllowance = 32;
    if (const QWindow* w = window->windowHandle(); w && window->isVisible()) {
        const QMargins m = w->frameMargins();
        if (!m.isNull()) return m;
    }
    return QMargins(0, kTitleBarAllowance, 0, 0);
}

void MoveIntoArea(QWidget* window, const QRect& area) {
    const QMargins m = FrameOf(window);
    const QRect frame = window->geometry().marginsAdded(m);
    const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    if (x != frame.x() || y != frame.y()) window->move(x, y);
}

} // namespace qd::ui
