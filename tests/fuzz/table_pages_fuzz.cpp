// libFuzzer target: the pages a drive's flash hands back for the sorting
// tables and results. The table-page parsers of an earlier preformat (remap,
// virtual remap, defect and later-bad, each per channel and per LUN) and the
// result-page parsers of the sorting firmware (info, DIF, bad-block, ECC,
// error and TMC pages) read whatever the input holds.
//
// Input: byte 0 picks the parser, byte 1 the geometry (bit 0: two channels,
// bit 1: two LUNs, bits 2-3: 1, 2 or 4 planes, bit 4: the other marker name
// set); the rest are the pages, zero-padded to one page per channel.
//
// QD_FUZZ_SEEDS=<folder>: first writes seeds there, the pages the table
// generators and the result-page builders make.
#include "qdlib/records/rdt_result_pages.h"
#include "sorting/remap.h"
#include "tests/sorting/remap_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Every list the parsers fill stays within its bounds; a parser that counts
// more words than the list holds is a fault of its own.
void CheckList(const std::vector<uint32_t>& list, uint16_t counted) {
    if (counted > list.size()) std::abort();
}

void WriteSeed(const std::string& folder, const std::string& name, uint8_t pick, uint8_t geometry,
               const uint8_t* bytes, size_t n) {
    std::ofstream f(folder + "/" + name, std::ios::binary);
    f.put(static_cast<char>(pick));
    f.put(static_cast<char>(geometry));
    f.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}

