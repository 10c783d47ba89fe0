// Drives in the diagnostic firmware with a NAND array of a chosen geometry,
// and settings that describe the same flash (every die fitted, identity
// loader page map).
#pragma once

#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/records/rdt_result_pages.h"
#include "sim/nand.h"
#include "tests/proc/proc_fixture.h"

#include <map>

namespace qd::test {

inline sim::NandGeometry SmallGeometry(uint8_t luns = 1) {
    sim::NandGeometry g;
    g.channels = 2;
    g.ces = 2;
    g.luns = luns;
    g.planes = 2;
    g.blocks = 16;
    g.pages = 128;
    g.pageBytes = 16384;
    return g;
}

struct FlashWorld : ProcWorld {
    explicit FlashWorld(const sim::NandGeometry& g = SmallGeometry()) {
        Describe(g);
        for (uint8_t port = 0; port < 4; ++port) {
            EXPECT_TRUE(Nand(port).SetGeometry(g));
            Nand(port).EraseAll();
            Run(port, FW_MODE_GDP);
            EXPECT_TRUE(VP_EnableVendorCmd(port, 1, 0));
        }
        w.wire->Clear();
    }

    // Settings of the same flash.
    static void Describe(const sim::NandGeometry& g) {
        AP_INIState.MaxPhyChannel = g.channels;
        AP_INIState.MaxPhyBank = g.ces;
        AP_FlashSet.bPageSector = static_cast<uint8_t>(g.pageBytes / 512);
        AP_FlashSet.ucDiePerCE = g.luns;
        AP_FlashSet.ucPlanes = g.planes;
        AP_FlashSet.ucChannel = g.channels;
        std::memset(AP_INIState.bOriDieMap, 0xFF, sizeof AP_INIState.bOriDieMap);
        std::memset(AP_INIState.bOriDieMapMultiLun, 0xFF, sizeof AP_INIState.bOriDieMapMultiLun);
        for (int ch = 0; ch < g.channels; ++ch)
            for (int ce = 0; ce < g.ces; ++ce) {
                if (ce < 4) AP_INIState.bOriDieMap[ch][ce] = static_cast<uint8_t>(ch << 4 | ce);
                for (int lun = 0; lun < g.luns && lun * g.ces + ce < 8; ++lun)
                    AP_INIState.bOriDieMapMultiLun[ch][lun * g.ces + ce] =
                        static_cast<uint8_t>(ch << 4 | (lun * g.ces + ce));
            }
        for (int i = 0; i < LDBK_PAGE_COUNT; ++i)
            AP_FlashSet.LDBK_PAGE_MAP[i] = static_cast<uint16_t>(i);
    }

    sim::NandArray& Nand(uint8_t port) { return *Ctrl(port).Nand(); }

    // Counts the diagnostic firmware's commands of the given codes as the
    // drive runs them (every carrier).
    std::map<std::pair<uint8_t, uint8_t>, int> runs;
    void CountRuns(uint8_t port, std::initializer_list<uint8_t> codes) {
        auto& d = Ctrl(port).Dispatcher(FW_MODE_GDP);
        for (uint8_t code : codes) {
            const sim::VendorCommandSpec original = *d.Find(code);
            int* n = &runs[{port, code}];
            d.Add(code, {original.phase, [original, n](sim::NvmeController& c, sim::VendorRequest& r) {
                             ++*n;
                             return original.run(c, r);
                         }});
        }
    }
    int Runs(uint8_t port, uint8_t code) { return runs[{port, code}]; }
};

// Copy 0 of the dies of the 2 x 2 test flash in `block` (only channel ch /
// bank `bank` when not -1), no copy 1.
inline void SetLoaderCopy(uint8_t port, uint16_t block, int ch = -1, int bank = -1) {
    for (auto& c : AP_Instance[port].aLoaderBlockNo)
        for (auto& b : c)
            b[0] = b[1] = 0xFFFF;
    for (int c = 0; c < 2; ++c)
        for (int b = 0; b < 2; ++b)
            if ((ch < 0 || ch == c) && (bank < 0 || bank == b))
                AP_Instance[port].aLoaderBlockNo[c][b][0] = block;
    AP_Instance[port].ucLoaderBlockNum = 1;
}

// Every port in both carrier modes: plain and the firmware-download tunnel.
// A clean result block (block 10) on each die of two channels of two CEs,
// written once.
inline void WriteCleanResultBlocks(FlashWorld& fw, uint8_t port) {
    auto& nand = fw.Nand(port);
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce) {
            const sim::DieAddress d{ch, ce, 0};
            if (nand.Programmed(d, 10, 0)) continue;
            rdt::RDT_INFO_PAGE info;
            info.directory = {{rdt::DIR_DIE_INFO, 1, 1}};
            // The die's own record: only that judges the die.
            rdt::RDT_DIF_PAGE dif;
            dif.records.resize(1);
            dif.records[0].channel = ch;
            dif.records[0].bank = ce;
            std::vector<uint8_t> a(16384), b(16384);
            ASSERT_TRUE(rdt::BuildInfoPage(info, a));
            ASSERT_TRUE(rdt::BuildDifPage(dif, b));
            ASSERT_EQ(nand.Program(d, 10, AP_FlashSet.LDBK_PAGE_MAP[0], {1, 1, 1, 0}, a), sim::kNandOk);
            ASSERT_EQ(nand.Program(d, 10, AP_FlashSet.LDBK_PAGE_MAP[1], {1, 1, 1, 0}, b), sim::kNandOk);
        }
}

struct CarrierCase {
    uint8_t port;
    bool tunnel;
};
inline std::vector<CarrierCase> AllCarrierCases() {
    std::vector<CarrierCase> v;
    for (uint8_t port = 0; port < 4; ++port)
        for (bool tunnel : {false, true})
            v.push_back({port, tunnel});
    return v;
}

} // namespace qd::test
