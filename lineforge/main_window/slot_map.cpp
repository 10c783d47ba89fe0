/*
 * Decides which port each slot shows, from the ports found and the optional custom table, without
 * touching hardware or shared state. ComputeSlotMap builds a whole map per scan, while
 * AutoMapLearn and AutoMapPrompt fill the custom table one drive at a time.
 */
#include "lineforge/main_window/slot_map.h"

#include <cstdio>

namespace qd::lineforge {

SlotTable EmptySlotTable() {
    SlotTable t;
    t.fill(NO_PORT);
    return t;
}

namespace {

bool PutInFirstFree(SlotTable& map, uint16_t port) {
    for (uint16_t& slot : map)
        if (slot == NO_PORT) {
            slot = port;
            return true;
        }
    return false;
}

} // namespace

// Unnamed ports wait until the loop ends, so they cannot take a slot that a later port is named
// for. With ready ports {3, 7} and custom[0] = 7, port 3 waits, 7 takes slot 0, then 3 gets slot
// 1.
SlotMapResult ComputeSlotMap(std::span<const uint16_t> readyPorts, bool customized, const SlotTable& custom) {
    SlotMapResult r{EmptySlotTable(), EmptySlotTable(), 0};
    std::size_t unmappedCount = 0;
    for (uint16_t p : readyPorts) {
        if (customized) {
            bool named = false;
            for (int s = 0; s < MAX_SLOTS; ++s)
                if (custom[s] == p) {
                    r.map[s] = p;
                    named = true;
                    break;
                }
            // The list holds 16: a 17th unnamed drive could get no slot anyway.
            if (!named && unmappedCount < r.unmapped.size()) r.unmapped[unmappedCount++] = p;
        } else {
            PutInFirstFree(r.map, p);
        }
    }
    if (customized)
        for (std::size_t i = 0; i < unmappedCount; ++i)
            PutInFirstFree(r.map, r.unmapped[i]);
    for (uint16_t slot : r.map)
        r.mapped += slot != NO_PORT ? 1 : 0;
    return r;
}

// The search stops at the first free entry, so a duplicate is noticed only if it stands before
// that entry.
int AutoMapLearn(SlotTable& custom, uint16_t port) {
    for (int l = 0; l < MAX_SLOTS; ++l) {
        if (custom[l] == port) return -1;
        if (custom[l] == NO_PORT) {
            custom[l] = port;
            return l;
        }
    }
    return -1;
}

// l counts from 0 and the prompt asks for the device after it: l = 0 gives "2nd", l = 2 gives
// "4th".
std::string AutoMapPrompt(int l) {
    const char* format = l == 0   ? "Please insert the %dnd device!"
                         : l == 1 ? "Please insert the %drd device!"
                                  : "Please insert the %dth device!";
    char text[64];
    std::snprintf(text, sizeof text, format, l + 2);
    return text;
}

} // namespace qd::lineforge
