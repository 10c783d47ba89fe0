// The updater's window offscreen: settings at start and exit, the mode menu,
// the hidden controls, the hot key, the list and an update through it.
#include "tests/flashpush/updater_fixture.h"
#include "tests/support/hanging_clock.h"

#include "flashpush/fw_check.h"
#include "flashpush/main_form.h"
#include "flashpush/program_icon.h"
#include "qdui/layout_check.h"
#include "qdui/prompt.h"
#include "qdui/system_hot_key.h"
#include "qdui/test_app.h"
#include "qdui/widgets.h"
#include "tests/support/box_look.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <cstdlib>
#include <stdexcept>
#include <string>

using namespace qd;
using namespace qd::test;
using namespace qd::flashpush;

namespace {

class Window : public UpdaterWorld {
  protected:
    void SetUp() override {
        ui::EnsureTestApplication();
        UpdaterWorld::SetUp();
        scoped = std::make_unique<ui::ScopedPrompt>(prompt);
    }
    void TearDown() override {
        scoped.reset();
        UpdaterWorld::TearDown();
    }
    // The window as the operator meets it, on a screen of 1600 x 1000 (the
    // offscreen platform's own is 800 pixels wide, narrower than the
    // window): the design's width, centred.
    std::unique_ptr<TMainForm> Open() {
        auto f = std::make_unique<TMainForm>();
        const QRect screen(0, 0, 1600, 1000);
        f->ScreenArea = [screen] { return std::optional<QRect>(screen); };
        f->setGeometry((screen.width() - 980) / 2, (screen.height() - kFormHeight) / 2, 980, kFormHeight);
        f->FormShow();
        return f;
    }
    template <class T> static T* Find(QWidget* w, const char* name) {
        T* c = w->findChild<T*>(name);
        if (!c) throw std::runtime_error(std::string("no control ") + name);
        return c;
    }
    void WriteIni(const std::string& text) { WriteFile(ToolFile("Update.ini"), {text.begin(), text.end()}); }
    // USB mode, the window opened with the three bridged drives listed and
    // the second row checked. That row's port.
    int OpenWithTheSecondRowChecked(std::unique_ptr<TMainForm>& f) {
        WriteIni("[DeviceSetting]\r\nEnUSBInterface=1\r\n");
        f = Open();
        auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
        if (list->topLevelItemCount() != 3) throw std::runtime_error("the three bridged drives not listed");
        list->topLevelItem(1)->setCheckState(0, Qt::Checked);
        return f->Devices()[1].port;
    }
    // USB mode, the second row's drive updated to revision: the window
    // opened, Update clicked and the worker ended, its result still queued.
    // The updated drive's name.
    std::string UpdateUpToItsResult(std::unique_ptr<TMainForm>& f, const char* revision) {
        const int port = OpenWithTheSecondRowChecked(f);
        prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage(revision)))));
        f->UpdateButtonClick();
        f->Flow().WaitForWorker();
        for (const char* name : kBridgeNames)
            if (world->DriveAtPath(AP_Instance[port].pDevicePath) == drives.at(name)) return name;
        throw std::runtime_error("the updated drive not found");
    }

    ui::ScriptedPrompt prompt;
    std::unique_ptr<ui::ScopedPrompt> scoped;
};

TEST_F(Window, FirstStartComesUpInPcieMode) {
    auto f = Open();
    EXPECT_TRUE(std::filesystem::exists(ToolFile("Update.ini")));
    EXPECT_EQ(f->windowTitle(), "TL QRT820x Updater PCIe Tool V0.10");
    EXPECT_TRUE(Find<QAction>(f.get(), "PCIe1")->isChecked());
    EXPECT_FALSE(Find<QAction>(f.get(), "USB1")->isChecked());
    EXPECT_FALSE(Find<QAction>(f.get(), "PackageBin")->isVisible());
    EXPECT_TRUE(Find<QPlainTextEdit>(f.get(), "MessageMemo")->isHidden());
    EXPECT_TRUE(Find<QCheckBox>(f.get(), "Modify_FW_Revision")->isHidden());
    EXPECT_TRUE(Find<ui::LabeledEdit>(f.get(), "FW_Revision_LabeledEdit")->isHidden());
    EXPECT_EQ(Find<ui::LabeledEdit>(f.get(), "FW_Revision_LabeledEdit")->Text(), "0.0");
    EXPECT_EQ(f->height(), kFormHeight);
    auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->headerItem()->text(0), "Disk");
    EXPECT_EQ(list->headerItem()->text(7), "Status");
    EXPECT_EQ(list->topLevelItem(0)->text(5), " PCIe ");
    EXPECT_EQ(list->topLevelItem(0)->text(0).toInt(), f->Devices()[0].driveNumber);
    EXPECT_TRUE(prompt.Calls().empty());
}

