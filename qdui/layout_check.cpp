/*
 * Measures the visible widgets of a window against what they have to show and returns each misfit
 * as one line of text. LayoutProblems makes one pass over the widget tree: it sends a widget to
 * the check for its kind, and the checks append to one list and share one glyph cache.
 * LayoutProblemsOfEveryPage turns the tab pages one after another, repeats that pass on each and
 * merges the lines. The contrast functions work on pixels instead: they grab a widget's text area
 * from its window and compare the colours found there. UnreadableChangedValues needs a snapshot
 * that ShownValueTexts took of the same window before the values changed.
 */
#include "qdui/layout_check.h"
#include "qdui/fonts.h"
#include "qdui/widgets.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractItemModel>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRawFont>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <cmath>

namespace qd::ui {

namespace {

// A widget without an object name goes by its class name, in the reports and also when it is
// matched against the layered pairs.
QString Name(const QWidget* w) {
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

// The widest line of a plain text as the font draws it ('&' of a mnemonic
// drawn as nothing).
int TextWidth(const QFontMetrics& fm, QString text, bool mnemonic) {
    // "&&" stands for a drawn '&', so it is parked as character 1 while the single ones are
    // removed. "Save && &Exit" becomes "Save \x01 Exit" and then "Save & Exit". Removing the
    // single ones first would lose both.
    if (mnemonic) {
        text.replace(QLatin1String("&&"), QStringLiteral("\x01"));
        text.remove(QLatin1Char('&'));
        text.replace(QChar(1), QLatin1Char('&'));
    }
    // The lines are measured one by one, because the advance of the whole string would add them
    // up. An empty text gives 0.
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, fm.horizontalAdvance(line));
    return widest;
}

// Qt's own parts of a compound control (a scroll area's bars and corner,
// a spin box's edit, a combo box's popup): laid out by Qt, not by the window.
bool IsQtInternal(const QWidget* w) {
    // A scroll area's viewport has such a name too. It is therefore not checked as a child of its
    // scroll area, but LayoutProblems still visits it as the parent of what it holds.
    return w->objectName().startsWith(QLatin1String("qt_"));
}

// The characters a font's own file draws. A character it lacks Qt draws
// from whatever other font the machine has, or as an empty box: the text
// looks different under every font set. Found once per font and character.
class Glyphs {
  public:
    // The first character of text the font has no glyph for (line breaks
    // and tabs are laid out, not drawn), or 0.
    char32_t Missing(const QFont& font, const QString& text) {
        // The lookup creates an empty Face for a font seen for the first time. Nothing is added to
        // faces_ while the reference is in use, so it stays valid through the loop.
        Face& face = faces_[font.key()];
        if (!face.made) {
            face.raw = QRawFont::fromFont(font);
            face.made = true;
        }
        // UCS-4 joins a surrogate pair into one character, so one beyond U+FFFF is looked up whole
        // and not as two halves that no font has.
        for (char32_t c : text.toUcs4()) {
            if (c == U'\n' || c == U'\t' || c == 0x2028 || c == 0x2029) continue;
            auto it = face.known.find(c);
            // Both answers are kept, so a character that is missing is not asked for again either.
            if (it == face.known.end()) it = face.known.insert(c, face.raw.supportsCharacter(c));
            if (!it.value()) return c;
        }
        return 0;
    }

    // Adds at most one line per text, for its first missing character. The code is padded to four
    // hexadecimal digits: 0xb5 reads U+00b5. The family named is the one the font resolved to on
    // this machine, which can differ from the one asked for.
    void Check(const QFont& font, const QString& text, const QString& where, QStringList& out) {
        if (const char32_t c = Missing(font, text))
            out << QStringLiteral("%1: \"%2\" holds U+%3, which %4 has no glyph for")
                       .arg(where, text)
                       .arg(static_cast<uint>(c), 4, 16, QLatin1Char('0'))
                       .arg(QFontInfo(font).family());
    }

