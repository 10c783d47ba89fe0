// A key grabbed on an X11 display's root window: the display hands the key
// to this client whichever window has the focus, which is what a hot key of
// the whole desktop is on X11. Plain xcb over a connection the caller owns
// (the window toolkit's); the caller shows each event it reads to Classify.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace qd::platform {

// Modifier bits of the X11 core protocol.
constexpr uint16_t kX11Shift = 0x0001;
constexpr uint16_t kX11Lock = 0x0002; // Caps Lock
constexpr uint16_t kX11Control = 0x0004;
constexpr uint16_t kX11Alt = 0x0008;   // Mod1
constexpr uint16_t kX11Super = 0x0040; // Mod4

// Key symbols (X11 keysyms) of the function keys F1..F35.
constexpr uint32_t X11FunctionKey(int n) {
    return 0xffbeu + static_cast<uint32_t>(n - 1);
}

class X11KeyGrab {
  public:
    // Grabs keysym with exactly `modifiers` held (Caps Lock and Num Lock
    // may be on or off) on the root window of `window`'s screen. Null, with
    // the reason in *why, when the display refuses it (another client holds
    // the key: X error 10, BadAccess) or no key of the keyboard gives
    // keysym. Nothing stays grabbed after a refusal.
    static std::unique_ptr<X11KeyGrab> Grab(xcb_connection_t* connection, uint32_t window, uint32_t keysym,
                                            uint16_t modifiers, std::string* why);
    // Releases every grab it made.
    ~X11KeyGrab();
    // The connection is gone (its grabs with it): the destructor sends nothing.
    void Forget() { connection_ = nullptr; }
    X11KeyGrab(const X11KeyGrab&) = delete;
    X11KeyGrab& operator=(const X11KeyGrab&) = delete;

    enum class Match { None, Press, Release };
    // Whether event (an xcb_generic_event_t read from the connection) is a
    // press or a release of the grabbed key.
    Match Classify(const void* event) const;

    uint32_t Root() const { return root_; }
    const std::vector<uint8_t>& Keycodes() const { return keycodes_; }

  private:
    X11KeyGrab() = default;
    void Ungrab();

    xcb_connection_t* connection_ = nullptr;
    uint32_t root_ = 0;
    uint16_t modifiers_ = 0;
    uint16_t ignored_ = kX11Lock; // Caps Lock and the Num Lock modifier
    std::vector<uint8_t> keycodes_;
    std::vector<uint16_t> grabbed_; // modifier sets grabbed for every keycode
};

// The keycodes whose first two levels give keysym on the display's keyboard.
std::vector<uint8_t> X11KeycodesOf(xcb_connection_t* connection, uint32_t keysym);

} // namespace qd::platform