TEST_F(Window, ModeAndRevisionControlsAreSavedAtExit) {
    {
        auto f = Open();
        Find<QAction>(f.get(), "USB1")->trigger();
        EXPECT_EQ(f->windowTitle(), "TL QRT820x Updater USB Tool V0.10");
        Find<QCheckBox>(f.get(), "Modify_FW_Revision")->setChecked(true);
        Find<ui::LabeledEdit>(f.get(), "FW_Revision_LabeledEdit")->SetText("REV12345X");
    }
    const std::string ini = FileText(ToolFile("Update.ini"));
    EXPECT_NE(ini.find("EnUSBInterface=1\r\n"), std::string::npos);
    EXPECT_NE(ini.find("ModifyFWV=1\r\n"), std::string::npos);
    EXPECT_NE(ini.find("FWVersion=REV12345\r\n"), std::string::npos) << "at most 8 characters";
    auto f = Open();
    EXPECT_TRUE(Find<QAction>(f.get(), "USB1")->isChecked());
    EXPECT_TRUE(Find<QCheckBox>(f.get(), "Modify_FW_Revision")->isChecked());
    EXPECT_EQ(Find<ui::LabeledEdit>(f.get(), "FW_Revision_LabeledEdit")->Text(), "REV12345");
    auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
    ASSERT_EQ(list->topLevelItemCount(), 3);
    EXPECT_EQ(list->topLevelItem(0)->text(6), "QRTS1040.bin");
    EXPECT_EQ(list->topLevelItem(0)->text(5), " USB ");
}

TEST_F(Window, HandEditedKeysAndPackBin) {
    WriteIni("[DeviceSetting]\r\nPackBin=1\r\nEnCheckVID=1\r\nVID=oops\r\nOneBin=1\r\n");
    {
        auto f = Open();
        EXPECT_TRUE(Find<QAction>(f.get(), "PackageBin")->isVisible());
        EXPECT_TRUE(prompt.Messages().size() == 1 && prompt.Messages()[0].contains("'oops'"));
        EXPECT_EQ(f->Settings().VID, 0);
        EXPECT_EQ(f->Settings().OneBin, 1);
    }
    const std::string ini = FileText(ToolFile("Update.ini"));
    EXPECT_NE(ini.find("EnCheckVID=1\r\nVID=oops\r\nOneBin=1\r\n"), std::string::npos) << ini;
}

// The window's first show paints before the device scan: show() returns with
// the list empty and the mode not yet applied; the queued show handler scans
// once (a later show does not scan again).
TEST_F(Window, TheFirstShowScansOnceTheWindowIsUp) {
    WriteIni("[DeviceSetting]\r\nEnUSBInterface=1\r\n");
    TMainForm f;
    int handled = 0;
    QObject::connect(&f, &TMainForm::formShown, [&] { ++handled; });
    auto* list = Find<QTreeWidget>(&f, "DeviceListView");
    f.show();
    EXPECT_TRUE(f.isVisible());
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(list->topLevelItemCount(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(Find<QAction>(&f, "USB1")->isChecked());
    const int rows = list->topLevelItemCount();
    EXPECT_GT(rows, 0);
    EXPECT_EQ(static_cast<size_t>(rows), f.Devices().size());
    f.hide();
    f.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(handled, 1);
}

TEST_F(Window, HotKeyTogglesTheMemoThatKeepsItsLines) {
    auto f = Open();
    auto* memo = Find<QPlainTextEdit>(f.get(), "MessageMemo");
    f->show();
    f->OnHotKey();
    EXPECT_FALSE(memo->isHidden());
    f->OnHotKey();
    EXPECT_TRUE(memo->isHidden());
}

// The program's icon is the window's and the application's, at each size.
TEST_F(Window, TheWindowAndTheApplicationCarryTheProgramIcon) {
    auto f = Open();
    const QIcon icon = FlashpushIcon();
    for (int size : {16, 32, 48}) {
        SCOPED_TRACE(size);
        const QImage drawn = icon.pixmap(size, size).toImage();
        EXPECT_EQ(f->windowIcon().pixmap(size, size).toImage(), drawn);
        EXPECT_EQ(QApplication::windowIcon().pixmap(size, size).toImage(), drawn);
    }
}

// Without an X11 display (offscreen here) Ctrl+F8 is the window's shortcut:
// pressed in the window it toggles the memo; another key does nothing.
TEST_F(Window, OffscreenCtrlF8WorksInTheFocusedWindow) {
    auto f = Open();
    auto* key = f->findChild<ui::SystemHotKey*>("HotKey");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->GetReach(), ui::SystemHotKey::Reach::ProgramWindows);
    auto* memo = Find<QPlainTextEdit>(f.get(), "MessageMemo");
    f->show();
    f->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.get()));
    QTest::keyClick(f.get(), Qt::Key_F8, Qt::ControlModifier);
    EXPECT_FALSE(memo->isHidden());
    QTest::keyClick(f.get(), Qt::Key_F7, Qt::ControlModifier);
    QTest::keyClick(f.get(), Qt::Key_F8, Qt::ShiftModifier);
    EXPECT_FALSE(memo->isHidden());
    QTest::keyClick(f.get(), Qt::Key_F8, Qt::ControlModifier);
    EXPECT_TRUE(memo->isHidden());
}

