/*
 * Checks how the operator is asked things, through a scripted prompt that records calls and hands
 * out queued answers, and through real Qt dialogs. A test queues answers, asks, then reads the
 * recorded calls; with the queue empty, a question gets its refusal (No, no text) or the input
 * box's default. Code that asks through GetPrompt() reaches the script only while a ScopedPrompt
 * holds it, so the handler tests install one before they throw. The real dialogs block their
 * caller, so those tests set a timer to answer before they open one.
 */
#include "qdui/convert.h"
#include "qdui/handler.h"
#include "qdui/prompt.h"
#include "qdui/test_app.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qd::ui {
namespace {

// googletest builds a new fixture for each test, so queued answers and recorded calls don't leak
// from one to the next. The script is only a member here, not yet the current prompt: a test whose
// code asks through GetPrompt() has to install it in its own body.
class PromptTest : public ::testing::Test {
  protected:
    void SetUp() override { EnsureTestApplication(); }
    ScriptedPrompt script;
};

TEST_F(PromptTest, StandardBoxesCarryCaptionAndIcon) {
    // Without this, GetPrompt() would give the QtPrompt, and its modal boxes would wait for a
    // click that nobody makes.
    ScopedPrompt use(script);
    Prompt& p = GetPrompt();
    p.Error(nullptr, QStringLiteral("e"));
    p.Warning(nullptr, QStringLiteral("w"));
    p.Fail(nullptr, QStringLiteral("f"));
    p.ShowMessage(nullptr, QStringLiteral("m"));
    const auto& c = script.Calls();
    // Fatal on a wrong count, because the loop below reads entries 0 to 3.
    ASSERT_EQ(c.size(), 4u);
    struct Want {
        const char* caption;
        BoxIcon icon;
    };
    // Fail differs from Warning in its caption only, and a plain message has neither caption nor
    // icon.
    const Want want[] = {{"Error", BoxIcon::Error},
                         {"Warning", BoxIcon::Warning},
                         {"Fail", BoxIcon::Warning},
                         {"", BoxIcon::None}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c[i].kind, PromptCall::Kind::Message);
        EXPECT_EQ(c[i].caption, QString::fromLatin1(want[i].caption));
        EXPECT_EQ(c[i].icon, want[i].icon);
        EXPECT_EQ(c[i].buttons, BoxButtons::Ok);
    }
    EXPECT_EQ(script.Messages(), std::vector<QString>({"e", "w", "f", "m"}));
    // Boxes with only OK need no script.
    EXPECT_EQ(script.Unscripted(), 4);
}

TEST_F(PromptTest, YesNoAnswersComeFromTheScriptAndDefaultToNo) {
    // Answers are used in the order queued: the first question takes Yes, the second No, and the
    // third finds the queue empty and falls back to No.
    script.Queue(PromptAnswer::Yes());
    script.Queue(PromptAnswer::No());
    EXPECT_TRUE(script.AskYesNo(nullptr, QStringLiteral("Sure?"), QStringLiteral("Erase Code Block")));
    EXPECT_FALSE(script.AskYesNo(nullptr, QStringLiteral("Sure?"), QStringLiteral("Erase Code Block")));
    EXPECT_FALSE(script.AskYesNo(nullptr, QStringLiteral("again"), QStringLiteral("c"), BoxIcon::Warning));
    ASSERT_EQ(script.Calls().size(), 3u);
    EXPECT_EQ(script.Calls()[0].buttons, BoxButtons::YesNo);
    EXPECT_EQ(script.Calls()[0].caption, QStringLiteral("Erase Code Block"));
    EXPECT_EQ(script.Calls()[2].icon, BoxIcon::Warning);
    // Calls 1 and 2 both ended in No; only this flag tells a queued No from the fallback.
    EXPECT_TRUE(script.Calls()[1].scripted);
    EXPECT_FALSE(script.Calls()[2].scripted);
    EXPECT_EQ(script.Pending(), 0u);
}

TEST_F(PromptTest, InputBoxGivesTheDefaultOnCancelAndKeepsPasswordMode) {
    // Two answers for three questions. The first gives "3", the cancelled second gives its default
    // "0", and the third finds nothing queued and gives nullopt. InputBox thus hides a cancel
    // behind its default, so a caller that must notice one needs InputQuery.
    script.Queue(PromptAnswer::Text(QStringLiteral("3")));
    script.Queue(PromptAnswer::Cancel());
    EXPECT_EQ(script.InputBox(nullptr, QStringLiteral("Select device to test"), QStringLiteral("port"),
                              QStringLiteral("0")),
              QStringLiteral("3"));
    EXPECT_EQ(script.InputBox(nullptr, QStringLiteral("c"), QStringLiteral("p"), QStringLiteral("0")),
              QStringLiteral("0"));
    EXPECT_EQ(script.InputQuery(nullptr, QStringLiteral("Please Input the Password"),
                                QStringLiteral("Password"), QString(), true),
              std::nullopt);
    const auto& c = script.Calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].kind, PromptCall::Kind::Input);
    EXPECT_EQ(c[0].caption, QStringLiteral("Select device to test"));
    EXPECT_EQ(c[0].text, QStringLiteral("port"));
    EXPECT_EQ(c[0].defaultText, QStringLiteral("0"));
    EXPECT_FALSE(c[0].password);
    EXPECT_TRUE(c[2].password);
    EXPECT_FALSE(c[2].scripted);
}

