/*
 * Formats a drive's settings block and its error records as report text, appended to a string the
 * caller owns. Formatted values pass through AppendF, and the error line is put together from
 * PlaneBlocks and TimeText. Settings are read through bounds-checked helpers, so a short block
 * prints zeros and empty texts instead of failing. The plane count and the temperature offset come
 * from global settings, which must be loaded before error lines are made.
 */
#include "sorting/rdt_text.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/format.h"
#include "qdlib/records/settings_records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace rdt {

namespace {
constexpr uint8_t kNoMaxErrorBits = 238; // shown for records that carry no maximum

unsigned U8(std::span<const uint8_t> s, std::size_t at) {
    return at < s.size() ? s[at] : 0;
}
// Both bytes must lie inside the block: in one of 2,048 bytes, offset 2046 is read but 2047 gives
// 0.
unsigned U16(std::span<const uint8_t> s, std::size_t at) {
    return at + 2 <= s.size() ? qd::GetLe16(&s[at]) : 0;
}
// The length search stops at the end of the block, so a text without a NUL is cut there.
std::string Text(std::span<const uint8_t> s, std::size_t at) {
    if (at >= s.size()) return {};
    const char* p = reinterpret_cast<const char*>(&s[at]);
    return std::string(p, strnlen(p, s.size() - at));
}
} // namespace

// The length limit counts for each call, not for the whole string, so reports grow by many short
// calls.
void AppendF(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    out += qd::VFormatText(1023, format, args);
    va_end(args);
}

// Offsets count from the start of the settings block, not of the info page: 1312 here is 1792 in
// the page. The lines follow the report's order, which is not the order of the offsets.
void AppendSettingLines(std::string& out, std::span<const uint8_t> s, unsigned flashType) {
    AppendF(out, "MPT version : %s\r\n", Text(s, 1312).c_str());
    AppendF(out, "GDP version : %s\r\n", Text(s, 1328).c_str());
    AppendF(out, "RDT version : %s\r\n", Text(s, 1360).c_str());
    AppendF(out, "Enable FastSort : %d\r\n", U8(s, 208));
    AppendF(out, "SLC Custom Page Level : %d\r\n", U8(s, 209));
    AppendF(out, "TLC Custom Page Level : %d\r\n", U8(s, 210));
    AppendF(out, "Custom Full BU Star : %d\r\n", U16(s, 212));
    AppendF(out, "Custom Full BU End : %d\r\n", U16(s, 214));
    AppendF(out, "Block R/W : %d\r\n", U8(s, 150));
    AppendF(out, "Enable EraseAll : %d\r\n", U8(s, 145));
    AppendF(out, "Enable ScanFactory : %d\r\n", U8(s, 144));
    AppendF(out, "Enable SkipProgStatus : %d\r\n", U8(s, 147));
    AppendF(out, "Enable SkipEraseStatus : %d\r\n", U8(s, 146));
    AppendF(out, "Enable Set NAND Test Loop : %d\r\n", U8(s, 149));
    AppendF(out, "SLC Test Loop : %d\r\n", U8(s, 153));
    // Prints byte 152 less byte 153, so 10 and 3 give 7. The subtraction is done in int, so a
    // larger byte 153 gives a negative number.
    AppendF(out, "Non-SLC Test Loop : %d\r\n", static_cast<int>(U8(s, 152)) - static_cast<int>(U8(s, 153)));
    AppendF(out, "SLC R-Loop/W : %d\r\n", U8(s, 155));
    AppendF(out, "Non-SLC R-Loop/W : %d\r\n", U8(s, 154));
    AppendF(out, "Retrytype : %d\r\n", U8(s, 224));
    AppendF(out, "SpecialTestCase : %d\r\n", U8(s, 112));
    // Upper and lower limits alternate in the block, 114 upper and 116 lower for instance, but the
    // report prints the four uppers first and then the four lowers.
    AppendF(out, "tProgThreshold Upper : %d\r\n", U16(s, 114));
    AppendF(out, "TLC tProgThreshold Upper : %d\r\n", U16(s, 118));
    AppendF(out, "tReadThreshold Upper : %d\r\n", U16(s, 122));
    AppendF(out, "TLC tReadThreshold Upper : %d\r\n", U16(s, 126));
    AppendF(out, "tProgThreshold Lower : %d\r\n", U16(s, 116));
    AppendF(out, "TLC tProgThreshold Lower : %d\r\n", U16(s, 120));
    AppendF(out, "tReadThreshold Lower : %d\r\n", U16(s, 124));
    AppendF(out, "TLC tReadThreshold Lower : %d\r\n", U16(s, 128));
    AppendF(out, "tProg Start BU : %d\r\n", U16(s, 130));
    AppendF(out, "tProg End BU : %d\r\n", U16(s, 132));
    AppendF(out, "Running Delay : %d\r\n", U8(s, 148));
    AppendF(out, "SLC LDPC Threshold : %d\r\n", U8(s, 64));
    if (flashType == 1)
        AppendF(out, "MLC LDPC Threshold : %d\r\n", U8(s, 65));
    else
        AppendF(out, "TLC/QLC LDPC Threshold : %d\r\n", U8(s, 66));
    AppendF(out, "TSAD : %d\r\n", U8(s, 157));
    AppendF(out, "Max BB Th Per Die : %d\r\n", U16(s, 90));
    AppendF(out, "Max Bad Blocks Per Plane :%d\r\n", U16(s, 88));
    AppendF(out, "Read Fail Blocks Per Plane : %d\r\n", U16(s, 86));
    AppendF(out, "Program Fail Blocks Per Plane :%d\r\n", U16(s, 82));
    AppendF(out, "Erase Fail Blocks Per Plane : %d\r\n", U16(s, 84));
}