TEST_F(Window, UpdateThroughTheWindow) {
    WriteIni("[DeviceSetting]\r\nEnUSBInterface=1\r\n");
    auto f = Open();
    auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
    ASSERT_EQ(list->topLevelItemCount(), 3);
    list->topLevelItem(1)->setCheckState(0, Qt::Checked);
    const int port = f->Devices()[1].port;
    const std::string image = Image("fw.bin", FittingImage("WINREV01"));
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(image)));
    auto* update = Find<QPushButton>(f.get(), "UpdateButton");
    update->click();
    EXPECT_FALSE(update->isEnabled()) << "locked while the worker runs";
    // A close meanwhile is refused with the reason; the window stays.
    EXPECT_FALSE(f->close());
    EXPECT_EQ(prompt.Messages().back(), QString::fromLatin1(kMsgCloseDuringUpdate));
    EXPECT_FALSE(Find<QPushButton>(f.get(), "ScanDiskBtn")->isEnabled());
    EXPECT_FALSE(f->menuBar()->actions().front()->isEnabled());
    f->Flow().WaitForWorker();
    QCoreApplication::processEvents();
    EXPECT_EQ(list->topLevelItem(1)->text(7), "Pass");
    EXPECT_TRUE(update->isEnabled());
    EXPECT_TRUE(f->menuBar()->actions().front()->isEnabled());
    EXPECT_TRUE(Find<QPlainTextEdit>(f.get(), "MessageMemo")->toPlainText().contains("Update Successful!"));
    bool updated = false;
    for (const char* name : kBridgeNames)
        if (world->DriveAtPath(AP_Instance[port].pDevicePath) == drives.at(name))
            updated = Revision(name) == "WINREV01";
    EXPECT_TRUE(updated);
    // The updated row shows the drive's new revision at once.
    EXPECT_EQ(list->topLevelItem(1)->text(3), "WINREV01");
    Find<QPushButton>(f.get(), "ScanDiskBtn")->click();
    EXPECT_TRUE(prompt.Messages().back().contains("Device scan is finished"));
    EXPECT_EQ(list->topLevelItem(1)->text(3), "WINREV01");
}

TEST_F(Window, PackerFromTheMenu) {
    WriteIni("[DeviceSetting]\r\nPackBin=1\r\n");
    auto f = Open();
    const std::string a = Image("a.bin", FittingImage("A")), b = Image("b.bin", FittingImage("B"));
    prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(a + "\n" + b)));
    Find<QAction>(f.get(), "PackageBin")->trigger();
    // Several files through the one several-file dialog.
    ASSERT_EQ(prompt.Calls().size(), 1u);
    EXPECT_EQ(prompt.Calls()[0].kind, ui::PromptCall::Kind::OpenFiles);
    EXPECT_EQ(ReadFile(ToolFile("Test.bin")).size(), 2u * image_layout::PACKAGE_SLOT);
    EXPECT_TRUE(prompt.Messages().empty()) << "no message on success";

    // 21 files: the packer's refusal reaches the operator.
    QStringList many;
    for (int i = 0; i < 21; ++i)
        many << QString::fromStdString(a);
    std::filesystem::remove(ToolFile("Test.bin"));
    prompt.Clear();
    prompt.Queue(ui::PromptAnswer::Text(many.join('\n')));
    Find<QAction>(f.get(), "PackageBin")->trigger();
    EXPECT_EQ(prompt.Messages(), std::vector<QString>({QString::fromStdString(kPackOver20)}));
    EXPECT_FALSE(std::filesystem::exists(ToolFile("Test.bin")));
}

