// The flash parameter file ("PARA/<name>"): per logical die count (section
// "PARA_<n>", n = AP_INIState.bDieNumCount) the block budgets and firmware
// thresholds of a flash part, read into a READ_PARA record. The engine reads
// the Para text only for a file whose name holds "Para" (case-sensitive);
// any other name is looked up in the settings text, where the section is
// not found.
#pragma once

#include "qdlib/records/settings_records.h"

#include <string_view>

// Results of ReadParaIni.
enum READ_PARA_RESULT : int {
    READ_PARA_OK = 1,
    READ_PARA_NO_SECTION = 16, // section for the die count missing: defaults
    READ_PARA_EMPTY_PATH = 17, // nothing read, record unchanged
    READ_PARA_LOAD_FAIL = 18,  // file not loaded: defaults
    READ_PARA_REFUSED = 19,    // a run holds the ports: nothing read, record unchanged
};

// Fills record from the file (defaults for missing keys; RMP_PARTIAL_THR
// above 99 becomes 25, RMP_ALL_GOOD_BLOCK_THR above 999 becomes 600).
int ReadParaIni(std::string_view path, READ_PARA& record);
