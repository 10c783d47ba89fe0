/*
 * Carries the per-slot records along when a new port map moves drives between slots. FollowPorts
 * compares the new map with g_SlotRecordPorts, gets from SourcesOf the old slot behind each new
 * one, and applies that one answer to the byte tables, the bad-unit lists and the refresher's
 * display, so they stay in step.
 */
#include "lineforge/main_window/slot_follow.h"

#include "lineforge/main_window/dn_page.h"
#include "lineforge/main_window/main_globals.h"
#include "lineforge/sorting_windows/sort_status.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/settings_records.h"
#include "sorting/sort_grading.h"

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace qd::lineforge {

SlotTable g_SlotRecordPorts = EmptySlotTable();

namespace {

// Rows of plain bytes (a row = one slot's record): each slot takes its
// source's row, or `fresh` bytes when it has none.
template <class Row> void MoveRows(Row (&rows)[MAX_SLOTS], const SlotSources& from, unsigned char fresh = 0) {
    static_assert(std::is_trivially_copyable_v<Row>);
    // The whole table is copied first because slots can trade places: if slots 0 and 1 swap,
    // writing row 0 in place would destroy what row 1 still needs.
    std::vector<unsigned char> old(sizeof rows);
    std::memcpy(old.data(), rows, sizeof rows);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (from[s] >= 0)
            std::memcpy(&rows[s], old.data() + static_cast<std::size_t>(from[s]) * sizeof(Row), sizeof(Row));
        else
            std::memset(&rows[s], fresh, sizeof(Row));
    }
}

} // namespace

// Before {5, 7} and after {7, 9} give sources {1, -1}: port 7 brings slot 1's records to slot 0,
// and port 9 is new. NO_PORT is skipped, or an empty slot would match another empty slot and
// inherit its leftovers.
SlotSources SourcesOf(const SlotTable& before, const SlotTable& after) {
    SlotSources from;
    from.fill(-1);
    for (int s = 0; s < MAX_SLOTS; ++s) {
        if (after[s] == NO_PORT) continue;
        for (int o = 0; o < MAX_SLOTS; ++o)
            if (before[o] == after[s]) {
                from[s] = o;
                break;
            }
    }
    return from;
}

void FollowPorts(const SlotTable& after) {
    if (after == g_SlotRecordPorts) return;
    const SlotSources from = SourcesOf(g_SlotRecordPorts, after);
    // The sources must be worked out before this line overwrites the old map.
    g_SlotRecordPorts = after;
    for (int s = 0; s < MAX_SLOTS; ++s)
        if (after[s] != NO_PORT && from[s] != s)
            DebugTrace("######### - slot %d shows port %d: %s\n", s, after[s],
                       from[s] < 0 ? "its records start empty" : "its records follow it");

    MoveRows(SortDevStat, from);
    MoveRows(SortDevStatRead, from);
    MoveRows(SortDevStatTried, from);
    MoveRows(g_LBBCount, from);
    // A fresh row here is filled with 0xFF bytes, not zeros.
    MoveRows(g_SlotSortResult, from, 0xFF);
    MoveRows(SortRunSetting, from);
    MoveRows(SortDieInfoText, from);
    MoveRows(AP_INIState.sSortTimeText, from);
    MoveRows(SortDieRecord, from); // a default die record is all zero
    // Vectors cannot be copied as raw bytes, so they are moved out to a side table and then into
    // their new slots.
    std::vector<SortBadEntry> oldBad[MAX_SLOTS];
    for (int s = 0; s < MAX_SLOTS; ++s)
        oldBad[s] = std::move(SortBadTable[s]);
    for (int s = 0; s < MAX_SLOTS; ++s)
        SortBadTable[s] = from[s] >= 0 ? std::move(oldBad[from[s]]) : std::vector<SortBadEntry>{};

    // What the refresher shows: text, colour, progress and serial text.
    const std::array<SlotDisplay, MAX_SLOTS> shown = SlotDisplays().Snapshot();
    for (int s = 0; s < MAX_SLOTS; ++s) {
        const SlotDisplay d = from[s] >= 0 ? shown[static_cast<std::size_t>(from[s])] : SlotDisplay{};
        SlotDisplays().Update(s, [&d](SlotDisplay& x) { x = d; });
    }
}

} // namespace qd::lineforge