// Every column as wide as its caption and its cells at 13 pt (the design's
// width, or more where this desktop's font or a drive's text needs it; model
// and serial give way down to their own texts), Status in view; the tool
// tips carry the whole texts as a supplement.
TEST_F(Window, EveryColumnHoldsItsCaptionAndCellsWithStatusInView) {
    WriteIni("[DeviceSetting]\r\nEnUSBInterface=1\r\n");
    auto f = Open();
    auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
    ASSERT_GT(list->topLevelItemCount(), 0);
    f->show();
    QCoreApplication::processEvents();
    QAbstractItemView* view = list;
    const int design[] = {40, 220, 170, 100, 100, 100, 100, 100};
    int total = 0;
    for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE(list->headerItem()->text(c).toStdString());
        total += list->columnWidth(c);
        EXPECT_EQ(list->font().pointSize(), 13);
        if (c != 1 && c != 2) {
            EXPECT_GE(list->columnWidth(c), design[c]);
        }
        EXPECT_GE(list->columnWidth(c), list->header()->sectionSizeHint(c)) << "caption cut";
        EXPECT_GE(list->columnWidth(c), view->sizeHintForColumn(c)) << "a cell cut";
    }
    EXPECT_LE(total, list->viewport()->width()) << "Status hides behind the scroll bar";
    QTreeWidgetItem* row = list->topLevelItem(0);
    EXPECT_TRUE(row->text(6).endsWith(".bin")) << row->text(6).toStdString();
    for (int c : {3, 6})
        EXPECT_EQ(row->toolTip(c), row->text(c)) << c;

    // The widest bin name (eight characters and ".bin") widens its column at
    // once; model and serial give up what that takes, never below their own
    // texts.
    row->setText(6, QStringLiteral("WWWWWWWW.bin"));
    EXPECT_GE(list->columnWidth(6), view->sizeHintForColumn(6));
    total = 0;
    for (int c = 0; c < 8; ++c) {
        total += list->columnWidth(c);
        EXPECT_GE(list->columnWidth(c), view->sizeHintForColumn(c)) << c;
    }
    EXPECT_LE(total, list->viewport()->width());
    QString error;
    const char* shots = std::getenv("QD_SHOT_DIR");
    if (shots) ui::SaveWidgetPng(f.get(), QString(shots) + "/flashpush_list.png", &error);
}

