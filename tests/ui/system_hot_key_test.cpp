// The hot key's X11 form (key symbol and modifier bits), and its stand-in
// where the display gives programs no system-wide keys (offscreen here).
#include "qdlib/platform/x11_key_grab.h"
#include "qdui/system_hot_key.h"
#include "qdui/test_app.h"

#include <QGuiApplication>
#include <QShortcut>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

using namespace qd;
using namespace qd::ui;

// Function keys are expected to run on from F1 at 0xffbe: F8 is 0xffbe + 7 = 0xffc5 and F35 is
// 0xffbe + 34 = 0xffe0. Letters map to the lower-case symbol even with Shift, which shows only in
// the modifier bits. Escape has no form, nor has F8 once the keypad modifier is on it.
TEST(SystemHotKey, X11FormOfTheKey) {
    struct Case {
        QKeyCombination key;
        bool has;
        uint32_t keysym;
        uint16_t modifiers;
    };
    const Case cases[] = {
        {QKeyCombination(Qt::ControlModifier, Qt::Key_F8), true, 0xffc5, platform::kX11Control},
        {QKeyCombination(Qt::NoModifier, Qt::Key_F1), true, 0xffbe, 0},
        {QKeyCombination(Qt::NoModifier, Qt::Key_F35), true, 0xffe0, 0},
        {QKeyCombination(Qt::ShiftModifier | Qt::AltModifier, Qt::Key_A), true, 'a',
         platform::kX11Shift | platform::kX11Alt},
        {QKeyCombination(Qt::MetaModifier, Qt::Key_Z), true, 'z', platform::kX11Super},
        {QKeyCombination(Qt::ControlModifier, Qt::Key_5), true, '5', platform::kX11Control},
        {QKeyCombination(Qt::NoModifier, Qt::Key_Escape), false, 0, 0},
        {QKeyCombination(Qt::KeypadModifier, Qt::Key_F8), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key).toString().toStdString());
        uint32_t keysym = 0;
        // Starts with every bit set, so a key without modifiers passes only if the call really
        // writes the 0.
        uint16_t modifiers = 0xffff;
        ASSERT_EQ(X11FormOf(c.key, &keysym, &modifiers), c.has);
        // For a refused key only the return value counts; what the two outputs hold then is left
        // open.
        if (!c.has) continue;
        EXPECT_EQ(keysym, c.keysym);
        EXPECT_EQ(modifiers, c.modifiers);
    }
}

TEST(SystemHotKey, WithoutAnX11DisplayTheKeyIsAShortcutOfTheProgramsWindows) {
    EnsureTestApplication();
    ASSERT_NE(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this case is for other displays";
    QWidget window;
    auto* key = new SystemHotKey(&window, QKeyCombination(Qt::ControlModifier, Qt::Key_F8));
    EXPECT_EQ(key->GetReach(), SystemHotKey::Reach::ProgramWindows);
    EXPECT_TRUE(key->Why().contains(QGuiApplication::platformName())) << key->Why().toStdString();
    ASSERT_NE(key->Shortcut(), nullptr);
    EXPECT_EQ(key->Shortcut()->key(), QKeySequence(Qt::CTRL | Qt::Key_F8));
    EXPECT_EQ(key->Shortcut()->context(), Qt::ApplicationShortcut);
    int fired = 0;
    QObject::connect(key, &SystemHotKey::activated, [&] { ++fired; });
    // Emitting the shortcut's own signal needs no key event, focus or shown window; the count
    // shows that the hot key passes it on once as its own signal.
    Q_EMIT key->Shortcut()->activated();
    EXPECT_EQ(fired, 1);
}

} // namespace
