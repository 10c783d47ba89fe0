// The "ECC Info" page of the sorting result window: one die's maximum
// error bits and histogram from the parse's error-bit list, and the three
// threshold filters over the per-die histogram table. Memory only.
#include "lineforge/sorting_windows/sort_main_form.h"

#include "lineforge/sorting_windows/sort_main_form_parts.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/settings_records.h"
#include "qdui/convert.h"
#include "qdui/handler.h"
#include "qdui/widgets.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

namespace qd::lineforge {

using sortform::MakeEdit;
using sortform::Named;

namespace {

// Row count the offset grid starts with, header row included, so 99 offset rows. ShowECCData later
// resizes the grid to fit the die's values.
constexpr int kEccRows = 100;

// Builds an empty read-only grid with both Qt headers hidden. The headings are ordinary cells in
// row 0 and column 0, which is why callers size the grid first and then fill those cells
// themselves.
QTableWidget* MakeGrid(QWidget* parent, const char* name) {
    auto* g = Named(new QTableWidget(parent), name);
    g->horizontalHeader()->hide();
    g->verticalHeader()->hide();
    g->setEditTriggers(QAbstractItemView::NoEditTriggers);
    g->setSelectionMode(QAbstractItemView::SingleSelection);
    // The minimum Qt takes from the style could exceed the small row and column sizes that
    // Init_ECCGrid sets, so it is lowered for both directions.
    g->horizontalHeader()->setMinimumSectionSize(8);
    g->verticalHeader()->setMinimumSectionSize(8);
    QFont small = g->font();
    small.setPointSize(8);
    g->setFont(small);
    return g;
}

// Takes column before row, the reverse of Qt's item(row, column). The item is created on first use
// and then belongs to the grid; later calls only replace its text. The cell must lie inside the
// current row and column counts.
void SetCell(QTableWidget* g, int column, int row, const QString& text) {
    QTableWidgetItem* item = g->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        g->setItem(row, column, item);
    }
    item->setText(text);
}

// The fixed first row and column of a grid: "%X" headers and row offsets.
void GridHeaders(QTableWidget* g, const QString& corner, const char* rowFormat) {
    // Needs 17 columns: the label column plus 16 value columns headed 0 to F. The row format
    // receives one integer, the offset of the row's first value, so row 3 with "0x%06X" reads
    // 0x000020.
    SetCell(g, 0, 0, corner);
    for (int c = 1; c <= 16; ++c) SetCell(g, c, 0, QString::asprintf("%X", c - 1));
    for (int r = 1; r < g->rowCount(); ++r) SetCell(g, 0, r, QString::asprintf(rowFormat, (r - 1) * 16));
}

} // namespace

