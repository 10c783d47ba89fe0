// The erase count page's text as a plain function of the counts read.
#pragma once

#include "diskscope/info_text.h"

#include <cstdint>
#include <span>

struct EraseCountGeometry {
    uint16_t blocks = 0;
    uint8_t diePerCe = 0, planes = 0, channels = 0, banks = 0;
};

// Header "CH/CE\t[l]/[k]\t..." and one line per block unit, never past the
// counts read (4 bytes a unit); badUnitMap: [8 channels][8 CEs][4096 units]
// or nullptr. No lines when the geometry has no dies, planes or banks.
Lines EraseCountLines(std::span<const uint8_t> counts, const EraseCountGeometry& g,
                      const uint16_t* badUnitMap);
