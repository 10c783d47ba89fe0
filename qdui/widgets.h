// The small controls of the design that Qt has no single widget for, and
// helpers every window uses: quiet programmatic sets, BGR colours, PNG shots,
// start-up work queued behind the first paint, window centring.
#pragma once

#include <QButtonGroup>
#include <QColor>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QComboBox;
class QAbstractButton;

namespace qd::ui {

// A line edit with its caption label as one widget, so a window can walk its
// labelled edits (findChildren<LabeledEdit*>) and check that every visible
// one is filled. The label sits above the edit (the design's default) or to
// its left.
class LabeledEdit : public QWidget {
    Q_OBJECT
  public:
    enum class LabelPosition { Above, Left };

    explicit LabeledEdit(const QString& caption = {}, QWidget* parent = nullptr,
                         LabelPosition position = LabelPosition::Above);

    QLabel* EditLabel() const { return label_; }
    QLineEdit* Edit() const { return edit_; }
    QString Text() const { return edit_->text(); }
    // Fires textChanged, as the design's OnChange does for a set from code.
    void SetText(const QString& text) { edit_->setText(text); }
    QString Caption() const { return label_->text(); }
    void SetCaption(const QString& caption) { label_->setText(caption); }

  Q_SIGNALS:
    // Every change of the text, typed or set from code.
    void textChanged(const QString& text);

  private:
    QLabel* label_;
    QLineEdit* edit_;
};

// A panel label that gives way in a crowded row: it may shrink to nothing,
// shows what fits with "..." at the end and its whole text as tooltip.
class ElidedLabel : public QLabel {
  public:
    using QLabel::QLabel;
    // Sets the text and the tooltip that shows it whole.
    void SetText(const QString& text);
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};
// The label's text (and, for an ElidedLabel, its tooltip).
void SetLabelText(QLabel* label, const QString& text);
// Gives a control that has no caption of its own a label on its left (named
// after the control with "Label", the control its buddy); the pair takes the
// control's place in its parent's box layout. Nothing happens to a control
// that is not in one.
void CaptionOnLeft(QWidget* control, const QString& caption);

// A group box holding a column (or several) of radio buttons with an item
// index: -1 when none is checked. Buttons are named "<objectName>Item<i>".
class RadioGroup : public QGroupBox {
    Q_OBJECT
  public:
    explicit RadioGroup(const QString& caption = {}, QWidget* parent = nullptr);

    // Replaces the buttons; the index becomes -1.
    void SetItems(const QStringList& items, int columns = 1);
    QStringList Items() const;
    int Count() const;
    QAbstractButton* Button(int index) const;
    int ItemIndex() const;
    // -1 (or any index out of range) clears the choice.
    void SetItemIndex(int index);

  Q_SIGNALS:
    // The operator clicked item index (not raised by SetItemIndex).
    void itemClicked(int index);
    // The index changed, by a click or from code.
    void itemIndexChanged(int index);