// Creates the page's widgets and connects their handlers. Cells and combo entries come later, from
// Init_ECCGrid and InitEccCombos. The small tables here hold the addresses of the member pointers,
// so that one loop can create each group and still fill the named members.
void TSortMainForm::BuildEccTab(QWidget* page) {
    using P = ui::LabeledEdit::LabelPosition;
    const char* const captions[3] = {"Channel", "Bank", "Lun"};
    QComboBox** combos[3] = {&ECC_CH_Select, &ECC_BK_Select, &ECC_Lun_Select};
    const char* const names[3] = {"ECC_CH_Select", "ECC_BK_Select", "ECC_Lun_Select"};
    for (int i = 0; i < 3; ++i) {
        auto* l = Named(new QLabel(QString::fromLatin1(captions[i]), page), QStringLiteral("Label%1").arg(20 + i));
        l->setGeometry(8 + i * 110, 4, 100, 16);
        *combos[i] = Named(new QComboBox(page), names[i]);
        (*combos[i])->setGeometry(8 + i * 110, 22, 100, 26);
        // All three combos share one handler, because a change of channel, bank or LUN alike makes
        // the selection differ from the die last shown.
        connect(*combos[i], &QComboBox::currentIndexChanged, this,
                ui::Guarded(this, [this] { ECC_CH_SelectChange(); }));
    }
    Get_ECCInfo_Btn = Named(new QPushButton(QStringLiteral("Get ECC Info"), page), "Get_ECCInfo_Btn");
    Get_ECCInfo_Btn->setGeometry(340, 22, 110, 26);
    connect(Get_ECCInfo_Btn, &QPushButton::clicked, this, ui::Guarded(this, [this] { Get_ECCInfo_BtnClick(); }));
    ECC_Reflash_btn = Named(new QPushButton(QStringLiteral("Reflash"), page), "ECC_Reflash_btn");
    ECC_Reflash_btn->setGeometry(456, 22, 90, 26);

    ECC_Grid = MakeGrid(page, "ECC_Grid");
    ECC_Grid->setGeometry(8, 56, 558, 440);
    TotalECC_Grid = MakeGrid(page, "TotalECC_Grid");
    TotalECC_Grid->setGeometry(572, 56, 429, 429);
    // No scroll bars are needed: 17 sections of 25 pixels make 425, within the 429 pixels of the
    // grid.
    TotalECC_Grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    TotalECC_Grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    MaxErrorBit_LabE = MakeEdit(page, "MaxErrorBit_LabE", "Max Error Bit ", {572, 494, 200, 24}, P::Left, 110);
    MaxErrorBitCount_LabE =
        MakeEdit(page, "MaxErrorBitCount_LabE", "Max Error Bit Count ", {780, 494, 220, 24}, P::Left, 130);
    MaxErrorBit_LabE->Edit()->setReadOnly(true);
    MaxErrorBitCount_LabE->Edit()->setReadOnly(true);
    ErrorBitTh_LabE = MakeEdit(page, "ErrorBitTh_LabE", "Error Bit Th ", {572, 524, 200, 24}, P::Left, 110);

    // One threshold filter: where its edit and button are stored, their object names, the button
    // caption and the method run on a click.
    struct Filter {
        ui::LabeledEdit** edit;
        QPushButton** button;
        const char* editName;
        const char* buttonName;
        const char* caption;
        void (TSortMainForm::*click)();
    };
    const Filter filters[3] = {
        {&GreaterErrorBit_LabE, &Greater_Btn, "GreaterErrorBit_LabE", "Greater_Btn", "Set(>)",
         &TSortMainForm::Greater_BtnClick},
        {&LessErrorBit_LabE, &Less_Btn, "LessErrorBit_LabE", "Less_Btn", "Set(<)", &TSortMainForm::Less_BtnClick},
        {&EqualErrorBit_LabE, &Equal_Btn, "EqualErrorBit_LabE", "Equal_Btn", "Set(=)", &TSortMainForm::Equal_BtnClick},
    };
    for (int i = 0; i < 3; ++i) {
        const Filter& f = filters[i];
        *f.edit = MakeEdit(page, f.editName, "Error Bit ", {8 + i * 186, 502, 120, 24}, P::Left, 60);
        ui::SetTextQuietly(*f.edit, QStringLiteral("100"));
        *f.button = Named(new QPushButton(QString::fromLatin1(f.caption), page), f.buttonName);
        (*f.button)->setGeometry(130 + i * 186, 501, 58, 26);
        // The member function pointer is copied into the lambda, since the filters table is local
        // and gone by the time a button is clicked.
        connect(*f.button, &QPushButton::clicked, this, ui::Guarded(this, [this, click = f.click] { (this->*click)(); }));
    }
    ECC_Memo = Named(new QPlainTextEdit(page), "ECC_Memo");
    ECC_Memo->setGeometry(8, 532, 558, 122);
    ECC_Memo->setReadOnly(true);
}

