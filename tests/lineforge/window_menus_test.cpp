// The window's menus, lock button, yield reset, centring, the timing part of
// the settings mirror, the customer detail page's version and flash ID, and
// the constructor's lock, SN and check-list steps.
#include "lineforge/aux_windows/auto_map_form.h"
#include "lineforge/main_window/desktop_open.h"
#include "lineforge/main_window/detail_info.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/settings_pages/setting_ops.h"
#include "qdlib/records/flash_table.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/flash_list.h"
#include "qdlib/settings/profile_file.h"
#include "qdui/widgets.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/trace_capture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QGroupBox>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;
using fixture::MainFormTest;

// ---- pure helpers of the detail page ------------------------------------------

TEST(DetailInfo, RdtVersionIsCutIntoItsFields) {
    // The first six characters are dropped and the next eighteen are cut into fields of 1, 2, 3,
    // 3, 5, 2 and 2 characters. A short text leaves its later fields empty but keeps all six dots,
    // so "ABC" gives "(......)"; an empty text gives an empty result without brackets.
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWX", "(G.HI.JKL.MNO.PQRST.UV.WX)"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "(G.HI.JKL.MNO.PQRST.UV.WX)"}, // past 24: not shown
        {"ABCDEFGHIJ", "(G.HI.J....)"},                               // short: what there is
        {"ABC", "(......)"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatRdtVersion(c.text), c.shown) << c.text;
}

