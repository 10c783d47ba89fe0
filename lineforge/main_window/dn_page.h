// The customer detail page ("Main Detail", shown with [Setting] EnDNUI): per
// slot a caption button and a result box that the panel redraw and the sort
// result reading fill.
#pragma once

#include "lineforge/main_window/slot_view.h"

#include <cstdint>
#include <string>
#include <vector>

class QPushButton;
class QTextEdit;
class QWidget;

// Bad-unit total per slot that the run reads from the drive; START clears it.
extern uint16_t g_LBBCount[16];

namespace qd::lineforge {

// Builds DN_DeviceButton1..16 and DN_DeviceRichEdit1..16 in a group of the page.
void BuildDnControls(QWidget* page);
QPushButton* DnButton(QWidget* window, int slot);
QTextEdit* DnResultBox(QWidget* window, int slot);

struct DnThresholds {
    uint16_t lbb = 0, pf = 0, ef = 0, ecc = 0; // 0 = off
};

struct DnLine {
    std::string text;
    bool red = false; // new text turns red (size 10) from this line on
};

struct DnResult {
    std::vector<DnLine> lines;
    bool highlight = false; // a value reached its threshold
};

// What the [RDT] lines of a box say in place of a figure that was not read.
constexpr const char* kDnNotRead = "not read";

// The result box of a slot: its bad-unit total, sort figures and the
// temperature offset of the settings. rdtRead: the figures come from a read
// of the drive; when not, each [RDT] line says "not read" and none of them
// reaches its threshold.
DnResult ComputeDnResult(uint16_t lbb, const SortStat& stat, bool rdtRead, int16_t temperatureOffset,
                         const DnThresholds& limits);

// Clears the box and writes the result into it.
void ShowDnResult(QTextEdit* box, const DnResult& result, uint32_t highlightBgr);

} // namespace qd::lineforge
