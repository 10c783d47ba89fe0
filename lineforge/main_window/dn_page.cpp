/*
 * Builds sixteen cells, each a button above a read-only text box, and fills a box in two steps.
 * ComputeDnResult turns a slot's figures into text lines, a red mark per line and one highlight
 * flag without touching a widget; ShowDnResult then writes that result into a box. The builder
 * keeps no pointers: DnButton and DnResultBox find the widgets again by object name, so the names
 * must stay the same in all three. Slots count from 0 in the code and from 1 in names and
 * captions.
 */
#include "lineforge/main_window/dn_page.h"

#include "qdui/widgets.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cstdio>

uint16_t g_LBBCount[16] = {};

namespace qd::lineforge {
namespace {

// Positions in the SortStat figures that ComputeDnResult shows.
constexpr int kTBB = 0, kECC = 1, kPF = 2, kEF = 3, kHT = 8;

// The format must hold exactly one int conversion; text beyond 47 characters would be cut off.
std::string Line(const char* format, int value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

} // namespace

void BuildDnControls(QWidget* page) {
    auto* group = new QGroupBox(page);
    group->setObjectName(QStringLiteral("DN_DeviceGroup"));
    auto* grid = new QGridLayout(group);
    for (int s = 0; s < 16; ++s) {
        auto* cell = new QWidget(group);
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(2, 2, 2, 2);
        auto* button = new QPushButton(QStringLiteral("Device%1 Port#").arg(s + 1), cell);
        button->setObjectName(QStringLiteral("DN_DeviceButton%1").arg(s + 1));
        auto* box = new QTextEdit(cell);
        box->setObjectName(QStringLiteral("DN_DeviceRichEdit%1").arg(s + 1));
        box->setReadOnly(true);
        box->setAutoFillBackground(true);
        column->addWidget(button);
        column->addWidget(box, 1);
        // Four cells to a row: slot 5, captioned Device6, lands in row 1, column 1.
        grid->addWidget(cell, s / 4, s % 4);
    }
    group->setMinimumSize(840, 520);
}

// The search goes through all descendants, so any ancestor of the cells will do as window. The
// result is null before the controls are built or for a slot outside 0 to 15.
QPushButton* DnButton(QWidget* window, int slot) {
    return window->findChild<QPushButton*>(QStringLiteral("DN_DeviceButton%1").arg(slot + 1));
}

QTextEdit* DnResultBox(QWidget* window, int slot) {
    return window->findChild<QTextEdit*>(QStringLiteral("DN_DeviceRichEdit%1").arg(slot + 1));
}

DnResult ComputeDnResult(uint16_t lbb, const SortStat& stat, bool rdtRead, int16_t temperatureOffset,
                         const DnThresholds& limits) {
    DnResult r;
    // A limit of 0 has to be ruled out first, or every value would reach it. With limit 5, a value
    // of 5 already counts as reached.
    const auto reached = [](uint16_t limit, uint16_t value) { return limit != 0 && value >= limit; };
    // Nothing in stat is looked at on this path, so stale figures can neither show up nor set the
    // highlight; only the LBB total can.
    if (!rdtRead) {
        r.highlight = reached(limits.lbb, lbb);
        const std::string unread = std::string(": ") + kDnNotRead;
        r.lines = {
            {Line("[FW]LBB:%d", lbb), lbb != 0},
            {"[RDT]", false},
            {"TBB" + unread, false},
            {"PF" + unread, false},
            {"EF" + unread, false},
            {"ECC" + unread, false},
            {"HT" + unread, false},
        };
        return r;
    }
    // TBB and HT have no limit and never set the highlight.
    r.highlight = reached(limits.lbb, lbb) || reached(limits.pf, stat[kPF]) ||
                  reached(limits.ef, stat[kEF]) || reached(limits.ecc, stat[kECC]);
    // Red follows a nonzero value, not the limit: PF 1 with limit 10 gives a red line without a
    // highlight. The order matters too, because ShowDnResult keeps red on for the lines after it.
    r.lines = {
        {Line("[FW]LBB:%d", lbb), lbb != 0},
        {"[RDT]", false},
        {Line("TBB: %d", stat[kTBB]), false},
        {Line("PF: %d", stat[kPF]), stat[kPF] != 0},
        {Line("EF: %d", stat[kEF]), stat[kEF] != 0},
        {Line("ECC: %d", stat[kECC]), stat[kECC] != 0},
        {Line("HT: %d 'C", stat[kHT] + temperatureOffset), false},
    };
    return r;
}

void ShowDnResult(QTextEdit* box, const DnResult& result, uint32_t highlightBgr) {
    box->clear();
    if (result.highlight) ui::SetBackgroundBgr(box, highlightBgr);
    QTextCursor cursor(box->document());
    // One format object serves the whole loop, which is how red carries over from one line to the
    // next.
    QTextCharFormat format = cursor.charFormat();
    bool first = true;
    for (const DnLine& line : result.lines) {
        // The red attributes stay for every later line, as the box was written.
        if (line.red) {
            format.setForeground(QColor(Qt::red));
            format.setFontPointSize(10);
        }
        // The break goes before each line but the first, so the box ends without an empty
        // paragraph.
        if (!first) cursor.insertBlock();
        cursor.insertText(QString::fromStdString(line.text), format);
        first = false;
    }
}

} // namespace qd::lineforge