TEST(DetailInfo, SortVersionIsReadAtItsOffset) {
    // The process ID in the folder name keeps two runs at the same time from writing and deleting
    // each other's files.
    const fs::path dir = fs::temp_directory_path() / ("qd_lf33b_ver_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::Sorting);
    spec.sVersionText = "ABCDEFGHIJKLMNOPQRSTUVWX";
    WriteToolFile(dir / "SORT.bin", imagegen::BuildImage(spec));
    EXPECT_EQ(ReadSortVersionText((dir / "SORT.bin").string()), "ABCDEFGHIJKLMNOPQRSTUVWX");
    // Cut inside the text: as far as the file goes.
    WriteToolFile(dir / "short.bin", std::vector<uint8_t>(4544 + 3, 'Q'));
    // The file holds 4544 + 3 bytes and three of them come back, so the text begins at byte 4544
    // and a short read returns what was there instead of failing.
    EXPECT_EQ(ReadSortVersionText((dir / "short.bin").string()), "QQQ");
    WriteToolFile(dir / "tiny.bin", std::vector<uint8_t>(100, 'Q'));
    // A file that ends before the offset and a file that does not exist both give an empty text,
    // so a caller cannot tell the two apart from the result.
    EXPECT_EQ(ReadSortVersionText((dir / "tiny.bin").string()), "");
    EXPECT_EQ(ReadSortVersionText((dir / "missing.bin").string()), "");
    fs::remove_all(dir);
}

TEST(DetailInfo, FlashIdOfTheFirstPartNamedInTheTypeText) {
    // Zeroed rows matter here: the X396 row gets no ID below, so a match on it would show up as
    // six zero bytes.
    FLASH_TABLE_ROW rows[4] = {};
    std::strcpy(rows[0].sFlashName, ""); // no code: never matches
    // The longer code stands before the shorter one that is its beginning. A type text starting
    // with X396B2 contains both, and the result has to come from this row, the first that fits.
    std::strcpy(rows[1].sFlashName, "X396B2");
    std::strcpy(rows[2].sFlashName, "X396");
    std::strcpy(rows[3].sFlashName, "N58R");
    const uint8_t id1[6] = {0x89, 0xD3, 0xAC, 0x32, 0x0A, 0x00};
    const uint8_t id3[6] = {0x2C, 0xB4, 0x78, 0x32, 0xAA, 0x01};
    std::memcpy(rows[1].aFlashID, id1, 6);
    std::memcpy(rows[3].aFlashID, id3, 6);
    EXPECT_EQ(FlashIdForType(rows, 4, "X396B2  /  some part (4CE)"), "89 d3 ac 32 0a 00");
    // The code needs only to be part of the type text: N58R is found in N58R11 although more
    // characters follow it.
    EXPECT_EQ(FlashIdForType(rows, 4, "N58R11"), "2c b4 78 32 aa 01");
    // With a count of 3 the search covers rows 0 to 2, so the N58R entry in row 3 is not reached
    // even though the array holds it.
    EXPECT_EQ(FlashIdForType(rows, 3, "N58R11"), std::nullopt); // beyond the count
    EXPECT_EQ(FlashIdForType(rows, 4, "B47R"), std::nullopt);
    EXPECT_EQ(FlashIdForType(rows, 4, ""), std::nullopt);
}

// ---- the window ------------------------------------------------------------

class WindowMenusTest : public MainFormTest {
  protected:
    // Writes to the settings file on disk, so a test calls this before it builds the window whose
    // constructor reads the value. A failed ASSERT in here leaves only this helper; the test
    // itself runs on.
    void SetSetting(const char* section, const char* key, const char* value) {
        ASSERT_TRUE(settings::WriteProfileString(Tool("ZEDERE.ini"), section, key, value));
    }
    // Gives null when no action has that name. The tests use the result directly, so a renamed
    // action ends in a crash and not in a failed expectation.
    static QAction* Action(TMainForm& f, const char* name) {
        return f.findChild<QAction*>(QString::fromLatin1(name));
    }
    static QMenu* Menu(TMainForm& f, const char* name) {
        return f.findChild<QMenu*>(QString::fromLatin1(name));
    }
    // Both the type and the object name have to match: the right name asked for with the wrong
    // widget class gives null as well.
    template <class T> static T* W(TMainForm& f, const char* name) {
        return f.findChild<T*>(QString::fromLatin1(name));
    }
};

TEST_F(WindowMenusTest, WindowsMenuSwitchesToolTypeAndWindowSize) {
    AddDrives(0);
    // Starting as SORT (1) makes the first trigger, MPT, a real change to 0; the second one then
    // has to bring the 1 back.
    SetSetting("Setting", "ToolMode", "1");
    SetSetting("Setting", "WindowSizeMode", "1");
    TMainForm form;
    ASSERT_EQ(AP_INIState.ToolMode, 1);
    EXPECT_TRUE(Action(form, "Partial")->isChecked());
    EXPECT_FALSE(Action(form, "Full")->isChecked());
    Action(form, "MPT")->trigger();
    EXPECT_EQ(AP_INIState.ToolMode, 0);
    Action(form, "SORT")->trigger();
    EXPECT_EQ(AP_INIState.ToolMode, 1);
    // The size items work as a pair: Full stores 0 and Partial stores 1, and the tick has to move
    // from one to the other along with the stored value.
    Action(form, "Full")->trigger();
    EXPECT_EQ(AP_INIState.WindowSizeMode, 0);
    EXPECT_TRUE(Action(form, "Full")->isChecked());
    EXPECT_FALSE(Action(form, "Partial")->isChecked());
    Action(form, "Partial")->trigger();
    EXPECT_EQ(AP_INIState.WindowSizeMode, 1);
    EXPECT_EQ(form.height(), 603);
    EXPECT_FALSE(Action(form, "Full")->isChecked());
}

// Each layout's slot area height, all 16 block panels inside the scrolled
// content, and Partial's 603 pixels on a shown window.
TEST_F(WindowMenusTest, LayoutsHoldTheirPanelsAndPartialTakesItsHeight) {
    // Pictures go to QD_SHOT_DIR when it is set (to look at them), else to the test folder.
    const auto Shot = [this](const std::string& name) {
        const char* shots = std::getenv("QD_SHOT_DIR");
        return shots ? std::string(shots) + "/" + name : (dir_ / name).string();
    };
    AddDrives(0);
    TMainForm form;
    form.show();
    auto* scroll = W<QScrollArea>(form, "StyleScrollBox");
    ASSERT_NE(scroll, nullptr);
    // The box height is expected as the scroll area's minimum height, the window height as the
    // exact height of the whole form. The panel text is the common start of the object names, to
    // which a number is added.
    const struct {
        const char* action;
        int boxHeight;
        int windowHeight;
        const char* panel;
        int panels;
    } cases[] = {{"BlockLayout", 600, 768, "BlockDevicePanel", 16},
                 {"ListLayout", 500, 680, "DevicePanel", 16},
                 {"BlockDeviceLayout4", 500, 680, "BlockDevicePanel", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // The round before ended in Partial, where the slot area's minimum height is 0, so each
        // round returns to Full before it picks its layout.
        Action(form, "Full")->trigger();
        Action(form, c.action)->trigger();
        // Layout changes are carried out through posted events; without running them the sizes
        // read below could still be those of the previous layout.
        QCoreApplication::processEvents();
        EXPECT_EQ(scroll->minimumHeight(), c.boxHeight);
        EXPECT_EQ(form.height(), c.windowHeight);
        EXPECT_GE(scroll->height(), c.boxHeight) << "the slot area shows whole at the layout's height";
        QWidget* content = scroll->widget();
        for (int i = 0; i < c.panels; ++i) {
            // Panel names count from 1 while the loop counts from 0, so i = 0 looks for
            // "BlockDevicePanel1" in the block layouts.
            QWidget* p = content->findChild<QWidget*>(QStringLiteral("%1%2").arg(c.panel).arg(i + 1));
            ASSERT_NE(p, nullptr) << i;
            // A widget's geometry is given in its parent's coordinates, so this comparison holds
            // only while the panels are direct children of the scrolled content.
            EXPECT_TRUE(content->rect().contains(p->geometry())) << c.panel << i + 1;
        }
        QString error;
        EXPECT_TRUE(ui::SaveWidgetPng(&form, QString::fromStdString(Shot(std::string(c.action) + ".png")),
                                      &error));
        Action(form, "Partial")->trigger();
        QCoreApplication::processEvents();
        EXPECT_EQ(scroll->minimumHeight(), 0) << "the slot area may shrink";
        EXPECT_EQ(form.height(), 603);
        EXPECT_TRUE(ui::SaveWidgetPng(
            &form, QString::fromStdString(Shot(std::string(c.action) + "_partial.png")), &error));
    }
}

// The settings pages carry their sheet names, in tab order.
TEST_F(WindowMenusTest, SettingsPagesCarryTheirSheetNames) {
    AddDrives(0);
    TMainForm form;
    auto* tabs = W<QTabWidget>(form, "SettingPageControl");
    ASSERT_NE(tabs, nullptr);
    const char* names[] = {"TabSheet11", "TabSheet1", "TabSheet3",  "TabSheet2",  "TabSheet12", "TabSheet4",
                           "TabSheet5",  "TabSheet10", "TabSheet6", "TabSheet13", "TabSheet14"};
    // The count is asserted first because asking a tab widget for a page past its end gives null,
    // which the loop would then dereference.
    ASSERT_EQ(tabs->count(), 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(tabs->widget(i)->objectName().toStdString(), names[i]) << tabs->tabText(i).toStdString();
}

TEST_F(WindowMenusTest, SwitchingToMptChecksItsFirmwareImage) {
    AddDrives(0);
    // The window has to start as SORT so that choosing MPT is a switch of tool type and not a
    // repeat of the current one.
    SetSetting("Setting", "ToolMode", "1");
    TMainForm form;
    test::TraceCapture trace;
    Action(form, "MPT")->trigger();
    EXPECT_TRUE(trace.Contains("######### - BinFileName is "));
}

TEST_F(WindowMenusTest, TheMirrorShowsAPartOfAnotherVendor) {
    AddDrives(0);
    TMainForm form;
    // The record is changed after the window is built, so the boxes still show the earlier part
    // until the mirror runs. It has to choose the vendor as well as the type, since index 1 counts
    // within the type list then shown.
    std::strcpy(AP_INIState.FlashUniName, "B47T2L");
    form.UpdateStruct2UI();
    EXPECT_EQ(W<QComboBox>(form, "FlashVendorComboBox")->currentText(), "Vorna");
    EXPECT_EQ(W<QComboBox>(form, "FlashTypeComboBox")->currentIndex(), 1);
    EXPECT_TRUE(W<QComboBox>(form, "FlashTypeComboBox")->currentText().startsWith("B47T2L"));
}

TEST_F(WindowMenusTest, WindowsAndToolMenusOnlyForMptAndSort) {
    AddDrives(0);
    TMainForm form;
    auto* type = W<ui::RadioGroup>(form, "ToolTypeRadioGroup");
    // Mode 0 comes last on purpose: modes 2 and 3 hide both menus, and the last round proves that
    // they come back.
    for (int mode : {2, 3, 0}) {
        type->SetItemIndex(mode);
        // The signal is sent by hand in place of the operator's click, so that the handler behind
        // it runs and stores the mode.
        Q_EMIT type->itemClicked(mode);
        ASSERT_EQ(AP_INIState.ToolMode, mode);
        EXPECT_EQ(Menu(form, "Windows")->menuAction()->isVisible(), mode == 0) << mode;
        EXPECT_EQ(Menu(form, "Tool")->menuAction()->isVisible(), mode == 0) << mode;
    }
}

TEST_F(WindowMenusTest, ClearLogFilesDeletesTheRunLogsAndResetsTheYield) {
    AddDrives(0);
    fs::create_directories(Tool("log"));
    // The counts are written before the window exists because the constructor reads them; the
    // assertion on 15 below proves that the later 0 is a real reset.
    std::ofstream(Tool("log/ROZOV.log")) << "[TestRecord]\r\nTotalTestCount=15\r\nNumberOfPass=12\r\n";
    TMainForm form;
    ASSERT_EQ(AP_INIState.TotalTestCount, 15u);
    std::ofstream(Tool("log/20261214_000.txt")) << "run";
    std::ofstream(Tool("log/keep.dat")) << "x";
    // Answers are queued before the trigger because the question is asked and answered inside it.
    // After No, both the log file and the count have to be untouched.
    prompt_.Queue(ui::PromptAnswer::No());
    Action(form, "ClearLogFiles")->trigger();
    EXPECT_TRUE(fs::exists(Tool("log/20261214_000.txt")));
    EXPECT_EQ(AP_INIState.TotalTestCount, 15u);
    prompt_.Queue(ui::PromptAnswer::Yes());
    Action(form, "ClearLogFiles")->trigger();
    EXPECT_EQ(prompt_.Calls().back().text, "Are you sure you want to delete all log files?");
    EXPECT_FALSE(fs::exists(Tool("log/20261214_000.txt")));
    // Clearing is selective: the .txt run log goes, while a .dat file in the same folder stays.
    EXPECT_TRUE(fs::exists(Tool("log/keep.dat")));
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    EXPECT_EQ(AP_INIState.NumberOfPass, 0u);
    EXPECT_EQ(W<ui::LabeledEdit>(form, "YieldLabeledEdit")->Text(), "0 / 0");
    // Reading the file anew proves that the zeros reached the disk. The yield file must therefore
    // exist after the clearing, although it lies in the folder that was cleared.
    settings::ProfileFile yield;
    ASSERT_TRUE(yield.Load(Tool("log/ROZOV.log")));
    EXPECT_EQ(yield.ReadString("TestRecord", "TotalTestCount", ""), "0");
    EXPECT_EQ(yield.ReadString("TestRecord", "NumberOfPass", ""), "0");
}

TEST_F(WindowMenusTest, TheResetButtonZeroesTheYield) {
    AddDrives(0);
    TMainForm form;
    // Set after construction, since the constructor fills these counts itself and would overwrite
    // earlier values.
    AP_INIState.TotalTestCount = 9;
    AP_INIState.NumberOfPass = 7;
    W<QPushButton>(form, "ResetYieldButton")->click();
    EXPECT_EQ(AP_INIState.TotalTestCount, 0u);
    EXPECT_EQ(W<ui::LabeledEdit>(form, "YieldLabeledEdit")->Text(), "0 / 0");
    settings::ProfileFile yield;
    // The name is appended without a separator, so LogFolder() has to end with one.
    ASSERT_TRUE(yield.Load(form.LogFolder() + "ROZOV.log"));
    EXPECT_EQ(yield.ReadString("TestRecord", "NumberOfPass", ""), "0");
}

TEST_F(WindowMenusTest, OpenLogFolderHandsThePathToTheDesktop) {
    AddDrives(0);
    TMainForm form;
    std::vector<QUrl> opened;
    // The opener is kept outside this test and holds a reference to the local list. Returning true
    // reports that the desktop took the path.
    SetDesktopOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    Action(form, "OpenFolder")->trigger();
    // Taken back before the first assertion, which may leave the test early; otherwise the opener
    // would outlive the list it refers to.
    SetDesktopOpener({});
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(form.LogFolder())));
}

// A desktop without a handler: the operator is told, for each of the three.
TEST_F(WindowMenusTest, NothingToOpenWithIsSaid) {
    AddDrives(0);
    TMainForm form;
    SetDesktopOpener([](const QUrl&) { return false; });
    for (const char* action : {"OpenFolder", "OpenZEDEREini", "OpenFlashini"}) {
        SCOPED_TRACE(action);
        // Clearing the recorded prompts in each round makes the expected count of one message
        // belong to this action alone.
        prompt_.Clear();
        Action(form, action)->trigger();
        ASSERT_EQ(prompt_.Messages().size(), 1u);
        EXPECT_TRUE(prompt_.Messages()[0].startsWith("No program on this desktop opens "));
    }
    SetDesktopOpener({});
}

TEST_F(WindowMenusTest, ExitClosesAndAboutShowsTheAboutWindowModally) {
    AddDrives(0);
    TMainForm form;
    QDialog about;
    // The window is not told about this dialog, so the menu item has to find it by its object
    // name.
    about.setObjectName(QStringLiteral("AboutForm"));
    bool shownModal = false;
    // The trigger does not return while the modal dialog is open, so the check has to be scheduled
    // beforehand. The timer fires inside the dialog's own event loop, notes its state and accepts
    // it; without the accept the test would hang.
    QTimer::singleShot(0, &about, [&] {
        shownModal = about.isVisible() && about.isModal();
        about.accept();
    });
    Action(form, "About")->trigger();
    EXPECT_TRUE(shownModal);
    EXPECT_FALSE(about.isVisible());

    form.show();
    ASSERT_TRUE(form.isVisible());
    Action(form, "Exit")->trigger();
    EXPECT_FALSE(form.isVisible());
}

TEST_F(WindowMenusTest, TheLockButtonLocksMenusAndPages) {
    AddDrives(0);
    SetSetting("Setting", "MPVersion", "0");
    TMainForm form;
    auto* lock = W<QToolButton>(form, "LockSpeedButton");
    auto* pages = W<QTabWidget>(form, "SettingPageControl");
    ASSERT_FALSE(lock->isChecked());
    ASSERT_TRUE(Menu(form, "Windows")->menuAction()->isEnabled());
    lock->click();
    // An MPVersion of 1 means locked and 0 unlocked. Locking needs no answer from the operator, so
    // none is queued for the first click.
    EXPECT_EQ(AP_INIState.MPVersion, 1);
    EXPECT_TRUE(lock->isChecked());
    EXPECT_FALSE(pages->isTabEnabled(3));
    for (const char* m : {"File1", "Tool", "Windows", "Help"})
        EXPECT_FALSE(Menu(form, m)->menuAction()->isEnabled()) << m;
    // Unlocking asks for the password.
    prompt_.Queue(ui::PromptAnswer::Text(QStringLiteral("wispy")));
    // The same button unlocks when it is already down. The stored value, the button and the menus
    // all have to follow once the typed answer is accepted.
    lock->click();
    EXPECT_EQ(prompt_.Calls().back().caption, "Please Input the Password");
    EXPECT_EQ(AP_INIState.MPVersion, 0);
    EXPECT_FALSE(lock->isChecked());
    EXPECT_TRUE(Menu(form, "Help")->menuAction()->isEnabled());
}

TEST_F(WindowMenusTest, ALockedFileStartsLockedAndTheLoadButtonAlwaysLocks) {
    AddDrives(0);
    SetSetting("Setting", "MPVersion", "1");
    {
        // This window lives in its own block so that it is destroyed before the file is changed
        // and the second window is built from it.
        TMainForm form;
        EXPECT_TRUE(W<QToolButton>(form, "LockSpeedButton")->isChecked());
        EXPECT_FALSE(Menu(form, "File1")->menuAction()->isEnabled());
        EXPECT_FALSE(W<QTabWidget>(form, "SettingPageControl")->isTabEnabled(5));
    }
    SetSetting("Setting", "MPVersion", "0");
    TMainForm form;
    ASSERT_FALSE(W<QToolButton>(form, "LockSpeedButton")->isChecked());
    // The copy is made while the file says unlocked. The lock seen after the load button can
    // therefore come only from the button, not from the loaded value.
    fs::copy_file(Tool("ZEDERE.ini"), Tool("other.ini"));
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("other.ini"))));
    W<QPushButton>(form, "LoadINIButton")->click();
    EXPECT_EQ(AP_INIState.MPVersion, 1);
    EXPECT_TRUE(W<QToolButton>(form, "LockSpeedButton")->isChecked());
    // The menu item locks only as the file says.
    AP_INIState.MPVersion = 0;
    // Stored value and controls are both set back to unlocked; otherwise the lock left by the load
    // button would still be there when the menu item is tried.
    form.Mirror().LockUI(0);
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("other.ini"))));
    Action(form, "LoadINI")->trigger();
    EXPECT_FALSE(W<QToolButton>(form, "LockSpeedButton")->isChecked());
    // The same menu item now meets a file that says locked, so the two loads together show that
    // the file's value decides.
    ASSERT_TRUE(settings::WriteProfileString(Tool("other.ini"), "Setting", "MPVersion", "1"));
    prompt_.Queue(ui::PromptAnswer::Text(QString::fromStdString(Tool("other.ini"))));
    Action(form, "LoadINI")->trigger();
    EXPECT_TRUE(W<QToolButton>(form, "LockSpeedButton")->isChecked());
    EXPECT_FALSE(Menu(form, "File1")->menuAction()->isEnabled());
}

