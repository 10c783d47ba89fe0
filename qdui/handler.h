// Every handler runs inside RunHandler: a conversion error or any other
// exception ends the handler with the standard error box (through the prompt
// interface), what it changed before stays changed, and nothing crosses Qt's
// event loop.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <utility>

namespace qd::ui {

// True when fn ran to its end; false when it threw (the box was shown).
bool RunHandler(QWidget* owner, const std::function<void()>& fn);

// Wraps a handler for connect(): connect(button, &QPushButton::clicked, this,
// Guarded(this, [this] { ExecuteButtonClick(); })).
template <class F> auto Guarded(QWidget* owner, F fn) {
    return [owner = QPointer<QWidget>(owner), fn = std::move(fn)](auto&&... args) {
        RunHandler(owner.data(), [&] { fn(std::forward<decltype(args)>(args)...); });
    };
}

} // namespace qd::ui
