// Codec of the pages the sorting firmware leaves in a die's result block:
// the info page with its directory, die information (V0 and V1), the three
// bad-block lists, the error-bit statistics, the error records and the
// timing page. Offsets are those of qdlib/records/rdt_pages.h.
//
// The pages come from the drive: every parser checks the mark and bounds
// every count and offset by the page it was given. A page without its mark,
// too short for its head, or of an unknown version is refused (nullopt, with
// the reason). Counts that do not fit are capped: the parser takes the
// records that lie inside the page (the first 44 directory entries, the
// first 128 ECC dies) and says in *dropped what it left out; a caller that
// needs the page whole refuses it when *dropped is not empty. The builders are the inverse (the simulated sorting firmware
// and the tests write result blocks with them); they refuse content that
// does not fit the page.
#pragma once

#include "qdlib/records/rdt_pages.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rdt {

// The directory lies between offset 128 and the settings block at 480.
constexpr int MAX_DIR_ENTRIES = (info::SETTINGS - info::DIRECTORY) / info::DIR_ENTRY_SIZE; // 44
// The info page must reach the end of its timing record.
constexpr std::size_t INFO_PAGE_MIN_BYTES = info::TMC_RECORD + 256;
// Die descriptors fit between 32 and 160.
constexpr int MAX_ECC_DIES = ecc::MAX_ERROR_BITS - ecc::DIE_DESCRIPTORS; // 128
constexpr int DIF_TOTALS = 8;
// Totals indexes of the die-information page.
enum DIF_TOTAL : int {
    TOTAL_BAD = 0,
    TOTAL_FACTORY_BAD = 1,
    TOTAL_ERASE_FAIL = 2,
    TOTAL_PROGRAM_FAIL = 3,
    TOTAL_ECC_OVER_THRESHOLD = 5,
    TOTAL_ECC_FAIL = 6,
    TOTAL_EMPTY_PAGE = 7,
    // The drive's grading reads its ECC-fail figure here (V0 offset 32, V1
    // offset 40), not at TOTAL_ECC_FAIL; the two readings differ on purpose.
    GRADING_TOTAL_ECC_FAIL = 4,
};
// The timing page of a result block (directory type 7) and of loader page 94.
constexpr char TMC_PAGE_MARKER[16] = "LDBK FWTMC MARK";

// The sorting settings the drive ran with: 2,048 bytes at 480 of the info page.
using RDT_RUN_SETTING = std::array<uint8_t, info::SETTINGS_LENGTH>;
// Fields of the run-setting block the result window reads (offsets inside it).
namespace run {
constexpr int SLC_LDPC_TH = 64, MLC_LDPC_TH = 65, TLC_LDPC_TH = 66;
constexpr int SLC_TPROG_UPPER = 114, SLC_TPROG_LOWER = 116, TLC_TPROG_UPPER = 118, TLC_TPROG_LOWER = 120;
constexpr int SLC_TREAD_UPPER = 122, SLC_TREAD_LOWER = 124, TLC_TREAD_UPPER = 126, TLC_TREAD_LOWER = 128;
constexpr int TEST_LOOPS = 152, SLC_TEST_LOOP = 153;
constexpr int MPT_VERSION = 1312, GDP_VERSION = 1328, MPT_TIME = 1344, RDT_VERSION = 1360;
} // namespace run

// Error types of an error record.
enum RDT_ERROR_TYPE : uint8_t {
    RDT_ERR_DELTA_F = 0xF7,
    RDT_ERR_EMPTY_PAGE = 0xF9,
    RDT_ERR_ECC_F = 0xFA,
    RDT_ERR_UNC = 0xFB,
    RDT_ERR_PROGRAM = 0xFC,
    RDT_ERR_ERASE = 0xFD,
};
// "DELTA_F" ... "ERASE", "Undefine Type" for any other value.
const char* ErrorTypeName(uint8_t type);
// "Page Read", "Program", "Erase"; "" for any other value.
const char* ErrorTypeAction(uint8_t type);

// Whether the first 16 bytes of a page are the mark (the page holds at least 16).
bool HasMark(std::span<const uint8_t> page, const char* mark);

struct RDT_DIRECTORY_ENTRY {
    uint8_t type = 0;
    uint8_t pageCount = 0;
    uint16_t firstPage = 0;
    bool operator==(const RDT_DIRECTORY_ENTRY&) const = default;
};

struct RDT_INFO_PAGE {
    std::string idText; // serial text, at most 48 characters
    uint8_t channel = 0;
    uint8_t ce = 0; // bank + 8 x LUN
    uint8_t hours = 0, minutes = 0, seconds = 0;
    std::vector<RDT_DIRECTORY_ENTRY> directory;
    RDT_RUN_SETTING settings{};
    std::array<uint8_t, 256> tmc{}; // the parameter page's timing record layout
    bool operator==(const RDT_INFO_PAGE&) const = default;
};

