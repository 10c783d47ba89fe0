/*
 * Grabs a key on an X11 root window, covering the states of Caps Lock and Num Lock, and recognises
 * its events afterwards. Grab finds the root from a window, turns the keysym into keycodes, sends
 * the grab requests and gives them all up if one is refused. Classify then compares events with
 * the stored root, keycodes and modifiers. The connection is borrowed, so it must outlive the
 * object unless Forget is called first.
 */
#include "qdlib/platform/x11_key_grab.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace qd::platform {
namespace {

constexpr uint32_t kNumLockKeysym = 0xff7f;
// The eight modifier bits; the rest of a key event's state are buttons.
constexpr uint16_t kModifierBits = 0x00ff;

// xcb returns replies and errors as malloc memory that the caller frees, so unique_ptr needs free
// instead of delete.
struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeReply>;

// The modifier bit that Num Lock sets (Mod2 on most keyboards), 0 when none.
uint16_t NumLockModifier(xcb_connection_t* c) {
    const std::vector<uint8_t> numLock = X11KeycodesOf(c, kNumLockKeysym);
    if (numLock.empty()) return 0;
    Reply<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
    if (!map) return 0;
    // The reply is a flat table of eight rows (Shift, Lock, Control, Mod1 to Mod5) with
    // perModifier keycodes each, 0 marking an unused slot. Num Lock found in row 4 gives 1 << 4 =
    // 0x10, which is Mod2.
    const int perModifier = map->keycodes_per_modifier;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    for (int m = 0; m < 8; ++m)
        for (int k = 0; k < perModifier; ++k)
            for (uint8_t code : numLock)
                if (code != 0 && codes[m * perModifier + k] == code) return static_cast<uint16_t>(1u << m);
    return 0;
}

} // namespace

std::vector<uint8_t> X11KeycodesOf(xcb_connection_t* c, uint32_t keysym) {
    std::vector<uint8_t> out;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    // Both ends count: keycodes 8 to 255 make 248, which fits the request's 8-bit count.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(first), static_cast<uint8_t>(count)), nullptr));
    if (!map) return out;
    const int per = map->keysyms_per_keycode;
    const int total = xcb_get_keyboard_mapping_keysyms_length(map.get());
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int k = 0; k < count && (k + 1) * per <= total; ++k)
        for (int level = 0; level < per && level < 2; ++level)
            if (syms[k * per + level] == keysym) {
                // The break keeps a keycode from being listed twice when both levels give the
                // keysym.
                out.push_back(static_cast<uint8_t>(first + k));
                break;
            }
    return out;
}

std::unique_ptr<X11KeyGrab> X11KeyGrab::Grab(xcb_connection_t* c, uint32_t window, uint32_t keysym,
                                              uint16_t modifiers, std::string* why) {
    auto fail = [&](std::string text) {
        if (why) *why = std::move(text);
        return nullptr;
    };
    if (!c || xcb_connection_has_error(c)) return fail("no X11 connection");
    // The query yields the root of the window's screen and shows that the window exists.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (!tree) return fail("the window is unknown to the X11 display");
    std::unique_ptr<X11KeyGrab> grab(new X11KeyGrab);
    grab->connection_ = c;
    grab->root_ = tree->root;
    grab->modifiers_ = modifiers;
    grab->keycodes_ = X11KeycodesOf(c, keysym);
    if (grab->keycodes_.empty()) return fail("no key of the keyboard gives the hot key");
    const uint16_t numLock = NumLockModifier(c);
    grab->ignored_ = static_cast<uint16_t>(kX11Lock | numLock);
    // The key with Caps Lock and Num Lock in each state: a grab takes the
    // modifier set exactly.
    std::vector<uint16_t> sets = {modifiers, static_cast<uint16_t>(modifiers | kX11Lock)};
    // With Control (0x04) and Num Lock on 0x10 the sets are 0x04, 0x06, 0x14 and 0x16. Without a
    // Num Lock modifier the last two would only repeat the first two.
    if (numLock != 0) {
        sets.push_back(static_cast<uint16_t>(modifiers | numLock));
        sets.push_back(static_cast<uint16_t>(modifiers | numLock | kX11Lock));
    }
    // The requests go out together; each is then checked.
    std::vector<xcb_void_cookie_t> cookies;
    for (uint16_t set : sets)
        for (uint8_t code : grab->keycodes_)
            cookies.push_back(xcb_grab_key_checked(c, 0, grab->root_, set, code, XCB_GRAB_MODE_ASYNC,
                                                   XCB_GRAB_MODE_ASYNC));
    int refused = 0;
    // Every cookie is checked even after a refusal; the last error code wins.
    for (xcb_void_cookie_t cookie : cookies)
        if (Reply<xcb_generic_error_t> error{xcb_request_check(c, cookie)}) refused = error->error_code;
    // Recorded before the outcome is judged, so that Ungrab also releases the combinations that
    // did succeed.
    grab->grabbed_ = sets;
    if (refused != 0) {
        // Ungrabbing a combination another client holds does not touch its grab.
        grab->Ungrab();
        return fail(refused == XCB_ACCESS ? "another program holds the key (X error 10, BadAccess)"
                                          : "the X11 display refused the key grab (X error " +
                                                std::to_string(refused) + ")");
    }
    return grab;
}

X11KeyGrab::~X11KeyGrab() {
    Ungrab();
}

void X11KeyGrab::Ungrab() {
    if (!connection_ || xcb_connection_has_error(connection_)) return;
    for (uint16_t set : grabbed_)
        for (uint8_t code : keycodes_)
            xcb_ungrab_key(connection_, code, root_, set);
    // Emptied so that the destructor, which also runs after a refused Grab, does not ungrab a
    // second time.
    grabbed_.clear();
    // xcb only queues the requests; the flush sends them.
    xcb_flush(connection_);
}

X11KeyGrab::Match X11KeyGrab::Classify(const void* event) const {
    const auto* generic = static_cast<const xcb_generic_event_t*>(event);
    // The top bit marks an event made by SendEvent and is not part of the type.
    const uint8_t type = generic->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return Match::None;
    // Press and release events share one layout.
    const auto* key = static_cast<const xcb_key_press_event_t*>(event);
    if (key->event != root_) return Match::None;
    bool ours = false;
    for (uint8_t code : keycodes_)
        ours = ours || key->detail == code;
    if (!ours) return Match::None;
    // Drops buttons and lock keys: with 0x04 grabbed and Num Lock on 0x10, a state of 0x0116
    // becomes 0x16 and then 0x04, a match.
    const uint16_t held = static_cast<uint16_t>(key->state & kModifierBits & ~ignored_);
    // A release may come after the modifier went up first.
    if (type == XCB_KEY_RELEASE) return Match::Release;
    return held == modifiers_ ? Match::Press : Match::None;
}

} // namespace qd::platform