TEST_F(PromptTest, FileAndFolderDialogsAreRecorded) {
    FileDialogSpec spec{QStringLiteral("Open"), QStringLiteral("/tool"),
                        QStringLiteral("INI file(*.ini)|*.ini"), QStringLiteral(".ini")};
    script.Queue(PromptAnswer::Text(QStringLiteral("/tool/a.ini")));
    script.Queue(PromptAnswer::Text(QStringLiteral("/tool/b")));
    script.Queue(PromptAnswer::Text(QStringLiteral("/tool/SN")));
    EXPECT_EQ(script.OpenFile(nullptr, spec), QStringLiteral("/tool/a.ini"));
    // The queued "/tool/b" has no extension, so the spec's ".ini" is added to the answer.
    EXPECT_EQ(script.SaveFile(nullptr, spec), QStringLiteral("/tool/b.ini"));
    EXPECT_EQ(script.SelectFolder(nullptr, QStringLiteral("Folder"), QStringLiteral("/tool")),
              QStringLiteral("/tool/SN"));
    // The queue is empty by now, which counts as a cancel; the call is still recorded, hence four
    // entries below.
    EXPECT_EQ(script.OpenFile(nullptr, spec), std::nullopt);
    const auto& c = script.Calls();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].kind, PromptCall::Kind::OpenFile);
    EXPECT_EQ(c[0].file.filter, QStringLiteral("INI file(*.ini)|*.ini"));
    EXPECT_EQ(c[0].file.initialDir, QStringLiteral("/tool"));
    EXPECT_EQ(c[1].kind, PromptCall::Kind::SaveFile);
    EXPECT_EQ(c[2].kind, PromptCall::Kind::Folder);
    // A folder call has no filter of its own to keep, but its start directory goes into the same
    // file record.
    EXPECT_EQ(c[2].file.initialDir, QStringLiteral("/tool"));
}

TEST_F(PromptTest, OnAskRunsBeforeTheAnswer) {
    int seen = 0;
    // The hook refers to the local counter, so nothing may ask through this script once the test
    // body has ended.
    script.onAsk = [&](const PromptCall& c) {
        EXPECT_EQ(c.text, QStringLiteral("x"));
        ++seen;
    };
    script.ShowMessage(nullptr, QStringLiteral("x"));
    EXPECT_EQ(seen, 1);
    script.Clear();
    EXPECT_TRUE(script.Calls().empty());
}

TEST(PromptFilters, DesignFiltersBecomeQtFilters) {
    struct Case {
        const char* design;
        const char* qt;
    };
    // Label and pattern alternate between the bars. In the BIN row, "BIN file(*.bin)" and "*.bin"
    // become "BIN file(*.bin) (*.bin)", and ";;" joins the next pair. "*.*" turns into "*", which
    // also matches names without a dot, while the label keeps its own "(*.*)". Semicolons within a
    // pattern become spaces.
    const Case cases[] = {
        {"INI file(*.ini)|*.ini", "INI file(*.ini) (*.ini)"},
        {"BIN file(*.bin)|*.bin|All(*.*)|*.*", "BIN file(*.bin) (*.bin);;All(*.*) (*)"},
        {"INI file(*NV01*.ini)|*NV01*.ini", "INI file(*NV01*.ini) (*NV01*.ini)"},
        {"Images|*.bin;*.img", "Images (*.bin *.img)"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.design);
        EXPECT_EQ(ToQtFilter(QString::fromLatin1(c.design)), QString::fromLatin1(c.qt));
    }
    // The extension is added only when the last path part has none: "b.txt" stays, and the dot in
    // the folder "a.d" doesn't count. An extension given without its dot gets one, and an empty
    // one adds nothing.
    EXPECT_EQ(WithDefaultExt(QStringLiteral("/a/b"), QStringLiteral(".ini")), QStringLiteral("/a/b.ini"));
    EXPECT_EQ(WithDefaultExt(QStringLiteral("/a/b.txt"), QStringLiteral(".ini")), QStringLiteral("/a/b.txt"));
    EXPECT_EQ(WithDefaultExt(QStringLiteral("/a.d/b"), QStringLiteral("ini")), QStringLiteral("/a.d/b.ini"));
    EXPECT_EQ(WithDefaultExt(QStringLiteral("/a/b"), QString()), QStringLiteral("/a/b"));
}

TEST_F(PromptTest, ScopedPromptRestoresThePrevious) {
    ScriptedPrompt outer;
    {
        ScopedPrompt a(outer);
        {
            // Scopes nest: the inner one puts back what it replaced, so they must end in the
            // reverse order of their start.
            ScopedPrompt b(script);
            EXPECT_EQ(&GetPrompt(), &script);
        }
        EXPECT_EQ(&GetPrompt(), &outer);
    }
    // With both scopes gone the default is back; the cast gives null for any other kind of prompt.
    EXPECT_NE(dynamic_cast<QtPrompt*>(&GetPrompt()), nullptr);
}

