// The power board's window: layout, display operations (also from other
// threads), the manual power buttons against the simulated board, the lock
// of the main window, and its opening from "Auto MP".
#include "lineforge/power_board/auto_mp_report.h"
#include "lineforge/main_window/forms.h"
#include "lineforge/main_window/main_form.h"
#include "lineforge/power_board/zedivo_board.h"
#include "lineforge/power_board/zedivo_form.h"
#include "qdlib/settings/ini_engine.h"
#include "qdui/widgets.h"
#include "sim/board_sockets.h"
#include "sim/power_board.h"
#include "tests/lineforge/form_fixture.h"
#include "tests/support/trace_capture.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <thread>

namespace qd::lineforge {
namespace {

using fixture::MainFormTest;
namespace fs = std::filesystem;

// Each test gets a simulated board with drive d1 seated at index 2 and a window built from the
// sample settings. Object names count from 1 while the seats, the records and the TZediVOShow
// calls count from 0, so d1 belongs to DevPanel3, Dev_BT3 and aDevInfo[2].
class ZediVoFormTest : public MainFormTest {
  protected:
    void SetUp() override {
        MainFormTest::SetUp();
        records_.Keep(g_ZediVOInfo);
        AddDrives(2);
        platform::SetClock(&clock_); // the backend brought its own clock
        board_ = world_->AddPowerBoard();
        sockets_ = sim::ServeBoardCommands(*board_, world_);
        ASSERT_TRUE(sockets_->Seat(2, "d1", 1500));
        ASSERT_TRUE(LoadIniFile(Tool("ZEDERE.ini")));
        // The settings must be loaded before this point: the controls already show their values
        // once the window is built.
        form_ = std::make_unique<TZediVOForm>(nullptr, Tool("ZEDERE.ini"));
    }
    void TearDown() override {
        // The window goes first, while the clock, the settings and the simulated world it works
        // with are still in place.
        form_.reset();
        platform::SetClock(nullptr);
        settings::ResetIniEngine();
        MainFormTest::TearDown();
    }
    QLabel* Panel(int n) const { return form_->findChild<QLabel*>(QStringLiteral("DevPanel%1").arg(n)); }
    QPushButton* Button(int n) const { return form_->findChild<QPushButton*>(QStringLiteral("Dev_BT%1").arg(n)); }
    QColor Colour(int n) const { return Panel(n)->palette().color(QPalette::Window); }
    // Returns the requests the board received from index from on, each cut to its bytes 1 to 9:
    // the command and one byte for each of the eight ports. Take board_->Requests().size() before
    // an action and pass it here to see just what that action sent. Every request must hold at
    // least 10 bytes.
    std::vector<std::vector<uint8_t>> Sent(size_t from) const {
        std::vector<std::vector<uint8_t>> out;
        const auto all = board_->Requests();
        for (size_t i = from; i < all.size(); ++i)
            out.emplace_back(all[i].begin() + 1, all[i].begin() + 10);
        return out;
    }
    std::shared_ptr<sim::SimPowerBoard> board_;
    std::shared_ptr<sim::SimBoardSockets> sockets_;
    std::unique_ptr<TZediVOForm> form_;
};

TEST_F(ZediVoFormTest, LayoutAndSettingsFromTheIni) {
    EXPECT_EQ(form_->windowTitle(), "ZediVO Tool");
    EXPECT_EQ(form_->size(), QSize(875, 525));
    for (int n = 1; n <= 8; ++n) {
        EXPECT_EQ(Panel(n)->text(), "OFF-LINE") << n;
        EXPECT_EQ(Panel(n)->size(), QSize(70, 70));
        EXPECT_EQ(Button(n)->size(), QSize(40, 40));
        EXPECT_EQ(Button(n)->font().pointSize(), 15);
        EXPECT_EQ(Colour(n), QColor(0xC0, 0xC0, 0xC0));
    }
    EXPECT_EQ(form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->toPlainText(), "") << "no placeholder";
    // The sample settings file has no ZediVo keys: everything reads 7.
    const ZediVoControls c = form_->Controls();
    EXPECT_EQ(c.function, -1) << "index 7 selects nothing in a two-item group";
    EXPECT_EQ(c.deviceQuantity, "7");
    EXPECT_EQ(c.elecThreshold, "7");
    EXPECT_TRUE(c.checkFw);
    // The record keeps the 7 as it was read, with no clamping to a valid choice.
    EXPECT_EQ(g_ZediVOInfo.ucMode, 7);
    form_->show();
    // The process number in the name keeps test processes running at the same time from
    // overwriting each other's picture.
    const fs::path png = fs::temp_directory_path() / ("zedivo_" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(ui::SaveWidgetPng(form_.get(), QString::fromStdString(png.string())));
    // QD_KEEP_SHOTS names a directory that must already exist: copy_file does not create it and
    // throws when it cannot write there.
    if (const char* keep = std::getenv("QD_KEEP_SHOTS"))
        fs::copy_file(png, fs::path(keep) / "zedivo.png", fs::copy_options::overwrite_existing);
    fs::remove(png);
    form_->hide();
}

// START with a group that has nothing chosen (the sample settings file
// has no ZediVo keys: every group reads 7) is refused with a message naming
// what is missing; nothing reaches the board and nothing runs.
TEST_F(ZediVoFormTest, StartWithoutAChoiceIsRefusedNamingWhatIsMissing) {
    form_->show();
    // An index of -1 leaves a group without a choice. The message lists only the groups at -1, in
    // the order Function, Boot Loader, Mode, so {0, -1, 0} names Boot Loader alone.
    struct Case {
        int function, loader, mode;
        const char* message;
    } cases[] = {
        {-1, -1, -1, "Choose before START: Function, Boot Loader, Mode"},
        {0, -1, 0, "Choose before START: Boot Loader"},
        {1, 1, -1, "Choose before START: Mode"},
    };
    for (const Case& c : cases) {
        // All three groups are set in every round, so no choice carries over from the case before.
        form_->findChild<ui::RadioGroup*>("ZediVOFunctionGroup")->SetItemIndex(c.function);
        form_->findChild<ui::RadioGroup*>("ZediVOLoaderModeGroup")->SetItemIndex(c.loader);
        form_->findChild<ui::RadioGroup*>("ZediVoModeGroup")->SetItemIndex(c.mode);
        // The messages are compared as a whole list, so those of earlier rounds have to go first.
        prompt_.Clear();
        const size_t before = board_->Requests().size();
        form_->findChild<QPushButton*>("START")->click();
        EXPECT_EQ(prompt_.Messages(), std::vector<QString>{c.message}) << c.message;
        EXPECT_EQ(board_->Requests().size(), before) << c.message;
        EXPECT_FALSE(form_->WorkersRunning()) << c.message;
        EXPECT_EQ(form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->toPlainText(), "") << c.message;
        EXPECT_TRUE(form_->findChild<QWidget*>("START")->isEnabled()) << c.message;
    }
    const fs::path png = fs::temp_directory_path() / ("zedivo_refused" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(ui::SaveWidgetPng(form_.get(), QString::fromStdString(png.string())));
    if (const char* keep = std::getenv("QD_KEEP_SHOTS"))
        fs::copy_file(png, fs::path(keep) / "zedivo_start_refused.png", fs::copy_options::overwrite_existing);
    fs::remove(png);
}

// One button switches both ways: the first click finds the port off and powers it, the second
// finds it on and cuts it. Button 3 is port byte 2, so command 2 carries a 1 there and 0
// elsewhere, while command 3 carries the reverse, a 0 there and 1 elsewhere.
TEST_F(ZediVoFormTest, ThePowerButtonSwitchesItsBoardPort) {
    form_->findChild<ui::RadioGroup*>("ZediVOLoaderModeGroup")->SetItemIndex(1);
    const size_t before = board_->Requests().size();
    const uint64_t t0 = clock_.NowMs();
    Button(3)->click();
    EXPECT_EQ(Sent(before), (std::vector<std::vector<uint8_t>>{
                                {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                {2, 0, 0, 1, 0, 0, 0, 0, 0},
                                {7, 1, 1, 1, 1, 1, 1, 1, 1},
                            }));
    // The time is read from the test's platform clock, which the click itself must move on by at
    // least 200 ms.
    EXPECT_GE(clock_.NowMs() - t0, 200u);
    EXPECT_EQ(Panel(3)->text(), "ON-LINE");
    EXPECT_EQ(Colour(3), QColor(Qt::yellow));
    EXPECT_EQ(Button(3)->font().pointSize(), 25);
    // The index 2 is button 3 counted from 0; the value 2 is the power state recorded after a
    // successful switch-on.
    EXPECT_EQ(g_ZediVOInfo.aDevInfo[2].ucPowerState, 2);

    const size_t mid = board_->Requests().size();
    form_->findChild<ui::RadioGroup*>("ZediVOLoaderModeGroup")->SetItemIndex(0);
    Button(3)->click();
    EXPECT_EQ(Sent(mid), (std::vector<std::vector<uint8_t>>{
                             {7, 1, 1, 1, 1, 1, 1, 1, 1},
                             {3, 1, 1, 0, 1, 1, 1, 1, 1},
                             {7, 1, 1, 1, 1, 1, 1, 1, 1},
                         }));
    EXPECT_EQ(Panel(3)->text(), "OFF-LINE");
    EXPECT_EQ(Colour(3), QColor(0xC0, 0xC0, 0xC0));
    EXPECT_EQ(Button(3)->font().pointSize(), 15);
    EXPECT_FALSE(sockets_->Powered(2));
    EXPECT_TRUE(world_->DiskOf(world_->BlockNodeOf("d1")).empty()) << "the drive left with its power";
}

TEST_F(ZediVoFormTest, ABoardThatFailsOrIsMissingChangesNothing) {
    board_->SetSilent(true);
    Button(5)->click();
    ASSERT_FALSE(prompt_.Messages().empty());
    EXPECT_EQ(prompt_.Messages().back(), "Power on fail");
    EXPECT_EQ(Panel(5)->text(), "OFF-LINE");
    EXPECT_EQ(Button(5)->font().pointSize(), 15);

    // No board at all: the message, nothing sent.
    platform::InstallBackend(sim::SimWorld::Create()->MakeBackend());
    // Counted only now, because the click on the silent board may have added a request of its own.
    // board_ outlives the change of backend, so it can still show that nothing more arrived.
    const size_t before = board_->Requests().size();
    for (int n = 1; n <= 8; ++n) {
        Button(n)->click();
        EXPECT_EQ(prompt_.Messages().back(), "Get HID PATH FAIL") << n;
    }
    EXPECT_EQ(board_->Requests().size(), before);
}

TEST_F(ZediVoFormTest, DisplayOperationsFollowTheirTableAndComeThroughFromWorkers) {
    struct Case {
        int state;
        const char* caption;
        QColor colour;
    };
    // State 0 and the unknown state 99 give the same grey OFF-LINE, so an unlisted value falls
    // back to the idle look. Index 6 is DevPanel7.
    const Case cases[] = {{2, "LINK-ERR", Qt::red},    {3, "MP-FAIL", Qt::red},     {4, "MP-OK", Qt::green},
                          {6, "ON-LINE", Qt::yellow},  {10, "FW-RUN", Qt::yellow},  {11, "FW-FAIL", Qt::red},
                          {12, "FW-OK", Qt::green},    {0, "OFF-LINE", QColor(0xC0, 0xC0, 0xC0)},
                          {99, "OFF-LINE", QColor(0xC0, 0xC0, 0xC0)}};
    for (const Case& c : cases) {
        form_->TZediVOShowDevSts(c.state, 6);
        EXPECT_EQ(Panel(7)->text(), c.caption) << c.state;
        EXPECT_EQ(Colour(7), c.colour) << c.state;
    }
    // State 3 paints the panel red first; after the loop it is grey, and red shows clearly that
    // states 7 and 8 change the caption alone.
    form_->TZediVOShowDevSts(3, 6);
    form_->TZediVOShowDevSts(7, 6);
    EXPECT_EQ(Panel(7)->text(), "RUNNING");
    EXPECT_EQ(Colour(7), QColor(Qt::red)) << "7 and 8 keep the colour";
    form_->TZediVOShowDevSts(8, 6);
    EXPECT_EQ(Panel(7)->text(), "ON-LINE");
    EXPECT_EQ(Colour(7), QColor(Qt::red));
    form_->TZediVOShowDevSts(4, 8); // past the board: nothing
    form_->TZediVOShowDevPort(1, 12, 1);
    EXPECT_EQ(form_->findChild<ui::LabeledEdit*>("DevPort2")->Text(), "12");
    // A last argument of 0 empties the field, although the port number 12 is still passed.
    form_->TZediVOShowDevPort(1, 12, 0);
    EXPECT_EQ(form_->findChild<ui::LabeledEdit*>("DevPort2")->Text(), "");

    // From another thread the change is queued to the window's thread.
    std::thread worker([&] {
        form_->TZediVOShowDevSts(4, 0);
        form_->TZediVOShowBTSts(0, 1);
        form_->AppendLine(QStringLiteral("from a worker"));
    });
    // Joining before any event is served makes the next check certain: the calls have returned,
    // yet their changes still wait in this thread's queue. A call that waited for the window's
    // thread would hang here.
    worker.join();
    EXPECT_EQ(Panel(1)->text(), "OFF-LINE") << "not yet: queued";
    QCoreApplication::processEvents();
    EXPECT_EQ(Panel(1)->text(), "MP-OK");
    EXPECT_EQ(Button(1)->font().pointSize(), 25);
    EXPECT_TRUE(form_->findChild<QPlainTextEdit*>("ReadStatusMemo")->toPlainText().endsWith("from a worker"));
}

TEST_F(ZediVoFormTest, AutoMpOpensTheWindowWhichLocksTheMainWindow) {
    // Declared before the auxiliary forms, so it is destroyed after them.
    TMainForm main;
    auto forms = CreateAuxiliaryForms();
    // This is the window held in forms, not the fixture's form_; the pointer is good only as long
    // as forms lives.
    TZediVOForm* form = GetZediVOForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(forms[9].get(), form);
    main.ZediVO1Click();
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(form->isModal());
    EXPECT_EQ(GetZediVoDisplay(), form) << "verdicts reach the shown window";
    // STOP stays enabled under the lock so that a run can still be ended, while START and the
    // device list are shut off.
    form->LockWindows();
    EXPECT_TRUE(main.WindowLock().Locked());
    EXPECT_FALSE(form->findChild<QWidget*>("START")->isEnabled());
    EXPECT_TRUE(form->findChild<QWidget*>("STOP")->isEnabled());
    EXPECT_FALSE(form->findChild<QWidget*>("ZediVODevListGroupBox")->isEnabled());
    form->UnlockWindows();
    EXPECT_FALSE(main.WindowLock().Locked());
    EXPECT_TRUE(form->findChild<QWidget*>("START")->isEnabled());
    // Hiding the window also withdraws it as the display, so a caller of GetZediVoDisplay must
    // expect null.
    form->hide();
    EXPECT_EQ(GetZediVoDisplay(), nullptr);
}

} // namespace
} // namespace qd::lineforge