struct RDT_DIE_RECORD {
    uint8_t bank = 0, lun = 0, channel = 0;
    uint8_t flags = 0;
    uint32_t retryCount = 0;
    uint8_t slcEraseTime = 0;
    uint16_t slcProgramTime = 0, slcReadTime = 0;
    uint8_t eraseTime = 0;
    uint16_t programTime = 0, readTime = 0;
    uint16_t totalBad = 0, factoryBad = 0, eraseFails = 0, programFails = 0, eccFails = 0;
    std::array<uint16_t, 8> planeBad{};
    bool operator==(const RDT_DIE_RECORD&) const = default;
};

struct RDT_DIF_PAGE {
    uint8_t version = 0; // 0 or 1 (the width of the totals)
    uint8_t flags = 0;
    uint8_t temperature = 0;
    std::array<uint32_t, DIF_TOTALS> totals{}; // V0 pages keep 16 bits
    std::vector<RDT_DIE_RECORD> records;
    // Layout of the records in the page; the builder uses them as given
    // (0: the records right after the totals, 176 bytes apart).
    uint16_t firstRecord = 0;
    uint16_t recordStride = 0;
    bool operator==(const RDT_DIF_PAGE&) const = default;
};

enum class BbKind : uint8_t { Factory, Test, All };

struct RDT_BB_ENTRY {
    uint8_t die = 0;       // bits 0-2 channel, 3-5 bank, 6-7 LUN
    uint8_t planeBits = 0; // bit p set: plane p bad
    uint16_t unit = 0;
    bool operator==(const RDT_BB_ENTRY&) const = default;
};

struct RDT_BB_PAGE {
    BbKind kind = BbKind::All;
    std::vector<RDT_BB_ENTRY> entries;
    bool operator==(const RDT_BB_PAGE&) const = default;
};

struct RDT_ECC_PAGE {
    uint16_t sbuCount = 0;
    uint8_t unitsPerDie = 0;
    std::vector<uint8_t> dies;    // descriptors, bits as RDT_BB_ENTRY::die
    std::vector<uint8_t> maxBits; // (sbu x dies + die) x units + unit; 0xFF none
    uint8_t At(unsigned sbu, unsigned die, unsigned unit) const {
        const std::size_t i = (std::size_t{sbu} * dies.size() + die) * unitsPerDie + unit;
        return i < maxBits.size() ? maxBits[i] : uint8_t{0xFF}; // past the page: no value
    }
    bool operator==(const RDT_ECC_PAGE&) const = default;
};

struct RDT_ERR_RECORD {
    uint8_t die = 0;
    uint8_t type = 0;
    uint8_t failLoop = 0;
    uint8_t planeBits = 0;
    uint8_t readLoop = 0;
    uint8_t maxErrorBits = 0;
    uint16_t tsad = 0;
    uint16_t unit = 0;
    uint16_t page = 0;
    uint8_t hours = 0, minutes = 0, seconds = 0;
    bool operator==(const RDT_ERR_RECORD&) const = default;
};

struct RDT_ERR_PAGE {
    std::vector<RDT_ERR_RECORD> records;
    bool operator==(const RDT_ERR_PAGE&) const = default;
};

// Parsers: nullopt when the mark is missing or the page is too short for its
// head; *why (when given) says which. *dropped (when given) is set only when
// a count was capped, saying what was left out.
std::optional<RDT_INFO_PAGE> ParseInfoPage(std::span<const uint8_t> page, std::string* why = nullptr,
                                           std::string* dropped = nullptr);
std::optional<RDT_DIF_PAGE> ParseDifPage(std::span<const uint8_t> page, std::string* why = nullptr,
                                         std::string* dropped = nullptr);
std::optional<RDT_BB_PAGE> ParseBbPage(std::span<const uint8_t> page, BbKind kind, std::string* why = nullptr,
                                       std::string* dropped = nullptr);
std::optional<RDT_ECC_PAGE> ParseEccPage(std::span<const uint8_t> page, std::string* why = nullptr,
                                         std::string* dropped = nullptr);
std::optional<RDT_ERR_PAGE> ParseErrPage(std::span<const uint8_t> page, std::string* why = nullptr,
                                         std::string* dropped = nullptr);
// The timing record at 2528 of an info page (mark not checked: the TMC
// take-over reads it before the mark, as the drive wrote it).
std::optional<std::array<uint8_t, 256>> InfoPageTmcRecord(std::span<const uint8_t> page);
bool IsTmcPage(std::span<const uint8_t> page);

// Builders: the page is cleared first; false when the content does not fit.
bool BuildInfoPage(const RDT_INFO_PAGE& p, std::span<uint8_t> page);
bool BuildDifPage(const RDT_DIF_PAGE& p, std::span<uint8_t> page);
bool BuildBbPage(const RDT_BB_PAGE& p, std::span<uint8_t> page);
bool BuildEccPage(const RDT_ECC_PAGE& p, std::span<uint8_t> page);
bool BuildErrPage(const RDT_ERR_PAGE& p, std::span<uint8_t> page);
// A timing page: the mark, then body from byte 16.
bool BuildTmcPage(std::span<const uint8_t> body, std::span<uint8_t> page);

const char* BbMarker(BbKind kind);
// Die byte of the lists from channel, bank and LUN.
inline uint8_t DieByte(uint8_t channel, uint8_t bank, uint8_t lun) {
    return static_cast<uint8_t>((channel & 7) | (bank & 7) << 3 | (lun & 3) << 6);
}

} // namespace rdt
