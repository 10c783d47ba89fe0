// Message boxes, input boxes and file dialogs go through one interface, so
// tests answer them from a script and see what was asked. Call it on the
// user-interface thread only: a worker asks that thread with a queued call.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QWidget;

namespace qd::ui {

enum class BoxIcon { None, Error, Warning, Information, Question };
enum class BoxButtons { Ok, YesNo };
enum class BoxAnswer { Ok, Yes, No };

// A file dialog as the design prepares it. The filter keeps the design's
// form, description and pattern separated by '|' ("INI file(*.ini)|*.ini").
struct FileDialogSpec {
    QString caption;
    QString initialDir;
    QString filter;
    QString defaultExt; // ".ini"; added when the chosen name has no extension
};

class Prompt {
  public:
    virtual ~Prompt() = default;

    virtual BoxAnswer MessageBox(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon,
                                 BoxButtons buttons) = 0;
    // The text typed, or nothing when cancelled. password masks the edit.
    virtual std::optional<QString> InputQuery(QWidget* owner, const QString& caption, const QString& prompt,
                                              const QString& defaultText, bool password) = 0;
    virtual std::optional<QString> OpenFile(QWidget* owner, const FileDialogSpec& spec) = 0;
    // An open dialog that takes several files; empty when cancelled.
    virtual QStringList OpenFiles(QWidget* owner, const FileDialogSpec& spec) = 0;
    virtual std::optional<QString> SaveFile(QWidget* owner, const FileDialogSpec& spec) = 0;
    virtual std::optional<QString> SelectFolder(QWidget* owner, const QString& caption,
                                                const QString& initialDir) = 0;

    // The design's standard boxes.
    void Error(QWidget* owner, const QString& text) {
        MessageBox(owner, text, QStringLiteral("Error"), BoxIcon::Error, BoxButtons::Ok);
    }
    void Warning(QWidget* owner, const QString& text) {
        MessageBox(owner, text, QStringLiteral("Warning"), BoxIcon::Warning, BoxButtons::Ok);
    }
    void Fail(QWidget* owner, const QString& text) {
        MessageBox(owner, text, QStringLiteral("Fail"), BoxIcon::Warning, BoxButtons::Ok);
    }
    // A plain message window with an OK button (no caption of its own).
    void ShowMessage(QWidget* owner, const QString& text) {
        MessageBox(owner, text, QString(), BoxIcon::None, BoxButtons::Ok);
    }
    // True only for Yes.
    bool AskYesNo(QWidget* owner, const QString& text, const QString& caption,
                  BoxIcon icon = BoxIcon::Question) {
        return MessageBox(owner, text, caption, icon, BoxButtons::YesNo) == BoxAnswer::Yes;
    }
    // The design's input box: Cancel gives the default text back.
    QString InputBox(QWidget* owner, const QString& caption, const QString& prompt,
                     const QString& defaultText, bool password = false) {
        return InputQuery(owner, caption, prompt, defaultText, password).value_or(defaultText);
    }
};

// The prompt the windows use: the Qt dialogs unless a test installed another.
Prompt& GetPrompt();
// nullptr restores the Qt dialogs. The caller keeps ownership.
void SetPrompt(Prompt* prompt);

class ScopedPrompt {
  public:
    explicit ScopedPrompt(Prompt& prompt);
    ~ScopedPrompt();
    ScopedPrompt(const ScopedPrompt&) = delete;
    ScopedPrompt& operator=(const ScopedPrompt&) = delete;

  private:
    Prompt* previous_;
};

// The real dialogs (QMessageBox, QInputDialog, QFileDialog). Called off the
// user-interface thread it opens nothing and answers No / cancel.
class QtPrompt final : public Prompt {
  public:
    BoxAnswer MessageBox(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon,
                         BoxButtons buttons) override;
    std::optional<QString> InputQuery(QWidget* owner, const QString& caption, const QString& prompt,
                                      const QString& defaultText, bool password) override;
    std::optional<QString> OpenFile(QWidget* owner, const FileDialogSpec& spec) override;
    QStringList OpenFiles(QWidget* owner, const FileDialogSpec& spec) override;
    std::optional<QString> SaveFile(QWidget* owner, const FileDialogSpec& spec) override;
    std::optional<QString> SelectFolder(QWidget* owner, const QString& caption,
                                        const QString& initialDir) override;
};

// "INI file(*.ini)|*.ini|All(*.*)|*.*" -> "INI file(*.ini) (*.ini);;All(*.*) (*)".
QString ToQtFilter(const QString& designFilter);
// name + defaultExt when the name's last component has no extension.
QString WithDefaultExt(const QString& path, const QString& defaultExt);

// What a window asked.
struct PromptCall {
    enum class Kind { Message, Input, OpenFile, OpenFiles, SaveFile, Folder };
    Kind kind = Kind::Message;
    QString caption;
    QString text; // message text, or the input box's prompt
    BoxIcon icon = BoxIcon::None;
    BoxButtons buttons = BoxButtons::Ok;
    QString defaultText;
    bool password = false;
    FileDialogSpec file;  // file dialogs; initialDir also for folders
    bool scripted = true; // false when no answer was queued for it
};

// One scripted answer: a button for boxes, a text (or cancel) for the rest;
// for a several-file dialog the names, one a line.
struct PromptAnswer {
    BoxAnswer button = BoxAnswer::Ok;
    std::optional<QString> text;

    static PromptAnswer Yes() { return {BoxAnswer::Yes, {}}; }
    static PromptAnswer No() { return {BoxAnswer::No, {}}; }
    static PromptAnswer Ok() { return {BoxAnswer::Ok, {}}; }
    static PromptAnswer Text(const QString& t) { return {BoxAnswer::Ok, t}; }
    static PromptAnswer Cancel() { return {BoxAnswer::No, std::nullopt}; }
};

// Answers from a queue, in order, and records every call. Without a queued
// answer a box answers OK (or No), every other prompt is cancelled, and the
// call is marked unscripted.
class ScriptedPrompt final : public Prompt {
  public:
    void Queue(PromptAnswer answer) { answers_.push_back(std::move(answer)); }
    const std::vector<PromptCall>& Calls() const { return calls_; }
    // The message texts (boxes only), in order.
    std::vector<QString> Messages() const;
    int Unscripted() const;
    std::size_t Pending() const { return answers_.size() - next_; }
    void Clear();
    // Runs at each call before it is answered (a test can change the world).
    std::function<void(const PromptCall&)> onAsk;

    BoxAnswer MessageBox(QWidget* owner, const QString& text, const QString& caption, BoxIcon icon,
                         BoxButtons buttons) override;
    std::optional<QString> InputQuery(QWidget* owner, const QString& caption, const QString& prompt,
                                      const QString& defaultText, bool password) override;
    std::optional<QString> OpenFile(QWidget* owner, const FileDialogSpec& spec) override;
    QStringList OpenFiles(QWidget* owner, const FileDialogSpec& spec) override;
    std::optional<QString> SaveFile(QWidget* owner, const FileDialogSpec& spec) override;
    std::optional<QString> SelectFolder(QWidget* owner, const QString& caption,
                                        const QString& initialDir) override;

  private:
    std::optional<PromptAnswer> Take(PromptCall& call);
    std::vector<PromptCall> calls_;
    std::vector<PromptAnswer> answers_;
    std::size_t next_ = 0;
};

} // namespace qd::ui
