#include "diskscope/erase_count.h"

#include "qdlib/platform/bytes.h"

#include <cstdio>
#include <utility>

Lines EraseCountLines(std::span<const uint8_t> counts, const EraseCountGeometry& g,
                      const uint16_t* badUnitMap) {
    Lines out;
    if (g.diePerCe == 0 || g.planes == 0 || g.banks == 0) return out;
    const uint32_t ces = uint32_t{g.banks} * g.diePerCe;
    std::string head = "CH/CE\t";
    char cell[48];
    for (uint32_t k = 0; k < ces; ++k)
        for (uint32_t l = 0; l < g.channels; ++l) {
            std::snprintf(cell, sizeof cell, "[%u]/[%u]\t", l, k);
            head += cell;
        }
    const uint32_t units = std::min<uint32_t>(g.blocks / g.diePerCe / g.planes, counts.size() / 4);
    out.reserve(size_t{units} + 1);
    out.push_back(std::move(head));
    for (uint32_t m = 0; m < units; ++m) {
        std::snprintf(cell, sizeof cell, "%04u\t", m);
        const uint32_t word = qd::GetLe32(&counts[4 * size_t{m}]);
        // Room for the whole line at once: "X\t" per cell, or at most 13
        // characters of a count.
        std::string line;
        line.reserve(std::size_t{8} + std::size_t{word == 0xFFFFFFFFu ? 2u : 13u} * ces * g.channels);
        line = cell;
        // One count for the whole line: its two cell texts are made once.
        char plain[16], marked[16];
        std::snprintf(plain, sizeof plain, "%u\t", word);
        std::snprintf(marked, sizeof marked, "[%u]\t", word);
        for (uint32_t k = 0; k < ces; ++k)
            for (uint32_t l = 0; l < g.channels; ++l) {
                if (word == 0xFFFFFFFFu) {
                    line += "X\t";
                    continue;
                }
                // The map covers 8 channels, 8 CEs and 4096 units.
                const bool bad = badUnitMap && l < 8 && k < 8 && m < 4096 &&
                                 badUnitMap[size_t{l} * 32768 + size_t{k} * 4096 + m] == 1;
                line += bad ? marked : plain;
            }
        out.push_back(std::move(line));
    }
    return out;
}