  private:
    // The made flag tells a Face that has its raw font from one the hash has just created.
    struct Face {
        QRawFont raw;
        bool made = false;
        QHash<char32_t, bool> known;
    };
    // Keyed by the font's textual key, so widgets with equal fonts share one Face.
    QHash<QString, Face> faces_;
};

// The glyph check comes before the early returns for elided and wrapped labels, so those are
// checked for missing characters too. A label that shows a picture has no text to measure.
void CheckLabel(QLabel* label, const QString& path, QStringList& out, Glyphs& glyphs) {
    if (label->text().isEmpty() || !label->pixmap().isNull()) return;
    // An AutoText label decides by the content of its text whether it is rich. The same test is
    // made here, or tags would be measured as visible characters.
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich) {
        // The text is converted to plain text first, so that the characters drawn are looked up
        // and not the markup: for "&micro;" that is the micro sign.
        QTextDocument doc;
        doc.setHtml(label->text());
        glyphs.Check(label->font(), doc.toPlainText(), path, out);
    } else {
        glyphs.Check(label->font(), label->text(), path, out);
    }
    // A label made to give way shows "..." and its whole text as tooltip.
    if (dynamic_cast<ElidedLabel*>(label) && label->toolTip() == label->text()) return;
    // The label's margin lies inside its contents rectangle and is taken off on each side: 100 px
    // with a margin of 4 leave 92 for the text.
    const QRect r = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                   -label->margin());
    // A wrapped text takes the width it is given and grows downwards, so its height at the present
    // width is what is compared.
    if (label->wordWrap()) {
        const int need = label->heightForWidth(label->width());
        if (need > label->height())
            out << QStringLiteral("%1: wrapped text \"%2\" needs %3 px of height, has %4")
                       .arg(path, label->text())
                       .arg(need)
                       .arg(label->height());
        return;
    }
    int need = 0;
    if (rich) {
        // The document's own margin is set to 0, as idealWidth would count it and the label's
        // margin is already taken off the room. The default font must be the label's, or the width
        // would be that of the application's font.
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        doc.setHtml(label->text());
        need = static_cast<int>(doc.idealWidth());
    } else {
        // A label treats '&' as a mnemonic only when it has a buddy; without one the character is
        // drawn and has its width.
        need = TextWidth(label->fontMetrics(), label->text(), label->buddy() != nullptr);
    }
    // The default indent of -1 is counted as 0. A text of 80 px with an indent of 5 needs 85 and
    // is reported in a label that shows 84.
    const int indent = label->indent() > 0 ? label->indent() : 0;
    if (need + indent > r.width())
        out << QStringLiteral("%1: text \"%2\" is %3 px wide, the label shows %4")
                   .arg(path, label->text())
                   .arg(need + indent)
                   .arg(r.width());
}

// The indicator is tested before the text, so a check box or radio button without a text is still
// checked for a cut box or circle.
void CheckButton(QAbstractButton* button, const QString& path, QStringList& out, Glyphs& glyphs) {
    QStyle* style = button->style();
    if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) {
        // The box or circle whole: a button squeezed below it (a radio
        // group too short for its items) cuts it at its top and bottom.
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        const bool check = qobject_cast<QCheckBox*>(button) != nullptr;
        // The rectangle is in the button's coordinates and has to lie in it whole. An indicator 16
        // px high centred in a button 12 px high starts at y = -2, so the test fails although its
        // width fits.
        const QRect indicator =
            style->subElementRect(check ? QStyle::SE_CheckBoxIndicator : QStyle::SE_RadioButtonIndicator, &opt, button);
        if (!button->rect().contains(indicator))
            out << QStringLiteral("%1: its %2 is %3x%4 px, the button shows %5x%6")
                       .arg(path, check ? QStringLiteral("box") : QStringLiteral("circle"))
                       .arg(indicator.width())
                       .arg(indicator.height())
                       .arg(button->width())
                       .arg(button->height());
    }
    // From here on the text is compared: each branch below sets room to what the button leaves for
    // it and adds to need what is drawn beside it.
    if (button->text().isEmpty()) return;
    glyphs.Check(button->font(), button->text(), path, out);
    int room = 0;
    int need = TextWidth(button->fontMetrics(), button->text(), true);
    // With the icon-only style no text is drawn, so its width does not matter. Otherwise the frame
    // is taken off on both sides: a button 60 px wide with a frame of 2 leaves 56.
    if (auto* tool = qobject_cast<QToolButton*>(button)) {
        // A tool button draws its text within its frame.
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly) return;
        QStyleOptionToolButton opt;
        opt.initFrom(tool);
        room = tool->width() - 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, tool);
        // An icon takes width from the text only when it stands beside it; 4 px are counted for
        // the gap between them. An icon above the text costs height and adds nothing here.
        if (tool->toolButtonStyle() == Qt::ToolButtonTextBesideIcon && !tool->icon().isNull())
            need += tool->iconSize().width() + 4;
    } else if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) {
        // The contents rectangle is what the style leaves beside the indicator, so the box or
        // circle is already taken off. The icon is drawn inside that rectangle and counts towards
        // the need.
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        opt.icon = button->icon();
        opt.iconSize = button->iconSize();
        const bool check = qobject_cast<QCheckBox*>(button) != nullptr;
        const QRect r =
            style->subElementRect(check ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents, &opt, button);
        room = r.width();
        if (!button->icon().isNull()) need += button->iconSize().width() + 4;
    } else {
        // The option has to describe the button as it is drawn, flat or not, because the style
        // derives the contents rectangle from it.
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        opt.icon = button->icon();
        opt.iconSize = button->iconSize();
        if (auto* push = qobject_cast<QPushButton*>(button); push && push->isFlat())
            opt.features |= QStyleOptionButton::Flat;
        room = style->subElementRect(QStyle::SE_PushButtonContents, &opt, button).width();
        if (!button->icon().isNull()) need += button->iconSize().width() + 4;
    }
    // A text that fills the room exactly fits.
    if (need > room)
        out << QStringLiteral("%1: text \"%2\" is %3 px wide, the button shows %4")
                   .arg(path, button->text())
                   .arg(need)
                   .arg(room);
}

