// Checks a window's looks the way an operator meets them: every caption
// shown whole in its control, no two controls over each other, every value
// that changed readable as drawn. Tests run it over every window at its own
// size, with the fonts the program sets.
#pragma once

#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

class QImage;
class QRect;
class QWidget;

namespace qd::ui {

// Sibling controls the window lays over each other on purpose, by object
// name (either order); a name ending in '*' stands for every name it starts.
// A pair of a control and the widget holding it lets the control reach out.
using LayeredPairs = QVector<QPair<QString, QString>>;

// One line per fault among the visible controls of window: a label, button,
// check box, radio button, group-box title or header section whose text is
// wider than the control shows (an ElidedLabel with its whole text as
// tooltip gives way by design); a line edit whose text is wider than the
// edit shows (it scrolls); a check box or radio button too short for its
// box or circle (squeezed by a group too short for it); a cell of a tree or
// table view whose text (with its check box and icon) is wider than its
// column, or, wrapped, taller than its row; a memo that does not wrap with
// a line wider than it shows; a text of any of these holding a character
// its font has no glyph for (drawn from another font, or as an empty box);
// a control reaching out of the widget that holds it (cut at its edge); two
// visible sibling controls that overlap and are not in layered; a tool bar
// whose buttons do not all fit; a control whose font is not the programs'
// (fonts.h: another family, one the machine lacks, or another hinting).
// Each line names the controls by their object-name path.
QStringList LayoutProblems(QWidget* window, const LayeredPairs& layered = {});

// LayoutProblems of window on every page of each of its page controls (the
// pages it hides too, one control at a time, and the pages of page controls
// on those pages), each problem once. With a shot folder, each page's
// picture goes there as "<name>.png" (the first look) and
// "<name>_<page control>_<index>.png" (nested: "…_<index>_<inner>_<index>").
QStringList LayoutProblemsOfEveryPage(QWidget* window, const QString& name, const QString& shotFolder = {},
                                      const LayeredPairs& layered = {});

// How often each colour occurs in the rectangle of an image, and the most
// common of them (the lowest value among equals): what a text stands on.
struct PixelCount {
    QHash<unsigned int, int> count;
    unsigned int most = 0; // QRgb
};
PixelCount PixelCounts(const QImage& image, const QRect& rect);

// The contrast of what is drawn in rect of a picture: between the colour
// most of its pixels have (the background) and the pixel that stands out
// most from it (the text's own colour, where a stroke covers a whole pixel).
double TextContrast(const QImage& image, const QRect& rect);

// TextContrast of where the widget draws its text, as it draws it now: a
// label's contents, a line edit's text area, a push button's contents, a
// group box's title.
double ShownTextContrast(QWidget* widget);

// The texts of window's visible labels and line edits (the values an
// operator reads), by widget.
using ShownTexts = QHash<const QWidget*, QString>;
ShownTexts ShownValueTexts(QWidget* window);

// One line per visible label or line edit of window whose text
// is not empty and is not what `before` holds for it (a value that changed
// since), drawn at less than `least` : 1 against its background: the
// TextContrast of where its text is, as the window draws it now (a locked
// window's disabled colours included).
QStringList UnreadableChangedValues(QWidget* window, const ShownTexts& before, double least = 4.5);

// One line per visible widget of window whose text was made to read while
// it is disabled (KeepTextWhenDisabled, DimTextReadablyWhenDisabled: a
// value a run changes, a power button's port number) and is drawn at less
// than `least` : 1 as the window draws it now (locked or not). Not only
// what changed: a name that never changes is read during a run as well.
QStringList UnreadableKeptTexts(QWidget* window, double least = 4.5);

// The object names from window down to w, joined by '/' (the class name
// where a widget has no name).
QString WidgetPath(const QWidget* window, const QWidget* w);

} // namespace qd::ui
