/*
 * Builds the widgets of the two sorting result pages and fills the page's two lists with what was
 * kept for one slot. The builders look up existing widgets by object name or layout, so a repeated
 * call adds nothing twice. The fillers take a list and a slot number, clear the list, then turn
 * the global settings and per-slot tables into rows of text. They match values to captions purely
 * by position, so a column table and the row code that serves it have to change together.
 */
#include "lineforge/sorting_windows/sort_lists.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "sorting/result_blocks.h"
#include "sorting/sort_grading.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>

namespace qd::lineforge {
namespace {

// Shown columns of the die list; the six times follow, hidden.
const char* const kDieColumns[] = {"No.", "CH", "BK", "Lun", "P0", "P1", "P2", "P3", "Total", "FBB", "EF", "PF",
                                   "ECC", "Pass/Fail", "tErase_SLC", "tErase", "tProg_SLC", "tProg",
                                   "tRead_SLC", "tRead"};
// Columns 0 to 13 (No. to Pass/Fail) are shown; BuildSortResultLists hides 14 to 19 by this
// number, so a caption inserted before tErase_SLC has to raise it.
constexpr int kDieShownColumns = 14;
const char* const kBadColumns[] = {"No.", "CH", "BK", "Lun", "BLK Unit", "P0", "P1", "P2", "P3", "Page", "MaxECC",
                                   "EorType", "Action", "Time", "Loop", "R-Loop", "Thermal"};

// Returns the page's list of that name untouched when there is one. Otherwise it makes the list
// and gives the page a vertical layout of its own, so the page must not have a layout yet.
QTreeWidget* MakeList(QWidget* page, const char* name, const char* const* columns, int count) {
    auto* list = page->findChild<QTreeWidget*>(QString::fromLatin1(name));
    if (list) return list;
    list = new QTreeWidget(page);
    list->setObjectName(QString::fromLatin1(name));
    list->setRootIsDecorated(false);
    // Holds because each cell is one line of text; the view then need not measure every row.
    list->setUniformRowHeights(true);
    QStringList header;
    for (int i = 0; i < count; ++i)
        header << QString::fromLatin1(columns[i]);
    list->setHeaderLabels(header);
    // Each column as wide as its caption and what its rows hold.
    list->header()->setMinimumSectionSize(36);
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // A stretched last section would take the spare width instead of its content's width.
    // BuildSortResultLists turns it back on for the raw file list alone.
    list->header()->setStretchLastSection(false);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(list);
    return list;
}

QString Dec(unsigned v) {
    return QString::number(v);
}
// Upper-case hexadecimal without leading zeros: 26 gives 0x1A.
QString Hex(unsigned v) {
    return QString::asprintf("0x%X", v);
}

// The widest caption a pane takes from a verdict.
const char* const kWidestPaneCaption = "Port:16 - CMD Fail!";

} // namespace

void BuildSortResultLists(QWidget* sortPage) {
    // The tab widget's name marks a page that is already built; without this test a second call
    // would add a second set of panels.
    if (!sortPage || sortPage->findChild<QTabWidget*>(QStringLiteral("SortResultSubPages"))) return;
    auto* column = new QVBoxLayout(sortPage);
    column->setContentsMargins(8, 8, 8, 8);
    auto* panels = new QGridLayout;
    panels->setSpacing(4);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        auto* panel = new QLabel(QStringLiteral("Device%1").arg(s + 1), sortPage);
        panel->setObjectName(QStringLiteral("ResultPanel%1").arg(s + 1));
        // The tag is the slot counted from 0, while caption and object name count from 1: slot 9
        // is "Device10".
        panel->setProperty("Tag", s);
        panel->setFrameShape(QFrame::Panel);
        panel->setAlignment(Qt::AlignCenter);
        panel->setMinimumHeight(32);
        // Eight panels to a row: slot 9 goes to row 1, column 1.
        panels->addWidget(panel, s / 8, s % 8);
    }
    column->addLayout(panels);
    auto* tabs = new QTabWidget(sortPage);
    tabs->setObjectName(QStringLiteral("SortResultSubPages"));
    column->addWidget(tabs, 1);
    // Made without a parent, because addTab below hands the three pages to the tab widget, which
    // then owns them.
    auto* bb = new QWidget;
    auto* bad = new QWidget;
    auto* analysis = new QWidget;
    tabs->addTab(bb, QStringLiteral("BB info"));
    tabs->addTab(bad, QStringLiteral("Bad info"));
    tabs->addTab(analysis, QStringLiteral("RDT Analysis"));
    QTreeWidget* dies = MakeList(bb, "Main_BB_ListView", kDieColumns, std::size(kDieColumns));
    // Hidden columns still get their texts from FillDieList, so the times can be read from the
    // items though they aren't seen.
    for (int c = kDieShownColumns; c < static_cast<int>(std::size(kDieColumns)); ++c)
        dies->setColumnHidden(c, true);
    MakeList(bad, "Main_RDTBad_ListView", kBadColumns, std::size(kBadColumns));
    const char* const files[] = {"No.", "File"};
    QTreeWidget* raw = MakeList(analysis, "Analysis_ListView", files, 2);
    raw->header()->setStretchLastSection(true);
    auto* memo = new QTextEdit(analysis);
    memo->setObjectName(QStringLiteral("RDTAnalysis_Memo"));
    memo->setReadOnly(true);
    // MakeList stacked this page vertically. Turning the same layout sideways puts the memo beside
    // the list, with the width shared 3 to 2.
    auto* side = qobject_cast<QBoxLayout*>(analysis->layout());
    side->setDirection(QBoxLayout::LeftToRight);
    side->setStretch(0, 3);
    side->addWidget(memo, 2);
}

