// Lineforge's icon on its windows, and the main window's WM_MASK_INPUTBOX:
// posted just before an input box opens, it dresses the box once the box's
// own event loop runs it (wParam 1: the edit shows '*'; lParam 1: the
// application icon at left 11, top 60). The tool lock posts wParam 1 only.
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/main_window/mask_input_box.h"
#include "lineforge/main_window/program_icon.h"
#include "qdlib/records/settings_records.h"
#include "qdui/layout_check.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "tests/lineforge/form_fixture.h"

#include <QApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;

QImage Drawn(const QIcon& icon, int size) {
    return icon.pixmap(size, size).toImage();
}

// The main window has the icon of its own, every other window takes the
// application's, which the main window sets.
TEST_F(MainFormTest, EveryWindowCarriesTheProgramIcon) {
    AddDrives(0);
    QApplication::setWindowIcon(QIcon());
    TMainForm form;
    const auto forms = CreateAuxiliaryForms(&form);
    ASSERT_EQ(forms.size(), 12u);
    const QIcon icon = LineforgeIcon();
    for (int size : {16, 32, 48}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(Drawn(QApplication::windowIcon(), size), Drawn(icon, size));
        for (const auto& f : forms)
            EXPECT_EQ(Drawn(f->windowIcon(), size), Drawn(icon, size)) << f->objectName().toStdString();
    }
    QApplication::setWindowIcon(QIcon());
    EXPECT_EQ(Drawn(form.windowIcon(), 32), Drawn(icon, 32)) << "the main window's own";
}

// Opens a real input box (the Qt dialogs) with the password mode off, so
// what masks it is the message; look runs inside the box's loop, after
// everything posted before it opened, then the box is cancelled.
void OpenInputBox(const std::function<void(QDialog*)>& look) {
    QTimer::singleShot(0, [look] {
        auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!box) {
            ADD_FAILURE() << "no input box in front";
            return;
        }
        look(box);
        box->reject();
    });
    ui::QtPrompt qt;
    qt.InputQuery(nullptr, QStringLiteral("Please Input the Password"), QStringLiteral("Password"), QString(),
                  false);
}

class MaskInputBoxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ui::EnsureTestApplication();
        QApplication::setWindowIcon(LineforgeIcon());
        mainWindow = std::make_unique<QWidget>();
        mainWindow->setObjectName(QStringLiteral("MainForm"));
        mainWindow->show();
        mainWindow->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(mainWindow.get()));
    }
    // Made once the application is (the first test of a process makes it).
    std::unique_ptr<QWidget> mainWindow;
};

TEST_F(MaskInputBoxTest, EachParameterDressesTheBoxInFront) {
    struct Case {
        uint32_t wParam, lParam;
        bool image, masked;
    };
    const Case cases[] = {{1, 0, false, true}, {0, 1, true, false}, {1, 1, true, true}, {0, 0, false, false},
                          {2, 2, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "wParam " << c.wParam << ", lParam " << c.lParam);
        bool looked = false;
        PostMaskInputBox(mainWindow.get(), c.wParam, c.lParam);
        OpenInputBox([&](QDialog* box) {
            looked = true;
            auto* image = box->findChild<QLabel*>(QLatin1String(kInputBoxImageName));
            ASSERT_EQ(image != nullptr, c.image);
            if (image) {
                EXPECT_EQ(image->geometry(), QRect(11, 60, 32, 32));
                EXPECT_TRUE(image->isVisible());
                EXPECT_EQ(image->pixmap().toImage(), Drawn(LineforgeIcon(), 32));
            }
            auto* edit = box->findChild<QLineEdit*>();
            ASSERT_NE(edit, nullptr);
            edit->setText(QStringLiteral("wispy"));
            EXPECT_EQ(edit->displayText(), c.masked ? QStringLiteral("*****") : QStringLiteral("wispy"));
        });
        EXPECT_TRUE(looked);
    }
}

TEST_F(MaskInputBoxTest, WithTheMainWindowInFrontNothingChanges) {
    auto* edit = new QLineEdit(mainWindow.get());
    edit->setText(QStringLiteral("abc"));
    EXPECT_EQ(MaskInputBox(mainWindow.get(), 1, 1), nullptr);
    EXPECT_EQ(mainWindow->findChild<QLabel*>(QLatin1String(kInputBoxImageName)), nullptr);
    EXPECT_EQ(edit->displayText(), QStringLiteral("abc"));
}

// The tool lock's password box, through the window: '*' for each character
// (the message, not the desktop's own password character), no image (the
// lock posts lParam 0), and the right password unlocks.
TEST_F(MainFormTest, TheToolLocksPasswordBoxShowsStarsAndNoImage) {
    AddDrives(0);
    SetIniKey("MPVersion", "1");
    TMainForm form;
    ASSERT_EQ(AP_INIState.MPVersion, 1);
    ui::QtPrompt qt;
    ui::ScopedPrompt useQt(qt);
    bool looked = false;
    // Runs in the box's loop after what the lock posted before the box opened.
    QTimer::singleShot(0, [&] { QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        looked = true;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Please Input the Password"));
        EXPECT_EQ(box->findChild<QLabel*>(QLatin1String(kInputBoxImageName)), nullptr);
        auto* edit = box->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        edit->setText(QStringLiteral("wispy"));
        EXPECT_EQ(edit->displayText(), QStringLiteral("*****"));
        box->accept();
    }); });
    form.findChild<QToolButton*>(QStringLiteral("LockSpeedButton"))->click();
    EXPECT_TRUE(looked);
    EXPECT_EQ(AP_INIState.MPVersion, 0);
}

// The input box with the image (lParam 1) and as the tool lock opens it,
// under each font set: nothing cut or covered, pictures to QD_SHOT_DIR.
TEST_F(MaskInputBoxTest, PasswordBoxTextFit) {
    const char* shots = std::getenv("QD_SHOT_DIR");
    for (uint32_t lParam : {0u, 1u}) {
        SCOPED_TRACE(lParam);
        PostMaskInputBox(mainWindow.get(), 1, lParam);
        OpenInputBox([&](QDialog* box) {
            box->findChild<QLineEdit*>()->setText(QStringLiteral("wispy"));
            // The image lies over the button row's empty left end, beside the buttons.
            const ui::LayeredPairs layered = {{QStringLiteral("QDialogButtonBox"), QLatin1String(kInputBoxImageName)}};
            EXPECT_EQ(ui::LayoutProblems(box, layered).join(u'\n').toStdString(), "");
            if (auto* image = box->findChild<QLabel*>(QLatin1String(kInputBoxImageName))) {
                EXPECT_TRUE(box->rect().contains(image->geometry().adjusted(0, 0, 0, kInputBoxImageAt.x())));
                for (QPushButton* b : box->findChildren<QPushButton*>())
                    EXPECT_FALSE(QRect(b->mapTo(box, QPoint()), b->size()).intersects(image->geometry()))
                        << b->text().toStdString();
            }
            if (shots && *shots)
                ui::SaveWidgetPng(box, QStringLiteral("%1/password-box-lparam%2.png")
                                           .arg(QString::fromLocal8Bit(shots))
                                           .arg(lParam));
        });
    }
}

} // namespace
} // namespace qd::lineforge
