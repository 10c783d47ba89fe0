#include "sorting/result_blocks.h"

namespace {
bool ReadPage(int port, int block, unsigned char* page) {
    return VP_ReadPage(port, 0, 0, block, 0, page) == 1;
}
} // namespace

namespace rdt {
// It reaches the drive through a helper of its own file.
bool ReadResultPage(int port, int block, unsigned char* page) {
    return ReadPage(port, block, page);
}
bool HasMark(const unsigned char* page) {
    return page[0] == 'R';
}
} // namespace rdt