void WriteSeeds(const std::string& folder) {
    using namespace remap;
    using namespace remap::test;
    // Two channels, one LUN, four planes (geometry 0x09), 4 KB pages.
    PreformatParam p = SmallParam(2, 2, 1, 4, 16);
    p.bPageSector = 8;
    Remap rm(&p);
    DefectList list{Bad(5, 0, 0, 0x1), Bad(9, 0, 1, 0xC), Bad(12, 1, 0, 0x8), Bad(3, 1, 1, 0x2)};
    _VectorInfo vi;
    Prepare(rm, list, vi);
    vi.aRemapList[0][1][2] = {{10, 9, 0 * 32 + 1, 2}, {11, 10, 0 * 32 + 1, 2}};
    vi.aVirtRemapList[1][1] = {{14, 13, 1 * 32 + 1, 1}};
    RemapPages pages;
    RemapTableCounts counts;
    rm.vRM_GenDefectTable(vi, pages);
    rm.vRM_GenRemapTable(vi, pages, counts);
    rm.vRM_GenVirtualRemapTable(vi, pages, counts);
    const struct {
        const char* name;
        int base;
        uint8_t pick;
    } kinds[] = {{"remap", PA_REMAP, 0}, {"virt_remap", PA_VREMAP, 2}, {"defect", PA_DEFECT, 4},
                 {"later_bad_over_defect", PA_DEFECT, 6}};
    for (const auto& k : kinds) {
        std::vector<uint8_t> both(rm.PageBytes() * 2, 0);
        for (int ch = 0; ch < 2; ++ch)
            if (const uint8_t* page = pages.Get(k.base + ch))
                std::copy_n(page, rm.PageBytes(), both.begin() + ch * static_cast<std::ptrdiff_t>(rm.PageBytes()));
        WriteSeed(folder, k.name, k.pick, 0x09, both.data(), both.size());
        WriteSeed(folder, std::string(k.name) + "_multilun", static_cast<uint8_t>(k.pick + 1), 0x0B, both.data(),
                  both.size());
    }
    std::vector<uint8_t> page(16384);
    rdt::RDT_INFO_PAGE info;
    info.idText = "SN-FUZZ-SEED";
    info.channel = 1;
    info.ce = 2;
    info.directory = {{rdt::DIR_DIE_INFO, 1, 1}, {rdt::DIR_ALL_BB, 1, 4}, {rdt::DIR_TMC_TABLE, 1, 6}};
    if (rdt::BuildInfoPage(info, page)) WriteSeed(folder, "info", 10, 0, page.data(), page.size());
    rdt::RDT_DIF_PAGE dif;
    dif.version = 1;
    dif.temperature = 40;
    if (rdt::BuildDifPage(dif, page)) WriteSeed(folder, "dif", 11, 0, page.data(), page.size());
    rdt::RDT_BB_PAGE bb{rdt::BbKind::All, {{rdt::DieByte(1, 0, 0), 0x3, 7}, {rdt::DieByte(0, 1, 0), 0x1, 2}}};
    if (rdt::BuildBbPage(bb, page)) WriteSeed(folder, "bb_all", 12, 2, page.data(), page.size());
    const std::vector<uint8_t> body{0x11, 0x22, 0x33};
    if (rdt::BuildTmcPage(body, page)) WriteSeed(folder, "tmc", 15, 0, page.data(), page.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* folder = std::getenv("QD_FUZZ_SEEDS")) WriteSeeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = data[0], geometry = data[1];
    data += 2;
    size -= 2;

    if (pick % 16 >= 10) {
        // Result pages: one 16 KB page.
        static std::vector<uint8_t> page(16384);
        std::fill(page.begin(), page.end(), 0);
        std::memcpy(page.data(), data, std::min(size, page.size()));
        switch (pick % 16) {
        case 10:
            rdt::ParseInfoPage(page);
            rdt::InfoPageTmcRecord(page);
            break;
        case 11:
            rdt::ParseDifPage(page);
            break;
        case 12:
            rdt::ParseBbPage(page, static_cast<rdt::BbKind>(geometry % 3));
            break;
        case 13:
            rdt::ParseEccPage(page);
            break;
        case 14:
            rdt::ParseErrPage(page);
            break;
        default:
            rdt::IsTmcPage(page);
            break;
        }
        return 0;
    }

    const uint8_t channels = 1 + (geometry & 1);
    const uint8_t luns = 1 + ((geometry >> 1) & 1);
    const uint8_t planes = static_cast<uint8_t>(1u << ((geometry >> 2) & 3) % 3);
    PreformatParam p = remap::test::SmallParam(channels, 2, luns, planes, 16);
    p.bPageSector = 8; // 4 KB pages keep each run short
    p.bMarkerSet = (geometry >> 4) & 1;
    Remap rm(&p);
    static std::vector<uint8_t> pages;
    pages.assign(rm.PageBytes() * channels, 0);
    std::memcpy(pages.data(), data, std::min(size, pages.size()));
    static std::vector<uint32_t> list(remap::kDefectListWords);
    std::fill(list.begin(), list.end(), 0);
    _VectorInfo vi;
    switch (pick % 16) {
    case 0:
        rm.vRM_ParseRemapTable(pages.data(), channels, vi);
        CheckList(list, rm.wRM_ParseLaterBadInRemapTable(vi, list.data()));
        break;
    case 1:
        rm.vRM_ParseRemapTableMultiLun(pages.data(), channels, vi);
        break;
    case 2:
        rm.vRM_ParseVirtRemapTable(pages.data(), channels, vi);
        break;
    case 3:
        rm.vRM_ParseVirtRemapTableMultiLun(pages.data(), channels, vi);
        break;
    case 4:
        CheckList(list, rm.wRM_ParseDefectTable(pages.data(), channels, list.data(), vi));
        break;
    case 5:
        CheckList(list, rm.wRM_ParseDefectTableMultiLun(pages.data(), channels, list.data(), vi));
        break;
    case 6:
        CheckList(list, rm.wRM_ParseLaterBadTable(pages.data(), channels, list.data(), vi));
        break;
    case 7:
        CheckList(list, rm.wRM_ParseLaterBadTableMultiLun(pages.data(), channels, list.data(), vi));
        break;
    default:
        // A defect page, then the later-bad page over the same list.
        CheckList(list, rm.wRM_ParseDefectTable(pages.data(), channels, list.data(), vi));
        CheckList(list, rm.wRM_ParseLaterBadTable(pages.data(), channels, list.data(), vi));
        break;
    }
    return 0;
}
