// Die maps: from the die status tables of the settings, the present-die and
// packed die maps, the logical die count and the lists of used CEs and
// channels. The page's check boxes are copied in and out by the settings
// mirror; these functions work on the records alone.
#pragma once

#include <string>

namespace qd::lineforge {

// Derivations for parts with fewer than 2 LUNs per CE and with 2 or more.
// The result is the operator message ("" when none): settings beyond the
// tables or with a zero divisor derive nothing and leave bDieNumCount 0;
// more than 64 logical dies keep their count.
std::string ProcessDieRemap();
std::string ProcessMultiLunDieRemap();

// Packs present entries (not 0xFF) of a rows x cols table: first toward
// column 0 in every row, then toward row 0 in every column.
void PackDieMap(unsigned char* table, int rows, int cols);

} // namespace qd::lineforge