void BuildDetailSortPage(QWidget* detailPage) {
    // Any layout on the page counts as built. A memo or scan button without a layout does not, and
    // the lookups below take such widgets over.
    if (!detailPage || detailPage->layout()) return;
    auto* row = new QHBoxLayout(detailPage);
    row->setContentsMargins(4, 4, 4, 4);
    auto* scroll = new QScrollArea(detailPage);
    scroll->setObjectName(QStringLiteral("EasyResultScrollBox"));
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("EasyResultScrollBoxContent"));
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(4, 4, 4, 4);
    grid->setSpacing(4);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        // Two digits with a leading zero, so slot 3 gives "03"; the group, memo and button of a
        // pane share this ending.
        const QString n = QStringLiteral("%1").arg(s, 2, 10, QLatin1Char('0'));
        auto* gb = new QGroupBox(content);
        gb->setObjectName(QStringLiteral("EasyResult_GB_") + n);
        // Room for the widest verdict caption, which comes only with a scan.
        gb->setMinimumWidth(gb->fontMetrics().horizontalAdvance(QString::fromLatin1(kWidestPaneCaption)) +
                            4 * gb->style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, gb));
        auto* paneLayout = new QVBoxLayout(gb);
        paneLayout->setContentsMargins(4, 4, 4, 4);
        auto* memo = new QTextEdit(gb);
        memo->setObjectName(QStringLiteral("EasyResult_Memo_") + n);
        memo->setReadOnly(true);
        memo->setMinimumHeight(76);
        paneLayout->addWidget(memo);
        auto* btn = new QPushButton(QStringLiteral("Detail "), gb);
        btn->setObjectName(QStringLiteral("EasyResult_btn_") + n);
        btn->setProperty("Tag", s);
        paneLayout->addWidget(btn, 0, Qt::AlignLeft);
        // Four panes to a row: slot 6 goes to row 1, column 2.
        grid->addWidget(gb, s / 4, s % 4);
    }
    // The content has its layout and panes by now; a layout added after setWidget would leave them
    // unseen. The scroll area owns the content from here on.
    scroll->setWidget(content);
    row->addWidget(scroll, 1);
    auto* side = new QVBoxLayout;
    auto* memo = detailPage->findChild<QTextEdit*>(QStringLiteral("Main_RDTSettingMemo"));
    if (!memo) {
        memo = new QTextEdit(detailPage);
        memo->setObjectName(QStringLiteral("Main_RDTSettingMemo"));
        memo->setReadOnly(true);
    }
    memo->setMinimumWidth(220);
    memo->setMaximumWidth(260);
    side->addWidget(memo, 1);
    auto* scan = detailPage->findChild<QPushButton*>(QStringLiteral("ScanSortResult_btn"));
    if (!scan) {
        scan = new QPushButton(QStringLiteral("Scan Device"), detailPage);
        scan->setObjectName(QStringLiteral("ScanSortResult_btn"));
    }
    side->addWidget(scan);
    row->addLayout(side);
}

