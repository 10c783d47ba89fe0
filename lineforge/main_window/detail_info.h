// What the customer detail page ("Main Detail") shows besides the settings:
// the sorting image's version and the flash ID of the chosen part.
#pragma once

#include "qdlib/records/flash_table.h"

#include <optional>
#include <string>
#include <string_view>

namespace qd::lineforge {

// The version text of a sorting image: the 64 bytes at offset 4544, up to
// the first NUL (a short or missing file reads as far as it goes: empty).
std::string ReadSortVersionText(const std::string& path);

// "(G.HI.JKL.MNO.PQRST.UV.WX)" from characters 7, 8-9, 10-12, 13-15, 16-20,
// 21-22 and 23-24 (counted from 1) of the version text; characters past the
// end of a shorter text are left out. Empty text: empty result.
std::string FormatRdtVersion(std::string_view version);

// The six ID bytes ("%2.2x %2.2x ...") of the first of rows[0..count) whose
// part code occurs in typeText; nothing when none does. Rows without a part
// code are passed over: an empty code would match every text.
std::optional<std::string> FlashIdForType(const FLASH_TABLE_ROW* rows, int count, std::string_view typeText);

} // namespace qd::lineforge