// The rectangle of a group box's title, as the style sizes it after the text.
QRect GroupTitleRect(const QGroupBox* box) {
    // The option is filled by hand because QGroupBox::initStyleOption is protected.
    // CheckGroupTitle and TextArea both rely on this rectangle, which is in the box's own
    // coordinates.
    QStyleOptionGroupBox opt;
    opt.initFrom(box);
    opt.text = box->title();
    opt.lineWidth = 1;
    opt.midLineWidth = 0;
    opt.textAlignment = box->alignment();
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    // A checkable box draws its check box in front of the title. The style moves the title aside
    // only when the check box is among the sub-controls.
    if (box->isCheckable()) opt.subControls |= QStyle::SC_GroupBoxCheckBox;
    if (box->isFlat()) opt.features |= QStyleOptionFrame::Flat;
    return box->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
}

void CheckGroupTitle(QGroupBox* box, const QString& path, QStringList& out, Glyphs& glyphs) {
    if (box->title().isEmpty()) return;
    glyphs.Check(box->font(), box->title(), path, out);
    // The box cuts what of its title reaches past its right edge (or left,
    // centred).
    const QRect label = GroupTitleRect(box);
    const int need = label.width();
    const QRect shown = label.intersected(box->rect());
    // right() is the last pixel inside. In a box 100 px wide, whose right() is 99, a title 120 px
    // wide that starts at x = 8 ends at 127 and is reported with 92 px shown.
    if (label.left() < 0 || label.right() > box->rect().right())
        out << QStringLiteral("%1: group title \"%2\" is %3 px wide, the box shows %4")
                   .arg(path, box->title())
                   .arg(need)
                   .arg(shown.width());
}

