// The flash geometry derivation: applies one row of the flash part table to
// AP_FlashSet (geometry, row-address shifts, loader-block page map, per-part
// values) and settles the AP_INIState fields that depend on the part, from
// the row, the settings and the ReadPara record (which the caller loads
// first). User-interface thread only, never during a run.
#pragma once

#include "qdlib/records/flash_table.h"
#include "qdlib/records/settings_records.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qd::settings {

// ceil(log2 n) for n >= 1; 0 for 0.
uint8_t Log2Ceil(uint32_t n);

// Why a row cannot be applied (empty when it can): zero planes or dies per
// CE, or fewer blocks than one unit of planes x dies.
std::string FlashRowProblem(const FLASH_TABLE_ROW& row);

} // namespace qd::settings

// Derives AP_FlashSet and the part-dependent settings from gFlashTable[row].
// Every field it derives starts from 0 (nothing of the previous part stays;
// ucBlockAttribute and the loader signatures are not its fields and are
// kept). Returns ucFlashMode. A row index outside the table or a row that
// FlashRowProblem refuses derives nothing: AP_FlashSet.bPartApplied is
// cleared, the reason traced, and 0 returned.
uint8_t QD_UpdateGlobalParameter(uint16_t row, AP_INI_STATE& ini);

// Looks the part code up among all rows and applies it. False with *error
// when no row holds the code or the row cannot be applied; AP_FlashSet is
// then marked as having no part (bPartApplied 0) and START must refuse.
bool ApplyFlashPart(std::string_view partCode, AP_INI_STATE& ini, std::string* error = nullptr);
