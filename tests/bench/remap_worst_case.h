// The remap builder's worst case: the largest geometry its tables hold
// (8 channels x 4 CEs x 2 LUNs x 4 planes, 2,048 units per die) and a full
// defect list of 4,095 words. Shared by the throughput and ratio benchmarks.
#pragma once

#include "qdlib/records/settings_records.h"
#include "sorting/remap.h"

#include <cstring>
#include <random>
#include <vector>

namespace qd::bench {

inline PreformatParam WorstCase() {
    PreformatParam p;
    p.ucChannel = p.MaxPhyChannel = 8;
    p.ucBankNum = p.MaxPhyBank = 4;
    p.ucDiePerCE = 2;
    p.ucPlanes = 4;
    p.wDieUnit = 2048;
    p.wBlocks = 2048 * 4 * 2;
    p.wPages = 1152;
    p.wPageSize = 16;
    p.bPageSector = 32;
    p.bDieNumCount = 64;
    p.bEnRemapTbl = 1;
    p.SuperDieGroup = 1;
    p.DefPercentage = 1000;
    for (int i = 0; i < 4; ++i)
        p.FwBankSet[i] = p.MPFwBankSet[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 8; ++i)
        p.MPFwBankSetMultiLun[i] = p.MPFwChannelSet[i] = static_cast<uint8_t>(i);
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 8; ++e)
            p.bOriDieMapMultiLun[c][e] = static_cast<uint8_t>(c << 4 | e);
    std::memset(p.bOriDieMap, 0xFF, sizeof p.bOriDieMap);
    return p;
}

// 4,095 defect words: mostly one bad plane, some dead dies and bad units.
inline std::vector<uint32_t> WorstCaseList(const PreformatParam& p) {
    std::mt19937 rng(20261213);
    std::vector<uint32_t> list(remap::kDefectListWords, 0);
    std::uniform_int_distribution<unsigned> unit(0, p.wDieUnit - 1u), ch(0, 7), ce(0, 3), lun(0, 1),
        plane(0, 3), kind(0, 19);
    for (std::size_t i = 0; i + 1 < list.size();) {
        uint8_t mask = static_cast<uint8_t>(0xF & ~(1u << plane(rng)));
        const unsigned k = kind(rng);
        if (k == 0) mask = 0;
        if (k == 1) mask = static_cast<uint8_t>(mask & ~(1u << plane(rng)));
        const uint32_t w =
            GDP_BB_ENTRY::Make(static_cast<uint16_t>(unit(rng)), mask, static_cast<uint8_t>(ce(rng)),
                               static_cast<uint8_t>(lun(rng)), static_cast<uint8_t>(ch(rng)));
        if (w != 0) list[i++] = w;
    }
    return list;
}

} // namespace qd::bench
