/*
 * Turns the flash list into the global part table and vendor index. The loader reads the vendor
 * names first, then each vendor's records in turn; a record becomes one row by pulling tokens
 * through a single cursor, so the order of the field reads is the record format itself. Error
 * texts grow on the way up: the token reader gives the cause, the record parser adds the token
 * number, the loader adds section and key. The globals are written only at the end of a successful
 * load.
 */
#include "qdlib/settings/flash_list.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/host_records.h"
#include "qdlib/settings/profile_file.h"
#include "qdlib/settings/run_guard.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

using qd::settings::FlashTokenCursor;

namespace {

bool Fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// The loader's counterpart of Fail: it returns 0 and also traces the reason, so a refusal shows up
// even when the caller passes no error string.
int Refuse(std::string* error, std::string why) {
    DebugTrace("LoadFlashListIni: %s\n", why.c_str());
    if (error) *error = std::move(why);
    return 0;
}

bool IsAlnum(char c) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 becomes
    // where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The platform's string-to-integer rule for a token of letters and digits:
// decimal up to 2147483647, or hexadecimal after "0x" or "x" up to 32 bits.
bool TokenToInt(std::string_view token, uint32_t& value) {
    int base = 10;
    // The size tests demand at least one character after the prefix. "x1F" gives 31, while a bare
    // "0x" stays decimal and fails at its 'x'. A leading zero does not mean octal: "010" is 10.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X'))
        token.remove_prefix(2), base = 16;
    else if (token.size() > 1 && (token[0] == 'x' || token[0] == 'X'))
        token.remove_prefix(1), base = 16;
    if (token.empty()) return false;
    uint64_t v = 0;
    for (char c : token) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * base + static_cast<uint64_t>(d);
        // Checked after each digit, so v never exceeds 32 bits before the next multiplication and
        // the 64-bit arithmetic cannot wrap, however long the token. 2147483648 is refused in
        // decimal, but 0x80000000 is accepted.
        if (v > (base == 10 ? 0x7FFFFFFFull : 0xFFFFFFFFull)) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

template <typename T> bool ParseInt(FlashTokenCursor& cursor, T& field, std::string* error) {
    std::string token;
    if (!ReadAlnumToken(cursor, token, error)) return false;
    uint32_t v = 0;
    if (!TokenToInt(token, v)) return Fail(error, "\"" + token + "\" is not a number");
    // Keeps only the low bits that fit and reports no error: 300 read into an 8-bit field becomes
    // 44.
    field = static_cast<T>(v);
    return true;
}

} // namespace

bool ReadAlnumToken(FlashTokenCursor& cursor, std::string& token, std::string* error) {
    token.clear();
    const std::string_view r = cursor.record;
    // The step past the previous token is taken here, not when that token was read. Consumed is
    // then zeroed, so after a failed read the cursor stays on the offending spot and a retry fails
    // there again.
    cursor.pos = std::min(cursor.pos + cursor.consumed, r.size());
    cursor.consumed = 0;
    while (cursor.pos < r.size() && (r[cursor.pos] == ' ' || r[cursor.pos] == '\t'))
        ++cursor.pos;
    std::size_t end = cursor.pos;
    while (end < r.size() && IsAlnum(r[end]))
        ++end;
    if (end == cursor.pos) {
        if (cursor.pos >= r.size()) return Fail(error, "the record ends too early");
        return Fail(error, std::string("unexpected character '") + r[cursor.pos] + "'");
    }
    if (end - cursor.pos > qd::settings::kFlashTokenMax)
        return Fail(error, "a token is longer than 79 characters");
    token.assign(r.substr(cursor.pos, end - cursor.pos));
    cursor.consumed = end - cursor.pos;
    return true;
}

bool ParseFlashStringField(FlashTokenCursor& cursor, char (&field)[FLASH_NAME_SIZE], std::string* error) {
    std::string token;
    if (!ReadAlnumToken(cursor, token, error)) return false;
    // At most 31 characters pass, which leaves room for the terminating zero in the 32-byte field.
    if (token.size() >= FLASH_NAME_SIZE)
        return Fail(error, "the name \"" + token + "\" is longer than 31 characters");
    qd::CopyText(field, token);
    return true;
}

bool ParseFlashIntField(FlashTokenCursor& cursor, uint8_t& field, std::string* error) {
    return ParseInt(cursor, field, error);
}
bool ParseFlashIntField(FlashTokenCursor& cursor, uint16_t& field, std::string* error) {
    return ParseInt(cursor, field, error);
}
bool ParseFlashIntField(FlashTokenCursor& cursor, uint32_t& field, std::string* error) {
    return ParseInt(cursor, field, error);
}

bool ParseFlashRecord(std::string_view record, FLASH_TABLE_ROW& row, std::string* error) {
    // After a failure the row keeps the fields read before the bad token, so a caller must not use
    // it unless true is returned.
    row = FLASH_TABLE_ROW{};
    if (record.size() > qd::settings::kFlashRecordMax)
        return Fail(error, "the record is longer than 255 characters");
    FlashTokenCursor c{record};
    int token = 1;
    // Counts only successful reads, so on failure token is the 1-based number of the one that
    // failed. A bad third ID byte, for example, follows ten fields and two ID bytes and is
    // reported as token 13.
    auto step = [&](bool ok) {
        if (ok) ++token;
        return ok;
    };
    std::string why;
    // The && chain runs left to right and stops at the first failure, which keeps the tokens
    // matched to their fields and leaves why with the first cause. Reordering the steps changes
    // the file format.
    const bool ok =
        step(ParseFlashStringField(c, row.sFlashName, &why)) &&
        step(ParseFlashStringField(c, row.sFlashFullName, &why)) &&
        step(ParseFlashIntField(c, row.ucFlashVendor, &why)) &&
        step(ParseFlashIntField(c, row.ucFlashType, &why)) && step(ParseFlashIntField(c, row.ucCE, &why)) &&
        step(ParseFlashIntField(c, row.wBlocks, &why)) && step(ParseFlashIntField(c, row.wPages, &why)) &&
        step(ParseFlashIntField(c, row.wPageSize, &why)) &&
        step(ParseFlashIntField(c, row.ucDiePerCE, &why)) &&
        step(ParseFlashIntField(c, row.ucLdpcMode, &why)) &&
        std::all_of(std::begin(row.aFlashID), std::end(row.aFlashID),
                    [&](uint8_t& b) { return step(ParseFlashIntField(c, b, &why)); }) &&
        step(ParseFlashIntField(c, row.wExtendBlock, &why)) &&
        step(ParseFlashIntField(c, row.wLunUnitOffset, &why)) &&
        step(ParseFlashIntField(c, row.ucTablePageType, &why)) &&
        step(ParseFlashIntField(c, row.ucFlashMode, &why)) &&
        step(ParseFlashIntField(c, row.ucPlanes, &why)) &&
        step(ParseFlashIntField(c, row.dwEndurance, &why)) &&
        step(ParseFlashIntField(c, row.ucPartVariant, &why)) &&
        step(ParseFlashIntField(c, row.wSpareByte, &why)) &&
        step(ParseFlashIntField(c, row.wGpioStrap, &why));
    if (!ok) return Fail(error, "token " + std::to_string(token) + ": " + why);
    return true;
}

int LoadFlashListIni(std::string_view path, int* vendorCount, int* partCount, std::string* error,
                     std::vector<std::string>* leftOut) {
    if (SettingsReadRefused("LoadFlashListIni", error)) return 0;
    qd::settings::ProfileFile file;
    std::string why;
    if (!file.Load(path, &why)) return Refuse(error, why);

    // Everything is read into a copy and taken over only when the whole list
    // is good, so a bad file leaves the list in use untouched.
    char names[FLASH_VENDOR_MAX][FLASH_VENDOR_NAME_SIZE] = {};
    // Vendor v owns rows rowStart[v] up to but not including rowStart[v + 1]. Two vendors with 3
    // and 2 kept parts give 0, 3, 5; entries past the last vendor stay 0.
    uint32_t rowStart[FLASH_VENDOR_MAX + 1] = {};
    const std::string version = file.ReadString("Version", "FlashIniVer", "N/A");

    int vendors = 0;
    char key[16];
    for (;; ++vendors) {
        std::snprintf(key, sizeof key, "Name%2.2d", vendors);
        const std::string name = file.ReadString("Vendor", key, "No");
        if (name == "No") break;
        // Tested only after another name was found, so exactly 50 vendors load and the 51st
        // refuses the list before names is written out of bounds.
        if (vendors == FLASH_VENDOR_MAX) return Refuse(error, "more than 50 vendors");
        if (name.empty() || name.size() >= FLASH_VENDOR_NAME_SIZE)
            return Refuse(error,
                          std::string("[Vendor] ") + key + ": a vendor name must have 1 to 19 characters");
        qd::CopyText(names[vendors], name);
    }
    if (vendors == 0) return Refuse(error, "the [Vendor] section names no vendor");

    // The table (500 rows) only once there are vendors to read.
    auto table = std::make_unique<FLASH_TABLE_ROW[]>(FLASH_TABLE_ROWS);

    std::vector<std::string> skipped;
    int row = 0;
    for (int v = 0; v < vendors; ++v) {
        const std::string_view vendor = qd::TextOf(names[v]);
        for (int i = 0;; ++i) {
            std::snprintf(key, sizeof key, "Name%3.3d", i);
            const std::string record = file.ReadString(vendor, key, "No");
            if (record == "No") break;
            const std::string where = "[" + std::string(vendor) + "] " + key + ": ";
            // Must come before the parse, which writes to table[row]. Parts left out do not
            // advance row and so do not use up the limit.
            if (row == FLASH_TABLE_ROWS) return Refuse(error, where + "more than 500 flash parts");
            if (!ParseFlashRecord(record, table[row], &why)) return Refuse(error, where + why);
            // A code longer than the selected-part setting holds would be cut
            // there and then found nowhere: the part is left out of the table
            // (and so of its vendor's rows), the rest of the list stays usable.
            if (qd::TextOf(table[row].sFlashName).size() > qd::settings::kFlashPartCodeMax) {
                skipped.push_back(where + std::string(qd::TextOf(table[row].sFlashName)));
                // The next record reuses this slot; if none follows, clearing it keeps the
                // rejected part from being copied into the global table.
                table[row] = FLASH_TABLE_ROW{};
                continue;
            }
            ++row;
        }
        rowStart[v + 1] = static_cast<uint32_t>(row);
    }

    // All rows are copied, not just the filled ones, so nothing of a longer previous list remains
    // behind the new parts.
    std::copy(table.get(), table.get() + FLASH_TABLE_ROWS, gFlashTable);
    std::memcpy(g_FlashVendorName, names, sizeof names);
    std::memcpy(g_FlashVendorRowStart, rowStart, sizeof rowStart);
    qd::CopyText(gJMGlobal.sFlashIniVer, version);
    if (vendorCount) *vendorCount = vendors;
    if (partCount) *partCount = row;
    if (leftOut) *leftOut = std::move(skipped);
    return 1;
}

int FindFlashByPartCode(std::span<const FLASH_TABLE_ROW> table, int rowCount, std::string_view code) {
    if (code.empty()) return FLASH_PART_NOT_FOUND;
    // Keeps the scan inside the span when rowCount is negative or larger than the table.
    const int n = std::clamp(rowCount, 0, static_cast<int>(table.size()));
    for (int i = 0; i < n; ++i)
        if (qd::TextOf(table[i].sFlashName) == code) return i;
    return FLASH_PART_NOT_FOUND;
}