// Does two things in one loop: it compares each section's title with its room, and it finds where
// the last section ends, for the scroll test after the loop.
void CheckHeader(QHeaderView* header, const QString& path, QStringList& out, Glyphs& glyphs) {
    QAbstractItemModel* model = header->model();
    if (!model) return;
    const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    const bool horizontal = header->orientation() == Qt::Horizontal;
    int end = 0;
    for (int logical = 0; logical < header->count(); ++logical) {
        if (header->isSectionHidden(logical)) continue;
        const int size = header->sectionSize(logical);
        if (size <= 0) continue;
        // The viewport position moves as the view scrolls; adding the offset undoes that. Scrolled
        // by 50, a section at 150 that is 100 wide ends at 300. The maximum is taken because
        // sections can be moved, so the last logical one need not be the rightmost. Sections
        // without a title count as well, hence the place before the text test.
        end = std::max(end, header->sectionViewportPosition(logical) + header->offset() + size);
        const QString text = model->headerData(logical, header->orientation(), Qt::DisplayRole).toString();
        if (text.isEmpty()) continue;
        QFont font = header->font();
        const QVariant f = model->headerData(logical, header->orientation(), Qt::FontRole);
        // The model's font wins where it sets something; what it leaves open, such as the size,
        // comes from the header's font.
        if (f.canConvert<QFont>()) font = f.value<QFont>().resolve(font);
        glyphs.Check(font, text, QStringLiteral("%1: section %2").arg(path).arg(logical), out);
        const int need = TextWidth(QFontMetrics(font), text, false) + 2 * margin;
        // The sections of a vertical header are rows and their size is a height, so their titles
        // have the width of the header itself.
        const int room = horizontal ? size : header->width();
        if (need > room)
            out << QStringLiteral("%1: section %2 \"%3\" needs %4 px, has %5")
                       .arg(path)
                       .arg(logical)
                       .arg(text)
                       .arg(need)
                       .arg(room);
    }
    // Columns past the view's right edge hide behind a scroll bar.
    if (horizontal && end > header->width()) {
        // The view is found through the header's parent. One whose sideways scroll bar is switched
        // off is not reported here.
        if (auto* area = qobject_cast<QAbstractScrollArea*>(header->parentWidget());
            area && area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
            out << QStringLiteral("%1: the columns need %2 px, the view shows %3 (scrolled)")
                       .arg(path)
                       .arg(end)
                       .arg(header->width());
    }
}

// Every cell of a tree or table view (rows scrolled out of sight too): its
// text, check box and icon as the view's delegate draws them, against the
// column's width (and, where the view wraps, the row's height). One line
// per column, for its widest cut cell; a tool tip does not make up for it.
void CheckCells(QAbstractItemView* view, const QString& path, QStringList& out, Glyphs& glyphs) {
    QAbstractItemModel* model = view->model();
    auto* tree = qobject_cast<QTreeView*>(view);
    auto* table = qobject_cast<QTableView*>(view);
    // Past this line exactly one of tree and table is set, which the choices between the two below
    // rely on. Other item views, such as lists, are left alone.
    if (!model || (!tree && !table)) return;
    const bool wrap = tree ? tree->wordWrap() : table->wordWrap();
    for (int c = 0; c < model->columnCount(); ++c) {
        if (tree ? tree->isColumnHidden(c) : table->isColumnHidden(c)) continue;
        const int column = tree ? tree->columnWidth(c) : table->columnWidth(c);
        if (column <= 0) continue;
        // Kept per column while its rows are walked: the cell that is cut the most and the first
        // cell with a missing character. Each gives at most one line after the loop, however many
        // rows the model has.
        QString worst, unknown;
        int worstNeed = 0, worstRoom = 0;
        QFont unknownFont;
        for (int r = 0; r < model->rowCount(); ++r) {
            if (tree ? tree->isRowHidden(r, {}) : table->isRowHidden(r)) continue;
            const QModelIndex index = model->index(r, c);
            const QString text = index.data(Qt::DisplayRole).toString();
            if (text.isEmpty()) continue;
            // Once a column has such a cell, the later rows are not looked up any more.
            if (unknown.isEmpty()) {
                QFont font = view->font();
                if (const QVariant f = index.data(Qt::FontRole); f.canConvert<QFont>())
                    font = f.value<QFont>().resolve(font);
                if (glyphs.Missing(font, text)) {
                    unknown = text;
                    // A cell can bring its own font through the model, so the font is kept with
                    // the text for the report after the loop.
                    unknownFont = font;
                }
            }
            int room = column;
            // A cell that spans columns draws across them: columns of 100 and 60 px give it 160.
            if (table)
                for (int k = 1; k < table->columnSpan(r, c); ++k) room += table->columnWidth(c + k);
            // The tree's own column loses one indentation to the branch marks in front of the
            // item: 120 px with an indentation of 20 leave 100.
            if (tree && c == tree->treePosition() && tree->rootIsDecorated()) room -= tree->indentation();
            // Made anew for each cell, because the wrapping branch below changes its features and
            // its rectangle.
            QStyleOptionViewItem opt;
            opt.initFrom(view);
            opt.widget = view;
            opt.font = view->font();
            opt.fontMetrics = QFontMetrics(opt.font);
            // A view without an icon size of its own reports an invalid one; the style's small
            // icon size is then used.
            opt.decorationSize = view->iconSize().isValid()
                                     ? view->iconSize()
                                     : QSize(view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view),
                                             view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view));
            QAbstractItemDelegate* delegate = view->itemDelegateForIndex(index);
            // Without the wrap feature this is the width of the cell on one line, with the check
            // box, icon and margins the delegate adds.
            int need = delegate->sizeHint(opt, index).width();
            if (wrap && need > room) {
                // Wrapped into the cell: whole when every word fits the
                // column and the lines fit the row.
                const int height = table ? table->rowHeight(r) : view->visualRect(index).height();
                opt.features |= QStyleOptionViewItem::WrapText;
                opt.rect = QRect(0, 0, room, height);
                const QSize wrapped = delegate->sizeHint(opt, index);
                // Wrapping rescues the cell only when both directions fit. A height of 0 or less
                // means that no row is laid out to compare with, and then the width alone decides.
                if (wrapped.width() <= room && (height <= 0 || wrapped.height() <= height)) continue;
                // The need stays at least room + 1, so a cell whose lines are too high for the row
                // passes the width test below and is reported like the others.
                need = std::max(need, wrapped.width() > room ? wrapped.width() : room + 1);
            }
            // Cells are compared by how much is cut, as spans give them different rooms: 130 px in
            // 100 is 30 over and beats 200 px in 190, which is 10 over. Of equal ones the first
            // stays.
            if (need > room && need - room > worstNeed - worstRoom) {
                worst = text;
                worstNeed = need;
                worstRoom = room;
            }
        }
        // Missing has already found the character; Check finds it again in the cache and writes
        // the line.
        if (!unknown.isEmpty()) glyphs.Check(unknownFont, unknown, QStringLiteral("%1: column %2").arg(path).arg(c), out);
        if (!worst.isEmpty())
            out << QStringLiteral("%1: column %2 cell \"%3\" needs %4 px, has %5")
                       .arg(path)
                       .arg(c)
                       .arg(worst)
                       .arg(worstNeed)
                       .arg(worstRoom);
    }
}

