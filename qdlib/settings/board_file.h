// The board file ("PCBIni/<folder>/PCB.ini"): where each flash package U1..U8
// is drawn on the board pictures, which package carries each channel and CE,
// and the pictures' sizes. Filled into the board-layout fields at the end of
// AP_INIState. Every key lies in [Setting]; the path must name a file whose
// name holds "PCB" so that the engine reads the PCB text.
#pragma once

#include <string>
#include <string_view>

// LoadPcbIniFile, then ParsePcbIni. False with *error when the file cannot be
// loaded (every field then takes its default, as from an empty file) or when
// ParsePcbIni refuses it.
bool ReadPcbIni(std::string_view path, std::string* error = nullptr);

// Parses the loaded PCB text. U1..U8: tokens joined by "_", each a letter
// (W, H, T, L, M; others are ignored) and a decimal number; "NA…" means
// absent, and a field no token sets holds all ones. CH<c>CE<e>: a package
// name such as "U3" (digit 1..8), "NA…" or missing gives 0xFF. The records are
// changed only when the whole file is good: a token without a decimal number,
// a number beyond 32 bits or a package name that is not a letter and a digit
// 1..8 refuses the file (false, *error names the key).
bool ParsePcbIni(std::string_view path, std::string* error = nullptr);
