// Lineforge on an X11 display (ctest x11.lineforge: a private Xvfb, Qt's
// xcb platform): the title the desktop gets for each window and box is the
// window's own caption alone, as the window manager shows it (nothing of
// the program's name after it, which a title bar would cut in the middle).
#include "lineforge/aux_windows/about_form.h"
#include "lineforge/aux_windows/barcode_dialog.h"
#include "lineforge/aux_windows/device_info_form.h"
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/aux_windows/auto_map_form.h"
#include "lineforge/power_board/zedivo_form.h"
#include "tests/lineforge/x11_form_fixture.h"
#include "tests/support/x11_client.h"

#include <QApplication>
#include <QDialog>
#include <QTimer>

#include <functional>
#include <string>

namespace qd::lineforge {
namespace {

class LineforgeTitlesX11 : public fixture::X11MainFormTest {
  protected:
    // The title the desktop has for the window (its EWMH name; the older
    // WM_NAME, which a window manager without EWMH reads, says the same).
    std::string TitleOf(QWidget* w) {
        const auto id = static_cast<uint32_t>(w->winId());
        test::SyncQt();
        const std::string title = other_.Text(id, other_.Atom("_NET_WM_NAME"));
        EXPECT_EQ(other_.Text(id, XCB_ATOM_WM_NAME), title) << w->objectName().toStdString();
        return title;
    }
    // The desktop's title of the box that open() opens (read once the box
    // is up; the box is then closed as by its close button).
    std::string BoxTitle(const std::function<void()>& open) {
        std::string title = "<no box>";
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            poll.stop();
            title = TitleOf(box);
            box->done(QDialog::Rejected);
        });
        poll.start();
        open();
        return title;
    }
    test::X11OtherClient other_;
};

TEST_F(LineforgeTitlesX11, EveryWindowAndBoxGivesTheDesktopItsOwnCaptionAlone) {
    AddDrives(1);
    TMainForm form;
    form.show();
    const QString caption = form.windowTitle();
    ASSERT_TRUE(caption.startsWith(QStringLiteral("Telun QRT820x "))) << caption.toStdString();
    EXPECT_EQ(TitleOf(&form), caption.toStdString());

    // Every window of the program, hidden ones too, with its own caption.
    const auto forms = CreateAuxiliaryForms(&form);
    std::vector<QWidget*> windows;
    for (const auto& f : forms)
        windows.push_back(f.get());
    windows.push_back(g_AutoMapForm);
    windows.push_back(form.findChild<QWidget*>(QStringLiteral("TMCFolderForm")));
    int captioned = 0;
    for (QWidget* w : windows) {
        ASSERT_NE(w, nullptr);
        SCOPED_TRACE(w->objectName().toStdString());
        // (The About window takes its caption when it opens: below.)
        if (w->windowTitle().isEmpty()) continue;
        ++captioned;
        EXPECT_EQ(TitleOf(w), w->windowTitle().toStdString());
    }
    EXPECT_EQ(captioned, static_cast<int>(windows.size()) - 1);
    TBarcodeInputBoxForm* barcode = nullptr;
    TDeviceInfoForm* info = nullptr;
    TAboutForm* about = nullptr;
    TZediVOForm* board = nullptr;
    for (QWidget* w : windows) {
        if (auto* b = dynamic_cast<TBarcodeInputBoxForm*>(w)) barcode = b;
        if (auto* d = dynamic_cast<TDeviceInfoForm*>(w)) info = d;
        if (auto* a = dynamic_cast<TAboutForm*>(w)) about = a;
        if (auto* z = dynamic_cast<TZediVOForm*>(w)) board = z;
    }
    ASSERT_TRUE(barcode && info && about && board);
    // The captions the windows take when they open.
    barcode->SetRequest(BARCODE_ASK_SN, 15, 16);
    barcode->show();
    barcode->FormShow();
    EXPECT_EQ(TitleOf(barcode), "Please input the SN(Port15)");
    barcode->hide();
    info->nDevice = 1;
    info->nPort = 0;
    info->FormShow();
    EXPECT_EQ(TitleOf(info), "Device Info. Device 1, Port 0");
    about->show();
    EXPECT_EQ(TitleOf(about), "About Telun Grendo MP/Sorting Tool");
    about->hide();

    // The boxes, as the operator meets them.
    ui::QtPrompt qt;
    ui::ScopedPrompt useQt(qt);
    AP_INIState.MPVersion = 1;
    EXPECT_EQ(BoxTitle([&] { form.LockSpeedButtonClick(true); }), "Please Input the Password");
    EXPECT_EQ(BoxTitle([&] { board->FormCloseQuery(); }), "YES/NO");
    EXPECT_EQ(BoxTitle([&] { ui::GetPrompt().Error(&form, QStringLiteral("Check Thermal setting fail!")); }), "Error");
    // A plain message has the program's caption.
    EXPECT_EQ(BoxTitle([&] { ui::GetPrompt().ShowMessage(&form, QStringLiteral("Done")); }), caption.toStdString());
}

} // namespace
} // namespace qd::lineforge
