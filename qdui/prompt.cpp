/*
 * Routes each question a window asks either to a real Qt dialog or to a queue of prepared answers,
 * and turns both outcomes into the same result types. GetPrompt picks the target at each call from
 * one process-wide pointer, which SetPrompt and ScopedPrompt change. The Qt side first checks the
 * calling thread, then runs a modal dialog and maps its result. The scripted side fills in a
 * PromptCall, passes it through Take, which records it and draws the next answer, and converts
 * that answer. Both sides complete a saved file's name with the same helper, so a script gets the
 * path a real dialog would give.
 */
#include "qdui/prompt.h"

#include "qdlib/platform/trace.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QThread>

namespace qd::ui {
namespace {

// Not owned; null means the Qt dialogs. An installed prompt must outlive its time here, because
// GetPrompt dereferences the pointer.
Prompt* g_prompt = nullptr;

// Built at the first call that finds no installed prompt, then kept until the program ends, so the
// reference GetPrompt hands out stays valid.
QtPrompt& DefaultPrompt() {
    static QtPrompt prompt;
    return prompt;
}

// Also false while no application object exists, since widgets need one. The refusal is only
// traced; each caller then returns its own cancel value.
bool OnUiThread(const char* what) {
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        return true;
    DebugTrace("prompt refused off the UI thread: %s\n", what);
    return false;
}

QMessageBox::Icon ToQtIcon(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::Error:
        return QMessageBox::Critical;
    case BoxIcon::Warning:
        return QMessageBox::Warning;
    case BoxIcon::Information:
        return QMessageBox::Information;
    case BoxIcon::Question:
        return QMessageBox::Question;
    case BoxIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// An empty start folder becomes the program's own folder, so the file dialogs don't depend on the
// current working directory.
QString InitialDir(const FileDialogSpec& spec) {
    return spec.initialDir.isEmpty() ? QApplication::applicationDirPath() : spec.initialDir;
}

} // namespace

Prompt& GetPrompt() {
    return g_prompt ? *g_prompt : DefaultPrompt();
}

void SetPrompt(Prompt* prompt) {
    g_prompt = prompt;
}

// Keeps the raw pointer and not GetPrompt's result, so a null (the Qt dialogs) comes back as null.
// Nested scopes must end in reverse order, or an older prompt is put back too early.
ScopedPrompt::ScopedPrompt(Prompt& prompt) : previous_(g_prompt) {
    g_prompt = &prompt;
}

ScopedPrompt::~ScopedPrompt() {
    g_prompt = previous_;
}

QString ToQtFilter(const QString& designFilter) {
    const QStringList parts = designFilter.split(u'|');
    QStringList out;
    // Takes description and pattern in pairs. A last part without a partner is dropped, and an
    // empty filter gives an empty result.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        // Qt separates patterns by spaces: "Images|*.bmp;*.png" becomes "Images (*.bmp *.png)".
        patterns.replace(u';', u' ');
        // As a wildcard "*.*" demands a dot in the name; "*" also shows files without an
        // extension.
        patterns.replace(QStringLiteral("*.*"), QStringLiteral("*"));
        // The two-argument arg fills both places in one pass, so a "%2" inside a description is
        // left as it is.
        out << QStringLiteral("%1 (%2)").arg(parts[i], patterns.simplified());
    }
    return out.join(QStringLiteral(";;"));
}

// The extension may come with or without its dot: "run" with "ini" or ".ini" gives "run.ini",
// while "run.txt" stays. Only the last path component counts, so "v1.2/run" still gets one.
QString WithDefaultExt(const QString& path, const QString& defaultExt) {
    if (path.isEmpty() || defaultExt.isEmpty() || !QFileInfo(path).suffix().isEmpty()) return path;
    return defaultExt.startsWith(u'.') ? path + defaultExt : path + u'.' + defaultExt;
}

BoxAnswer QtPrompt::MessageBox(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon,
                               BoxButtons buttons) {
    const bool yesNo = buttons == BoxButtons::YesNo;
    // A refused question counts as No, so nothing that needs consent goes ahead.
    if (!OnUiThread("message box")) return yesNo ? BoxAnswer::No : BoxAnswer::Ok;
    QMessageBox box(ToQtIcon(icon), caption.isEmpty() ? QApplication::applicationDisplayName() : caption,
                    text, yesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok, owner);
    const int r = box.exec();
    if (!yesNo) return BoxAnswer::Ok;
    // Anything but the Yes button, closing the box included, is No.
    return r == QMessageBox::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

std::optional<QString> QtPrompt::InputQuery(QWidget* owner, const QString& caption, const QString& prompt,
                                            const QString& defaultText, bool password) {
    if (!OnUiThread("input box")) return std::nullopt;
    bool ok = false;
    const QString text = QInputDialog::getText(
        owner, caption, prompt, password ? QLineEdit::Password : QLineEdit::Normal, defaultText, &ok);
    // The flag, not the text, tells a cancel from an empty text confirmed with OK.
    if (!ok) return std::nullopt;
    return text;
}

std::optional<QString> QtPrompt::OpenFile(QWidget* owner, const FileDialogSpec& spec) {
    if (!OnUiThread("open dialog")) return std::nullopt;
    const QString path =
        QFileDialog::getOpenFileName(owner, spec.caption, InitialDir(spec), ToQtFilter(spec.filter));
    if (path.isEmpty()) return std::nullopt;
    return path;
}

QStringList QtPrompt::OpenFiles(QWidget* owner, const FileDialogSpec& spec) {
    if (!OnUiThread("open dialog")) return {};
    return QFileDialog::getOpenFileNames(owner, spec.caption, InitialDir(spec), ToQtFilter(spec.filter));
}

std::optional<QString> QtPrompt::SaveFile(QWidget* owner, const FileDialogSpec& spec) {
    if (!OnUiThread("save dialog")) return std::nullopt;
    const QString path =
        QFileDialog::getSaveFileName(owner, spec.caption, InitialDir(spec), ToQtFilter(spec.filter));
    if (path.isEmpty()) return std::nullopt;
    return WithDefaultExt(path, spec.defaultExt);
}

// Unlike the file dialogs, passes an empty start folder on to Qt unchanged.
std::optional<QString> QtPrompt::SelectFolder(QWidget* owner, const QString& caption,
                                              const QString& initialDir) {
    if (!OnUiThread("folder dialog")) return std::nullopt;
    const QString path = QFileDialog::getExistingDirectory(owner, caption, initialDir);
    if (path.isEmpty()) return std::nullopt;
    return path;
}

std::vector<QString> ScriptedPrompt::Messages() const {
    std::vector<QString> out;
    for (const PromptCall& c : calls_)
        if (c.kind == PromptCall::Kind::Message) out.push_back(c.text);
    return out;
}

int ScriptedPrompt::Unscripted() const {
    int n = 0;
    for (const PromptCall& c : calls_)
        n += c.scripted ? 0 : 1;
    return n;
}

// The index must go back to zero with the queue, or Pending's unsigned subtraction would wrap. The
// onAsk hook stays installed.
void ScriptedPrompt::Clear() {
    calls_.clear();
    answers_.clear();
    next_ = 0;
}

// Marks the call unscripted before copying it into the record, so Unscripted can count it. The
// answer is already drawn when onAsk runs: one queued from inside the hook serves a later call.
std::optional<PromptAnswer> ScriptedPrompt::Take(PromptCall& call) {
    std::optional<PromptAnswer> answer;
    if (next_ < answers_.size())
        answer = answers_[next_++];
    else
        call.scripted = false;
    calls_.push_back(call);
    if (onAsk) onAsk(calls_.back());
    return answer;
}

BoxAnswer ScriptedPrompt::MessageBox(QWidget*, const QString& text, const QString& caption, BoxIcon icon,
                                     BoxButtons buttons) {
    PromptCall call;
    call.kind = PromptCall::Kind::Message;
    call.caption = caption;
    call.text = text;
    call.icon = icon;
    call.buttons = buttons;
    // Drawn even for an OK box, so a script needs one entry for each box, not just for each
    // question.
    const std::optional<PromptAnswer> a = Take(call);
    if (buttons == BoxButtons::Ok) return BoxAnswer::Ok;
    // Only a queued Yes gives Yes; a missing answer, or one made by Text or Cancel, gives No.
    return a && a->button == BoxAnswer::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

std::optional<QString> ScriptedPrompt::InputQuery(QWidget*, const QString& caption, const QString& prompt,
                                                  const QString& defaultText, bool password) {
    PromptCall call;
    call.kind = PromptCall::Kind::Input;
    call.caption = caption;
    call.text = prompt;
    call.defaultText = defaultText;
    call.password = password;
    const std::optional<PromptAnswer> a = Take(call);
    return a ? a->text : std::nullopt;
}

std::optional<QString> ScriptedPrompt::OpenFile(QWidget*, const FileDialogSpec& spec) {
    PromptCall call;
    call.kind = PromptCall::Kind::OpenFile;
    call.caption = spec.caption;
    call.file = spec;
    const std::optional<PromptAnswer> a = Take(call);
    return a ? a->text : std::nullopt;
}

QStringList ScriptedPrompt::OpenFiles(QWidget*, const FileDialogSpec& spec) {
    PromptCall call;
    call.kind = PromptCall::Kind::OpenFiles;
    call.caption = spec.caption;
    call.file = spec;
    const std::optional<PromptAnswer> a = Take(call);
    if (!a || !a->text) return {};
    // Blank lines are skipped: "a.ini\n\nb.ini" gives two names, and an empty text gives the same
    // empty list as a cancel.
    return a->text->split(u'\n', Qt::SkipEmptyParts);
}

std::optional<QString> ScriptedPrompt::SaveFile(QWidget*, const FileDialogSpec& spec) {
    PromptCall call;
    call.kind = PromptCall::Kind::SaveFile;
    call.caption = spec.caption;
    call.file = spec;
    const std::optional<PromptAnswer> a = Take(call);
    if (!a || !a->text) return std::nullopt;
    return WithDefaultExt(*a->text, spec.defaultExt);
}

std::optional<QString> ScriptedPrompt::SelectFolder(QWidget*, const QString& caption,
                                                    const QString& initialDir) {
    PromptCall call;
    call.kind = PromptCall::Kind::Folder;
    call.caption = caption;
    call.file.initialDir = initialDir;
    const std::optional<PromptAnswer> a = Take(call);
    return a ? a->text : std::nullopt;
}

} // namespace qd::ui
