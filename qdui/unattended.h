// Unattended starts (a program's --run or --shot): no one is at the window
// to answer it. While an UnattendedAnswers lives, every box is answered as a
// script without answers answers it (OK, No, cancel) and every modal window
// is refused unshown (ExecModal, MayOpenModal); what each asked is printed
// on the error stream ("<program>: TEXT"), and the program's event loop
// (RunLoop) is ended once the handler that asked has returned (a handler's
// waits are nested loops), with kExitAnswered.
#pragma once

#include "qdui/prompt.h"

#include <QObject>
#include <QString>

#include <cstdio>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace qd::ui {

// The exit status of an unattended start that met a box or a modal window.
constexpr int kExitAnswered = 3;
// Added to the status of a start with --shot FILE that ended without that
// picture (it could not be written, or the program ended before taking it:
// a box met first). One bit, so the rest of the status still reads: 8
// alone, 11 with a box (3), 12 with a Lineforge run that did not pass (4).
constexpr int kExitShotNotSaved = 8;
// The program's status with its picture's outcome: unchanged when no
// picture was asked for, when it was saved, or when the program could not
// start (1, before any picture).
int WithShotStatus(int status, bool shotAsked, bool shotSaved);
// Saves the window as the PNG path; when that fails, says so on err
// ("<program>: picture not saved: PATH: why") and returns false.
bool SaveShot(QWidget* window, const QString& path, const QString& program, std::FILE* err = stderr);

class UnattendedAnswers final : public QObject {
  public:
    // end ends the event loop; it is called at the loop's top level
    // (default: QCoreApplication::exit(ExitStatus(0))).
    explicit UnattendedAnswers(QString program, std::FILE* err = stderr, std::function<void()> end = {});
    ~UnattendedAnswers() override;
    UnattendedAnswers(const UnattendedAnswers&) = delete;
    UnattendedAnswers& operator=(const UnattendedAnswers&) = delete;

    // Boxes answered and windows refused so far.
    int Answered() const { return answered_; }
    // True once something was asked: the loop ends as soon as the handler
    // that asked has returned, so nothing new should start meanwhile.
    bool Ending() const { return ending_; }
    // The program's status for the event loop's rc.
    int ExitStatus(int rc) const { return rc == 0 && answered_ > 0 ? kExitAnswered : rc; }
    // A modal window that was to open: what it asks is printed and the end
    // arranged, as for a box.
    void Refuse(const QString& asks);
    // A line on the error stream ("<program>: TEXT") that asks nothing.
    void Note(const QString& text);
    // Runs the program's event loop (QCoreApplication::exec) and gives its
    // rc. The end comes only from inside it: something asked before it runs
    // (in the start-up's own waits too) ends it as soon as it runs.
    int RunLoop();

  private:
    void Asked(const QString& text);
    void EndAtTopLevel();

    QString program_;
    std::FILE* err_;
    std::function<void()> end_;
    ScriptedPrompt prompt_;
    std::optional<ScopedPrompt> scoped_;
    UnattendedAnswers* previous_ = nullptr;
    int answered_ = 0;
    bool ending_ = false;
    bool loopRuns_ = false;
};

// The text as the error stream carries it: each of its lines (ended by LF,
// CR LF, LF CR or CR; empty last lines dropped) as "<program>: LINE" and a
// line end, so no line of a box reaches the stream without the program's
// name. PrintLines writes that to err and flushes it.
QString PrefixedLines(const QString& program, const QString& text);
void PrintLines(std::FILE* err, const QString& program, const QString& text);

// What a box or dialog asked, as one line: its text, else its caption, else
// the kind of dialog (with its file filter, if any).
QString AskedText(const PromptCall& call);

// Whether a modal window may open. False while an unattended start runs: the
// window is refused, what it asks printed (asks; when empty, the window's
// title, else its object name).
bool MayOpenModal(QWidget& window, const QString& asks = {});
// The dialog's exec(), or QDialog::Rejected (as when the operator closes
// it) when MayOpenModal refuses it.
int ExecModal(QDialog& dialog, const QString& asks = {});

// While an unattended start runs: text on its error stream, as a line of its
// own (what a box's fixed text leaves out, such as the file and the cause).
// Attended, nothing (the window's box is what the operator reads). Whether
// it was printed.
bool NoteUnattended(const QString& text);

} // namespace qd::ui
