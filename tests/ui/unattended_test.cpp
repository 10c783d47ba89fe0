// Unattended starts (qdui/unattended.h): a modal window is refused unshown
// and what it asks printed, a box answered and printed, and the event loop
// ends with the status once the handler that asked has returned.
#include "qdui/prompt.h"
#include "qdui/test_app.h"
#include "qdui/unattended.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qd::ui {
namespace {

// The error stream of the program under test, in memory.
class Stream {
  public:
    Stream() : file_(open_memstream(&text_, &size_)) {}
    ~Stream() {
        std::fclose(file_);
        std::free(text_);
    }
    std::FILE* File() const { return file_; }
    std::string Text() {
        std::fflush(file_);
        return {text_, size_};
    }

  private:
    char* text_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

// Counts the times a widget was shown.
class ShowCounter final : public QObject {
  public:
    int shows = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        shows += event->type() == QEvent::Show ? 1 : 0;
        return false;
    }
};

class UnattendedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        EnsureTestApplication();
        ASSERT_NE(err_.File(), nullptr);
    }
    // The program's event loop, ended by the unattended start (or after
    // 20 s, as 99).
    static int Exec(UnattendedAnswers& answers) {
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        limit.start(20000);
        return answers.RunLoop();
    }
    Stream err_;
};

// Three modal windows asked from one handler, which then waits in a nested
// loop: none is shown, each says what it asks (the text given, else its
// title, else its name), and the loop ends with the status only once the
// handler has returned.
TEST_F(UnattendedTest, ModalWindowsAreRefusedUnshownPrintedAndTheEndWaitsForTheHandler) {
    UnattendedAnswers answers(QStringLiteral("Prog"), err_.File());
    QDialog asking, titled, named;
    titled.setWindowTitle(QStringLiteral("Auto Port Mapping"));
    named.setObjectName(QStringLiteral("LunSelectForm"));
    ShowCounter shows;
    for (QDialog* d : {&asking, &titled, &named})
        d->installEventFilter(&shows);
    int results[3] = {-1, -1, -1};
    bool mayOpen = true, waitEnded = false, handlerReturned = false;
    QTimer::singleShot(0, [&] {
        results[0] = ExecModal(asking, QStringLiteral("Please input the SN(Port3) (Device 2)"));
        results[1] = ExecModal(titled);
        results[2] = ExecModal(named);
        mayOpen = MayOpenModal(titled, QStringLiteral("About"));
        EXPECT_TRUE(answers.Ending());
        QEventLoop wait;
        QTimer::singleShot(100, &wait, [&] {
            waitEnded = true;
            wait.quit();
        });
        wait.exec();
        handlerReturned = true;
    });
    EXPECT_EQ(Exec(answers), kExitAnswered);
    EXPECT_TRUE(waitEnded) << "the end cut the handler's wait";
    EXPECT_TRUE(handlerReturned);
    EXPECT_EQ(shows.shows, 0);
    for (int r : results)
        EXPECT_EQ(r, QDialog::Rejected);
    EXPECT_FALSE(mayOpen);
    EXPECT_EQ(err_.Text(), "Prog: Please input the SN(Port3) (Device 2)\nProg: Auto Port Mapping\n"
                           "Prog: LunSelectForm\nProg: About\n");
    EXPECT_EQ(answers.Answered(), 4);
}

// Asked during the start-up, before the program's loop runs, from inside a
// wait of the start-up's own (a loop at the first level that is not the
// program's): the wait is not cut, and the program's loop ends as soon as
// it runs.
TEST_F(UnattendedTest, SomethingAskedBeforeTheLoopRunsEndsItOnceItRuns) {
    UnattendedAnswers answers(QStringLiteral("Prog"), err_.File());
    QDialog dialog;
    EXPECT_EQ(ExecModal(dialog, QStringLiteral("Please input the SN(Port0)")), QDialog::Rejected);
    bool waitEnded = false;
    QEventLoop wait;
    QTimer::singleShot(100, &wait, [&] {
        waitEnded = true;
        wait.quit();
    });
    wait.exec();
    EXPECT_TRUE(waitEnded) << "the start-up's wait was cut";
    bool laterRan = false;
    QTimer::singleShot(5000, [&] { laterRan = true; });
    EXPECT_EQ(Exec(answers), kExitAnswered);
    EXPECT_FALSE(laterRan) << "the loop ran on";
    EXPECT_EQ(err_.Text(), "Prog: Please input the SN(Port0)\n");
}

