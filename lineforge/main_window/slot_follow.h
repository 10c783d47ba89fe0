// What the window keeps per slot about a drive (its sort figures and whether
// they were read, the result code of the last read pass, the die texts and
// records, the bad-unit total, the status the refresher shows) belongs to the
// drive's port, not to the slot: when a device scan maps the ports anew, each
// record goes with its port to the port's new slot, and a slot that takes a
// port new to the slots starts with empty records.
#pragma once

#include "lineforge/main_window/slot_map.h"

#include <array>

namespace qd::lineforge {

// The port each slot's kept records belong to (NO_PORT: none). Changed only
// by FollowPorts; a scan that maps no slot (a run holds the ports) leaves it,
// so the records wait for the next mapping.
extern SlotTable g_SlotRecordPorts;

// For each slot, the slot whose records it takes under the new map: the one
// that held the same port before, else -1 (an empty slot, or a port new to
// the slots).
using SlotSources = std::array<int, MAX_SLOTS>;
SlotSources SourcesOf(const SlotTable& before, const SlotTable& after);

// Moves every slot-kept record from g_SlotRecordPorts to `after`, then
// g_SlotRecordPorts = after. Runs on the user-interface thread while no
// worker or reader writes the records (a scan runs outside runs and passes).
void FollowPorts(const SlotTable& after);

} // namespace qd::lineforge