// A memo's lines as it lays them out: unwrapped, each line whole against
// what the memo shows (wider lines hide behind the sideways scroll bar);
// wrapped at the memo's width, a word wider than the memo.
void CheckMemo(QAbstractScrollArea* memo, const QString& path, QStringList& out, Glyphs& glyphs) {
    // LayoutProblems passes in scroll areas of other kinds too. They match neither editor below,
    // so the document stays null and the check ends.
    QTextDocument* doc = nullptr;
    qreal tab = 0;
    bool wrap = false;
    QTextOption::WrapMode mode = QTextOption::NoWrap;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(memo)) {
        if (plain->lineWrapMode() != QPlainTextEdit::NoWrap) {
            wrap = true;
            mode = plain->wordWrapMode();
        }
        doc = plain->document();
        tab = plain->tabStopDistance();
    } else if (auto* rich = qobject_cast<QTextEdit*>(memo)) {
        if (rich->lineWrapMode() == QTextEdit::WidgetWidth) {
            wrap = true;
            // Only wrapping at the widget's width can be compared with the memo. With a fixed
            // pixel or column width the lines do not follow the memo's size, so such an edit is
            // left out.
            mode = rich->wordWrapMode();
        } else if (rich->lineWrapMode() != QTextEdit::NoWrap) {
            return;
        }
        doc = rich->document();
        tab = rich->tabStopDistance();
    }
    if (!doc) return;
    // The document keeps its margin on both sides: a viewport of 208 px with a margin of 4 leaves
    // 200 for a line.
    const int room = memo->viewport()->width() - 2 * static_cast<int>(doc->documentMargin());
    QString widest;
    int need = 0;
    bool unknown = false; // one line for the memo's first such character
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        if (b.text().isEmpty()) continue;
        if (!unknown && glyphs.Missing(memo->font(), b.text())) {
            unknown = true;
            glyphs.Check(memo->font(), b.text(), path, out);
        }
        // Each paragraph is laid out again in a layout of its own, so the memo's document is only
        // read and its scroll position stays as it is.
        QTextLayout layout(b.text(), memo->font());
        QTextOption option;
        option.setWrapMode(wrap ? mode : QTextOption::NoWrap);
        // A tab reaches to the next stop, so the memo's own distance is needed to get the width of
        // a line with tabs.
        option.setTabStopDistance(tab);
        layout.setTextOption(option);
        layout.beginLayout();
        // createLine gives an invalid line once the text is used up. The width has to be set
        // before the next line is made, as it decides how much text this one takes.
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // For an unwrapped memo the width is set far beyond a usual line, so that it does not
            // limit the text.
            line.setLineWidth(wrap ? room : 1e6);
            // A fraction counts as a whole pixel: 200.2 becomes 201 and does not fit in 200. A
            // wrapped line can exceed the room only where the wrap mode does not break inside
            // words.
            const int w = static_cast<int>(std::ceil(line.naturalTextWidth()));
            if (w > need) {
                need = w;
                // The report quotes the laid-out line and not the whole paragraph, so a wrapped
                // memo names the part that is too wide.
                widest = b.text().mid(line.textStart(), line.textLength());
            }
        }
        layout.endLayout();
    }
    if (need > room)
        out << QStringLiteral("%1: line \"%2\" is %3 px wide, the memo shows %4%5")
                   .arg(path, widest)
                   .arg(need)
                   .arg(room)
                   .arg(wrap ? QStringLiteral(" (a word wider than the memo)") : QStringLiteral(" (scrolled)"));
}

// A line edit's text against what the edit shows: a text wider than the
// edit scrolls, and what scrolls out is not seen (measured as Qt lays it
// out: EditWidthFor).
void CheckLineEdit(QLineEdit* edit, const QString& path, QStringList& out, Glyphs& glyphs) {
    // The text as displayed is measured, which for a password field is its mask characters.
    const QString text = edit->displayText();
    if (text.isEmpty()) return;
    glyphs.Check(edit->font(), text, path, out);
    // The result is the width of a whole edit and not of its text alone, so it is compared with
    // the edit's full width.
    const int need = EditWidthFor(edit, text);
    if (need > edit->width())
        out << QStringLiteral("%1: text \"%2\" needs an edit %3 px wide, the edit is %4")
                   .arg(path, text)
                   .arg(need)
                   .arg(edit->width());
}

