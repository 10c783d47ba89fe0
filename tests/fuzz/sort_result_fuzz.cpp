// libFuzzer target: the result window's parse and its log writer over result
// pages taken from the input (tests/fuzz/result_pages_input.h). Byte 0 bit 0
// picks 4 planes; bits 2-4 all clear also run the log writer.
#include "tests/fuzz/result_pages_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    qd::fuzz::FuzzReader reader(data + 1, size - 1, static_cast<uint8_t>(data[0] >> 1));
    rdt::SortGeometry g;
    rdt::SortDieMaps maps;
    rdt::SortResultBlocks blocks;
    qd::fuzz::FuzzDrive(g, maps, blocks);
    g.planes = data[0] & 1 ? 4 : 2;
    g.sectorsPerPage = 8;
    rdt::SortParseSettings s;
    s.toolDir = qd::fuzz::ToolDir();
    s.snText = "FUZZ";
    s.quiet = true;
    s.dumpRawFile = s.enEccInfo = true;
    rdt::SortParseResult r = rdt::ParseSortingResult(1, g, maps, blocks, s, reader);
    if ((data[0] & 0x1C) == 0) rdt::WriteSortingResultLog(1, g, maps, blocks, s, r);
    return 0;
}
