// The bad-block analysis of the "Bad Block Info" page: the system firmware's
// bad-unit tables (one per CE) and the defect tables that production wrote
// into the loader blocks become a counter table, a detail text and the
// later-bad marks of the port's pBadUnitMap (read by the erase-count page).
// The decoders are plain functions of the bytes read; AnalyseBadBlockInfo
// reads the drive and runs them.
#pragma once

#include "qdlib/records/settings_records.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

constexpr int BB_CHANNELS = 8;
// Rows for every CE a drive can have (4 banks x 4 dies per CE).
constexpr int BB_CE_ROWS = 16;
constexpr int BB_KINDS = 7;
// Counter kinds: 0..4 from the bad-unit tables, 5 and 6 physical.
enum BadBlockKind : int {
    BB_SYS_EARLY = 0,
    BB_ERASE_FAIL = 1,
    BB_PROG_FAIL = 2,
    BB_ECC_FAIL = 3,
    BB_ECC_OVER = 4,
    BB_PHY_EARLY = 5, // defect table
    BB_PHY_LATER = 6,
};
// What one CE's bad-unit read brings back, and the detail text's bound.
constexpr uint32_t BB_PIECE_BYTES = 4096;
constexpr uint32_t BB_PLAIN_SECTORS = 64;
constexpr uint32_t BB_WORK_BYTES = 256 * 1024;
constexpr size_t BB_DETAIL_LIMIT = 256 * 1024;
// pBadUnitMap: [8 channels][8 banks][4096 block units].
constexpr uint32_t BB_MAP_UNITS = 4096;
constexpr uint32_t BB_MAP_BANKS = 8;

struct BadBlockCounts {
    uint32_t v[BB_CHANNELS][BB_CE_ROWS][BB_KINDS]{};
};
using BadBlockTotals = std::array<uint32_t, BB_KINDS>;

struct BadBlockGeometry {
    uint8_t channels = 0, banks = 0, diePerCe = 0, planes = 0;
    uint16_t pageSizeKb = 0; // wPageSize
    uint32_t pageBytes = 0;  // bPageSector x 512
    uint32_t Ces() const { return uint32_t{banks} * diePerCe; }
    // Pieces of 4 KB of one bad-unit read in the tunnel.
    uint32_t Pieces() const { return uint32_t{pageSizeKb} * planes / 4; }
};
BadBlockGeometry BadBlockGeometryOf(const AP_FLASH_SET& f);
// Why the analysis cannot run on this geometry, or nullptr.
const char* BadBlockGeometryProblem(const BadBlockGeometry& g);

// The state one analysis builds up.
struct BadBlockWork {
    BadBlockGeometry g;
    BadBlockCounts* counts = nullptr;
    std::string* detail = nullptr;
    uint16_t* badUnitMap = nullptr; // nullptr: no marks
    // Bit k of flags[u]: block unit u carries kind k on some CE (every u16 unit).
    std::vector<uint8_t> flags = std::vector<uint8_t>(65536, 0);
    bool detailFull = false;
    // Appends a line unless the text would pass BB_DETAIL_LIMIT.
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Counter kind of a record's error type.
int BadBlockKindOf(uint8_t errType);
// The six legend lines of error types 1 to 6.
void AddBadBlockLegend(BadBlockWork& w);
// One CE's bad-unit table (the bytes read): its records are flagged, later
// errors counted and marked, every set channel listed. The record count is
// bounded by the bytes read.
void AddBadUnitTable(BadBlockWork& w, uint32_t ce, std::span<const uint8_t> table);
// Kinds 0..4 of every row: the drive-wide number of flagged units; returns
// those five sums.
std::array<uint64_t, 5> SetSystemCounts(BadBlockWork& w);
// The "Physical Bad Block" part: one defect page per channel from the table
// buffer (page length apart).
void AddDefectPages(BadBlockWork& w, std::span<const uint8_t> tableBuffer);
// One channel's defect page; a page without the defect marker adds nothing.
void AddDefectPage(BadBlockWork& w, uint8_t ch, std::span<const uint8_t> page);
// Totals: kinds 0..4 the drive-wide sums (counted once), 5 and 6 the sums
// of the rows below the drive's channels and CEs.
BadBlockTotals BadBlockTotalsOf(const BadBlockWork& w, const std::array<uint64_t, 5>& systemSums);

// Reads the drive's table pages and bad-unit tables and fills counts,
// totals and detail: 1 done, 0 failed (geometry refused, table pages not
// readable, a bad-unit read failed). work: 256 KB.
int AnalyseBadBlockInfo(uint8_t port, std::span<uint8_t> work, BadBlockCounts& counts, BadBlockTotals& totals,
                        std::string& detail);

// The summary table: the four header lines, and with counts the rows (CE
// outer, channel inner), the dash line, the sum line and the plane note.
std::string BadBlockSummaryHead(uint8_t planes);
std::string BadBlockSummaryText(const BadBlockCounts& counts, const BadBlockTotals& totals,
                                const BadBlockGeometry& g);