// A control whose font is not the programs': a family the machine chooses
// (or lacks), or the desktop's hinting, gives other widths elsewhere.
void CheckFont(QWidget* w, const QString& path, QStringList& out) {
    // The family asked for and the family used must agree, since a font the machine lacks is
    // silently replaced by another. One of the two program families with the programs' hinting
    // passes; anything else gives a line for each widget that uses it.
    const QFont font = w->font();
    const QString asked = font.family();
    const QString shown = QFontInfo(font).family();
    if ((asked == QLatin1String(kProgramFamily) || asked == QLatin1String(kProgramFixedFamily)) && shown == asked &&
        font.hintingPreference() == kProgramHinting)
        return;
    out << QStringLiteral("%1: font %2 (shown in %3, hinting %4), not the programs' %5 (hinting %6)")
               .arg(path, asked, shown)
               .arg(int(font.hintingPreference()))
               .arg(QLatin1String(kProgramFamily))
               .arg(int(kProgramHinting));
}

// A name ending in '*' stands for every name that starts with what precedes it.
bool Matches(const QString& pattern, const QString& name) {
    // The pattern "page*" matches "page" and "page2"; "*" alone matches every name.
    return pattern.endsWith(QLatin1Char('*')) ? name.startsWith(pattern.chopped(1)) : name == pattern;
}

// The order of a pair does not matter: both ways round are tried, so callers need not know which
// widget comes first.
bool Layered(const LayeredPairs& layered, const QString& a, const QString& b) {
    for (const auto& p : layered)
        if ((Matches(p.first, a) && Matches(p.second, b)) || (Matches(p.first, b) && Matches(p.second, a)))
            return true;
    return false;
}

// Looks at direct children only; deeper ones get their turn when LayoutProblems comes to their own
// parent. Geometry and the parent's rectangle are then in the same coordinates.
void CheckChildren(QWidget* window, QWidget* parent, const LayeredPairs& layered, QStringList& out) {
    // The children of a scroll area's viewport scroll, they are not cut.
    auto* area = parent->parentWidget() ? qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
    const bool scrolled = area && area->viewport() == parent;
    std::vector<QWidget*> shown;
    for (QObject* o : parent->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        // A child that is a window of its own has its position on the screen and not in the
        // parent, so its geometry cannot be compared here.
        if (!w || w->isWindow() || !w->isVisibleTo(window) || IsQtInternal(w)) continue;
        shown.push_back(w);
        // A pair of the layered list excuses a child that reaches out of its parent as well as two
        // siblings that overlap.
        if (!scrolled && !parent->rect().contains(w->geometry()) && !Layered(layered, Name(w), Name(parent)))
            out << QStringLiteral("%1: (%2,%3 %4x%5) reaches out of %6 (%7x%8)")
                       .arg(WidgetPath(window, w))
                       .arg(w->x())
                       .arg(w->y())
                       .arg(w->width())
                       .arg(w->height())
                       .arg(Name(parent))
                       .arg(parent->width())
                       .arg(parent->height());
    }
    // Each pair is taken once, and this runs inside a scrolled viewport too, where siblings can
    // still cover each other.
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j) {
            const QRect both = shown[i]->geometry().intersected(shown[j]->geometry());
            // Widgets that only touch do not overlap: one from x = 0 with a width of 100 ends at
            // 99, and its neighbour at 100 shares no pixel with it.
            if (both.isEmpty() || Layered(layered, Name(shown[i]), Name(shown[j]))) continue;
            out << QStringLiteral("%1 and %2 overlap (%3x%4 at %5,%6)")
                       .arg(WidgetPath(window, shown[i]), Name(shown[j]))
                       .arg(both.width())
                       .arg(both.height())
                       .arg(both.x())
                       .arg(both.y());
        }
}

} // namespace

// The names are collected from w upwards and put in front, so the path reads from the window down,
// such as main/tabs/ok. For the window itself it is just its name.
QString WidgetPath(const QWidget* window, const QWidget* w) {
    QStringList names;
    for (const QWidget* p = w; p && p != window; p = p->parentWidget()) names.prepend(Name(p));
    names.prepend(Name(window));
    return names.join(QLatin1Char('/'));
}

