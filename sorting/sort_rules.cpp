/*
 * Turns a drive's die tally, fail flags, bad-block total and times into verdicts, texts and
 * colours. Each function works from its arguments and constants alone, so there is no state and no
 * call order to keep. The code text and the code lines walk the same table, which keeps their
 * order equal. TimeBoundsOf decodes the limits that TimeCell then compares with.
 */
#include "sorting/sort_rules.h"

#include "qdlib/platform/bytes.h"

namespace rdt {

namespace {
struct CodeBit {
    uint8_t bit;
    const char* code;
    const char* line;
};
// Legend order, not bit order.
constexpr CodeBit kCodes[] = {
    {0x08, "[R01]", "[R01] EccFail\r\n"},      {0x01, "[R02]", "[R02] BadBlock\r\n"},
    {0x04, "[R03]", "[R03] ProgramFail\r\n"},  {0x02, "[R04]", "[R04] EraseFail\r\n"},
    {0x10, "[R05]", "[R05] NandCheckTimeFail\r\n"}, {0x20, "[R06]", "[R06] DataPathFail\r\n"},
    {0x40, "[R07]", "[R07] SLC2TLC\r\n"},      {0x80, "[R09]", "[R09] PerPlaneFail\r\n"},
};
} // namespace

// The first match wins, so the order is the ranking. With found 0 and missing 4 the answer is
// SORT_RESULT_NONE, not SORT_RESULT_DIE_MISSING.
SortResultCode GradeDies(const DieTally& t, bool advanceFired) {
    if (t.found == 0) return SORT_RESULT_NONE;
    if (t.missing > 0 || t.unreadable > 0) return SORT_RESULT_DIE_MISSING;
    if (t.flagged) return SORT_RESULT_FLAGGED;
    if (advanceFired) return SORT_RESULT_ADVANCE_TH;
    return SORT_RESULT_PASS;
}

// A drive without any found die fails too, since SORT_RESULT_NONE is not a pass.
bool DriveFails(const DieTally& t) {
    return GradeDies(t, false) != SORT_RESULT_PASS;
}

std::string RdtCodeText(uint8_t flags) {
    if (flags == 0) return "[R00]";
    std::string out;
    // Example: flags 0x09 give "[R01][R02]", because the table lists 0x08 before 0x01.
    for (const CodeBit& c : kCodes)
        if (flags & c.bit) out += c.code;
    return out;
}

std::string RdtCodeLines(uint8_t dieFlags) {
    if (dieFlags == 0) return "[R00] Pass\r\n";
    // A die without a usable result block has no bits of its own.
    if (dieFlags == 0xFF) return "[R08] NotFinish\r\n";
    std::string out;
    for (const CodeBit& c : kCodes)
        if (dieFlags & c.bit) out += c.line;
    return out;
}

DiePanel DiePanelState(uint8_t dieFlags) {
    // Tested first, because 0xFF is nonzero and would otherwise count as Failed.
    if (dieFlags == 0xFF) return DiePanel::NoResult;
    return dieFlags ? DiePanel::Failed : DiePanel::Passed;
}

uint32_t LightColour(uint16_t totalBad, uint16_t yellowUnder, uint16_t greenUnder) {
    // Red is tested first, so it wins when the limits overlap: total 15 with yellowUnder 10 and
    // greenUnder 20 is red.
    if (totalBad >= yellowUnder) return COLOUR_RED;
    if (totalBad < greenUnder) return COLOUR_GREEN;
    return COLOUR_YELLOW;
}

TimeBounds TimeBoundsOf(const RDT_RUN_SETTING& s) {
    // Each limit is two bytes, low byte first, starting at the given offset.
    auto u16 = [&s](int at) { return qd::GetLe16(&s[static_cast<std::size_t>(at)]); };
    TimeBounds b;
    b.slcProgUpper = u16(run::SLC_TPROG_UPPER);
    b.slcProgLower = u16(run::SLC_TPROG_LOWER);
    b.progUpper = u16(run::TLC_TPROG_UPPER);
    b.progLower = u16(run::TLC_TPROG_LOWER);
    b.slcReadUpper = u16(run::SLC_TREAD_UPPER);
    b.slcReadLower = u16(run::SLC_TREAD_LOWER);
    b.readUpper = u16(run::TLC_TREAD_UPPER);
    b.readLower = u16(run::TLC_TREAD_LOWER);
    return b;
}

const char* TimeCell(const TimeBounds& b, uint16_t progSlc, uint16_t prog, uint16_t readSlc, uint16_t read) {
    // Both ends are excluded: with bounds 10 and 20, 11 passes but 10 and 20 fail. Bounds that are
    // both 0 fail any time.
    auto within = [](uint16_t v, uint16_t lo, uint16_t hi) { return v > lo && v < hi; };
    const bool pass = within(progSlc, b.slcProgLower, b.slcProgUpper) && within(prog, b.progLower, b.progUpper) &&
                      within(read, b.readLower, b.readUpper) && within(readSlc, b.slcReadLower, b.slcReadUpper);
    return pass ? "Pass" : "Fail";
}

} // namespace rdt