// The window stays on its screen: it opens within it (the design's width
// where the screen holds it), widens for a long model no further than the
// screen and never past its edge, gives back what it widened by when the
// rows need less, and where the screen does not hold a model whole, the
// model column elides it (the whole text its cell's hint) with Status in
// view.
TEST_F(Window, TheWindowWidensWithinItsScreenAndGivesItBack) {
    WriteIni("[DeviceSetting]\r\nEnUSBInterface=1\r\n");
    {
        // On the screen it opens on (the platform's own).
        TMainForm real;
        real.FormShow();
        real.show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(real.screen()->availableGeometry().contains(real.frameGeometry()))
            << real.frameGeometry().x() << "+" << real.frameGeometry().width();
    }
    auto f = Open();
    auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
    ASSERT_GT(list->topLevelItemCount(), 0);
    const auto statusInView = [&] {
        int total = 0;
        for (int c = 0; c < list->columnCount(); ++c)
            total += list->columnWidth(c);
        return total <= list->viewport()->width();
    };
    // A screen of 1200 pixels beside another: the window at 312, the
    // design's width.
    const QRect area(100, 0, 1200, 900);
    f->ScreenArea = [area] { return std::optional<QRect>(area); };
    f->setGeometry(312, 40, 980, kFormHeight);
    f->show();
    QCoreApplication::processEvents();
    const int start = f->width();
    ASSERT_LE(start, area.width());
    QTreeWidgetItem* row = list->topLevelItem(0);
    const QString own = row->text(1);
    QAbstractItemView* view = list;
    const struct {
        QString model;
        bool whole;
        const char* png;
    } cases[] = {
        {QStringLiteral("QRT8204 NVMe SSD 2TB Gen4x4 M.2 2280 Pro"), true, "flashpush_long_model.png"},
        {QString(40, u'W'), false, "flashpush_widest_model.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.toStdString());
        ASSERT_EQ(c.model.size(), 40);
        row->setText(1, c.model);
        row->setToolTip(1, c.model);
        QCoreApplication::processEvents();
        EXPECT_TRUE(area.contains(f->frameGeometry()))
            << f->frameGeometry().x() << "+" << f->frameGeometry().width() << " in the screen's area";
        EXPECT_TRUE(statusInView()) << "Status hides behind the scroll bar";
        EXPECT_GT(f->width(), start) << "widened for the model";
        EXPECT_GE(list->columnWidth(1), list->header()->sectionSizeHint(1)) << "its caption whole";
        if (c.whole) {
            EXPECT_GE(list->columnWidth(1), view->sizeHintForColumn(1)) << "the model whole";
        } else {
            EXPECT_EQ(f->frameGeometry().width(), area.width()) << "as wide as the screen";
            EXPECT_LT(list->columnWidth(1), view->sizeHintForColumn(1)) << "the model elided";
            EXPECT_EQ(row->toolTip(1), c.model) << "its hint whole";
        }
        if (const char* shots = std::getenv("QD_SHOT_DIR"))
            ui::SaveWidgetPng(f.get(), QString(shots) + "/" + c.png);
    }
    row->setText(1, own);
    row->setToolTip(1, own);
    QCoreApplication::processEvents();
    EXPECT_EQ(f->width(), start) << "what it widened by given back";
    EXPECT_TRUE(area.contains(f->frameGeometry()));
    EXPECT_TRUE(statusInView());
}

// On a small screen (800 x 600) with the widest texts in every column the
// window is as wide as the screen and Status stays in view, whole: the
// columns but Status give way, their cells elided with their whole texts
// as hints (and, narrower than the captions need, their captions too). On a
// large one (1600 x 1000) the window widens for the texts up to the screen's
// width; on a larger one (2560 x 1440) it widens only as far as the texts
// need, about its centre: opened centred, it stays centred. With its drive's
// own texts back it narrows to its width again, still centred.
TEST_F(Window, StatusStaysInViewOnASmallScreenAndAWidenedWindowStaysCentred) {
    WriteIni("[DeviceSetting]\r\nEnUSBInterface=1\r\n");
    const QString widest[] = {QStringLiteral("16"),
                              QString(40, u'W'),
                              QString(20, u'W'),
                              QStringLiteral("WWWWWWWW"),
                              QStringLiteral("16384.00"),
                              QStringLiteral("USB (RTL9210)"),
                              QStringLiteral("WWWWWWWW.bin"),
                              QStringLiteral("Updating...")};
    for (const QRect area : {QRect(0, 0, 800, 600), QRect(0, 0, 1600, 1000), QRect(0, 0, 2560, 1440)}) {
        SCOPED_TRACE(testing::Message() << area.width() << "x" << area.height());
        auto f = Open();
        auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
        ASSERT_GT(list->topLevelItemCount(), 0);
        f->ScreenArea = [area] { return std::optional<QRect>(area); };
        const int width = std::min(980, area.width());
        f->setGeometry(area.x() + (area.width() - width) / 2, area.y() + (area.height() - kFormHeight) / 2, width,
                       kFormHeight);
        f->show();
        QCoreApplication::processEvents();
        QTreeWidgetItem* row = list->topLevelItem(0);
        const int opened = f->width();
        QStringList own;
        for (int c = 0; c < 8; ++c) {
            own << row->text(c);
            row->setText(c, widest[c]);
            row->setToolTip(c, widest[c]);
        }
        QCoreApplication::processEvents();
        const auto expectCentred = [&](const char* when) {
            EXPECT_TRUE(area.contains(f->frameGeometry()))
                << when << ": " << f->frameGeometry().x() << "+" << f->frameGeometry().width() << " in the screen's area";
            const int centre = f->frameGeometry().center().x();
            EXPECT_LE(std::abs(centre - area.center().x()), 1)
                << when << ": not centred: " << f->frameGeometry().x() << "+" << f->frameGeometry().width();
        };
        int total = 0;
        for (int c = 0; c < list->columnCount(); ++c) {
            total += list->columnWidth(c);
            // On the large screen every caption whole; on the small one the
            // others give way even below theirs, Status's whole.
            if (area.width() >= 1000 || c == 7) {
                EXPECT_GE(list->columnWidth(c), list->header()->sectionSizeHint(c)) << c << ": its caption cut";
            }
        }
        EXPECT_LE(total, list->viewport()->width()) << "Status hides behind the scroll bar";
        QAbstractItemView* view = list;
        EXPECT_GE(list->columnWidth(7), view->sizeHintForColumn(7)) << "Status cut";
        if (area.width() > 1600) {
            EXPECT_GT(f->width(), opened) << "the window did not widen for its texts";
            EXPECT_LT(f->frameGeometry().width(), area.width()) << "widened past what its texts need";
        }
        expectCentred("widened");
        if (const char* shots = std::getenv("QD_SHOT_DIR"))
            ui::SaveWidgetPng(f.get(), QStringLiteral("%1/flashpush_widest_%2x%3.png")
                                           .arg(QString::fromLocal8Bit(shots))
                                           .arg(area.width())
                                           .arg(area.height()));
        for (int c = 0; c < 8; ++c) {
            row->setText(c, own[c]);
            row->setToolTip(c, own[c]);
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(f->width(), opened) << "it did not give back what it widened by";
        expectCentred("narrowed");
    }
}

// Every control by its design name with its caption: the panels and what
// they hold, the buttons from the left, the hidden revision controls and the
// menus.
TEST_F(Window, EveryControlCarriesItsDesignedNameAndCaption) {
    auto f = Open();
    EXPECT_EQ(Find<QTreeWidget>(f.get(), "DeviceListView")->parentWidget(),
              Find<QWidget>(f.get(), "TopPanel"));
    QWidget* bottom = Find<QWidget>(f.get(), "BottomPanel");
    EXPECT_EQ(Find<QPlainTextEdit>(f.get(), "MessageMemo")->parentWidget(), bottom);
    f->show();
    QCoreApplication::processEvents();
    int left = -1;
    for (auto [name, caption] :
         {std::pair{"ScanDiskBtn", "ScanDisk"}, std::pair{"UpdateButton", "Update Firmware"},
          std::pair{"CloseButton", "Exit"}}) {
        SCOPED_TRACE(name);
        auto* b = Find<QPushButton>(f.get(), name);
        EXPECT_EQ(b->text().toStdString(), caption);
        EXPECT_EQ(b->parentWidget(), bottom);
        EXPECT_GT(b->x(), left) << "in that order from the left";
        left = b->x();
    }
    f->hide();
    EXPECT_EQ(Find<QCheckBox>(f.get(), "Modify_FW_Revision")->text(), "Modify FW Revision");
    EXPECT_EQ(Find<ui::LabeledEdit>(f.get(), "FW_Revision_LabeledEdit")->Caption(), "FW Revision");
    EXPECT_EQ(Find<QCheckBox>(f.get(), "SetCAChk")->text(), "Modify CA");
    for (const char* hidden : {"Modify_FW_Revision", "FW_Revision_LabeledEdit", "SetCAChk", "CALabeledEdit"})
        EXPECT_TRUE(Find<QWidget>(f.get(), hidden)->isHidden()) << hidden;
    EXPECT_EQ(f->menuBar()->objectName(), "MainMenu");
    QStringList menus;
    for (QAction* menu : f->menuBar()->actions()) {
        menus << menu->text();
        for (QAction* item : menu->menu()->actions())
            menus << (item->isSeparator() ? QStringLiteral("-") : item->objectName() + ":" + item->text());
    }
    EXPECT_EQ(menus, (QStringList{"File", "ScanDisk1:Scan Disk", "PackageBin:Pack Bin Files",
                                  "UpdaterFirmware1:Updater Firmware", "-", "Exit1:Exit", "Tool",
                                  "PCIe1:PCIe", "USB1:USB"}));
}

TEST_F(Window, SavesAPicture) {
    auto f = Open();
    QString error;
    EXPECT_TRUE(ui::SaveWidgetPng(f.get(), QString::fromStdString(ToolFile("shot.png")), &error))
        << error.toStdString();
    EXPECT_GT(std::filesystem::file_size(ToolFile("shot.png")), 1000u);
}

} // namespace

namespace {

// The window at its size in both modes, with the drives listed and an image
// chosen: every caption whole, no control over another, every column in
// view (pictures to QD_SHOT_DIR when it is set).
using TextFitTest = Window;
TEST_F(TextFitTest, EveryCaptionShowsWholeAndNoControlLiesOverAnother) {
    const char* shots = std::getenv("QD_SHOT_DIR");
    for (const char* mode : {"PCIe1", "USB1"}) {
        SCOPED_TRACE(mode);
        // Each mode lists its own drives: the bridges' rows carry bin names.
        const bool usb = std::string(mode) == "USB1";
        WriteIni(usb ? "[DeviceSetting]\r\nEnUSBInterface=1\r\n" : "[DeviceSetting]\r\nEnUSBInterface=0\r\n");
        auto f = Open();
        f->show();
        auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
        ASSERT_GT(list->topLevelItemCount(), 0);
        if (usb) {
            EXPECT_TRUE(list->topLevelItem(0)->text(6).endsWith(".bin")) << list->topLevelItem(0)->text(6).toStdString();
        }
        const QStringList problems =
            ui::LayoutProblemsOfEveryPage(f.get(), QStringLiteral("fp_%1").arg(mode), shots ? shots : "");
        EXPECT_EQ(problems, QStringList()) << problems.join('\n').toStdString();
        f->hide();
    }
}

// The box of a drive plugged again since the scan, as the window opens it
// at Update: its text whole, no control over another, within a 1024 x 768
// screen (picture to QD_SHOT_DIR when it is set).
TEST_F(TextFitTest, TheBoxThatAsksForARescanShowsItsTextWhole) {
    std::unique_ptr<TMainForm> f;
    const int port = OpenWithTheSecondRowChecked(f);
    f->show();
    std::string name;
    for (const char* n : kBridgeNames)
        if (world->DriveAtPath(AP_Instance[port].pDevicePath) == drives.at(n)) name = n;
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(world->Unplug(name));
    ASSERT_TRUE(world->Plug(name));
    const BoxLook look = LookAtBox([&] { Find<QPushButton>(f.get(), "UpdateButton")->click(); }, "fp_box_drive_left");
    ASSERT_TRUE(look.opened);
    EXPECT_EQ(look.text, QString::asprintf(kMsgDriveLeft, f->Devices()[1].driveNumber));
    EXPECT_EQ(look.problems, QStringList()) << look.problems.join('\n').toStdString();
    EXPECT_LE(look.size.width(), 1024);
    EXPECT_LE(look.size.height(), 768);
    EXPECT_TRUE(Find<QPushButton>(f.get(), "UpdateButton")->isEnabled()) << "the window unlocked";
}

} // namespace
// The device handlers' drive commands run as jobs: while a drive's command
// hangs, a 100 ms timer on the window's thread keeps firing; once the drive
// gives up, the handler goes on to its end (Scan Disk lists the drives; the
// update, its firmware record unread, says so and unlocks the window).
TEST_F(Window, HandlersWaitingOnAHangingDriveKeepTheWindowAnswering) {
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "the update's preamble" : "Scan Disk");
        WriteIni("[DeviceSetting]\r\nEnUSBInterface=1\r\n");
        auto f = Open();
        auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
        ASSERT_EQ(list->topLevelItemCount(), 3);
        HangingWorkerClock hanging;
        platform::ScopedClock scopedHang(hanging);
        for (const char* name : kBridgeNames)
            Fault(name, update ? "admin:02:hang/1" : "admin:06:hang/1");
        int ticks = 0;
        QTimer beat;
        QObject::connect(&beat, &QTimer::timeout, [&] {
            if (++ticks == 3) hanging.Release();
        });
        beat.start(100);
        if (update) {
            list->topLevelItem(1)->setCheckState(0, Qt::Checked);
            prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage("WINREV01")))));
            f->UpdateButtonClick();
        } else {
            f->ScanDiskBtnClick();
        }
        beat.stop();
        EXPECT_GE(hanging.waiting_, 1) << "a command hung";
        EXPECT_GE(ticks, 3) << "the timer fired while the handler waited";
        if (update) {
            EXPECT_EQ(prompt.Messages().back(), QString::fromLatin1(kMsgBinInfoFail));
            EXPECT_FALSE(f->Flow().UpdateRunning());
            EXPECT_TRUE(Find<QPushButton>(f.get(), "UpdateButton")->isEnabled());
        } else {
            EXPECT_EQ(list->topLevelItemCount(), 3);
            EXPECT_TRUE(prompt.Messages().back().contains("Device scan is finished"));
        }
        for (const char* name : kBridgeNames)
            Faults(name).Clear();
        f.reset();
        ResetRecords();
    }
}

