// Every handler runs inside RunHandler: a conversion error or any other
// exception ends the handler with the standard error box (through the prompt
// interface), what it changed before stays changed, and nothing crosses Qt's
// event loop.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <type_traits>
#include <utility>

namespace qd::ui {

// True when fn ran to its end; false when it threw (the box was shown).
bool RunHandler(QWidget* owner, const std::function<void()>& fn);

// The handler with the signal's arguments, or without when it takes none.
// A function of its own: clang 14 (the fuzz build) instantiates both branches
// of an if constexpr inside a lambda nested in a generic lambda.
template <class F, class... A> void CallHandler(const F& fn, A&&... args) {
    if constexpr (std::is_invocable_v<const F&, A...>)
        fn(std::forward<A>(args)...);
    else
        fn();
}

// Wraps a handler for connect(): connect(button, &QPushButton::clicked, this,
// Guarded(this, [this] { ExecuteButtonClick(); })). A handler that takes no
// arguments ignores the signal's.
template <class F> auto Guarded(QWidget* owner, F fn) {
    return [owner = QPointer<QWidget>(owner), fn = std::move(fn)](auto&&... args) {
        RunHandler(owner.data(), [&] { CallHandler(fn, std::forward<decltype(args)>(args)...); });
    };
}

} // namespace qd::ui
