// Text of the block state maps, shared by the PFT log and the caller's text buffer.
#pragma once

#include "sorting/remap_types.h"

#include <string>

class Remap;

namespace remap {

// The two header lines (channel numbers, CE indexes), each (channel, CE)
// column 1 + planes characters wide.
std::string StateMapHeaderText(const Remap& rm);
// One row: unit and bad count(s), then one character per plane by its state
// (defectOnly: 'x' for a bad plane, '-' for any other).
std::string StateMapRowText(const Remap& rm, const SuperBlockBadInfo& sb, bool defectOnly);

} // namespace remap
