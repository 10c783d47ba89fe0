#include "lineforge/sorting_windows/sort_lists.h"

#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "sorting/result_blocks.h"
#include "sorting/sort_grading.h"

#include <QHeaderView>
#include <QTabWidget>
#include <QTextEdit>
#include <QTreeWidget>

namespace qd::lineforge {
namespace {

// Shown columns of the die list; the six times follow, hidden.
const char* const kDieColumns[] = {"No.", "CH", "BK", "Lun", "P0", "P1", "P2", "P3", "Total", "FBB", "EF", "PF",
                                   "ECC", "Pass/Fail", "tErase_SLC", "tErase", "tProg_SLC", "tProg",
                                   "tRead_SLC", "tRead"};
constexpr int kDieShownColumns = 14;
const char* const kBadColumns[] = {"No.", "CH", "BK", "Lun", "BLK Unit", "P0", "P1", "P2", "P3", "Page", "MaxECC",
                                   "EorType", "Action", "Time", "Loop", "R-Loop", "Thermal"};

QTreeWidget* MakeList(QWidget* page, const char* name, const char* const* columns, int count) {
    auto* list = page->findChild<QTreeWidget*>(QString::fromLatin1(name));
    if (list) return list;
    list = new QTreeWidget(page);
    list->setObjectName(QString::fromLatin1(name));
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    QStringList header;
    for (int i = 0; i < count; ++i)
        header << QString::fromLatin1(columns[i]);
    list->setHeaderLabels(header);
    list->header()->setDefaultSectionSize(52);
    list->setGeometry(4, 4, 1096, 392);
    return list;
}

QString Dec(unsigned v) {
    return QString::number(v);
}
QString Hex(unsigned v) {
    return QString::asprintf("0x%X", v);
}

} // namespace

void BuildSortResultLists(QWidget* sortPage) {
    if (!sortPage || sortPage->findChild<QTabWidget*>(QStringLiteral("SortResultSubPages"))) return;
    auto* tabs = new QTabWidget(sortPage);
    tabs->setObjectName(QStringLiteral("SortResultSubPages"));
    tabs->setGeometry(8, 56, 1110, 428);
    auto* bb = new QWidget;
    auto* bad = new QWidget;
    auto* analysis = new QWidget;
    tabs->addTab(bb, QStringLiteral("BB info"));
    tabs->addTab(bad, QStringLiteral("Bad info"));
    tabs->addTab(analysis, QStringLiteral("RDT Analysis"));
    QTreeWidget* dies = MakeList(bb, "Main_BB_ListView", kDieColumns, std::size(kDieColumns));
    for (int c = kDieShownColumns; c < static_cast<int>(std::size(kDieColumns)); ++c)
        dies->setColumnHidden(c, true);
    MakeList(bad, "Main_RDTBad_ListView", kBadColumns, std::size(kBadColumns));
    const char* const files[] = {"No.", "File"};
    QTreeWidget* raw = MakeList(analysis, "Analysis_ListView", files, 2);
    raw->setGeometry(4, 4, 640, 392);
    raw->setColumnWidth(1, 560);
    auto* memo = new QTextEdit(analysis);
    memo->setObjectName(QStringLiteral("RDTAnalysis_Memo"));
    memo->setReadOnly(true);
    memo->setGeometry(650, 4, 446, 392);
}

void FillDieList(QTreeWidget* list, int slot) {
    if (!list || slot < 0 || slot >= MAX_SLOTS) return;
    list->clear();
    const bool quiet = AP_RDT_Param.DisDBG_SORT != 0;
    const unsigned channels = std::min<unsigned>(AP_INIState.MaxPhyChannel, MAX_CHANNELS);
    const unsigned banks = AP_INIState.MaxPhyBank;
    const unsigned indexes = banks ? rdt::BankIndexCount() : 0;
    uint8_t row = 0; // one byte, as the list's counter: wraps after 255 rows
    for (unsigned ch = 0; ch < channels; ++ch)
        for (unsigned i = 0; i < indexes; ++i) {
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
            if (bank >= MAX_BANKS || lun >= MAX_LUNS) continue;
            const rdt::RDT_RAW_HEADER& d = SortDieRecord[slot][ch][bank][lun];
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
    const int offset = static_cast<int16_t>(AP_INIState.RDTTemperatureOffset);
    const unsigned planes = AP_FlashSet.ucPlanes;
    uint8_t row = 0;
    for (const SortBadEntry& e : SortBadTable[slot]) {
        const rdt::RDT_ERR_RECORD& r = e.record;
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