// Yields eight columns whatever the plane count; six blanks are as wide as "0x" and four digits,
// which keeps the lines aligned. With 4 planes, unit 0x10 and bits 0x05 fill column 0 with 0x0040
// and column 2 with 0x0042. Numbers above 0xffff print wider.
std::string PlaneBlocks(uint16_t unit, uint8_t planeBits) {
    std::string out;
    for (unsigned p = 0; p < 8; ++p) {
        if (p) out += ',';
        if (planeBits & (1u << p))
            AppendF(out, "0x%04x", static_cast<unsigned>(unit) * AP_FlashSet.ucPlanes + p);
        else
            out += "      ";
    }
    return out;
}

// Pads each part to two digits after a leading blank: 1, 2, 3 becomes " 01:02:03".
std::string TimeText(uint8_t h, uint8_t m, uint8_t s) {
    std::string out;
    AppendF(out, " %2.2d:%2.2d:%2.2d", h, m, s);
    return out;
}

void AppendErrorLine(std::string& out, unsigned channel, unsigned dieIndex, unsigned lun,
                     const RDT_ERR_RECORD& e) {
    // Only records of type TYPE_MAX_ERROR_BITS have their maxErrorBits printed; the others show
    // 238, whatever the field holds.
    const unsigned maxBits = e.type == err::TYPE_MAX_ERROR_BITS ? e.maxErrorBits : kNoMaxErrorBits;
    // The cast makes the offset signed 16-bit, so a stored 0xFFFB counts as -5 and a reading of 40
    // prints as 35.
    const int tsad = int{e.tsad} + static_cast<int16_t>(AP_INIState.RDTTemperatureOffset);
    std::string unit;
    AppendF(unit, "0x%04x", e.unit);
    AppendF(out,
            "Ch:%d Bank:%d LUN:%d  unit:%s  block:%s  Page:0x%04x  MaxErrBit:%3d  ErrorType:%d  Action:%d  "
            "FailLoop:%d  ReadLoop:%d   TSAD:%d  Time:%s\r\n",
            channel, dieIndex, lun, unit.c_str(), PlaneBlocks(e.unit, e.planeBits).c_str(), e.page, maxBits,
            e.type, e.type, e.failLoop, e.readLoop, tsad, TimeText(e.hours, e.minutes, e.seconds).c_str());
}

} // namespace rdt
