// libFuzzer target: Save Log's reader of the older result family over pages
// taken from the input (tests/fuzz/result_pages_input.h).
#include "sorting/save_log.h"
#include "tests/fuzz/result_pages_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    qd::fuzz::FuzzDrive d(data, size, 32);
    rdt::SaveSortingResult(1, d.g, d.maps, d.blocks, d.settings, d.reader);
    return 0;
}
