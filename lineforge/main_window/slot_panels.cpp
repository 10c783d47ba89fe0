/*
 * Builds and arranges the slot controls of the list, block and customer layouts.
 * BuildSlotTemplates makes one hidden set of model widgets per layout; BuildSlotControls then
 * looks these up by object name and stamps out numbered copies, storing the pointers in
 * SlotControls. The template step must therefore come first on the same box. FitSlotsToFigures
 * later resizes rows and cells around the result labels that are showing, and FreeSlotControls
 * deletes the copies but leaves the templates, so the controls can be built again.
 */
#include "lineforge/main_window/slot_panels.h"

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPalette>

#include <algorithm>
#include <array>

namespace qd::lineforge {
namespace {

using ui::LabeledEdit;

// Dynamic property that holds the zero-based slot index, written by Build and BuildEdit and read
// back by SlotTag. Object names carry the index plus one.
constexpr const char* kTag = "Tag";
// Set on the edit templates so that BuildEdit can learn the label's side, which it has to pass to
// the constructor of the copy.
constexpr const char* kLabelLeft = "LabelLeft";

// Template geometry: the list row, the block cell and the customer panel.
constexpr int kListW = 840, kListH = 34;
// Four cells of 210 make 840, the width of a list row, so the 4 x 4 block and the four customer
// panels fill the same width as the list.
constexpr int kBlockW = 210, kBlockH = 150;
constexpr int kGroupW = 210, kGroupH = 500;
// A sort scan's figures: below the list row's controls, below the block
// cell's buttons, one line each before they wrap.
constexpr int kListFiguresTop = kListH, kBlockFiguresTop = 142, kFigureLine = 17, kFiguresBottomGap = 3;

// The object name is the key under which Find gets the template back, so a name changed here must
// change in BuildSlotControls too. The parent owns the widget.
template <class T>
T* Template(QWidget* parent, const char* name, QRect geometry, int pointSize = 9, bool bold = false) {
    auto* w = new T(parent);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(geometry);
    QFont f = w->font();
    f.setPointSize(pointSize);
    f.setBold(bold);
    w->setFont(f);
    return w;
}

// Returns its argument so the call can wrap a Template call and be chained further.
QLabel* StatusCaption(QLabel* l) {
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

// LabeledEdit takes its caption and label side in the constructor, so it cannot go through
// Template, which constructs from the parent alone. The caption stays empty here; the copies
// receive theirs from BuildEdit.
LabeledEdit* EditTemplate(QWidget* parent, const char* name, QRect geometry, bool labelLeft) {
    auto* e = new LabeledEdit(
        {}, parent, labelLeft ? LabeledEdit::LabelPosition::Left : LabeledEdit::LabelPosition::Above);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(geometry);
    e->setProperty(kLabelLeft, labelLeft);
    return e;
}

// Searches all descendants of box, so controls nested in a template panel are found as well.
// Q_ASSERT does nothing in a release build, where a misspelled name would return null and fail in
// the caller.
QWidget* Find(QWidget* box, const char* name) {
    QWidget* t = box->findChild<QWidget*>(QString::fromLatin1(name));
    Q_ASSERT(t);
    return t;
}

// A control named name + (i + 1), tagged i, geometry and font from the template.
template <class T> T* Build(QWidget* parent, QWidget* tmpl, const char* name, int i) {
    // tmpl may be null, as BuildCycleLabel passes it; geometry and font are then left to the
    // caller. Text, enabled state and visibility are not copied here, so the builders that need
    // them copy them themselves.
    auto* w = new T(parent);
    w->setObjectName(QString::fromLatin1(name) + QString::number(i + 1));
    w->setProperty(kTag, i);
    if (tmpl) {
        w->setGeometry(tmpl->geometry());
        w->setFont(tmpl->font());
    }
    return w;
}

QFrame* BuildPanel(QWidget* box, QWidget* tmpl, const char* name, int i, QPoint at) {
    auto* p = Build<QFrame>(box, tmpl, name, i);
    // Replaces the geometry Build copied: the template gives only the size, and the caller gives
    // the position in the layout.
    p->setGeometry(QRect(at, tmpl->size()));
    p->setFrameShape(QFrame::Panel);
    p->setFrameShadow(QFrame::Raised);
    p->setAutoFillBackground(true); // its colour shows
    return p;
}

QLabel* BuildLabel(QWidget* parent, QWidget* tmpl, const char* name, int i, const QString& caption) {
    auto* l = Build<QLabel>(parent, tmpl, name, i);
    const auto* t = static_cast<QLabel*>(tmpl);
    l->setWordWrap(t->wordWrap());
    l->setAlignment(t->alignment());
    l->setText(caption);
    return l;
}

QLabel* BuildResultLabel(QWidget* parent, QWidget* tmpl, const char* name, int i) {
    auto* l = BuildLabel(parent, tmpl, name, i, static_cast<QLabel*>(tmpl)->text());
    // isHidden reads the label's own flag. isVisible would not do, since it is false for a
    // template label merely because its panel is hidden.
    l->setVisible(!tmpl->isHidden()); // as the template: hidden
    return l;
}

// Repeats the naming and tagging of Build because the caption and label side must be given at
// construction. Keep the two in step, or SlotTag and lookups by name will differ for edits.
LabeledEdit* BuildEdit(QWidget* parent, QWidget* tmpl, const char* name, int i, const QString& caption) {
    const bool left = tmpl->property(kLabelLeft).toBool();
    auto* e = new LabeledEdit(caption, parent,
                              left ? LabeledEdit::LabelPosition::Left : LabeledEdit::LabelPosition::Above);
    e->setObjectName(QString::fromLatin1(name) + QString::number(i + 1));
    e->setProperty(kTag, i);
    e->setGeometry(tmpl->geometry());
    e->setFont(tmpl->font());
    auto* t = static_cast<LabeledEdit*>(tmpl);
    // The serial number edits of the list and block templates are read-only, and their copies
    // become so here.
    e->Edit()->setReadOnly(t->Edit()->isReadOnly());
    return e;
}

QPushButton* BuildButton(QWidget* parent, QWidget* tmpl, const char* name, int i, const char* caption) {
    auto* b = Build<QPushButton>(parent, tmpl, name, i);
    b->setText(QString::fromLatin1(caption));
    // isEnabled is also false while a parent is disabled, and setEnabled(false) would then stick
    // to the copy after the parent is enabled again. Build the controls while box is enabled.
    b->setEnabled(tmpl->isEnabled());
    return b;
}

QProgressBar* BuildGauge(QWidget* parent, QWidget* tmpl, const char* name, int i) {
    auto* g = Build<QProgressBar>(parent, tmpl, name, i);
    // The template's fore colour and kind (orientation, text shown or not).
    if (const auto* t = qobject_cast<const QProgressBar*>(tmpl)) {
        // Starts from the gauge's own palette and replaces two roles, so its other colours stay as
        // they were.
        QPalette p = g->palette();
        const QColor fore = t->palette().color(QPalette::Highlight);
        p.setColor(QPalette::Highlight, fore);
        // The percentage over the bar reads on it, locked or not.
        p.setColor(QPalette::HighlightedText, ui::ReadableTextColour(fore));
        g->setPalette(p);
        g->setOrientation(t->orientation());
        g->setTextVisible(t->isTextVisible());
        g->setInvertedAppearance(t->invertedAppearance());
    }
    // Values are percentages, and a new gauge starts empty.
    g->setRange(0, 100);
    g->setValue(0);
    return g;
}

// Has no template: the geometry comes from the caller, and the font is that of the top-level
// window at 10 points. The label starts hidden.
QLabel* BuildCycleLabel(QWidget* parent, const char* name, int i, QRect geometry) {
    auto* l = Build<QLabel>(parent, nullptr, name, i);
    l->setGeometry(geometry);
    QFont f = parent->window()->font();
    f.setPointSize(10);
    l->setFont(f);
    l->hide();
    return l;
}

} // namespace

// A null control gives -1. An object without the property gives 0, because an invalid QVariant
// converts to 0, and that looks like the first slot; pass only controls built here.
int SlotTag(const QObject* control) {
    return control ? control->property(kTag).toInt() : -1;
}

// Child positions are relative to their own panel. The three panels overlap at the origin of box,
// which does not matter because they are never shown; only their sizes and the look of their
// children are used.
void BuildSlotTemplates(QWidget* box) {
    // List row.
    auto* list = Template<QFrame>(box, "StyleDevicePanel", {0, 0, kListW, kListH});
    // The status caption wraps: the longest ("(P37) Check Volume Double
    // Select Fail", "4294967295 MB, Find NTFS partition!") takes two lines.
    StatusCaption(Template<QLabel>(list, "StyleDeviceLabel", {8, 1, 180, 32}, 10, true));
    EditTemplate(list, "StyleSNLabeledEdit", {194, 5, 250, 24}, true)->Edit()->setReadOnly(true);
    Template<QProgressBar>(list, "StyleDeviceCGauge", {449, 7, 176, 20});
    Template<QPushButton>(list, "StyleCFTButton", {630, 5, 40, 24});
    Template<QPushButton>(list, "StyleSORTButton", {672, 5, 45, 24});
    Template<QPushButton>(list, "StyleDeviceInfoBitBtn", {719, 5, 25, 24});
    // Ends at x = 776, which leaves room for the cycle counter that BuildSlotControls puts at 780
    // in the 840 wide row.
    Template<QLineEdit>(list, "StyleDeviceSequenceEdit", {746, 5, 30, 24});
    // Starts at y = 34, exactly the plain row height, so the line lies outside the row until
    // FitSlotsToFigures makes the row taller.
    StatusCaption(Template<QLabel>(list, "StyleRDTResultLabel", {8, kListFiguresTop, kListW - 16, kFigureLine}))
        ->setText(QStringLiteral("RDT"));
    // Block cell.
    auto* block = Template<QFrame>(box, "StyleBlockDevicePanel", {0, 0, kBlockW, kBlockH});
    StatusCaption(Template<QLabel>(block, "StyleBlockDeviceLabel", {6, 2, 198, 38}, 12, true));
    EditTemplate(block, "StyleBlockSNLabeledEdit", {6, 40, 198, 42}, false)->Edit()->setReadOnly(true);
    Template<QProgressBar>(block, "StyleBlockDeviceCGauge", {6, 86, 198, 18});
    Template<QPushButton>(block, "StyleBlockCFTButton", {6, 112, 50, 28});
    Template<QPushButton>(block, "StyleBlockSORTButton", {60, 112, 50, 28});
    Template<QPushButton>(block, "StyleBlockDeviceInfoBitBtn", {114, 112, 28, 28});
    Template<QLineEdit>(block, "StyleBlockDeviceSequenceEdit", {146, 112, 40, 28});
    // The three lines start at 142, 159 and 176, just under the buttons, which end at 140. A plain
    // cell is 150 high and has no room for them until FitSlotsToFigures grows it.
    for (int k = 0; k < 3; ++k)
        StatusCaption(Template<QLabel>(block, QString("StyleBlockRDTResultLabel%1").arg(k + 1).toLatin1().constData(),
                                       {6, kBlockFiguresTop + kFigureLine * k, 198, kFigureLine}))
            ->setText(QStringLiteral("RDT"));
    // Customer panel (seven names spelled "Devic", as the form has them).
    auto* group = Template<QFrame>(box, "StyleMorVathPanel", {0, 0, kGroupW, kGroupH});
    const char* labels[] = {"StyleMorVathDeviceLabel",          "StyleMorVathDeviceFlashIDLabel",
                            "StyleMorVathDeviceCapacityLabel",  "StyleMorVathDeviceStatusLabel",
                            "StyleMorVathDeviceRDTTimeLabel",   "StyleMorVathDeviceRunTimeLabel",
                            "StyleMorVathDeviceModelNameLabel", "StyleMorVathDeviceFWVersionLabel",
                            "StyleMorVathDeviceNGUIDLabel",     "StyleMorVathDeviceSNLabel"};
    // Running y position down the panel: ten labels lead from 6 to 226, the gauge to 248, three
    // edits to 386 and the button row to 418. The last result line then ends at 482, inside the
    // height of 500. Check that sum when adding a row.
    int top = 6;
    for (const char* name : labels) {
        Template<QLabel>(group, name, {6, top, 198, 20});
        top += 22;
    }
    Template<QProgressBar>(group, "StyleMorVathDeviceProgressCGauge", {6, top, 198, 18});
    top += 22;
    for (const char* name : {"StyleMorVathDevicScanSNLabelEdit", "StyleMorVathDevicNGUIDLabelEdit",
                             "StyleMorVathDevicPSIDLabelEdit"}) {
        EditTemplate(group, name, {6, top, 198, 42}, false);
        top += 46;
    }
    // BuildButton copies this state, so the CFT buttons of the customer panels start disabled.
    Template<QPushButton>(group, "StyleMorVathDevicCFTButton", {6, top, 50, 28})->setEnabled(false);
    Template<QPushButton>(group, "StyleMorVathDevicSORTButton", {60, top, 50, 28});
    Template<QPushButton>(group, "StyleMorVathDevicInfoBitBtn", {114, top, 28, 28});
    Template<QLineEdit>(group, "StyleMorVathDevicSequenceEdit", {146, top, 40, 28});
    top += 32;
    for (int k = 0; k < 3; ++k)
        Template<QLabel>(group,
                         QString("StyleMorVathDeviceRDTResultLabel%1").arg(k + 1).toLatin1().constData(),
                         {6, top + 22 * k, 198, 20})
            ->setText(QStringLiteral("RDT"));
    // Hiding the panels is enough to keep their children off the screen, and it leaves the
    // children's own hidden flags clear.
    for (QWidget* t :
         {static_cast<QWidget*>(list), static_cast<QWidget*>(block), static_cast<QWidget*>(group)})
        t->hide();
    // The result labels need a hidden flag of their own, because BuildResultLabel copies it to the
    // slots. The name test matches the labels of all three layouts.
    for (QLabel* l : box->findChildren<QLabel*>())
        if (l->objectName().contains(QStringLiteral("RDTResultLabel"))) l->hide();
}

// Expects c to be empty: existing pointers are overwritten without being freed, so call
// FreeSlotControls before building again. Controls are children of their slot's panel and the
// panels are children of box, so Qt owns them and c only refers to them.
void BuildSlotControls(QWidget* box, SlotControls& c) {
    QWidget* listPanel = Find(box, "StyleDevicePanel");
    for (int i = 0; i < MAX_SLOTS; ++i) {
        // Rows are stacked without gaps: slot 3 stands at y = 3 * 34 = 102.
        QFrame* p = BuildPanel(box, listPanel, "DevicePanel", i, {listPanel->x(), listPanel->height() * i});
        c.DevicePanel[i] = p;
        c.DeviceLabel[i] = BuildLabel(p, Find(box, "StyleDeviceLabel"), "DeviceLabel", i,
                                      QStringLiteral("Device%1").arg(i + 1));
        c.SNLabeledEdit[i] =
            BuildEdit(p, Find(box, "StyleSNLabeledEdit"), "SNLabeledEdit", i, "Port ##: SN ");
        c.DeviceCGauge[i] = BuildGauge(p, Find(box, "StyleDeviceCGauge"), "DeviceCGauge", i);
        c.CFTButton[i] = BuildButton(p, Find(box, "StyleCFTButton"), "CFTButton", i, "CFT");
        c.SORTButton[i] = BuildButton(p, Find(box, "StyleSORTButton"), "SORTButton", i, "SORT");
        c.DeviceInfoBitBtn[i] =
            BuildButton(p, Find(box, "StyleDeviceInfoBitBtn"), "DeviceInfoBitBtn", i, "?");
        c.DeviceSequenceEdit[i] =
            Build<QLineEdit>(p, Find(box, "StyleDeviceSequenceEdit"), "DeviceSequenceEdit", i);
        c.DeviceRDTResultLabel[i] =
            BuildResultLabel(p, Find(box, "StyleRDTResultLabel"), "DeviceRDTResultLabel", i);
        c.PortCycleCounterLabel[i] = BuildCycleLabel(p, "PortCycleCounterLabel", i, {780, 4, 50, 16});
    }
    QWidget* blockPanel = Find(box, "StyleBlockDevicePanel");
    for (int i = 0; i < MAX_SLOTS; ++i) {
        // Slots run left to right, then down: slot 6 is in column 2 of row 1, at x = 420, y = 150.
        QFrame* p = BuildPanel(box, blockPanel, "BlockDevicePanel", i,
                               {blockPanel->width() * (i % 4), blockPanel->height() * (i / 4)});
        c.BlockDevicePanel[i] = p;
        c.BlockDeviceLabel[i] = BuildLabel(p, Find(box, "StyleBlockDeviceLabel"), "BlockDeviceLabel", i,
                                           QStringLiteral("Device%1").arg(i + 1));
        c.BlockSNLabeledEdit[i] =
            BuildEdit(p, Find(box, "StyleBlockSNLabeledEdit"), "BlockSNLabeledEdit", i, "Port ##: SN ");
        c.BlockDeviceCGauge[i] = BuildGauge(p, Find(box, "StyleBlockDeviceCGauge"), "BlockDeviceCGauge", i);
        c.BlockCFTButton[i] = BuildButton(p, Find(box, "StyleBlockCFTButton"), "BlockCFTButton", i, "CFT");
        c.BlockSORTButton[i] =
            BuildButton(p, Find(box, "StyleBlockSORTButton"), "BlockSORTButton", i, "SORT");
        c.BlockDeviceInfoBitBtn[i] =
            BuildButton(p, Find(box, "StyleBlockDeviceInfoBitBtn"), "BlockDeviceInfoBitBtn", i, "?");
        for (int k = 0; k < 3; ++k) {
            // The byte arrays are named variables because the constData pointers must stay valid
            // through the calls below.
            const QByteArray t = QStringLiteral("StyleBlockRDTResultLabel%1").arg(k + 1).toLatin1();
            const QByteArray n = QStringLiteral("BlockDeviceRDTResultLabel%1").arg(k + 1).toLatin1();
            c.BlockDeviceRDTResultLabel[k][i] =
                BuildResultLabel(p, Find(box, t.constData()), n.constData(), i);
        }
        c.BlockDeviceSequenceEdit[i] =
            Build<QLineEdit>(p, Find(box, "StyleBlockDeviceSequenceEdit"), "BlockDeviceSequenceEdit", i);
        c.BlockPortCycleCounterLabel[i] =
            BuildCycleLabel(p, "BlockPortCycleCounterLabel", i, {780, 4, 50, 16});
    }
    QWidget* groupPanel = Find(box, "StyleMorVathPanel");
    for (int i = 0; i < kCustomerGroup; ++i) {
        // Only the first four slots get a customer panel, side by side at x = 0, 210, 420 and 630.
        QFrame* p =
            BuildPanel(box, groupPanel, "MorVathDevicePanel", i, {groupPanel->width() * i, groupPanel->y()});
        c.MorVathDevicePanel[i] = p;
        // Captures by reference, so it uses the panel and index of the current pass and must not
        // outlive it.
        auto label = [&](const char* tmpl, const char* name, const QString& caption) {
            return BuildLabel(p, Find(box, tmpl), name, i, caption);
        };
        c.MorVathDeviceLabel[i] =
            label("StyleMorVathDeviceLabel", "MorVathDeviceLabel", QStringLiteral("%1(Port ##)").arg(i + 1));
        c.MorVathDeviceFlashIDLabel[i] =
            label("StyleMorVathDeviceFlashIDLabel", "MorVathDeviceFlashIDLabel", "Flash ID");
        c.MorVathDeviceCapacityLabel[i] =
            label("StyleMorVathDeviceCapacityLabel", "MorVathDeviceCapacityLabel", "Capacity");
        c.MorVathDeviceStatusLabel[i] =
            label("StyleMorVathDeviceStatusLabel", "MorVathDeviceStatusLabel", "None");
        c.MorVathDeviceProgressCGauge[i] =
            BuildGauge(p, Find(box, "StyleMorVathDeviceProgressCGauge"), "MorVathDeviceProgressCGauge", i);
        c.MorVathDeviceRDTTimeLabel[i] =
            label("StyleMorVathDeviceRDTTimeLabel", "MorVathDeviceRDTTimeLabel", "RDT Time : 00:00:00");
        c.MorVathDeviceRunTimeLabel[i] =
            label("StyleMorVathDeviceRunTimeLabel", "MorVathDeviceRunTimeLabel", "00:00:00");
        c.MorVathDeviceModelNameLabel[i] =
            label("StyleMorVathDeviceModelNameLabel", "MorVathDeviceModelNameLabel", "Model Name");
        c.MorVathDeviceFWVersionLabel[i] =
            label("StyleMorVathDeviceFWVersionLabel", "MorVathDeviceFWVersionLabel", "FW Version");
        c.MorVathDeviceNGUIDLabel[i] =
            label("StyleMorVathDeviceNGUIDLabel", "MorVathDeviceNGUIDLabel", "NGUID");
        c.MorVathDeviceSNLabel[i] =
            label("StyleMorVathDeviceSNLabel", "MorVathDeviceSNLabel", "Serial Number");
        // Template names here and below must keep the "Devic" spelling to be found, while the
        // built controls are named with "Device".
        c.MorVathDeviceScanSNLabelEdit[i] = BuildEdit(p, Find(box, "StyleMorVathDevicScanSNLabelEdit"),
                                                      "MorVathDeviceScanSNLabelEdit", i, "Scan SN ");
        c.MorVathDeviceNGUIDLabelEdit[i] = BuildEdit(p, Find(box, "StyleMorVathDevicNGUIDLabelEdit"),
                                                     "MorVathDeviceNGUIDLabelEdit", i, "Scan NGUID");
        c.MorVathDevicePSIDLabelEdit[i] = BuildEdit(p, Find(box, "StyleMorVathDevicPSIDLabelEdit"),
                                                    "MorVathDevicePSIDLabelEdit", i, "Scan PSID");
        c.MorVathDeviceCFTButton[i] =
            BuildButton(p, Find(box, "StyleMorVathDevicCFTButton"), "MorVathDeviceCFTButton", i, "CFT");
        c.MorVathDeviceSORTButton[i] =
            BuildButton(p, Find(box, "StyleMorVathDevicSORTButton"), "MorVathDeviceSORTButton", i, "SORT");
        c.MorVathDeviceInfoBitBtn[i] =
            BuildButton(p, Find(box, "StyleMorVathDevicInfoBitBtn"), "MorVathDeviceInfoBitBtn", i, "?");
        QWidget* seq = Find(box, "StyleMorVathDevicSequenceEdit");
        c.MorVathDeviceSequenceEdit[i] = Build<QLineEdit>(p, seq, "MorVathDeviceSequenceEdit", i);
        // Build does not copy the enabled state, so it is carried over by hand.
        c.MorVathDeviceSequenceEdit[i]->setEnabled(seq->isEnabled());
        for (int k = 0; k < 3; ++k) {
            const QByteArray t = QStringLiteral("StyleMorVathDeviceRDTResultLabel%1").arg(k + 1).toLatin1();
            const QByteArray n = QStringLiteral("MorVathDeviceRDTResultLabel%1").arg(k + 1).toLatin1();
            c.MorVathDeviceRDTResultLabel[k][i] =
                BuildResultLabel(p, Find(box, t.constData()), n.constData(), i);
        }
        // The counter takes the corner of the first result line, so the two overlap; both start
        // hidden.
        const QRect r = Find(box, "StyleMorVathDeviceRDTResultLabel1")->geometry();
        c.MorVathPortCycleCounterLabel[i] =
            BuildCycleLabel(p, "MorVathPortCycleCounterLabel", i, {r.x(), r.y(), 50, 16});
    }
}

// Works in two passes: the first measures the tallest shown figures over all slots, the second
// gives every slot the same height. It has to run again whenever a result label changes its text
// or is shown or hidden.
void FitSlotsToFigures(SlotControls& c, QWidget* box, int style) {
    // The lines the tallest slot's shown figures need, at their widths.
    const auto need = [](QLabel* l, int width) {
        // A missing or hidden label needs no room. isHidden is used so that a label counts even
        // while its layout is off the screen.
        return l && !l->isHidden() ? std::max(kFigureLine, l->heightForWidth(width)) : 0;
    };
    int list = 0;
    std::array<int, 3> block{};
    for (int s = 0; s < MAX_SLOTS; ++s) {
        // No list panel means the controls are not built, and nothing is changed. The other tables
        // are not tested, as BuildSlotControls fills them together.
        if (!c.DevicePanel[s]) return;
        // The 16 here and the 12 for the block must equal the margins used when the labels are
        // placed below, or the text would wrap differently from what was measured.
        list = std::max(list, need(c.DeviceRDTResultLabel[s], c.DevicePanel[s]->width() - 16));
        for (int k = 0; k < 3; ++k)
            block[k] = std::max(block[k], need(c.BlockDeviceRDTResultLabel[k][s], c.BlockDevicePanel[s]->width() - 12));
    }
    // One line of figures gives 34 + 17 + 3 = 54 per row, so 16 rows take 864; without figures
    // they take 16 * 34 = 544.
    const int listH = list ? kListFiguresTop + list + kFiguresBottomGap : kListH;
    int blockBottom = kBlockFiguresTop;
    for (int k = 0; k < 3; ++k)
        blockBottom += block[k];
    // One line of figures ends at 142 + 17 = 159, and the gap makes the cell 162 high. Without
    // figures it keeps 150.
    const int blockH = blockBottom > kBlockFiguresTop ? std::max(kBlockH, blockBottom + kFiguresBottomGap) : kBlockH;
    int bottom = 0;
    for (int s = 0; s < MAX_SLOTS; ++s) {
        QFrame* row = c.DevicePanel[s];
        row->setGeometry(row->x(), listH * s, row->width(), listH);
        // Hidden labels contribute 0 to the measure but still get one line of height, so they have
        // a usable place.
        c.DeviceRDTResultLabel[s]->setGeometry(8, kListFiguresTop, row->width() - 16, std::max(list, kFigureLine));
        QFrame* cell = c.BlockDevicePanel[s];
        int y = kBlockFiguresTop;
        for (int k = 0; k < 3; ++k) {
            c.BlockDeviceRDTResultLabel[k][s]->setGeometry(6, y, cell->width() - 12, std::max(block[k], kFigureLine));
            y += std::max(block[k], kFigureLine);
        }
        // The block of four keeps its tall cells (the customer panel's height).
        if (style == 1) cell->setGeometry(cell->x(), blockH * (s / 4), cell->width(), blockH);
        // The box is sized to the panels of the chosen layout only; style 2 counts just the first
        // four cells. QRect::bottom is y + height - 1, hence the + 1: a plain block's last row
        // covers 450 to 599, which gives a height of 600.
        const QFrame* shown = style == 0 ? row : cell;
        if (style != 2 || s < 4) bottom = std::max(bottom, shown->geometry().bottom() + 1);
    }
    box->resize(box->width(), bottom);
}

// Also works on tables that were never filled, since deleting a null pointer does nothing.
void FreeSlotControls(SlotControls& c) {
    // Deleting a panel deletes its children first (Qt frees children in its
    // destructor); the tables are then emptied.
    for (auto* p : c.DevicePanel)
        delete p;
    for (auto* p : c.BlockDevicePanel)
        delete p;
    for (auto* p : c.MorVathDevicePanel)
        delete p;
    // Clears the pointers to the deleted children too, and lets FitSlotsToFigures see that nothing
    // is built.
    c = SlotControls{};
}

} // namespace qd::lineforge