// Changing pages emits the tab controls' signals, so the window's own handlers run during the
// survey. A problem seen on several pages is listed once.
QStringList LayoutProblemsOfEveryPage(QWidget* window, const QString& name, const QString& shotFolder,
                                      const LayeredPairs& layered) {
    QStringList problems;
    const auto look = [&](const QString& shot) {
        // Turning a page only posts its layout requests. They are carried out here, before
        // anything is measured or saved.
        QCoreApplication::processEvents();
        for (const QString& p : LayoutProblems(window, layered))
            if (!problems.contains(p)) problems << p;
        QString error;
        // An empty folder means no pictures. A picture that cannot be saved becomes a line of the
        // result and does not end the survey.
        if (!shotFolder.isEmpty() && !SaveWidgetPng(window, shotFolder + QLatin1Char('/') + shot + ".png", &error))
            problems << shot + ": " + error;
    };
    // The window as it stands comes first. This covers the current page of each visible tab
    // control, which is why the loop below skips the look at the page that was current.
    look(name);
    // The page controls of root that no other page control below root
    // holds; each page of theirs is looked at, then their own nested ones.
    const std::function<void(QWidget*, const QString&)> visit = [&](QWidget* root, const QString& prefix) {
        // findChildren returns nested tab controls as well. Those are passed over here and reached
        // when visit is called with the page that holds them, so their names carry the whole way:
        // page 2 of inner on page 1 of tabs gives main_tabs_1_inner_2.
        for (QTabWidget* tabs : root->findChildren<QTabWidget*>()) {
            bool nested = false;
            for (QWidget* p = tabs->parentWidget(); p && p != root; p = p->parentWidget())
                nested |= qobject_cast<QTabWidget*>(p) != nullptr;
            if (nested || !tabs->isVisibleTo(window)) continue;
            const int was = tabs->currentIndex();
            for (int i = 0; i < tabs->count(); ++i) {
                // A page hidden by the window is shown for its turn and hidden again, so its
                // layout is checked too.
                const bool hidden = !tabs->isTabVisible(i);
                tabs->setTabVisible(i, true);
                tabs->setCurrentIndex(i);
                const QString shot = QStringLiteral("%1_%2_%3").arg(prefix, tabs->objectName()).arg(i);
                if (i != was) look(shot);
                // The nested controls have to be visited while their page is current; on a page
                // not shown they would fail the isVisibleTo test.
                visit(tabs->widget(i), shot);
                if (hidden) tabs->setTabVisible(i, false);
            }
            // Puts the page back that was current before, which also undoes a change made by
            // hiding the last page again.
            tabs->setCurrentIndex(was);
        }
    };
    visit(window, name);
    return problems;
}

// The colour pixels.most serves as the background, and the colour that stands out from it the most
// as the text. The blended pixels at the edges of letters lie between the two and do not lower the
// result. An area of one colour gives 1.0, as does one without pixels.
double TextContrast(const QImage& image, const QRect& rect) {
    const PixelCount pixels = PixelCounts(image, rect);
    double best = 1.0;
    for (auto it = pixels.count.cbegin(); it != pixels.count.cend(); ++it)
        best = std::max(best, ContrastRatio(QColor(pixels.most), QColor(it.key())));
    return best;
}

namespace {

// The value widgets of window an operator sees, each with its text. Not a
// gauge: its percentage lies over the bar's edge, whose colours stand out
// from each other whatever the text's colour.
template <class F> void ForEachShownValue(QWidget* window, F&& f) {
    // ShownValueTexts and UnreadableChangedValues both go through this walk, so the two agree on
    // which widgets count as values. Empty texts are passed on too and are left to the caller.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->isWindow() || !w->isVisibleTo(window)) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->pixmap().isNull()) f(w, label->text());
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            f(w, edit->text());
        }
    }
}

// Where a value widget draws its text, in its own coordinates.
QRect TextArea(QWidget* w) {
    // Kinds without a case of their own, such as labels and check boxes, use their contents
    // rectangle. A narrower area matters for the others: a frame or border inside it would be
    // counted as a colour of the text.
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        return button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
    }
    if (auto* box = qobject_cast<QGroupBox*>(w)) return GroupTitleRect(box);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        QStyleOptionFrame opt;
        opt.initFrom(edit);
        opt.rect = edit->rect();
        // The style takes the frame's width off the area, and an edit without a frame has none to
        // take off.
        opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
        return edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit);
    }
    return w->contentsRect();
}

} // namespace

double ShownTextContrast(QWidget* w) {
    // As its window draws it: the widget's background is its ancestors'
    // as the style shades them (a group box's inside), not its palette's.
    QWidget* window = w->window();
    // The area is in the widget's coordinates and is moved into the window's for the grab. The
    // picture then begins at the area's corner, so the rectangle measured in it starts at 0,0.
    const QRect area = TextArea(w);
    return TextContrast(window->grab(QRect(w->mapTo(window, area.topLeft()), area.size())).toImage(),
                        QRect(QPoint(0, 0), area.size()));
}