// Sizes both grids and writes their headings. It has to run before die data is shown, as the Show
// methods set only the row count and rely on the 17 columns made here.
void TSortMainForm::Init_ECCGrid() {
    ECC_Grid->setColumnCount(17);
    ECC_Grid->setRowCount(kEccRows);
    ECC_Grid->verticalHeader()->setDefaultSectionSize(18);
    ECC_Grid->horizontalHeader()->setDefaultSectionSize(30);
    // Set after the default width so that the label column stays wider than the rest and has room
    // for offsets such as 0x000620.
    ECC_Grid->setColumnWidth(0, 63);
    GridHeaders(ECC_Grid, QStringLiteral("Offset (h)"), "0x%06X");
    TotalECC_Grid->setColumnCount(17);
    TotalECC_Grid->setRowCount(17);
    TotalECC_Grid->verticalHeader()->setDefaultSectionSize(25);
    TotalECC_Grid->horizontalHeader()->setDefaultSectionSize(25);
    GridHeaders(TotalECC_Grid, QStringLiteral("(h)"), "%02X");
}

// Fills the combos from the drive's geometry. Each entry's text equals its index, so the other
// methods can use currentIndex() directly as the channel, bank or LUN number.
void TSortMainForm::InitEccCombos() {
    const unsigned counts[3] = {geometry_.channels, geometry_.banks, geometry_.lunsPerCe};
    QComboBox* combos[3] = {ECC_CH_Select, ECC_BK_Select, ECC_Lun_Select};
    for (int i = 0; i < 3; ++i) {
        ui::SetQuietly(combos[i], [&](QComboBox* c) {
            c->clear();
            // At most eight entries, 0 to 7; a count of 4 gives 0 to 3. A count of zero leaves the
            // combo empty with index -1.
            for (unsigned v = 0; v < std::min(counts[i], 8u); ++v) c->addItem(QString::number(v));
            c->setCurrentIndex(c->count() ? 0 : -1);
        });
    }
}

// Shows one die out of the parsed result held in result_, without reading the drive. The maximum
// figures are written in hexadecimal, while the grid cells are decimal.
void TSortMainForm::SetECCInfo2UI(uint8_t channel, uint8_t bank, uint8_t lun) {
    DebugTrace("ECCInfo2UI  ChNo %d ,BankNo %d, lun %d \n", channel, bank, lun);
    // Kept for RunEccFilter, which looks up the histogram table by this index and not by the
    // combos.
    eccDieIndex_ = rdt::EccDieIndex(geometry_, channel, bank, lun);
    DebugTrace("ECCinfo index %d \n", eccDieIndex_);
    const rdt::EccDieFigures f = rdt::EccFiguresOf(result_.eccList, geometry_.planes, channel, bank, lun);
    DebugTrace("MaxErrorBit = %d ,MaxErrorBitCount = %d \n", f.maxErrorBit, f.maxErrorBitCount);
    ui::SetTextQuietly(MaxErrorBit_LabE, QString::asprintf("0x%02X", f.maxErrorBit));
    ui::SetTextQuietly(MaxErrorBitCount_LabE, QString::asprintf("0x%02X", f.maxErrorBitCount));
    ShowECCData(f.values);
    ShowECCTotalData(f.histogram);
}

void TSortMainForm::ShowECCData(const std::vector<uint8_t>& values) {
    const int n = static_cast<int>(values.size());
    SetCell(ECC_Grid, 0, 0, QStringLiteral("Offset (h)"));
    // One header row plus n / 16 + 1 value rows, so at least one value row exists even for an
    // empty list. With n = 20 that is 3 rows in all; with n = 16 it is also 3, the last holding
    // only fill values.
    ECC_Grid->setRowCount((n + 16) / 16 + 1);
    for (int r = 1; r < ECC_Grid->rowCount(); ++r) {
        SetCell(ECC_Grid, 0, r, QString::asprintf("0x%06X", (r - 1) * 16));
        for (int c = 1; c <= 16; ++c) {
            const int i = (r - 1) * 16 + c - 1;
            // Cells past the end of the list show ECC_FILL. With n = 20, row 2 column 5 is index
            // 20 and the first one filled.
            SetCell(ECC_Grid, c, r, QString::number(i < n ? values[i] : rdt::ECC_FILL));
        }
    }
}

