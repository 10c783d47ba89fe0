// The error code table: the one vocabulary of test items and failure causes.
// A row number names a test item (1..56) or a failure cause (58..127)
// everywhere: port records, panels, run log, line-tool logs.
#pragma once

#include <cstdint>
#include <string_view>

#pragma pack(push, 1)
struct ERROR_CODE_ITEM {
    uint16_t wIndex;
    char sCode[4];
    char sFailText[32];
    char sItemName[32];
    char sShortName[20]; // run-log column header, ending in a TAB when not empty
};
#pragma pack(pop)
static_assert(sizeof(ERROR_CODE_ITEM) == 90);

constexpr int ERROR_CODE_ROWS = 128;
constexpr int ERROR_ROW_TIMEOUT = 59;
constexpr int ERROR_ROW_STOP = 127;
constexpr int ERROR_ROW_LAST_ITEM = 56;

extern const ERROR_CODE_ITEM g_ErrorCodeTable[ERROR_CODE_ROWS];

namespace qd::lineforge {

// The row of a number taken from a record. A number outside 0..127 (a
// corrupt record) gives row 0 and a trace line instead of reading past the table.
const ERROR_CODE_ITEM& ErrorRow(int row);
// The item row (1..56) whose item name equals text exactly; -1 for none.
int FindItemRow(std::string_view text);

} // namespace qd::lineforge
