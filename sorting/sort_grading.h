// Grading of a drive's sorting results: the result blocks the sorting
// firmware left are read back through the diagnostic firmware and turned
// into one code per drive, plus the figures the windows show. A plain
// function of the library: the windows, the reader threads and the run's
// workers call it with the drive's port and the panel slot (dev).
#pragma once

#include "qdlib/records/host_records.h"
#include "qdlib/records/rdt_result_pages.h"
#include "sorting/sort_result.h"

#include <array>
#include <cstdint>
#include <vector>

enum SortResultCode : uint8_t {
    SORT_RESULT_NONE = 0, // no existing die has a result block
    SORT_RESULT_PASS = 1,
    SORT_RESULT_DIE_MISSING =
        2,                   // an existing die has no result block (0 or 0xFFFF), or one that does not read
    SORT_RESULT_FLAGGED = 3, // a die-info page carries fail flags
    SORT_RESULT_SCAN_FAILED = 4, // the result-block table could not be read
    SORT_RESULT_ADVANCE_TH = 5,  // an advanced threshold was reached
};

struct SortGrading {
    SortResultCode code = SORT_RESULT_SCAN_FAILED;
    unsigned found = 0;   // existing dies with a result block
    unsigned missing = 0; // existing dies without one
    // Dies with a result block of which no die-information page gave the
    // die's own record (unreadable, unmarked or refused pages, or the record
    // absent or left past a page's end): graded as missing.
    unsigned unreadable = 0;
    bool flagged = false; // some die-info page read had fail flags
    bool advanceFired = false;
    // What SortDevStat[dev] received.
    std::array<uint16_t, SORT_DEV_STAT_COUNT> stat{};
};

// Per slot: whether SortDevStat[dev] holds figures the slot's last grading
// read from the drive. Cleared as a grading starts and set once the drive's
// result-block table was read; a table that did not read leaves it clear
// (the figures are then an earlier read's, or zero).
extern bool SortDevStatRead[MAX_SLOTS];
// Per slot: whether a read of the drive's figures was tried since the slot's
// records were last emptied (a grading started, or a read-back or read pass
// could not reach the drive). Figures tried and not read are shown as not
// read; figures never tried are shown as they stand.
extern bool SortDevStatTried[MAX_SLOTS];

// Per slot the RDT_RUN_SETTING block of the last info page the grading
// parsed (zero when it parsed none): the settings the drive sorted with.
extern uint8_t SortRunSetting[MAX_SLOTS][rdt::info::SETTINGS_LENGTH];

// Per slot and die (channel, bank, LUN) the die record of the die-information
// pages the grading read: counts, fail flags and times of the die, the
// serial text of its info page (the main window's per-die list).
extern rdt::RDT_RAW_HEADER SortDieRecord[MAX_SLOTS][MAX_CHANNELS][MAX_BANKS][MAX_LUNS];

// One entry of a slot's RDT bad-block table: an error record of a die's
// error pages.
struct SortBadEntry {
    uint8_t channel = 0, bank = 0, lun = 0;
    rdt::RDT_ERR_RECORD record;
    bool operator==(const SortBadEntry&) const = default;
};
constexpr std::size_t SORT_BAD_ENTRIES = 200;
// Per slot at most SORT_BAD_ENTRIES entries, die by die in the walk's order.
extern std::vector<SortBadEntry> SortBadTable[MAX_SLOTS];

// Writes AP_RDT_Param.wRsltBlk[port], SortDevStat[dev], SortDevStatRead[dev], SortDevStatTried[dev],
// SortDieInfoText[dev],
// SortDieRecord[dev], SortBadTable[dev], SortRunSetting[dev] and
// AP_INIState.sSortTimeText[dev].
SortGrading GetDeviceSortResult(uint8_t port, uint8_t dev);
// The same grading; with [Setting] Mes_Log set it also writes the drive's
// MES log "Port%d_%s-RDT.log" into the "Log file Aray" folder.
SortGrading GetDeviceSortResult_ForDornik(uint8_t port, uint8_t dev);