// The real dialogs: answered by a timer that finds the open modal window.
TEST_F(PromptTest, QtPromptShowsRealDialogs) {
    QtPrompt qt;
    QString boxText, boxTitle;
    // MessageBox returns only when the box closes, so the answer is arranged first. The zero timer
    // fires inside the box's own event loop, when the box is already the active modal window.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        boxText = box->text();
        boxTitle = box->windowTitle();
        // Pressing the real button also tests how Qt's result is turned into a BoxAnswer.
        box->button(QMessageBox::Yes)->click();
    });
    EXPECT_EQ(qt.MessageBox(nullptr, QStringLiteral("Sure?"), QStringLiteral("Ask"), BoxIcon::Question,
                            BoxButtons::YesNo),
              BoxAnswer::Yes);
    EXPECT_EQ(boxText, QStringLiteral("Sure?"));
    EXPECT_EQ(boxTitle, QStringLiteral("Ask"));

    QLineEdit::EchoMode mode = QLineEdit::Normal;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        auto* edit = dialog->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        // Read while the dialog is open, since the line edit can't be asked after the call
        // returns. The variable starts as Normal, so Password can only come from here.
        mode = edit->echoMode();
        dialog->setTextValue(QStringLiteral("secret"));
        dialog->accept();
    });
    EXPECT_EQ(qt.InputQuery(nullptr, QStringLiteral("c"), QStringLiteral("Password"), QString(), true),
              QStringLiteral("secret"));
    EXPECT_EQ(mode, QLineEdit::Password);

    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // Rejecting is the operator's cancel, so InputBox falls back to "0".
        dialog->reject();
    });
    EXPECT_EQ(qt.InputBox(nullptr, QStringLiteral("c"), QStringLiteral("p"), QStringLiteral("0")),
              QStringLiteral("0"));
}

TEST_F(PromptTest, QtPromptOpensNothingOffTheUiThread) {
    QtPrompt qt;
    // Both results start at values the checks refuse, so No and nullopt can only come from the
    // calls. Qt allows widgets on the GUI thread only, so a worker gets the refusal, not even the
    // default "d". The join makes its writes visible here.
    BoxAnswer answer = BoxAnswer::Yes;
    std::optional<QString> text = QStringLiteral("x");
    std::thread worker([&] {
        answer = qt.MessageBox(nullptr, QStringLiteral("t"), QStringLiteral("c"), BoxIcon::None,
                               BoxButtons::YesNo);
        text = qt.InputQuery(nullptr, QStringLiteral("c"), QStringLiteral("p"), QStringLiteral("d"), false);
    });
    worker.join();
    EXPECT_EQ(answer, BoxAnswer::No);
    EXPECT_EQ(text, std::nullopt);
}

TEST_F(PromptTest, HandlerErrorsEndInTheStandardBox) {
    ScopedPrompt use(script);
    int copied = 0;
    EXPECT_FALSE(RunHandler(nullptr, [&] {
        copied = 1;
        // The conversion throws before anything is assigned, so the value stays 1 and the 99 is
        // never reached.
        copied = StrToInt(QStringLiteral("1x"));
        copied = 99;
    }));
    EXPECT_EQ(copied, 1); // what was copied before the error stays
    // A standard exception is shown with its what() text; the thrown int below has none and gets a
    // fixed text.
    EXPECT_FALSE(RunHandler(nullptr, [] { throw std::runtime_error("disk gone"); }));
    EXPECT_FALSE(RunHandler(nullptr, [] { throw 5; }));
    // A handler that finishes gives true and shows no box, so the script holds three calls, not
    // four.
    EXPECT_TRUE(RunHandler(nullptr, [&] { copied = 2; }));
    EXPECT_EQ(copied, 2);

    ASSERT_EQ(script.Calls().size(), 3u);
    EXPECT_EQ(script.Messages(),
              std::vector<QString>({"'1x' is not a valid integer value", "disk gone", "Unknown exception"}));
    for (const PromptCall& c : script.Calls()) {
        EXPECT_EQ(c.caption, QStringLiteral("Error"));
        EXPECT_EQ(c.icon, BoxIcon::Error);
    }
}

TEST_F(PromptTest, GuardedHandlersTakeSignalArgumentsAndCatch) {
    ScopedPrompt use(script);
    QWidget owner;
    auto* button = new QPushButton(&owner);
    // Makes click() send checked = true; a plain button would send false, and the flag could not
    // show that the argument came through.
    button->setCheckable(true);
    bool got = false;
    QObject::connect(button, &QPushButton::clicked, &owner, Guarded(&owner, [&](bool checked) {
                         got = checked;
                         throw ConvertError("bad");
                     }));
    button->click(); // the exception must not reach Qt
    EXPECT_TRUE(got);
    EXPECT_EQ(script.Messages(), std::vector<QString>({"bad"}));
}

} // namespace
} // namespace qd::ui
