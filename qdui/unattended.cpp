#include "qdui/unattended.h"

#include "qdui/widgets.h"

#include <QCoreApplication>
#include <QDialog>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace qd::ui {

namespace {

// How often the end looks again while a handler still waits.
constexpr int kEndRetryMs = 20;

UnattendedAnswers* g_unattended = nullptr;

QString DialogKind(PromptCall::Kind kind) {
    switch (kind) {
    case PromptCall::Kind::Message:
        return QStringLiteral("Message box");
    case PromptCall::Kind::Input:
        return QStringLiteral("Input box");
    case PromptCall::Kind::OpenFile:
    case PromptCall::Kind::OpenFiles:
        return QStringLiteral("Open dialog");
    case PromptCall::Kind::SaveFile:
        return QStringLiteral("Save dialog");
    case PromptCall::Kind::Folder:
        return QStringLiteral("Folder dialog");
    case PromptCall::Kind::Colour:
        return QStringLiteral("Colour dialog");
    }
    return QStringLiteral("Dialog");
}

} // namespace

QString PrefixedLines(const QString& program, const QString& text) {
    // A box's lines end as its writer ended them: LF, CR LF, LF CR or CR.
    QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\n\r|\n|\r")));
    while (lines.size() > 1 && lines.back().trimmed().isEmpty())
        lines.removeLast();
    QString out;
    for (const QString& line : lines)
        out += program + QStringLiteral(": ") + line + QLatin1Char('\n');
    return out;
}

void PrintLines(std::FILE* err, const QString& program, const QString& text) {
    std::fputs(PrefixedLines(program, text).toUtf8().constData(), err);
    std::fflush(err);
}

QString AskedText(const PromptCall& call) {
    if (!call.text.isEmpty()) return call.text;
    if (!call.caption.isEmpty()) return call.caption;
    const QString kind = DialogKind(call.kind);
    return call.file.filter.isEmpty() ? kind : QStringLiteral("%1 (%2)").arg(kind, call.file.filter);
}

UnattendedAnswers::UnattendedAnswers(QString program, std::FILE* err, std::function<void()> end)
    : program_(std::move(program)), err_(err), end_(std::move(end)), previous_(g_unattended) {
    prompt_.onAsk = [this](const PromptCall& call) { Asked(AskedText(call)); };
    scoped_.emplace(prompt_);
    g_unattended = this;
}

UnattendedAnswers::~UnattendedAnswers() {
    g_unattended = previous_;
}

void UnattendedAnswers::Refuse(const QString& asks) {
    Asked(asks);
}

void UnattendedAnswers::Asked(const QString& text) {
    ++answered_;
    PrintLines(err_, program_, text);
    if (ending_) return;
    ending_ = true;
    QTimer::singleShot(0, this, &UnattendedAnswers::EndAtTopLevel);
}

void UnattendedAnswers::Note(const QString& text) {
    PrintLines(err_, program_, text);
}

int UnattendedAnswers::RunLoop() {
    // Queued last before the loop runs: whatever runs it runs inside the
    // program's loop.
    QTimer::singleShot(0, this, [this] {
        loopRuns_ = true;
        if (ending_) EndAtTopLevel();
    });
    return QCoreApplication::exec();
}

void UnattendedAnswers::EndAtTopLevel() {
    // Asked before the program's loop runs (a wait of the start-up runs a
    // loop of its own): the loop's start ends it.
    if (!loopRuns_) return;
    // A wait of a handler (a job's wait, a delay) is a nested loop: the
    // handler that asked has not returned yet.
    if (QThread::currentThread()->loopLevel() > 1) {
        QTimer::singleShot(kEndRetryMs, this, &UnattendedAnswers::EndAtTopLevel);
        return;
    }
    if (end_)
        end_();
    else
        QCoreApplication::exit(ExitStatus(0));
}

int WithShotStatus(int status, bool shotAsked, bool shotSaved) {
    if (!shotAsked || shotSaved || status == 1) return status;
    return status | kExitShotNotSaved;
}

bool SaveShot(QWidget* window, const QString& path, const QString& program, std::FILE* err) {
    QString why;
    if (SaveWidgetPng(window, path, &why)) return true;
    std::fprintf(err, "%s: picture not saved: %s: %s\n", program.toUtf8().constData(), path.toUtf8().constData(),
                 why.toUtf8().constData());
    std::fflush(err);
    return false;
}

bool MayOpenModal(QWidget& window, const QString& asks) {
    if (!g_unattended) return true;
    QString text = asks.isEmpty() ? window.windowTitle() : asks;
    if (text.isEmpty()) text = window.objectName();
    g_unattended->Refuse(text);
    return false;
}

int ExecModal(QDialog& dialog, const QString& asks) {
    return MayOpenModal(dialog, asks) ? dialog.exec() : QDialog::Rejected;
}

bool NoteUnattended(const QString& text) {
    if (!g_unattended) return false;
    g_unattended->Note(text);
    return true;
}

} // namespace qd::ui
