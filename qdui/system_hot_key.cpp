/*
 * Tries to grab the key from the X server and falls back to a Qt shortcut; both end in the same
 * activated signal. The constructor chooses once: X11FormOf translates the key, a grab is tried on
 * Qt's own xcb connection, and a failure leaves its reason in why_. With a grab, presses arrive
 * through nativeEventFilter, which the application calls with its native events. Without one, the
 * shortcut's signal is forwarded directly.
 */
#include "qdui/system_hot_key.h"

#include "qdlib/platform/trace.h"
#include "qdlib/platform/x11_key_grab.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace qd::ui {

bool X11FormOf(QKeyCombination key, uint32_t* keysym, uint16_t* modifiers) {
    const int k = key.key();
    // Function keys are numbered from 1: F5 gives Key_F5 - Key_F1 + 1 = 5.
    if (k >= Qt::Key_F1 && k <= Qt::Key_F35)
        *keysym = platform::X11FunctionKey(k - Qt::Key_F1 + 1);
    else if (k >= Qt::Key_A && k <= Qt::Key_Z)
        *keysym = static_cast<uint32_t>('a' + (k - Qt::Key_A));
    else if (k >= Qt::Key_0 && k <= Qt::Key_9)
        *keysym = static_cast<uint32_t>('0' + (k - Qt::Key_0));
    else
        return false;
    const Qt::KeyboardModifiers m = key.keyboardModifiers();
    // A modifier outside these four, such as the keypad's, refuses the key instead of being
    // dropped. *keysym is already written by then, so the outputs count only after true.
    if (m & ~(Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    uint16_t bits = 0;
    if (m & Qt::ShiftModifier) bits |= platform::kX11Shift;
    if (m & Qt::ControlModifier) bits |= platform::kX11Control;
    if (m & Qt::AltModifier) bits |= platform::kX11Alt;
    if (m & Qt::MetaModifier) bits |= platform::kX11Super;
    *modifiers = bits;
    return true;
}

SystemHotKey::SystemHotKey(QWidget* window, QKeyCombination key) : QObject(window) {
    const QString name = QKeySequence(key).toString();
    uint32_t keysym = 0;
    uint16_t modifiers = 0;
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // The offscreen platform answers for X11 too, without a connection.
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!X11FormOf(key, &keysym, &modifiers)) {
        why_ = QStringLiteral("%1 has no X11 form").arg(name);
    } else if (!connection) {
        why_ = QStringLiteral("the %1 display gives programs no system-wide keys")
                   .arg(QGuiApplication::platformName());
    } else {
        std::string refused;
        grab_ = platform::X11KeyGrab::Grab(connection, static_cast<uint32_t>(window->winId()), keysym,
                                           modifiers, &refused);
        if (!grab_) why_ = QString::fromStdString(refused);
    }
    if (grab_) {
        reach_ = Reach::Desktop;
        // Installed only with a grab held, so the destructor can take grab_ as the sign that there
        // is a filter to remove.
        QCoreApplication::instance()->installNativeEventFilter(this);
        DebugTrace("hot key %s: system-wide\n", qPrintable(name));
        return;
    }
    DebugTrace("hot key %s: only while a window of the program has the focus: %s\n", qPrintable(name),
               qPrintable(why_));
    shortcut_ = new QShortcut(QKeySequence(key), window);
    shortcut_->setContext(Qt::ApplicationShortcut);
    connect(shortcut_, &QShortcut::activated, this, &SystemHotKey::activated);
}

SystemHotKey::~SystemHotKey() {
    if (!grab_) return;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->removeNativeEventFilter(this);
        grab_.reset();
    } else {
        // The application, and its display connection, are gone already:
        // the display dropped the grab with the connection.
        grab_->Forget();
    }
}

bool SystemHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    // The type is checked before message is used, since it names what message points to.
    if (!grab_ || eventType != "xcb_generic_event_t") return false;
    if (grab_->Classify(message) == platform::X11KeyGrab::Match::Press)
        // Queued, so the window toolkit has read the key's time first: a
        // window that activates itself then passes the desktop's
        // focus-stealing check.
        QMetaObject::invokeMethod(this, [this] { Q_EMIT activated(); }, Qt::QueuedConnection);
    // No window of the program is the key's window: nothing else takes it.
    return false;
}

} // namespace qd::ui