// The texts are kept by widget address, so the snapshot means something only while those widgets
// exist.
ShownTexts ShownValueTexts(QWidget* window) {
    ShownTexts texts;
    ForEachShownValue(window, [&](const QWidget* w, const QString& text) { texts.insert(w, text); });
    return texts;
}

QStringList UnreadableChangedValues(QWidget* window, const ShownTexts& before, double least) {
    QStringList out;
    ForEachShownValue(window, [&](QWidget* w, const QString& text) {
        // A widget that was not shown at the time of the snapshot counts as changed. A value that
        // has become empty has nothing to read and is passed over.
        if (text.isEmpty() || (before.contains(w) && before.value(w) == text)) return;
        const double contrast = ShownTextContrast(w);
        // The ratio is compared unrounded but printed with two decimals: 4.499 against a least of
        // 4.5 is reported and reads 4.50.
        if (contrast < least)
            out << QStringLiteral("%1: \"%2\" reads at %3 : 1")
                       .arg(WidgetPath(window, w), text)
                       .arg(contrast, 0, 'f', 2);
    });
    return out;
}

// Needs no snapshot: it looks at each visible widget that KeepsTextReadableWhenDisabled accepts,
// enabled or not, and marks the disabled ones in the report.
QStringList UnreadableKeptTexts(QWidget* window, double least) {
    QStringList out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->isWindow() || !w->isVisibleTo(window) || !KeepsTextReadableWhenDisabled(w)) continue;
        QString text;
        if (auto* label = qobject_cast<QLabel*>(w))
            text = label->text();
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            text = edit->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(w))
            text = button->text();
        else if (auto* box = qobject_cast<QGroupBox*>(w))
            text = box->title();
        // A widget of a kind not named above ends here as well, since its text was left empty.
        if (text.isEmpty()) continue;
        const double contrast = ShownTextContrast(w);
        if (contrast < least)
            out << QStringLiteral("%1: \"%2\" reads at %3 : 1%4")
                       .arg(WidgetPath(window, w), text)
                       .arg(contrast, 0, 'f', 2)
                       .arg(w->isEnabled() ? QString() : QStringLiteral(" (locked)"));
    }
    return out;
}

QStringList LayoutProblems(QWidget* window, const LayeredPairs& layered) {
    QStringList out;
    // The style sheet and fonts have to be applied to the window before its sizes are read.
    window->ensurePolished();
    // findChildren leaves out the window itself. It is put in front so that its font and its
    // direct children are checked too.
    QList<QWidget*> all = window->findChildren<QWidget*>();
    all.prepend(window);
    // One cache for the whole pass, since many widgets share a font and the same characters.
    Glyphs glyphs;
    for (QWidget* w : all) {
        // Under a hidden ancestor (a page not shown) nothing is seen.
        if (w != window && (w->isWindow() || !w->isVisibleTo(window))) continue;
        const QString path = WidgetPath(window, w);
        if (!IsQtInternal(w)) CheckFont(w, path, out);
        // The order of the tests matters: a header is an item view and an item view is a scroll
        // area, so the more special kind has to come first, or CheckMemo would take them all.
        if (auto* label = qobject_cast<QLabel*>(w))
            CheckLabel(label, path, out, glyphs);
        else if (auto* button = qobject_cast<QAbstractButton*>(w); button && !IsQtInternal(w))
            CheckButton(button, path, out, glyphs);
        else if (auto* header = qobject_cast<QHeaderView*>(w))
            CheckHeader(header, path, out, glyphs);
        else if (auto* view = qobject_cast<QAbstractItemView*>(w))
            CheckCells(view, path, out, glyphs);
        else if (auto* memo = qobject_cast<QAbstractScrollArea*>(w))
            CheckMemo(memo, path, out, glyphs);
        else if (auto* edit = qobject_cast<QLineEdit*>(w))
            CheckLineEdit(edit, path, out, glyphs);
        if (auto* box = qobject_cast<QGroupBox*>(w)) CheckGroupTitle(box, path, out, glyphs);
        // The extension button is shown only when the bar is too short, so its being visible is
        // the test.
        if (auto* bar = qobject_cast<QToolBar*>(w)) {
            // Buttons that do not fit go behind the bar's extension button.
            if (auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
                more && more->isVisibleTo(window))
                out << path + QStringLiteral(": not every button fits, some sit behind the extension button");
        }
        // A label's or button's content has been measured by its own check; the children of other
        // widgets, the window and viewports included, are tested for place and overlap.
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w)) continue;
        CheckChildren(window, w, layered, out);
    }
    return out;
}

} // namespace qd::ui