// Closing the window while Scan Disk waits on a hung drive stops the scan's
// job (the hung command ends by its stop, not by waiting out); the list is left as it was.
TEST_F(Window, CloseDuringAScanEndsItsJob) {
    WriteIni("[DeviceSetting]\r\nEnUSBInterface=1\r\n");
    auto f = Open();
    auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
    ASSERT_EQ(list->topLevelItemCount(), 3);
    HangingWorkerClock hanging;
    platform::ScopedClock scopedHang(hanging);
    Fault("jm", "admin:06:hang/0");
    bool closed = false;
    WhenACommandHangs(hanging, f.get(), [&] { closed = f->close(); });
    f->ScanDiskBtnClick();
    EXPECT_TRUE(closed);
    EXPECT_EQ(hanging.timedOut_, 0) << "the close did not end the hung scan";
    EXPECT_EQ(hanging.stopped_, 1) << "the hung command saw the stop";
    EXPECT_EQ(list->topLevelItemCount(), 3) << "a stopped scan leaves the list";
}

namespace {

// Runs the window's events until cond holds (at most 10 s of real time).
bool EventsUntil(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return cond();
}

// After a passed update the row's revision is read back in a job: while the
// drive leaves that read unanswered, a 100 ms timer on the window's thread
// keeps firing; once the drive answers, the row shows its new revision, the
// result's box follows as before and the window unlocks.
TEST_F(Window, TheRevisionReadBackOnAHangingDriveKeepsTheWindowAnswering) {
    std::unique_ptr<TMainForm> f;
    const std::string name = UpdateUpToItsResult(f, "WINREV02");
    ASSERT_EQ(Revision(name), "WINREV02");
    auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
    auto* update = Find<QPushButton>(f.get(), "UpdateButton");
    EXPECT_FALSE(update->isEnabled());
    HangingWorkerClock hanging;
    platform::ScopedClock scopedHang(hanging);
    Fault(name, "admin:06:hang/1");
    int ticksWhileHung = 0;
    QString statusWhileHung;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (hanging.waiting_ == 0 || hanging.released_) return;
        statusWhileHung = list->topLevelItem(1)->text(7);
        if (++ticksWhileHung == 3) hanging.Release();
    });
    beat.start(100);
    EXPECT_TRUE(EventsUntil([&] { return update->isEnabled(); }));
    beat.stop();
    EXPECT_EQ(hanging.waiting_, 1) << "the read-back hung once";
    EXPECT_EQ(ticksWhileHung, 3) << "the timer fired while the handler waited";
    EXPECT_EQ(statusWhileHung, "Pass") << "the result came first";
    EXPECT_EQ(list->topLevelItem(1)->text(3), "WINREV02") << "the drive answered once released";
    EXPECT_EQ(prompt.Messages().back(), "Update Successful!\n");
    EXPECT_FALSE(f->Flow().DeviceWorkRunning());
    EXPECT_FALSE(f->Flow().UpdateRunning());
}

