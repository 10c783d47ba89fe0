// Flashpush on an X11 display (ctest x11.flashpush: a private Xvfb, Qt's
// xcb platform). Ctrl+F8 is grabbed on the root window: it reaches the
// updater while another program's window has the focus, with Caps Lock on
// too, but not with Shift; a key another program already holds leaves the
// window's shortcut and none of its grabs; the updater holds the key until it closes; the
// desktop's window list gets the program's icon, and the updater's caption
// alone as its title.
#include "tests/flashpush/updater_fixture.h"
#include "tests/support/x11_client.h"

#include "flashpush/main_form.h"
#include "flashpush/program_icon.h"
#include "qdui/prompt.h"
#include "qdui/system_hot_key.h"
#include "qdui/test_app.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTest>

#include <memory>

namespace {

using namespace qd;
using namespace qd::test;
using qd::flashpush::TMainForm;

// Caps Lock, Num Lock (Mod2 on Xvfb's keyboard), both, or neither.
constexpr uint16_t kMod2 = 0x0010;
constexpr uint16_t kLockStates[] = {0, platform::kX11Lock, kMod2, platform::kX11Lock | kMod2};

class FlashpushX11 : public UpdaterWorld {
  protected:
    void SetUp() override {
        ui::EnsureTestApplication();
        if (!OnX11Display()) GTEST_SKIP() << "needs an X11 display: ctest runs it as x11.flashpush on a private Xvfb";
        UpdaterWorld::SetUp();
        other = std::make_unique<X11OtherClient>();
        settle = std::make_unique<X11Settle>(*other);
    }
    void TearDown() override {
        settle.reset();
        other.reset();
        if (OnX11Display()) UpdaterWorld::TearDown();
    }
    // The updater's window, shown, its first show's handler run.
    std::unique_ptr<TMainForm> Show() {
        auto f = std::make_unique<TMainForm>();
        bool shown = false;
        QObject::connect(f.get(), &TMainForm::formShown, [&] { shown = true; });
        f->show();
        while (!shown)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return f;
    }
    static ui::SystemHotKey* HotKey(TMainForm& f) { return f.findChild<ui::SystemHotKey*>("HotKey"); }
    static bool MemoShown(TMainForm& f) { return !f.findChild<QPlainTextEdit*>("MessageMemo")->isHidden(); }

    ui::ScriptedPrompt prompt;
    ui::ScopedPrompt scoped{prompt};
    std::unique_ptr<X11OtherClient> other;
    std::unique_ptr<X11Settle> settle;
};

TEST_F(FlashpushX11, CtrlF8ReachesTheUpdaterWhileAnotherProgramHasTheFocus) {
    auto f = Show();
    ui::SystemHotKey* key = HotKey(*f);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->GetReach(), ui::SystemHotKey::Reach::Desktop) << key->Why().toStdString();
    EXPECT_EQ(key->Shortcut(), nullptr);

    other->TakeFocus();
    ASSERT_EQ(other->Focus(), other->Window());
    // Another key goes to the window that has the focus.
    other->Type(kXkF7, {kXkControlL});
    (*settle)(f.get());
    EXPECT_TRUE(other->Got(kXkF7));
    EXPECT_FALSE(MemoShown(*f));

    other->Type(kXkF8, {kXkControlL});
    (*settle)(f.get());
    EXPECT_TRUE(MemoShown(*f));
    EXPECT_FALSE(other->Got(kXkF8));
    // To the front: the updater's window has the focus now.
    EXPECT_EQ(InputFocus(QtConnection()), static_cast<uint32_t>(f->winId()));

    // With Caps Lock on it is still the hot key.
    other->TakeFocus();
    other->Type(kXkCapsLock);
    other->Type(kXkF8, {kXkControlL});
    other->Type(kXkCapsLock);
    (*settle)(f.get());
    EXPECT_FALSE(MemoShown(*f));
    EXPECT_FALSE(other->Got(kXkF8));

    // With Shift too it is another key: the focused window takes it.
    other->TakeFocus();
    other->Type(kXkF8, {kXkShiftL, kXkControlL});
    (*settle)(f.get());
    EXPECT_FALSE(MemoShown(*f));
    EXPECT_TRUE(other->Got(kXkF8));
}

TEST_F(FlashpushX11, AKeyAnotherProgramHoldsLeavesTheWindowsShortcut) {
    ASSERT_TRUE(other->Grab(kXkF8, platform::kX11Control));
    auto f = Show();
    ui::SystemHotKey* key = HotKey(*f);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetReach(), ui::SystemHotKey::Reach::ProgramWindows);
    EXPECT_TRUE(key->Why().contains("BadAccess")) << key->Why().toStdString();
    ASSERT_NE(key->Shortcut(), nullptr);
    // Nothing of the refused grab stays: the key with Caps Lock or Num Lock
    // is free for any program.
    for (uint16_t locks : kLockStates) {
        if (locks == 0) continue;
        const auto held = static_cast<uint16_t>(platform::kX11Control | locks);
        EXPECT_TRUE(other->Grab(kXkF8, held)) << locks;
        other->Ungrab(kXkF8, held);
    }

    // The other program's grab takes the key, whoever has the focus.
    other->TakeFocus();
    other->Type(kXkF8, {kXkControlL});
    (*settle)(f.get());
    EXPECT_TRUE(other->Got(kXkF8));
    EXPECT_FALSE(MemoShown(*f));

    // Once it lets the key go, the updater's window takes it while it has the focus.
    other->Ungrab(kXkF8, platform::kX11Control);
    f->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.get()));
    other->Type(kXkF8, {kXkControlL});
    (*settle)(f.get());
    EXPECT_TRUE(MemoShown(*f));
}

TEST_F(FlashpushX11, TheUpdaterHoldsTheKeyUntilItCloses) {
    {
        TMainForm f;
        ASSERT_EQ(HotKey(f)->GetReach(), ui::SystemHotKey::Reach::Desktop) << HotKey(f)->Why().toStdString();
        for (uint16_t locks : kLockStates)
            EXPECT_FALSE(other->Grab(kXkF8, static_cast<uint16_t>(platform::kX11Control | locks))) << locks;
    }
    for (uint16_t locks : kLockStates)
        EXPECT_TRUE(other->Grab(kXkF8, static_cast<uint16_t>(platform::kX11Control | locks))) << locks;
}

TEST_F(FlashpushX11, TheWindowListShowsTheProgramIcon) {
    auto f = Show();
    SyncQt();
    const auto icons = NetWmIcons(other->Property(static_cast<uint32_t>(f->winId()), other->Atom("_NET_WM_ICON")));
    for (int size : {16, 32, 48}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(icons.count(size), 1u);
        const QImage drawn =
            flashpush::FlashpushIcon().pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
        const auto& pixels = icons.at(size);
        ASSERT_EQ(pixels.size(), static_cast<size_t>(size * size));
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                ASSERT_EQ(pixels[static_cast<size_t>(y * size + x)], drawn.pixel(x, y)) << x << "," << y;
    }
}

// The title the desktop gets is the window's caption, nothing after it
// (as Lineforge's windows since it names itself as Flashpush does).
TEST_F(FlashpushX11, TheDesktopGetsTheCaptionAloneAsTitle) {
    auto f = Show();
    SyncQt();
    const std::string title = other->Text(static_cast<uint32_t>(f->winId()), other->Atom("_NET_WM_NAME"));
    EXPECT_FALSE(title.empty());
    EXPECT_EQ(title, f->windowTitle().toStdString());
}

} // namespace
