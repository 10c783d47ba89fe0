// A simulated 2-channel, 2-bank, 2-LUN drive in the diagnostic firmware
// whose result blocks a test lays out page by page (sim/result_pages.h), and
// the inputs of the result window's parse taken from the settings.
#pragma once

#include "sim/result_pages.h"
#include "sorting/sort_result.h"
#include "tests/proc/flash_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qd::test {

inline sim::NandGeometry ResultGeometry() {
    sim::NandGeometry g = SmallGeometry(2);
    g.pageBytes = 4096;
    return g;
}

// Every value of a die record distinct, and distinct between dies (base).
inline rdt::RDT_DIE_RECORD DistinctRecord(uint8_t ch, uint8_t bank, uint8_t lun, uint8_t flags, unsigned base) {
    rdt::RDT_DIE_RECORD r;
    r.channel = ch;
    r.bank = bank;
    r.lun = lun;
    r.flags = flags;
    r.retryCount = base * 1000 + 7;
    r.slcEraseTime = static_cast<uint8_t>(base + 1);
    r.slcProgramTime = static_cast<uint16_t>(base * 10 + 2);
    r.slcReadTime = static_cast<uint16_t>(base * 10 + 3);
    r.eraseTime = static_cast<uint8_t>(base + 4);
    r.programTime = static_cast<uint16_t>(base * 100 + 5);
    r.readTime = static_cast<uint16_t>(base * 10 + 6);
    r.totalBad = static_cast<uint16_t>(base + 20);
    r.factoryBad = static_cast<uint16_t>(base + 8);
    r.eraseFails = static_cast<uint16_t>(base + 9);
    r.programFails = static_cast<uint16_t>(base + 11);
    r.eccFails = static_cast<uint16_t>(base + 13);
    for (unsigned p = 0; p < 8; ++p) r.planeBad[p] = static_cast<uint16_t>(base + 30 + p);
    return r;
}

// A settings block whose fields the window reads all differ.
inline rdt::RDT_RUN_SETTING DistinctRunSetting(uint8_t salt = 0) {
    rdt::RDT_RUN_SETTING s{};
    auto text = [&s](int at, const char* t) { std::memcpy(&s[static_cast<std::size_t>(at)], t, std::strlen(t)); };
    auto u16 = [&s](int at, unsigned v) {
        s[static_cast<std::size_t>(at)] = static_cast<uint8_t>(v);
        s[static_cast<std::size_t>(at) + 1] = static_cast<uint8_t>(v >> 8);
    };
    text(1312, "MPT-2.1");
    text(1328, "GDP-0.9");
    text(1360, "RDT-3.4");
    text(1344, "2026/03/14 10:20");
    s[64] = static_cast<uint8_t>(41 + salt);
    s[65] = 42;
    s[66] = 43;
    u16(82, 301);
    u16(84, 302);
    u16(86, 303);
    u16(88, 304);
    u16(90, 305);
    s[112] = 6;
    // Time bounds: SLC tProg, TLC tProg, SLC tRead, TLC tRead (upper, lower).
    u16(114, 1200);
    u16(116, 100);
    u16(118, 2400);
    u16(120, 200);
    u16(122, 900);
    u16(124, 30);
    u16(126, 950);
    u16(128, 40);
    u16(130, 17);
    u16(132, 18);
    for (int i = 144; i <= 150; ++i) s[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i - 140);
    s[152] = 9;
    s[153] = 4;
    s[154] = 12;
    s[155] = 13;
    s[157] = 14;
    s[208] = 1;
    s[209] = 21;
    s[210] = 22;
    u16(212, 501);
    u16(214, 502);
    s[224] = 3;
    return s;
}

struct ResultDrive {
    FlashWorld f;
    static constexpr uint8_t kPort = 1;
    sim::NandArray& Nand() { return f.Nand(kPort); }

    explicit ResultDrive(const sim::NandGeometry& g = ResultGeometry()) : f(g) {
        AP_FlashSet.wBlocks = 16;
        AP_FlashSet.wExtendBlock = 2;
        AP_FlashSet.ucFlashType = 1;
        // A page map that is not the identity: logical pages must go through it.
        for (int i = 0; i < LDBK_PAGE_COUNT; ++i)
            AP_FlashSet.LDBK_PAGE_MAP[i] = static_cast<uint16_t>((i * 3 + 1) % 128);
    }

    void Write(uint8_t ch, uint8_t bankIndex, uint16_t block, const std::vector<sim::ResultPage>& pages) {
        // The bank index counts the banks of LUN 0, then those of LUN 1.
        const unsigned banks = AP_INIState.MaxPhyBank;
        const sim::DieAddress die{ch, static_cast<uint8_t>(bankIndex % banks), static_cast<uint8_t>(bankIndex / banks)};
        ASSERT_TRUE(sim::WriteResultPages(Nand(), die, block,
                                          std::span<const uint16_t>(AP_FlashSet.LDBK_PAGE_MAP, LDBK_PAGE_COUNT),
                                          pages));
    }
    void Write(uint8_t ch, uint8_t bankIndex, uint16_t block, const sim::RdtResultSpec& spec) {
        std::vector<sim::ResultPage> pages;
        ASSERT_TRUE(sim::RdtResultPages(spec, 4096, pages));
        Write(ch, bankIndex, block, pages);
    }
    static sim::RdtResultSpec Spec(const std::string& sn = "SN-RESULT-0001") {
        sim::RdtResultSpec s;
        s.info.idText = sn;
        s.info.hours = 5;
        s.info.minutes = 6;
        s.info.seconds = 7;
        s.info.settings = DistinctRunSetting();
        return s;
    }
};

} // namespace qd::test