// Closing the window while the revision read back hangs (the firmware is
// written) is allowed and stops the read's job (by its stop, not by waiting out); the result
// stays in the memo and the trace, and no box opens over the closing window.
TEST_F(Window, CloseDuringTheRevisionReadBackEndsItsJob) {
    std::unique_ptr<TMainForm> f;
    const std::string name = UpdateUpToItsResult(f, "WINREV03");
    auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
    HangingWorkerClock hanging;
    platform::ScopedClock scopedHang(hanging);
    Fault(name, "admin:06:hang/0");
    bool closed = false;
    WhenACommandHangs(hanging, f.get(), [&] { closed = f->close(); });
    prompt.Clear();
    EXPECT_TRUE(EventsUntil([&] { return !f->Flow().UpdateRunning() && !f->Flow().DeviceWorkRunning(); }));
    EXPECT_TRUE(closed) << "the write is over: the close is not refused";
    EXPECT_EQ(hanging.timedOut_, 0) << "the close did not end the hung read";
    EXPECT_EQ(hanging.stopped_, 1) << "the hung command saw the stop";
    EXPECT_EQ(list->topLevelItem(1)->text(7), "Pass");
    EXPECT_EQ(list->topLevelItem(1)->text(3), "OLDREV01");
    EXPECT_TRUE(Find<QPlainTextEdit>(f.get(), "MessageMemo")->toPlainText().contains("Update Successful!"));
    EXPECT_TRUE(trace.Contains("Update Successful!"));
    EXPECT_TRUE(prompt.Messages().empty()) << "neither the refusal nor the result's box";
    EXPECT_EQ(Revision(name), "WINREV03");
}