void FillDieList(QTreeWidget* list, int slot) {
    // A bad slot returns before the clear, so the list keeps the rows it had.
    if (!list || slot < 0 || slot >= MAX_SLOTS) return;
    list->clear();
    const bool quiet = AP_RDT_Param.DisDBG_SORT != 0;
    // Capped because the channel indexes SortDieRecord below; a larger setting would read past the
    // array.
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, MAX_CHANNELS);
    const unsigned banks = AP_INIState.MaxPhyBank;
    // With no banks there are no indexes, which also keeps the division by banks below from being
    // reached with zero.
    const unsigned indexes = banks ? rdt::BankIndexCount() : 0;
    uint8_t row = 0; // one byte, as the list's counter: wraps after 255 rows
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned i = 0; i < indexes; ++i) {
            // Indexes run through all banks of one LUN before the next: with 4 banks, index 6 is
            // bank 2 of LUN 1.
            const unsigned bank = i % banks, lun = i / banks;
            if (!rdt::DieExists(ch, i)) {
                if (quiet) continue;
                if (AP_FlashSet.ucDiePerCE < 2)
                    DebugTrace("[SORT]######## - Skip Ch %d, Bank %d, lun %d\n", ch, bank, lun);
                else
                    DebugTrace("[SORT]######## ucDiePerCE(%d) - Skip Ch %d, Bank %d, lun %d\n",
                               AP_FlashSet.ucDiePerCE, ch, bank, lun);
                continue;
            }
            // Bounds of the record array. A die beyond them gets no row and no trace.
            if (bank >= MAX_BANKS || lun >= MAX_LUNS) continue;
            const rdt::RDT_RAW_HEADER& d = SortDieRecord[slot][ch][bank][lun];
            // Twenty values in the order of kDieColumns. The row number goes up here, after the
            // skips, so absent dies leave no gap in the numbering.
            const unsigned cells[] = {++row,        ch,           bank,           lun,          d.wPlaneBad[0],
                                      d.wPlaneBad[1], d.wPlaneBad[2], d.wPlaneBad[3], d.wTotalBad,  d.wFactoryBad,
                                      d.wEraseFail, d.wProgramFail, d.wEccFail,      d.ucFailFlags, d.ucEraseSLC,
                                      d.ucErase,    d.wProgSLC,   d.wProg,        d.wReadSLC,   d.wRead};
            QStringList texts;
            for (unsigned v : cells)
                texts << Dec(v);
            list->addTopLevelItem(new QTreeWidgetItem(texts));
        }
}

void FillBadList(QTreeWidget* list, int slot) {
    if (!list || slot < 0 || slot >= MAX_SLOTS) return;
    list->clear();
    // The cast makes the setting signed: a stored 0xFFFB counts as -5, and a reading of 45 is then
    // listed as 40.
    const int offset = static_cast<int16_t>(AP_INIState.RDTTemperatureOffset);
    // Turns a unit into block numbers. With 4 planes, unit 0x10 and plane bits 0101, P0 shows
    // 0x40, P2 shows 0x42, and P1 and P3 stay empty.
    const unsigned planes = AP_FlashSet.ucPlanes;
    uint8_t row = 0;
    for (const SortBadEntry& e : SortBadTable[slot]) {
        const rdt::RDT_ERR_RECORD& r = e.record;
        // The die's place comes from the table entry, everything else in the row from the record
        // inside it.
        QStringList texts{Dec(++row), Dec(e.channel), Dec(e.bank), Dec(e.lun), Hex(r.unit)};
        // A plane's block: the unit's block of that plane, empty when the
        // plane is not among the record's.
        for (unsigned p = 0; p < 4; ++p)
            texts << (r.planeBits & (1u << p) ? Hex(r.unit * planes + p) : QString());
        texts << Dec(r.page) << Dec(r.maxErrorBits) << Dec(r.type) << Dec(r.type)
              << QString::asprintf("%2.2d:%2.2d:%2.2d", r.hours, r.minutes, r.seconds) << Dec(r.failLoop)
              << Dec(r.readLoop) << QString::number(int{r.tsad} + offset);
        list->addTopLevelItem(new QTreeWidgetItem(texts));
    }
}

} // namespace qd::lineforge
