#include "lineforge/aux_windows/hex_grid.h"
#include "qdui/fonts.h"

#include <QHeaderView>
#include <QTableWidget>

namespace qd::lineforge {

namespace {
void Set(QTableWidget* g, int row, int col, const QString& text) {
    if (auto* item = g->item(row, col)) {
        item->setText(text);
        return;
    }
    g->setItem(row, col, new QTableWidgetItem(text));
}

void Headers(QTableWidget* g) {
    Set(g, 0, 0, QStringLiteral("Offset (Hex)"));
    for (int c = 0; c < 16; ++c) {
        Set(g, 0, c + 1, QString::asprintf("%01X", c));
        Set(g, 0, c + 18, QString::asprintf("%01X", c));
    }
}

QString Offset(int row) { return QString::asprintf("0x%08X", 16 * (row - 1)); }

// A byte as one character the grid's font draws: printable ASCII and the
// Latin-1 letters and signs as themselves; a byte of no character (control
// bytes, DEL, 0x80-0x9F, and the soft hyphen, which is drawn as nothing) as
// the '.' of a hex view. A tab or line feed itself would push the cell's
// text out of the cell, and a control picture is a glyph the programs' font
// lacks.
QChar ByteChar(uint8_t b) {
    if ((b >= 0x20 && b < 0x7F) || (b >= 0xA0 && b != 0xAD)) return QChar::fromLatin1(static_cast<char>(b));
    return QLatin1Char('.');
}
} // namespace

QTableWidget* MakeHexGrid(QWidget* parent, const char* name, int rows, int rowHeight) {
    auto* g = new QTableWidget(rows, kHexGridColumns, parent);
    g->setObjectName(QString::fromLatin1(name));
    g->horizontalHeader()->hide();
    g->verticalHeader()->hide();
    g->horizontalHeader()->setDefaultSectionSize(22);
    g->horizontalHeader()->setMinimumSectionSize(10);
    g->verticalHeader()->setDefaultSectionSize(rowHeight);
    g->verticalHeader()->setMinimumSectionSize(10);
    g->setEditTriggers(QAbstractItemView::NoEditTriggers);
    g->setFont(ui::DesignFont(QStringLiteral("Arial"), 7));
    InitHexGrid(g);
    return g;
}

void InitHexGrid(QTableWidget* g) {
    g->setColumnWidth(0, 80);
    Headers(g);
    for (int r = 1; r < g->rowCount(); ++r)
        Set(g, r, 0, Offset(r));
}

void ClearHexGrid(QTableWidget* g) {
    for (int r = 1; r < g->rowCount(); ++r)
        for (int c = 1; c < g->columnCount(); ++c)
            if (auto* item = g->item(r, c)) item->setText(QString());
}

void ShowHexData(QTableWidget* g, const uint8_t* data, std::size_t length) {
    const int rows = static_cast<int>(length / 16);
    g->setRowCount(rows + 1);
    Headers(g);
    for (int r = 1; r <= rows; ++r) {
        Set(g, r, 0, Offset(r));
        for (int c = 0; c < 16; ++c) {
            const uint8_t b = data[16 * static_cast<std::size_t>(r - 1) + static_cast<std::size_t>(c)];
            Set(g, r, c + 1, QString::asprintf("%02X", b));
            Set(g, r, c + 18, QString(ByteChar(b)));
        }
    }
}

} // namespace qd::lineforge
