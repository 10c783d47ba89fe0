// Text pieces the sorting reports share: the settings block a drive ran
// with, a bad-block list line and an error-record line. Every line ends with
// CR LF, as the line tools that read these files expect.
#pragma once

#include "qdlib/records/rdt_result_pages.h"
#include "qdlib/records/settings_records.h"

#include <cstdint>
#include <span>
#include <string>

namespace rdt {

// printf into a string (at most 1,023 characters a call).
void AppendF(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The settings block (2,048 bytes at 480 of an info page) as its report
// lines. Texts end at their first NUL and never run past the block; the LDPC
// line is MLC's for flash type 1, else TLC/QLC's.
void AppendSettingLines(std::string& out, std::span<const uint8_t> settings, unsigned flashType);
inline void AppendSettingLines(std::string& out, std::span<const uint8_t> settings) {
    AppendSettingLines(out, settings, AP_FlashSet.ucFlashType);
}

// Eight "0x%04x" block numbers (unit x planes + p) for the set plane bits,
// six blanks for the others, joined by commas.
std::string PlaneBlocks(uint16_t unit, uint8_t planeBits);

// " %2.2d:%2.2d:%2.2d"
std::string TimeText(uint8_t h, uint8_t m, uint8_t s);

// One error record of a die as the reports print it; bank is the die index.
void AppendErrorLine(std::string& out, unsigned channel, unsigned dieIndex, unsigned lun, const RDT_ERR_RECORD& e);

// Whether a list byte (bits 0-2 channel, 3-5 bank, 6-7 LUN) names the die.
inline bool ListByteIs(uint8_t b, unsigned channel, unsigned bank, unsigned lun) {
    return DieChannel(b) == channel && DieBank(b) == bank && DieLun(b) == lun;
}

} // namespace rdt
