// Small synthetic geometries and defect lists for the remap builder tests.
#pragma once

#include "sorting/remap.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace remap::test {

// A part with identity channel and CE maps and every die present: one die
// per (channel, logical CE), die-map byte channel << 4 | logical CE.
inline PreformatParam SmallParam(uint8_t channels = 2, uint8_t banks = 2, uint8_t luns = 1,
                                 uint8_t planes = 4, uint16_t dieUnits = 64) {
    PreformatParam p;
    p.ucChannel = channels;
    p.ucBankNum = banks;
    p.ucDiePerCE = luns;
    p.ucPlanes = planes;
    p.MaxPhyChannel = channels;
    p.MaxPhyBank = banks;
    p.wDieUnit = dieUnits;
    p.wBlocks = static_cast<uint16_t>(dieUnits * planes * luns);
    p.wPages = 256;
    p.wPageSize = 16;
    p.bPageSector = 32;
    p.bDieNumCount = static_cast<uint8_t>(channels * banks * luns);
    p.wLunUnitOffset = 0;
    p.SuperDieGroup = 1;
    p.bEnRemapTbl = 1;
    p.PartialRemapPolicy = 0;
    for (int i = 0; i < 4; ++i)
        p.FwBankSet[i] = p.MPFwBankSet[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 8; ++i)
        p.MPFwBankSetMultiLun[i] = p.MPFwChannelSet[i] = static_cast<uint8_t>(i);
    std::memset(p.bOriDieMap, 0xFF, sizeof p.bOriDieMap);
    std::memset(p.bOriDieMapMultiLun, 0xFF, sizeof p.bOriDieMapMultiLun);
    for (int c = 0; c < channels; ++c)
        for (int e = 0; e < banks * luns; ++e) {
            if (e < 4 && luns == 1) p.bOriDieMap[c][e] = static_cast<uint8_t>(c << 4 | e);
            p.bOriDieMapMultiLun[c][e] = static_cast<uint8_t>(c << 4 | e);
        }
    return p;
}

// A 16 KB defect list buffer, 0-terminated.
struct DefectList {
    std::vector<uint32_t> words = std::vector<uint32_t>(kDefectListWords, 0);
    DefectList() = default;
    DefectList(std::initializer_list<uint32_t> ws) {
        for (uint32_t w : ws)
            Add(w);
    }
    void Add(uint32_t w) {
        std::size_t n = DefectListLength(words.data(), words.size());
        words[n] = w;
    }
    uint32_t* data() { return words.data(); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words.data()); }
    std::vector<uint32_t> Live() const {
        return {words.begin(),
                words.begin() + static_cast<std::ptrdiff_t>(DefectListLength(words.data(), words.size()))};
    }
};

// A defect word whose listed planes are bad (bit set in badPlanes) on a part
// with `planes` planes.
inline uint32_t Bad(uint16_t unit, uint8_t ch, uint8_t ce, uint8_t badPlanes, uint8_t planes = 4,
                    uint8_t lun = 0) {
    const uint8_t all = static_cast<uint8_t>((1u << planes) - 1);
    return GDP_BB_ENTRY::Make(unit, static_cast<uint8_t>(all & ~badPlanes), ce, lun, ch);
}

// Distributes the list and builds the super-block list, counted.
inline void Prepare(const Remap& rm, DefectList& list, _VectorInfo& vi) {
    rm.vRM_DistributeDefects(list.data(), vi);
    rm.vRM_BuildSuperBlockBadInfo(vi);
    rm.vRM_UpdateSuperBlockBadCount(vi);
}

inline const SuperBlockBadInfo* Find(const _VectorInfo& vi, uint16_t unit) {
    for (const SuperBlockBadInfo& sb : vi.vSuperBlockBadInfo)
        if (sb.wBlockUnit == unit) return &sb;
    return nullptr;
}

} // namespace remap::test
