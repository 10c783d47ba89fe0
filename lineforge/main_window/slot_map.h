// Which physical port each of the 16 device slots shows. Pure functions of
// the scan's result so the mapping rules are tested without drives.
#pragma once

#include "qdlib/records/types.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qd::lineforge {

constexpr uint16_t NO_PORT = 0xFFFF;
using SlotTable = std::array<uint16_t, MAX_SLOTS>;

SlotTable EmptySlotTable();

struct SlotMapResult {
    SlotTable map;      // g_DeviceToPortMap
    SlotTable unmapped; // g_UnmappedPortList (customized mode)
    int mapped = 0;     // slots holding a port
};

// readyPorts: the ports whose drive answered, in ascending port order.
// Plain: slots filled in port order. Customized: a slot shows the port its
// custom entry names; ports no slot names fill the free slots afterwards, in
// port order. Ports beyond 16 get no slot (and the unmapped list keeps 16).
SlotMapResult ComputeSlotMap(std::span<const uint16_t> readyPorts, bool customized, const SlotTable& custom);

// Auto mapping: a newly seen port goes into the first free custom entry.
// Returns that entry, or -1 when the port is already in the table (or it is full).
int AutoMapLearn(SlotTable& custom, uint16_t port);
// The prompt after entry l was learned: "Please insert the 2nd device!" ...
std::string AutoMapPrompt(int learnedEntry);

} // namespace qd::lineforge
