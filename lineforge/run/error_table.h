// The error code table: the one vocabulary of test items and failure causes.
// A row number names a test item (1..56) or a failure cause (58..127)
// everywhere: port records, panels, run log, line-tool logs.
#pragma once

#include <cstdint>
#include <string>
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

// Rows the run engine names.
constexpr int ITEM_ROW_FLASH_MODULE = 1;
constexpr int ITEM_ROW_CALIBRATION = 2;
constexpr int ITEM_ROW_BUS_INTERFACE = 4;
constexpr int ITEM_ROW_FLASH_INTERFACE = 5;
constexpr int ITEM_ROW_DRAM_TEST = 6;
constexpr int ITEM_ROW_ERASE_BLOCKS = 7;
constexpr int ITEM_ROW_PREFORMAT = 8;
constexpr int ITEM_ROW_DOWNLOAD = 9;
constexpr int ITEM_ROW_UPLOAD = 10;
constexpr int ITEM_ROW_RW_TEST = 11;
constexpr int ITEM_ROW_CHECK_TABLES = 12;
constexpr int ITEM_ROW_CLEAR_SMART = 13;
constexpr int ITEM_ROW_SORT_LINE = 15;
constexpr int ITEM_ROW_CHECK_RDT_FW = 16;
constexpr int ITEM_ROW_CHECK_TEMPERATURE = 19;
constexpr int ITEM_ROW_MODEL_NUMBER = 20;
constexpr int ITEM_ROW_FIRMWARE_VERSION = 21;
constexpr int ITEM_ROW_IDEMA_CAPACITY = 24;
constexpr int ITEM_ROW_SERIAL_NUMBER = 25;
constexpr int ITEM_ROW_RW_PARTIAL = 27;
constexpr int ITEM_ROW_RW_PERCENTAGE = 28;
constexpr int ITEM_ROW_WRITE_FULL = 29;
constexpr int ITEM_ROW_RW_FULL = 30;
constexpr int ITEM_ROW_CHECK_MP_SETTING = 37;
constexpr int ITEM_ROW_CHECK_CODE_BLOCK = 52;
constexpr int ITEM_ROW_CHECK_POWER_ON_COUNT = 53;
constexpr int ITEM_ROW_MODIFY_DEVICE_SETTING = 54;
constexpr int ITEM_ROW_CLEAR_SMART_INFO = 55;
constexpr int ITEM_ROW_ERASE_DATA = 56;
constexpr int ROW_GET_LOADER_BLOCK = 58;
constexpr int ROW_NAND_INIT = 72;
constexpr int ROW_KEEP_ERASE_COUNT = 88;
constexpr int ROW_KEEP_SMART = 95;
constexpr int ROW_SORTING_RESULT = 112;
constexpr int ROW_INHERIT_SN = 115;
constexpr int ROW_CHECK_SN = 116;
constexpr int ROW_GPIO = 118;
constexpr int ROW_VOLUME_SELECT = 120;
constexpr int ROW_ENCRYPTION_EFUSE = 121;
constexpr int ROW_SLT = 122;
constexpr int ROW_MODIFY_FLASH_ID = 124;
constexpr int ROW_CHIP_EFUSE = 125;
constexpr int ROW_VREF = 126;

extern const ERROR_CODE_ITEM g_ErrorCodeTable[ERROR_CODE_ROWS];

namespace qd::lineforge {

// The row of a number taken from a record. A number outside 0..127 (a
// corrupt record) gives row 0 and a trace line instead of reading past the table.
const ERROR_CODE_ITEM& ErrorRow(int row);
// The item row (1..56) whose item name equals text exactly; -1 for none.
int FindItemRow(std::string_view text);
// A failed drive's slot caption for its error row: "(code) item Fail".
std::string FailCaption(int row);
// A stopped drive's slot caption: "(S00) Stop".
std::string StopCaption();

} // namespace qd::lineforge
