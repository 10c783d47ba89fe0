// For the X11 tests (ctest x11.<suite>: a private Xvfb, Qt on its xcb
// platform): another program on the same display, with a window of its own
// that can take the focus and records the keys it gets, a keyboard and a
// mouse (the X server's test extension) and the means to wait until the
// program under test has read everything sent before. Header only, for the window suites.
#pragma once

#include "qdlib/platform/x11_key_grab.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qd::test {

// Key symbols the tests type.
inline constexpr uint32_t kXkShiftL = 0xffe1, kXkControlL = 0xffe3, kXkCapsLock = 0xffe5;
inline constexpr uint32_t kXkF7 = 0xffc4, kXkF8 = 0xffc5, kXkDown = 0xff54;

// Whether the tests run on an X11 display (else they are skipped: ctest runs
// them as x11.<suite>).
inline bool OnX11Display() {
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

// The connection of the program under test (Qt's).
inline xcb_connection_t* QtConnection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

inline uint32_t InputFocus(xcb_connection_t* c) {
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const uint32_t focus = r ? r->focus : 0;
    std::free(r);
    return focus;
}

// A round trip on the program's connection: what it asked of the display
// (a property, a grab, the focus) has been carried out.
inline void SyncQt() {
    InputFocus(QtConnection());
}

class X11OtherClient {
  public:
    X11OtherClient() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) throw std::runtime_error("no X display");
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(c_);
        const uint32_t events = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
        xcb_map_window(c_, window_);
        mark_ = Atom("QD_TEST_MARK");
        Sync();
    }
    ~X11OtherClient() { xcb_disconnect(c_); }
    X11OtherClient(const X11OtherClient&) = delete;
    X11OtherClient& operator=(const X11OtherClient&) = delete;

    xcb_connection_t* Connection() const { return c_; }
    uint32_t Window() const { return window_; }
    uint32_t Root() const { return root_; }
    xcb_atom_t MarkAtom() const { return mark_; }

    // A round trip: every request before it has been carried out.
    void Sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    void TakeFocus() {
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        Sync();
    }
    uint32_t Focus() { return InputFocus(c_); }

    uint8_t Keycode(uint32_t keysym) {
        const std::vector<uint8_t> codes = platform::X11KeycodesOf(c_, keysym);
        if (codes.empty()) throw std::runtime_error("no key gives keysym " + std::to_string(keysym));
        return codes.front();
    }
    // Presses key with the keys of held down, as a keyboard does: the held
    // keys first, then the key down and up, then the held keys up.
    void Type(uint32_t key, std::initializer_list<uint32_t> held = {}) {
        for (uint32_t h : held)
            Fake(XCB_KEY_PRESS, Keycode(h));
        Fake(XCB_KEY_PRESS, Keycode(key));
        Fake(XCB_KEY_RELEASE, Keycode(key));
        std::vector<uint32_t> up(held);
        std::reverse(up.begin(), up.end());
        for (uint32_t h : up)
            Fake(XCB_KEY_RELEASE, Keycode(h));
        Sync();
    }
    // Moves the pointer to (x, y) of the screen and clicks the left button
    // there, as a mouse does.
    void Click(int x, int y) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                            static_cast<int16_t>(y), 0);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        Sync();
    }
    // The keysyms of the presses its window got since the last call.
    std::vector<uint8_t> KeysGot() {
        std::vector<uint8_t> got;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            if ((e->response_type & 0x7f) == XCB_KEY_PRESS)
                got.push_back(reinterpret_cast<xcb_key_press_event_t*>(e)->detail);
            std::free(e);
        }
        return got;
    }
    bool Got(uint32_t keysym) {
        const std::vector<uint8_t> got = KeysGot();
        return std::find(got.begin(), got.end(), Keycode(keysym)) != got.end();
    }
    // Grabs key with modifiers on the root window as a program holding a
    // hot key does; false when the display refuses (another holds it).
    bool Grab(uint32_t keysym, uint16_t modifiers) {
        xcb_generic_error_t* e = xcb_request_check(
            c_, xcb_grab_key_checked(c_, 1, root_, modifiers, Keycode(keysym), XCB_GRAB_MODE_ASYNC,
                                     XCB_GRAB_MODE_ASYNC));
        std::free(e);
        return e == nullptr;
    }
    void Ungrab(uint32_t keysym, uint16_t modifiers) {
        xcb_ungrab_key(c_, Keycode(keysym), root_, modifiers);
        Sync();
    }

    xcb_atom_t Atom(const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = r ? r->atom : 0;
        std::free(r);
        return atom;
    }
    // A window's property as 32-bit items.
    std::vector<uint32_t> Property(uint32_t window, xcb_atom_t atom) {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 22),
                                   nullptr);
        std::vector<uint32_t> out;
        if (r && r->format == 32) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
            out.assign(v, v + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return out;
    }
    // A window's property as text (8-bit items: WM_NAME, _NET_WM_NAME).
    std::string Text(uint32_t window, xcb_atom_t atom) {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 16),
                                   nullptr);
        std::string out;
        if (r && r->format == 8)
            out.assign(static_cast<const char*>(xcb_get_property_value(r)),
                       static_cast<size_t>(xcb_get_property_value_length(r)));
        std::free(r);
        return out;
    }
    // Changes the mark property on window (one of the program's): the
    // program reads the change after everything this client sent before.
    void Mark(uint32_t window) {
        ++marks_;
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, mark_, XCB_ATOM_CARDINAL, 32, 1, &marks_);
        Sync();
    }
    uint32_t Marks() const { return marks_; }

  private:
    void Fake(uint8_t type, uint8_t code) { xcb_test_fake_input(c_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0); }

    xcb_connection_t* c_ = nullptr;
    uint32_t root_ = 0;
    uint32_t window_ = 0;
    xcb_atom_t mark_ = 0;
    uint32_t marks_ = 0;
};

// Runs the program's event loop until it has read the other client's last
// mark on window (and so every key sent before it), then the calls those
// events queued. Waits for the mark itself, not for a time.
class X11Settle final : public QAbstractNativeEventFilter {
  public:
    explicit X11Settle(X11OtherClient& other) : other_(other) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~X11Settle() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    void operator()(QWidget* window) {
        const uint32_t id = static_cast<uint32_t>(window->winId());
        other_.Mark(id);
        while (seen_ < other_.Marks())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* e = static_cast<const xcb_generic_event_t*>(message);
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* p = static_cast<const xcb_property_notify_event_t*>(message);
        if (p->atom == other_.MarkAtom()) ++seen_;
        return false;
    }

  private:
    X11OtherClient& other_;
    uint32_t seen_ = 0;
};

// The icons of _NET_WM_ICON by size: {width, height, ARGB pixels...}, ...
inline std::map<int, std::vector<uint32_t>> NetWmIcons(const std::vector<uint32_t>& property) {
    std::map<int, std::vector<uint32_t>> out;
    for (size_t at = 0; at + 2 <= property.size();) {
        const uint32_t w = property[at], h = property[at + 1];
        const size_t n = static_cast<size_t>(w) * h;
        if (w != h || at + 2 + n > property.size()) break;
        out[static_cast<int>(w)].assign(property.begin() + static_cast<long>(at + 2),
                                        property.begin() + static_cast<long>(at + 2 + n));
        at += 2 + n;
    }
    return out;
}

} // namespace qd::test