  private:
    QButtonGroup* group_;
    int lastIndex_ = -1;
};

// Programmatic set with the widget's signals blocked, so handlers wired to
// it do not run (the design's rule for an item index set from code).
template <class W, class F> void SetQuietly(W* widget, F&& set) {
    const QSignalBlocker blocker(widget);
    set(widget);
}
void SetItemIndexQuietly(QComboBox* combo, int index);
void SetItemIndexQuietly(RadioGroup* group, int index);
void SetCheckedQuietly(QAbstractButton* button, bool checked);
void SetTextQuietly(QLineEdit* edit, const QString& text);
void SetTextQuietly(LabeledEdit* edit, const QString& text);

// Colours are kept as the design's BGR values (0x00BBGGRR) in records and
// files and converted only here.
QColor FromBgr(uint32_t bgr);
uint32_t ToBgr(const QColor& colour);
// Fills the widget's background with the colour.
void SetBackgroundBgr(QWidget* widget, uint32_t bgr);
// The colour of the widget's text.
void SetTextColourBgr(QWidget* widget, uint32_t bgr);
// The contrast ratio of two colours, 1 (the same) to 21 (black on white),
// from their relative luminance as the accessibility guidelines define it.
double ContrastRatio(const QColor& a, const QColor& b);
// The least contrast a text must have against its background to read
// (the accessibility guidelines' level for normal text).
inline constexpr double kReadableContrast = 4.5;
// Black or white, whichever stands out more from the background (at least
// 4.5 : 1 on any colour).
QColor ReadableTextColour(const QColor& background);
// A status panel's colour: the background as SetBackgroundBgr fills it, and
// the texts on it (its own and its children's, as far as they keep their
// parent's colours) in ReadableTextColour, in every colour group. A panel
// whose window is locked (disabled) reads as well as an enabled one, and an
// operator's dark colour gets white text.
void SetStatusColour(QWidget* widget, const QColor& background);
// A value a run changes (a count, a time, a linked port in a read-only
// edit or a label) keeps its text colours when its window is locked
// (disabled): the disabled colour group takes the active group's text
// colours, so it reads as well as an enabled one.
void KeepTextWhenDisabled(QWidget* widget);
// A button whose caption is the only on-screen name of what it stands for
// (a power board's port number, which the operator matches to its panel
// during a run): locked, its caption greys as far as it still reads at
// least `least` : 1 on the disabled button's face, and no further. The same
// for a label or group box whose caption names a value a run shows, on its
// background (a group's items grey as far as its title).
void DimTextReadablyWhenDisabled(QWidget* widget, double least = kReadableContrast);
// Whether the widget's text was made to read while it is disabled (by one
// of the two above): the layout check's UnreadableLockedTexts looks at
// these.
bool KeepsTextReadableWhenDisabled(const QWidget* widget);

// The available area of the screen the widget is on (without the desktop's
// panels), which a window keeps within; none on the offscreen platform,
// whose stand-in screen is no desktop an operator sees (the windows keep
// the design's sizes there; a test gives a stand-in area of its own).
std::optional<QRect> DesktopArea(const QWidget* widget);

// Shows the start of the edit's text, not its end, after every change the
// operator did not type (a value set from code, a name that is longer than
// the edit): an edit without the keyboard focus keeps its cursor at 0.
void ShowTextFromStart(QLineEdit* edit);
// The width a line edit needs to show text whole in its font: the text, the
// cursor's pixel, the edit's own margins, text margins and frame (what the
// layout check measures it against).
int EditWidthFor(const QLineEdit* edit, const QString& text);
// The width count characters of sample need in the edit's font (sample is
// repeated or cut to count characters), as EditWidthFor measures it.
int EditWidthForChars(const QLineEdit* edit, int count, const QString& sample);
// Keeps the edit at least as wide as its text needs (EditWidthFor), up to
// mostWidth: a file's name, set from code, shows whole where it can; a
// longer one shows its start. Call after each set.
void FitEditToText(QLineEdit* edit, int mostWidth);
// What a drive's identity texts (model and serial numbers, PSIDs) are
// written in, as a sample for EditWidthForChars.
inline constexpr char kCapitalsAndDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Renders the widget (shown or not) and saves it as a PNG file through the
// atomic writer (qdlib/platform/atomic_file.h): written beside the target and
// renamed over it; a file marked read-only (no write bit) is not replaced.
// False with *error on failure.
bool SaveWidgetPng(QWidget* widget, const QString& path, QString* error = nullptr);

// Runs work once on the window's thread, queued behind the window's first
// paint, or after fallbackMs when nothing painted it by then (a window
// started minimised is not painted): start-up work the window does not
// need in order to show. Dropped with the window.
void AfterFirstPaint(QWidget* window, std::function<void()> work, int fallbackMs);

// For a window's showEvent: the first show queues the show handler (run
// through RunHandler), so the window paints before a handler that talks to
// drives holds it. `shown` is set at the first show; a handler that already
// ran (called directly) clears `pending`, and the queued call does nothing.
// Dropped with the window.
void QueueFirstShowHandler(QWidget* window, bool& shown, bool& pending, std::function<void()> handler);

// The show handler that centres a window on its screen (the primary one
// when it has none yet): left (screen width - width) / 2, top likewise.
void GeneralFormShow(QWidget* form);

} // namespace qd::ui