// Lays the histogram out by value: the row gives the high hex digit and the column the low one.
// The count for 0x25 stands in row 3, column 6, since 2 * 16 + 5 = 37.
void TSortMainForm::ShowECCTotalData(const std::array<uint16_t, rdt::ECC_VALUES>& counts) {
    SetCell(TotalECC_Grid, 0, 0, QStringLiteral("(h)"));
    TotalECC_Grid->setRowCount(17);
    for (int r = 1; r <= 16; ++r) {
        SetCell(TotalECC_Grid, 0, r, QString::asprintf("%02X", (r - 1) * 16));
        for (int c = 1; c <= 16; ++c) {
            const int v = (r - 1) * 16 + c - 1;
            // Keeps the index inside the array should ECC_VALUES be smaller than the 256 cells.
            if (v < rdt::ECC_VALUES) SetCell(TotalECC_Grid, c, r, QString::number(counts[v]));
        }
    }
}

void TSortMainForm::Get_ECCInfo_BtnClick() {
    const int ch = ECC_CH_Select->currentIndex(), bk = ECC_BK_Select->currentIndex(),
              lun = ECC_Lun_Select->currentIndex();
    DebugTrace("Get_ECCInfo_BtnClick  ChNo %d ,BankNo %d, lun %d \n", ch, bk, lun);
    SetECCInfo2UI(static_cast<uint8_t>(ch), static_cast<uint8_t>(bk), static_cast<uint8_t>(lun));
    // Enabled only after the die is shown, when eccDieIndex_ matches the combos. RunEccFilter
    // depends on that match.
    for (QPushButton* b : {Greater_Btn, Less_Btn, Equal_Btn}) b->setEnabled(true);
}

void TSortMainForm::ECC_CH_SelectChange() {
    // The filters always count the die last shown.
    for (QPushButton* b : {Greater_Btn, Less_Btn, Equal_Btn}) b->setEnabled(false);
}

// Counts with the stored die index but labels the line with the combos' current numbers. The two
// agree because ECC_CH_SelectChange disables the filter buttons until the newly selected die has
// been shown.
void TSortMainForm::RunEccFilter(rdt::EccFilter filter) {
    const ui::LabeledEdit* edit = filter == rdt::EccFilter::Greater ? GreaterErrorBit_LabE
                                  : filter == rdt::EccFilter::Less  ? LessErrorBit_LabE
                                                                    : EqualErrorBit_LabE;
    const std::optional<uint8_t> t = rdt::EccThreshold(edit->Text().toStdString());
    // Text that yields no threshold ends the handler here, before anything is counted or added to
    // the memo.
    if (!t) throw ui::ConvertError("'" + edit->Text().toStdString() + "' is not a valid integer value");
    const uint16_t count = rdt::EccFilterCount(result_.eccHistogram, eccDieIndex_, filter, *t);
    std::string line = rdt::EccFilterLine(filter, static_cast<unsigned>(ECC_CH_Select->currentIndex()),
                                          static_cast<unsigned>(ECC_BK_Select->currentIndex()),
                                          static_cast<unsigned>(ECC_Lun_Select->currentIndex()), *t, count, geometry_);
    if (line.ends_with('\n')) line.pop_back(); // the memo adds the line end
    ECC_Memo->appendPlainText(QString::fromStdString(line));
}

// The three click methods differ only in the filter they pass. They take no arguments and return
// nothing, as the click pointer in BuildEccTab's table requires.
void TSortMainForm::Greater_BtnClick() {
    RunEccFilter(rdt::EccFilter::Greater);
}
void TSortMainForm::Less_BtnClick() {
    RunEccFilter(rdt::EccFilter::Less);
}
void TSortMainForm::Equal_BtnClick() {
    RunEccFilter(rdt::EccFilter::Equal);
}

} // namespace qd::lineforge
