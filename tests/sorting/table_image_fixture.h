// A drive whose loader blocks carry the tables of an earlier preformat: the
// settings the remap build needs for the simulated flash, the port's table
// buffers, and the download of a table image with the later-bad pages the
// drive appended since.
#pragma once

#include "qdlib/platform/bytes.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "sim/nand.h"
#include "sorting/remap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace qd::test {

// What the remap build reads beyond the geometry FlashWorld describes:
// identity channel and CE maps, one super-die group, 10 % bad units allowed.
inline void DescribePreformatPart(const sim::NandGeometry& g) {
    AP_FlashSet.wBlocks = g.blocks;
    AP_FlashSet.wPages = g.pages;
    AP_FlashSet.wPageSize = static_cast<uint16_t>(g.pageBytes / 1024);
    AP_FlashSet.wDieUnit = static_cast<uint16_t>(g.blocks / g.planes);
    AP_FlashSet.ucBankNum = g.ces;
    AP_FlashSet.FeatureSettings.RemapEnable = 1;
    AP_INIState.bDieNumCount = static_cast<uint8_t>(g.channels * g.ces);
    AP_INIState.SuperDieGroup = 1;
    AP_INIState.DefPercentage = 100; // per mille of bad units allowed
    for (uint8_t i = 0; i < 4; ++i)
        AP_INIState.FwBankSet[i] = AP_INIState.MPFwBankSet[i] = i;
    for (uint8_t i = 0; i < 8; ++i)
        AP_INIState.MPFwBankSetLun[i] = AP_INIState.MPFwChannelSet[i] = i;
}

// The port's output buffers of the preformat, owned here.
struct PortTableBuffers {
    std::vector<uint8_t> table = std::vector<uint8_t>(TABLE_BUF_SIZE),
                         sector = std::vector<uint8_t>(SECTOR_BUF_SIZE),
                         param = std::vector<uint8_t>(PARAM_BUF_SIZE),
                         tmc = std::vector<uint8_t>(TMC_BUF_SIZE),
                         remapText = std::vector<uint8_t>(REMAP_BUF_SIZE);
    void Attach(uint8_t port) {
        AP_INSTANCE& inst = AP_Instance[port];
        inst.pTableBuf = table.data();
        inst.pSectorBuf = sector.data();
        inst.pParamBuf = param.data();
        inst.pTmcBuf = tmc.data();
        inst.pRemapBuf = remapText.data();
    }
    static void Detach(uint8_t port) {
        AP_INSTANCE& inst = AP_Instance[port];
        inst.pTableBuf = inst.pSectorBuf = inst.pParamBuf = inst.pTmcBuf = inst.pRemapBuf = nullptr;
    }
};

// Copy 0 of every die in block `copy0`, copy 1 in `copy1`.
inline void SetLoaderBlocks(uint8_t port, uint16_t copy0, uint16_t copy1) {
    for (auto& c : AP_Instance[port].aLoaderBlockNo)
        for (auto& b : c) {
            b[0] = copy0;
            b[1] = copy1;
        }
}

// Later-bad entries {unit, plane} of one logical channel, all on CE 1.
using LaterBadPage = std::vector<std::pair<uint16_t, uint8_t>>;

// What the download does with a table image: slot k to logical page 12 + k
// of the given loader blocks of every die; and the drive's later-bad pages
// (logical pages 47 onward, one per channel, laterBad[l] on channel l;
// unmarked when `laterBadMarked` is false).
inline void WriteTableImage(sim::NandArray& nand, const uint8_t* table,
                            const std::vector<LaterBadPage>& laterBad, std::initializer_list<uint16_t> blocks,
                            bool laterBadMarked = true) {
    const auto& g = nand.Geometry();
    const sim::PageOptions options{1, 1, 0, 0};
    for (uint8_t ch = 0; ch < g.channels; ++ch)
        for (uint8_t ce = 0; ce < g.ces; ++ce)
            for (uint16_t block : blocks) {
                ASSERT_EQ(nand.Erase({ch, ce, 0}, block), sim::kNandOk);
                for (int slot = 0; slot < 32; ++slot) {
                    const uint8_t* p = table + slot * remap::kTableSlotBytes;
                    ASSERT_EQ(nand.Program({ch, ce, 0}, block, static_cast<uint16_t>(12 + slot), options,
                                           std::span<const uint8_t>(p, g.pageBytes)),
                              sim::kNandOk);
                }
                for (unsigned l = 0; l < g.channels; ++l) {
                    std::vector<uint8_t> page(g.pageBytes, 0);
                    if (laterBadMarked) remap::WriteLaterBadMarker(page.data(), 0);
                    const LaterBadPage none;
                    const LaterBadPage& entries = l < laterBad.size() ? laterBad[l] : none;
                    PutLe16(&page[remap::LATER_COUNT_AT], static_cast<uint16_t>(entries.size()));
                    for (std::size_t i = 0; i < entries.size(); ++i) {
                        uint8_t* e = &page[remap::LATER_ENTRY_AT + i * remap::LATER_ENTRY_BYTES];
                        PutLe16(e, entries[i].first);
                        e[5] = entries[i].second;
                        e[7] = static_cast<uint8_t>(l << 5 | 1); // logical channel l, CE 1
                    }
                    ASSERT_EQ(nand.Program({ch, ce, 0}, block, static_cast<uint16_t>(47 + l), options, page),
                              sim::kNandOk);
                }
            }
}

} // namespace qd::test
