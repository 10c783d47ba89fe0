// The rules by which the sorting views judge and colour a drive, as pure
// functions: the drive verdict (one rule for the result window and the
// grading of GetDeviceSortResult), the RDT code text, the die panel state,
// the light colour and the "Pass/Fail" time cell.
#pragma once

#include "qdlib/records/rdt_result_pages.h"
#include "sorting/sort_grading.h"

#include <cstdint>
#include <string>

namespace rdt {

// What a walk over a drive's dies found.
struct DieTally {
    unsigned found = 0;      // present dies with a result block
    unsigned missing = 0;    // present dies without one (0 or 0xFFFF)
    unsigned unreadable = 0; // dies with a block but no die-info record of their own read
    bool flagged = false;    // some die-info page read carried fail flags
};
// The grading code: none without any found die; 2 for a missing or
// unreadable die; 3 for a flagged page; 5 for a fired advanced threshold;
// else pass.
SortResultCode GradeDies(const DieTally& t, bool advanceFired);
// The drive verdict of the result window: fails unless the grading (without
// advanced thresholds) passes.
bool DriveFails(const DieTally& t);

// "[R00]" for flags 0, else the code of each set bit in brackets in legend
// order: R01 0x08, R02 0x01, R03 0x04, R04 0x02, R05 0x10, R06 0x20, R07
// 0x40, R09 0x80.
std::string RdtCodeText(uint8_t flags);
// The error-code part of a die's RDT result file: "[R00] Pass\r\n" or one
// line per set bit in the same order; a die without a usable result (0xFF)
// gets "[R08] NotFinish\r\n".
std::string RdtCodeLines(uint8_t dieFlags);

// Die panel of the "Detail Result" tab.
enum class DiePanel : uint8_t {
    NoResult, // red, Lun label "X", no info button, the verdict panel red
    Failed,   // red, info button
    Passed,   // green, info button
};
DiePanel DiePanelState(uint8_t dieFlags);

// BGR colours of the sorting views.
constexpr uint32_t COLOUR_RED = 0x0000FF;
constexpr uint32_t COLOUR_GREEN = 0x008000;
constexpr uint32_t COLOUR_YELLOW = 0x00FFFF;
// "Refine Light by Total BB": red when totalBad is not below yellowUnder,
// else green below greenUnder, else yellow (unsigned 16-bit compares).
uint32_t LightColour(uint16_t totalBad, uint16_t yellowUnder, uint16_t greenUnder);

// The eight time bounds of the "Pass/Fail" cell, taken from the run-setting
// copy (SLC tProg/tRead, TLC tProg/tRead, upper and lower).
struct TimeBounds {
    uint16_t slcProgLower = 0, slcProgUpper = 0;
    uint16_t slcReadLower = 0, slcReadUpper = 0;
    uint16_t progLower = 0, progUpper = 0;
    uint16_t readLower = 0, readUpper = 0;
};
TimeBounds TimeBoundsOf(const RDT_RUN_SETTING& s);
// "Pass" when each time lies strictly between its bounds, else "Fail".
const char* TimeCell(const TimeBounds& b, uint16_t progSlc, uint16_t prog, uint16_t readSlc, uint16_t read);

} // namespace rdt
