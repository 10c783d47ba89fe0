// libFuzzer target: Save Log's reader of the older result family over pages
// taken from the input (tests/fuzz/result_pages_input.h). Byte 0 bit 0 picks
// 4 planes.
#include "sorting/save_log.h"
#include "tests/fuzz/result_pages_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    qd::fuzz::FuzzReader reader(data + 1, size - 1, static_cast<uint8_t>(data[0] >> 1));
    rdt::SortGeometry g;
    rdt::SortDieMaps maps;
    rdt::SortResultBlocks blocks;
    qd::fuzz::FuzzDrive(g, maps, blocks);
    g.planes = data[0] & 1 ? 4 : 2;
    g.sectorsPerPage = 32;
    rdt::SortParseSettings s;
    s.toolDir = qd::fuzz::ToolDir();
    s.quiet = true;
    rdt::SaveSortingResult(1, g, maps, blocks, s, reader);
    return 0;
}
