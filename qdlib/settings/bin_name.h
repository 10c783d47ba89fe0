// The system firmware's file name code: eight characters that encode the
// applied flash part and die configuration and replace the eight '#' of
// "########.bin". A position whose property has no code keeps its '#'.
#pragma once

#include <span>

// Writes characters 0..7 of name (the caller's "########.bin"); nothing else
// is touched, and a buffer shorter than 8 characters is left alone. Reads
// AP_FlashSet and AP_INIState as they stand.
void BuildBinNameCode(std::span<char> name);
