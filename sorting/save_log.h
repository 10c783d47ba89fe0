// "Save Log" of the result window: the older result-page family ("BB" bad-
// block page, "SORT" mark page, error, factory, whole-info and die-info pages,
// all from logical page 0 of a die's result block) read for every present
// die and written as a third form of "Sorting_Log/" run folder: per die the
// All Bad, Factory Bad and RDT Bad lists, and raw page dumps.
#pragma once

#include "sorting/sort_result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rdt {

// Logical pages of the family.
namespace old {
constexpr uint16_t BB_PAGE = 0, MARK_PAGE = 2, ERROR_PAGES = 3, FACTORY_PAGES = 7, WHOLE_PAGE = 15,
                   DIE_INFO_PAGE = 16;
constexpr char BB_MARK[] = "BB";
constexpr char SORT_MARK[] = "SORT";
constexpr int BB_COUNT = 2;        // u16; entry k (1..count) at 4k
constexpr int ERROR_COUNT = 5140;  // u16 e
constexpr int FACTORY_COUNT = 5144; // u16 f
constexpr int TAG_BANK = 5178, TAG_CHANNEL = 5179, TAG_DIE = 5180;
constexpr int WHOLE_RESULT = 80; // + tag die
constexpr std::size_t AREA_BYTES = 64 * 1024;
constexpr std::size_t FACTORY_SECTION = 750;
constexpr std::size_t FACTORY_CHANNEL_STRIDE = 6000;
constexpr std::size_t ERROR_RECORD = 16;
constexpr unsigned MAX_ERROR_RECORDS = 255;
constexpr uint8_t END_MARK = 0xAA;
} // namespace old

struct SaveLogResult {
    bool geometryRefused = false;
    std::string runFolder;             // ending in '/', empty when not made
    // For the operator, in order; the last one names every die whose lists
    // stopped early, and why ("Save Log: N of M dies not saved in full:").
    std::vector<std::string> messages;
    std::vector<std::string> traces;   // what the run skipped or refused
};

// SaveSortingResult: reads every present die (maps and blocks as the
// window's copy of the port's table; 0 and 0xFFFF are skipped, traced) and
// writes the run folder below settings.toolDir. Returns what the window
// shows after it.
SaveLogResult SaveSortingResult(uint8_t port, const SortGeometry& geometry, const SortDieMaps& maps,
                                const SortResultBlocks& blocks, const SortParseSettings& settings,
                                ResultPageReader& reader);

} // namespace rdt