TEST_F(WindowMenusTest, ChoosingADramTypeStoresItAndRederivesTheSettings) {
    AddDrives(0);
    TMainForm form;
    auto* dram = W<QComboBox>(form, "DramTypeComboBox");
    ASSERT_GT(dram->count(), 3);
    test::TraceCapture trace;
    dram->setEnabled(true);
    dram->setCurrentIndex(3);
    // Setting the index from code does not send activated in Qt, which keeps that signal for the
    // user's own choice, so it is sent by hand to run the handler.
    Q_EMIT dram->activated(3);
    EXPECT_EQ(AP_INIState.bDramProfile, 3);
    const std::string all = trace.All();
    const auto change = all.find("######### - DramTypeComboBoxChange\n");
    ASSERT_NE(change, std::string::npos);
    // Both searches start at the handler's own line, so an earlier trace of the same step does not
    // count. Their order relative to each other is not checked.
    EXPECT_NE(all.find("######### - UpdateStruct2UI\n", change), std::string::npos);
    EXPECT_NE(all.find("######### - CalcIDEMAtoRatioButtonClick\n", change), std::string::npos);
}

TEST_F(WindowMenusTest, TheTimingSelectorsFollowTheRecords) {
    AddDrives(0);
    TMainForm form;
    auto* odt = W<QComboBox>(form, "ODTComboBox");
    auto* type = W<QComboBox>(form, "BestTypeComboBox");
    auto* note = W<QLineEdit>(form, "TMCBestNote_String");
    struct Case {
        char letter;
        int profile;
        int odtIndex;
        const char* item;
        const char* note;
    };
    // The letter picks the ODT entry and the note: S is index 0, M is 1 and N is 2. The profile
    // number picks the entry with the same two-digit text, so 2 selects "02". The index differs
    // from round to round, so a selector that stood still would fail.
    const Case cases[] = {
        {'M', 1, 1, "01", "matrix ODT"}, {'N', 2, 2, "02", "non-target ODT"}, {'S', 1, 0, "01", "self ODT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        AP_FwSet.SetFeatureSettingProfileODTType = static_cast<uint8_t>(c.letter);
        AP_FwSet.SetFeatureSettingProfile = static_cast<uint8_t>(c.profile);
        form.UpdateStruct2UI();
        EXPECT_EQ(odt->currentIndex(), c.odtIndex);
        EXPECT_EQ(type->currentText(), c.item);
        EXPECT_EQ(note->text(), c.note);
    }
}

TEST_F(WindowMenusTest, RunTimeWindowsAreCentredWhenShown) {
    AddDrives(0);
    TMainForm form;
    ASSERT_TRUE(g_AutoMapForm);
    // Moved to the corner first, so that the centred position can come only from showing the
    // window.
    g_AutoMapForm->move(0, 0);
    g_AutoMapForm->show();
    const QRect s = g_AutoMapForm->screen()->geometry();
    // The window counts as 250 by 150 pixels. On a screen of 1920 by 1080 the expected corner is
    // (1670 / 2, 930 / 2), which is (835, 465).
    EXPECT_EQ(g_AutoMapForm->pos(), QPoint((s.width() - 250) / 2, (s.height() - 150) / 2));
    g_AutoMapForm->hide();
}

TEST_F(WindowMenusTest, TheDetailPageShowsTheSortVersionAndTheFlashId) {
    AddDrives(0);
    SetSetting("Setting", "EnDNUI", "1");
    auto spec = imagegen::DefaultSpec(imagegen::ImageKind::Sorting);
    spec.sVersionText = "ABCDEFGHIJKLMNOPQRSTUVWX";
    // The image has to be in place before the window is built, because the first check reads what
    // the constructor put on the page.
    WriteToolFile(Tool("SORT/SORT.bin"), imagegen::BuildImage(spec));
    TMainForm form;
    ASSERT_EQ(form.EnDNUI(), 1);
    EXPECT_EQ(W<ui::LabeledEdit>(form, "DN_RDTVersionLabeledEdit")->Text(), "(G.HI.JKL.MNO.PQRST.UV.WX)");
    // The expected ID is taken from the table row of the current part, so the test does not depend
    // on which part the settings name. The row is checked before it is used as an index.
    const int row = FindFlashByPartCode(gFlashTable, FLASH_TABLE_ROWS, AP_INIState.FlashUniName);
    ASSERT_GE(row, 0);
    const uint8_t* id = gFlashTable[row].aFlashID;
    const QString expected =
        QString::asprintf("%2.2x %2.2x %2.2x %2.2x %2.2x %2.2x", id[0], id[1], id[2], id[3], id[4], id[5]);
    EXPECT_EQ(W<ui::LabeledEdit>(form, "DN_FlashIDLabeledEdit")->Text(), expected);

    // The other direction fills the page too.
    W<ui::LabeledEdit>(form, "DN_RDTVersionLabeledEdit")->SetText(QString());
    form.UpdateUI2Struct();
    EXPECT_EQ(W<ui::LabeledEdit>(form, "DN_RDTVersionLabeledEdit")->Text(), "(G.HI.JKL.MNO.PQRST.UV.WX)");

    // Without a sorting image the version stays as it is.
    fs::remove(Tool("SORT/SORT.bin"));
    // A marker text that no image could have supplied shows that the field is neither rewritten
    // nor emptied when the file is gone.
    W<ui::LabeledEdit>(form, "DN_RDTVersionLabeledEdit")->SetText(QStringLiteral("kept"));
    form.UpdateStruct2UI();
    EXPECT_EQ(W<ui::LabeledEdit>(form, "DN_RDTVersionLabeledEdit")->Text(), "kept");
}

TEST_F(WindowMenusTest, StartComputesTheTargetSerialNumberFromTheTimeString) {
    AddDrives(0);
    SetSetting("DeviceSetting", "SNInputMode", "1");
    TMainForm form;
    const std::string time(AP_INIState.SNTimeString);
    // Seven characters fill the seven % marks exactly. With the four fixed letters and the nine
    // digits for the # marks, the serial number has 20 characters.
    ASSERT_EQ(time.size(), 7u);
    // Mask QRTS%%%%%%%######### with the start number 000000001.
    EXPECT_EQ(W<ui::LabeledEdit>(form, "TargetSN_LabE")->Text().toStdString(), "QRTS" + time + "000000001");
    EXPECT_EQ(g_bSNSettingError, 0);
}

TEST_F(WindowMenusTest, StartColoursTheOptionGroupsOfTheCheckList) {
    AddDrives(0);
    SetSetting("Setting", "ToolMode", "0");
    TMainForm form;
    auto* list = W<QListWidget>(form, "FunCheckListBox");
    const uint32_t window = ui::ToBgr(list->palette().color(QPalette::Base));
    auto* group = W<QWidget>(form, "FlashModuleGroupBox");
    ASSERT_TRUE(group);
    // A child widget does not paint its palette's background by itself; without this flag the
    // colour compared below would be set but not seen.
    EXPECT_TRUE(group->autoFillBackground());
    EXPECT_EQ(ui::ToBgr(group->palette().color(group->backgroundRole())), window);
}

TEST_F(WindowMenusTest, DieBoxesOfTheWindowTickTheirLuns) {
    AddDrives(0);
    TMainForm form;
    // Set after construction and before the click, because the number of dies per CE decides how
    // many LUN boxes one die box covers. With 2, die box 00 ticks LUN boxes 000 and 001.
    AP_FlashSet.ucDiePerCE = 2;
    auto* die = W<QCheckBox>(form, "DieMapCheckBox00");
    ASSERT_TRUE(die);
    // The operator's click (the box sits on a page that may be disabled here).
    ui::SetCheckedQuietly(die, true);
    // Sent by hand because click() does nothing on a disabled button. The tick is set first, so
    // the box already shows the state that the signal reports.
    Q_EMIT die->clicked(true);
    EXPECT_TRUE(W<QCheckBox>(form, "Lun_CB_000")->isChecked());
    EXPECT_TRUE(W<QCheckBox>(form, "Lun_CB_001")->isChecked());
}

} // namespace
} // namespace qd::lineforge
