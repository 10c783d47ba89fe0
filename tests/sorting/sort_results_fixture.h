// Result blocks as the sorting firmware leaves them, written die by die for
// the grading and the sorting log.
#pragma once

#include "qdlib/platform/bytes.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "tests/proc/proc_fixture.h"
#include "tests/sorting/result_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace qd::test {

// What one die's result block holds.
struct DieResultSpec {
    uint8_t ch = 0, ce = 0, lun = 0;
    uint16_t block = 10;
    rdt::RDT_DIF_PAGE dif;
    std::vector<rdt::RDT_ERR_RECORD> errors;
    std::vector<rdt::RDT_BB_ENTRY> factory, all;
    uint8_t hours = 1, minutes = 2, seconds = 3;
};

struct SortDrive {
    // The small flash of two channels and two CEs, with one LUN per CE or more.
    explicit SortDrive(uint8_t luns = 1) : f(SmallGeometry(luns)) {}
    explicit SortDrive(const sim::NandGeometry& g) : f(g) {}
    FlashWorld f;
    static constexpr uint8_t kPort = 1;
    static constexpr uint8_t kDev = 3;
    // The flash world's record guard starts every record (sort figures and
    // texts included) cleared and puts them back afterwards.
    sim::NandArray& Nand() { return f.Nand(kPort); }

    // A die record of the die with the given counts.
    static rdt::RDT_DIE_RECORD Record(uint8_t ch, uint8_t ce, uint8_t flags, uint16_t totalBad = 0,
                                      uint8_t lun = 0) {
        rdt::RDT_DIE_RECORD r;
        r.channel = ch;
        r.bank = ce;
        r.lun = lun;
        r.flags = flags;
        r.totalBad = totalBad;
        return r;
    }

    void Write(const DieResultSpec& d) {
        const sim::DieAddress die{d.ch, d.ce, d.lun};
        std::vector<rdt::RDT_DIRECTORY_ENTRY> dir{{rdt::DIR_DIE_INFO, 1, 1},
                                       {rdt::DIR_ERRORS, 1, 2},
                                       {rdt::DIR_FACTORY_BB, 1, 3},
                                       {rdt::DIR_ALL_BB, 1, 4}};
        rdt::RDT_INFO_PAGE info = MakeInfo(d.ch, static_cast<uint8_t>(d.ce + 8 * d.lun), dir);
        info.hours = d.hours;
        info.minutes = d.minutes;
        info.seconds = d.seconds;
        // Every setting the logs print holds its own value (two-byte ones
        // above 255), so a field read from a neighbour's offset shows.
        std::memcpy(&info.settings[1312], "MPT-1.0", 7);
        std::memcpy(&info.settings[1328], "GDP-2.1", 7);
        std::memcpy(&info.settings[1360], "RDT-3.2", 7);
        info.settings[64] = 40;
        info.settings[153] = 2;
        info.settings[152] = 5;
        const std::pair<int, uint8_t> bytes[] = {{208, 11}, {209, 12}, {210, 13}, {150, 14}, {145, 15},
                                                 {144, 16}, {147, 17}, {146, 18}, {149, 19}, {155, 21},
                                                 {154, 22}, {224, 23}, {112, 24}, {148, 25}, {65, 26},
                                                 {66, 27},  {157, 28}};
        for (const auto& [at, v] : bytes)
            info.settings[static_cast<size_t>(at)] = v;
        const int words[] = {212, 214, 114, 118, 122, 126, 116, 120, 124, 128, 130, 132, 90, 88, 86, 82, 84};
        uint16_t w = 0x0131;
        for (int at : words) {
            PutLe16(&info.settings[static_cast<size_t>(at)], w);
            w = static_cast<uint16_t>(w + 0x11);
        }
        ProgramResultPage(Nand(), die, d.block, 0, InfoPageBytes(info));
        ProgramResultPage(Nand(), die, d.block, 1, DifPageBytes(d.dif));
        rdt::RDT_ERR_PAGE e;
        e.records = d.errors;
        std::vector<uint8_t> page(16384);
        ASSERT_TRUE(rdt::BuildErrPage(e, page));
        ProgramResultPage(Nand(), die, d.block, 2, page);
        ProgramResultPage(Nand(), die, d.block, 3, BbPageBytes({rdt::BbKind::Factory, d.factory}));
        ProgramResultPage(Nand(), die, d.block, 4, BbPageBytes({rdt::BbKind::All, d.all}));
    }

    // Every die of the small flash with a clean page of its own record.
    void WriteAllClean() {
        for (uint8_t ch = 0; ch < 2; ++ch)
            for (uint8_t ce = 0; ce < 2; ++ce) {
                DieResultSpec d;
                d.ch = ch;
                d.ce = ce;
                d.dif.records = {Record(ch, ce, 0)};
                Write(d);
            }
    }
};

struct SortWorld : ::testing::Test, SortDrive {
    explicit SortWorld(uint8_t luns = 1) : SortDrive(luns) {}
};

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace qd::test