// From the click of Update the window's close is refused with its reason,
// wherever the click's handler serves events: in the preamble's wait (a
// hung log read; a hang fails the read once released, so the update stops
// before any write) and right after "update in progress" (its
// ProcessEvents, before the worker runs: the update goes on and passes).
// Once the update has ended the close is taken again.
TEST_F(Window, ACloseFromTheClickOfUpdateIsRefusedUntilTheUpdateHasEnded) {
    for (const bool preamble : {true, false}) {
        SCOPED_TRACE(preamble ? "in the preamble's wait" : "after \"update in progress\"");
        std::unique_ptr<TMainForm> f;
        const int port = OpenWithTheSecondRowChecked(f);
        auto* list = Find<QTreeWidget>(f.get(), "DeviceListView");
        bool asked = false, inHandler = false, closed = true, handlerReturned = false;
        auto closeNow = [&] {
            asked = true;
            inHandler = !handlerReturned;
            closed = f->close();
        };
        HangingWorkerClock hanging;
        std::optional<platform::ScopedClock> scopedHang;
        auto* memo = Find<QPlainTextEdit>(f.get(), "MessageMemo");
        if (preamble) {
            scopedHang.emplace(hanging);
            for (const char* name : kBridgeNames)
                Fault(name, "admin:02:hang/1");
            WhenACommandHangs(hanging, f.get(), [&] {
                closeNow();
                hanging.Release();
            });
        } else {
            // Posted as the line is written: delivered by the handler's next
            // event processing.
            QObject::connect(memo, &QPlainTextEdit::textChanged, f.get(), [&] {
                if (asked || !memo->toPlainText().contains("update in progress")) return;
                asked = true;
                QMetaObject::invokeMethod(f.get(), closeNow, Qt::QueuedConnection);
            });
        }
        prompt.Clear();
        prompt.Queue(ui::PromptAnswer::Text(QString::fromStdString(Image("fw.bin", FittingImage("WINREV04")))));
        f->UpdateButtonClick();
        handlerReturned = true;
        EXPECT_TRUE(asked);
        EXPECT_TRUE(inHandler) << "the close came after the handler";
        EXPECT_FALSE(closed) << "the close was taken during the update";
        // The boxes' texts, first and last ("" when none).
        auto box = [&](bool first) {
            const auto texts = prompt.Messages();
            return texts.empty() ? QString() : first ? texts.front() : texts.back();
        };
        EXPECT_EQ(box(true), QString::fromLatin1(kMsgCloseDuringUpdate));
        f->Flow().WaitForWorker();
        EXPECT_TRUE(EventsUntil([&] { return !f->Flow().UpdateRunning() && !f->Flow().DeviceWorkRunning(); }));
        if (preamble) {
            EXPECT_EQ(box(false), QString::fromLatin1(kMsgBinInfoFail));
        } else {
            EXPECT_EQ(list->topLevelItem(1)->text(7), "Pass");
            bool updated = false;
            for (const char* name : kBridgeNames)
                if (world->DriveAtPath(AP_Instance[port].pDevicePath) == drives.at(name))
                    updated = Revision(name) == "WINREV04";
            EXPECT_TRUE(updated);
        }
        EXPECT_TRUE(f->close()) << "the update has ended: the close is taken";
        for (const char* name : kBridgeNames)
            Faults(name).Clear();
        f.reset();
        ResetRecords();
    }
}

} // namespace