// Boxes and dialogs of the prompt: answered as nobody would, each printed
// as what it asks, the dialog without text or caption by its kind.
TEST_F(UnattendedTest, PromptsAreAnsweredAndPrintedAsWhatTheyAsk) {
    bool ended = false;
    UnattendedAnswers answers(QStringLiteral("Prog"), err_.File(), [&] {
        ended = true;
        QCoreApplication::exit(answers.ExitStatus(0));
    });
    Prompt& p = GetPrompt();
    p.Warning(nullptr, QStringLiteral("'xyz' is not a valid VID"));
    EXPECT_FALSE(p.AskYesNo(nullptr, QStringLiteral("Exit Auto MP ?"), QStringLiteral("YES/NO")));
    EXPECT_EQ(p.InputBox(nullptr, QStringLiteral("Password"), QString(), QStringLiteral("0")),
              QStringLiteral("0"));
    FileDialogSpec spec;
    spec.filter = QStringLiteral("Firmware bin file(*.bin)|*.bin");
    EXPECT_FALSE(p.OpenFile(nullptr, spec).has_value());
    EXPECT_FALSE(p.SelectFolder(nullptr, QString(), QString()).has_value());
    EXPECT_EQ(Exec(answers), kExitAnswered);
    EXPECT_TRUE(ended) << "the owner's end was not called";
    EXPECT_EQ(err_.Text(), "Prog: 'xyz' is not a valid VID\nProg: Exit Auto MP ?\nProg: Password\n"
                           "Prog: Open dialog (Firmware bin file(*.bin)|*.bin)\nProg: Folder dialog\n");
    EXPECT_EQ(answers.ExitStatus(0), kExitAnswered);
    EXPECT_EQ(answers.ExitStatus(1), 1) << "a failure keeps its own status";
}

// A box of several lines, however its writer ended them (LF, CR LF, LF CR,
// CR), and a note: every line on the error stream carries the program's
// name, a box's empty last lines none; a one-line text is one line.
TEST_F(UnattendedTest, EveryLineOfABoxCarriesTheProgramsName) {
    UnattendedAnswers answers(QStringLiteral("Prog"), err_.File());
    Prompt& p = GetPrompt();
    p.Error(nullptr, QStringLiteral("Please adjust HSPD Capacity.\nIt's over (IDEMA/3) Capacity!"));
    p.ShowMessage(nullptr, QStringLiteral("Firmware does not need to be updated!  \n\rCan't find FW.bin\r\n"));
    p.Warning(nullptr, QStringLiteral("one\rtwo\r\n\nfour"));
    answers.Note(QStringLiteral("Yield counters not saved: x\nThe yield counts this run's drives all the same."));
    p.Warning(nullptr, QStringLiteral("alone"));
    EXPECT_EQ(err_.Text(), "Prog: Please adjust HSPD Capacity.\nProg: It's over (IDEMA/3) Capacity!\n"
                           "Prog: Firmware does not need to be updated!  \nProg: Can't find FW.bin\n"
                           "Prog: one\nProg: two\nProg: \nProg: four\n"
                           "Prog: Yield counters not saved: x\nProg: The yield counts this run's drives all the same.\n"
                           "Prog: alone\n");
    EXPECT_EQ(answers.Answered(), 4);
}

// Attended (none made, or the unattended start gone): the window opens
// and its own answer comes back; nothing is printed.
TEST_F(UnattendedTest, AnAttendedModalWindowOpens) {
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Auto Port Mapping"));
    auto answerIt = [&] {
        QTimer::singleShot(0, [&] {
            if (QApplication::activeModalWidget() == &dialog) dialog.done(7);
        });
        return ExecModal(dialog);
    };
    EXPECT_EQ(answerIt(), 7);
    {
        UnattendedAnswers answers(QStringLiteral("Prog"), err_.File());
        EXPECT_FALSE(answers.Ending());
        EXPECT_EQ(answers.ExitStatus(0), 0);
    }
    EXPECT_TRUE(MayOpenModal(dialog));
    EXPECT_EQ(answerIt(), 7);
    EXPECT_EQ(err_.Text(), "");
}

} // namespace
} // namespace qd::ui
