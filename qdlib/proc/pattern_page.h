// The sorting image's pattern page: the retry table from the retry file
// ("SORT/mem.ini"), the RDT_SETTING record from [RDT], and the MPT_SET
// identification record; written five times (logical pages 11..15), then
// 0x5A pages up to page 93.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace rdt_pattern {
constexpr std::size_t SORT_TAG = 0; // "SORT"
constexpr std::size_t SETTING = 4;  // RDT_SETTING, 1,020 bytes
constexpr std::size_t SETTING_SIZE = 1020;
constexpr std::size_t RECORD_SIZE = 1024; // "SORT" and the setting (also the DPD area's record)
constexpr std::size_t RETRY_TABLE = 1024;
constexpr std::size_t RETRY_TABLE_SIZE = 1024;
constexpr std::size_t MPT_SET = 3072;
constexpr std::size_t MPT_SET_SIZE = 112;
constexpr std::size_t LOGGED_SIZE = 3209; // what the page's record measures
constexpr int PAGE_FIRST = 11, PAGE_LAST = 15;
constexpr int DUMMY_FIRST = 16, DUMMY_LAST = 93;
constexpr uint8_t PAGE_FILL = 0xAA, DUMMY_FILL = 0x5A;
constexpr int MAX_ROWS = 500;
} // namespace rdt_pattern

// Messages the retry reader shows the operator ("[%s] is not exist! ...",
// refused values). The default only traces; the main window installs its
// message box.
void SetSortIniMessageSink(std::function<void(const std::string&)> sink);

// Loads the retry table of the current flash part from the retry file into
// AP_RDT_Param.aRetryTable and sets TLCShiftReadCnt / SLCShiftReadCnt.
// 1 on success (also with Retrytype 0: no table), 0 for an empty path, a
// file that cannot be loaded, a missing section, or a refused value (more
// than 1,024 values, a value above 0xFF, an empty or non-hexadecimal value);
// a refusal leaves the table cleared.
int ReadSortIni(const std::string& iniFile);

// De-scrambles one stored row value with the retry key (values of one
// character are stored plain).
std::string DescrambleRetryRow(const std::string& stored);
// The stored form of a row value (the retry file's writer).
std::string ScrambleRetryRow(const std::string& plain);

// "SORT" and RDT_SETTING into the first 1,024 bytes of `record` (a page, or
// the sorting DPD area's record at 17,440). Bytes it does not name are left.
void SetRDT(std::span<uint8_t> record, uint8_t port, const char* serial);
// MPT_SET (112 bytes).
void GetMPTSet(std::span<uint8_t> record);

// Builds the pattern page into `page` (one page) and writes it to logical
// pages 11..15, then 0x5A pages to 16..93.
bool VP_WritePatternPage(uint8_t port, const char* serial, std::span<uint8_t> page);
