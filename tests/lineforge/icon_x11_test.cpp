// Lineforge on an X11 display (ctest x11.lineforge: a private Xvfb, Qt's
// xcb platform): the desktop's window list and task bar get the program's
// icon from the main window, and the other windows from the application.
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/program_icon.h"
#include "tests/lineforge/x11_form_fixture.h"
#include "tests/support/x11_client.h"

#include <QApplication>

namespace qd::lineforge {
namespace {

using LineforgeX11 = fixture::X11MainFormTest;

TEST_F(LineforgeX11, TheWindowListShowsTheProgramIconOfEveryWindow) {
    AddDrives(0);
    TMainForm form;
    form.show();
    const auto forms = CreateAuxiliaryForms(&form);
    std::vector<QWidget*> windows = {&form};
    for (const auto& f : forms)
        windows.push_back(f.get());
    for (QWidget* w : windows)
        w->winId(); // the hidden ones get their native window too
    test::SyncQt();
    test::X11OtherClient other;
    const xcb_atom_t netWmIcon = other.Atom("_NET_WM_ICON");
    for (QWidget* w : windows) {
        SCOPED_TRACE(w->objectName().toStdString());
        const auto icons = test::NetWmIcons(other.Property(static_cast<uint32_t>(w->winId()), netWmIcon));
        for (int size : {16, 32, 48}) {
            SCOPED_TRACE(size);
            ASSERT_EQ(icons.count(size), 1u);
            const QImage drawn = LineforgeIcon().pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
            const auto& pixels = icons.at(size);
            ASSERT_EQ(pixels.size(), static_cast<size_t>(size * size));
            bool same = true;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    same = same && pixels[static_cast<size_t>(y * size + x)] == drawn.pixel(x, y);
            EXPECT_TRUE(same);
        }
    }
}

} // namespace
} // namespace qd::lineforge
