// A hot key of the whole desktop where the display server offers one, else
// a shortcut of the program's own windows. On an X11 display (Qt's xcb
// platform) the key is grabbed on the root window, so it reaches the
// program whichever window has the focus; under Wayland, offscreen, or when
// another program already holds the key, it works only while one of the
// program's windows has the focus (Why() says which and why).
#pragma once

#include <QAbstractNativeEventFilter>
#include <QKeyCombination>
#include <QObject>
#include <QString>

#include <memory>

class QShortcut;
class QWidget;

namespace qd::platform {
class X11KeyGrab;
}

namespace qd::ui {

class SystemHotKey final : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT
  public:
    enum class Reach { Desktop, ProgramWindows };

    // Registers key for window (whose native window it creates); the key is
    // released when the object goes (with the window).
    SystemHotKey(QWidget* window, QKeyCombination key);
    ~SystemHotKey() override;

    Reach GetReach() const { return reach_; }
    // Why the key reaches only the program's windows (empty for Desktop).
    const QString& Why() const { return why_; }
    // The stand-in shortcut (null while the key is grabbed for the desktop).
    QShortcut* Shortcut() const { return shortcut_; }

  Q_SIGNALS:
    // Once per press (a held key repeats), queued after the key's event.
    void activated();

  private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    Reach reach_ = Reach::ProgramWindows;
    QString why_;
    std::unique_ptr<platform::X11KeyGrab> grab_;
    QShortcut* shortcut_ = nullptr;
};

// The X11 key symbol and modifier bits of key: function keys, letters and
// digits with Ctrl, Shift, Alt and Meta. False for any other key.
bool X11FormOf(QKeyCombination key, uint32_t* keysym, uint16_t* modifiers);

} // namespace qd::ui
