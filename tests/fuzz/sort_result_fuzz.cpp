// libFuzzer target: the result window's parse and its log writer over result
// pages taken from the input (tests/fuzz/result_pages_input.h). Byte 0 bits
// 2-4 all clear also run the log writer.
#include "tests/fuzz/result_pages_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    qd::fuzz::FuzzDrive d(data, size, 8);
    d.settings.dumpRawFile = d.settings.enEccInfo = true;
    rdt::SortParseResult r = rdt::ParseSortingResult(1, d.g, d.maps, d.blocks, d.settings, d.reader);
    if ((data[0] & 0x1C) == 0) rdt::WriteSortingResultLog(1, d.g, d.maps, d.blocks, d.settings, r);
    return 0;
}
