#include "sorting/result_blocks.h"

// Talks to the drive only through the sorting folder's page reader.
int FindSortSerial(int port, unsigned char* page) {
    for (int block = 0; block < 4; ++block)
        if (rdt::ReadResultPage(port, block, page) && rdt::HasMark(page)) return page[1];
    return -1;
}

// Its own helper of the same name as the library's is not the library's.
namespace {
bool ReadPage(int, int, unsigned char*) {
    return false;
}
} // namespace

bool Blank(int port, unsigned char* page) {
    return !ReadPage(port, 0, page);
}
