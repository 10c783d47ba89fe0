// The flash list ("Flash.ini"): vendors and their flash parts, read into the
// flash part table (qdlib/records/flash_table.h).
//
// Format (a profile file: section and key names compare without regard to
// case, values are trimmed):
//   [Version] FlashIniVer     the list's version text
//   [Vendor]  Name00, Name01… vendor names, up to the first missing key or "No"
//   [<vendor>] Name000, Name001…  one part record each, up to the first
//             missing key or "No"
// A part record is 25 tokens separated by blanks or tabs; a token is a run of
// letters and digits. Tokens 1 and 2 are texts (at most 31 characters), 3 to
// 25 integers (decimal, or hexadecimal with "0x" or "x"), each kept in its
// field's width. Anything after token 25 is ignored.
#pragma once

#include "qdlib/records/flash_table.h"
#include "qdlib/records/settings_records.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::settings {

// Limits of a record and its tokens (a record fits a 256-byte buffer, a
// token an 80-byte one).
constexpr std::size_t kFlashRecordMax = 255;
constexpr std::size_t kFlashTokenMax = 79;
constexpr int kFlashRecordTokens = 25;
// Longest part code the selected-part setting ([FlashSetting] FlashUniName) holds.
constexpr std::size_t kFlashPartCodeMax = sizeof(AP_INI_STATE::FlashUniName) - 1;

// The walk over one record. Each read first moves past what the previous
// read took, then skips blanks and tabs, then takes letters and digits; the
// character that ended a token is left for the next read, so a separator
// that is not white space ends the record.
struct FlashTokenCursor {
    std::string_view record;
    std::size_t pos = 0;
    std::size_t consumed = 0; // characters the previous read took
};

} // namespace qd::settings

// The next token into token. False (with *error) when no letter or digit
// follows, or the token is longer than kFlashTokenMax.
bool ReadAlnumToken(qd::settings::FlashTokenCursor& cursor, std::string& token, std::string* error = nullptr);
// A text token into a 32-byte field; a token of 32 characters or more is refused.
bool ParseFlashStringField(qd::settings::FlashTokenCursor& cursor, char (&field)[FLASH_NAME_SIZE],
                           std::string* error = nullptr);
// An integer token, kept in the field's width. A token that is no number, or
// a number beyond 32 bits (decimal beyond 2147483647), is refused.
bool ParseFlashIntField(qd::settings::FlashTokenCursor& cursor, uint8_t& field, std::string* error = nullptr);
bool ParseFlashIntField(qd::settings::FlashTokenCursor& cursor, uint16_t& field,
                        std::string* error = nullptr);
bool ParseFlashIntField(qd::settings::FlashTokenCursor& cursor, uint32_t& field,
                        std::string* error = nullptr);

// Parses one record into row (cleared first).
bool ParseFlashRecord(std::string_view record, FLASH_TABLE_ROW& row, std::string* error = nullptr);

// Reads the flash list into gFlashTable, g_FlashVendorName,
// g_FlashVendorRowStart and gJMGlobal.sFlashIniVer. 1 when every record
// parsed; vendorCount and partCount are then set. 0 when the file cannot be
// read, names no vendor, or breaks a rule or limit (more than 50 vendors or
// 500 parts, a vendor name over 19 characters, a record over 255
// characters, a short or bad record): *error says which, and the table, the
// vendor lists, the version and both counts stay as they were.
// A record whose part code is longer than kFlashPartCodeMax is left out (its
// vendor's rows are the others) and named in *leftOut ("[vendor] NameNNN: code").
int LoadFlashListIni(std::string_view path, int* vendorCount, int* partCount, std::string* error = nullptr,
                     std::vector<std::string>* leftOut = nullptr);

// A part code no row holds.
constexpr int FLASH_PART_NOT_FOUND = -1;

// The first of the first rowCount rows whose part code equals code exactly
// (case-sensitive), or FLASH_PART_NOT_FOUND. An empty code matches nothing.
int FindFlashByPartCode(std::span<const FLASH_TABLE_ROW> table, int rowCount, std::string_view code);
