// Figures of the result window's "ECC Info" tab: what the error-bit list of
// a parse says about one die (its collected maximum error bits, their
// largest value and histogram) and the three threshold filters over the
// per-die histogram table. Memory only; no drive access.
#pragma once

#include "sorting/sort_result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rdt {

// The value collection holds at most this many values.
constexpr std::size_t ECC_COLLECTION_MAX = 8192;
// Values from here up never become the maximum.
constexpr uint8_t ECC_MAX_LIMIT = 248;
// Cells past the collected values show this.
constexpr uint8_t ECC_FILL = 250;

struct EccDieFigures {
    std::vector<uint8_t> values;                    // per matching element, planes 0..planes-1
    bool cut = false;                               // more values than the collection holds (traced)
    uint8_t maxErrorBit = 0;                        // largest value below 248
    uint16_t maxErrorBitCount = 0;                  // histogram[maxErrorBit]
    std::array<uint16_t, ECC_VALUES> histogram{};   // the last matching element's counters; zero when none matches
};
// SetECCInfo2UI's figures for die (channel, bank, LUN).
EccDieFigures EccFiguresOf(const std::vector<_ECCErrorBitMessage>& list, unsigned planes, uint8_t channel,
                           uint8_t bank, uint8_t lun);
// Row of the per-die histogram table (SortParseResult::eccHistogram) for a
// die: (LUN x MaxPhyBank + bank) x MaxPhyChannel + channel, so LUNs of one
// bank keep rows of their own; 255 when the die lies outside the geometry.
uint8_t EccDieIndex(const SortGeometry& g, unsigned channel, unsigned bank, unsigned lun);

enum class EccFilter : uint8_t { Greater, Less, Equal };
// A filter's threshold from its edit: an integer 0..255, else nullopt (the
// conversion error of the window).
std::optional<uint8_t> EccThreshold(const std::string& text);
// Count of units above, below or at the threshold for die index d (16-bit
// sum; Equal at 255 counts 0).
uint16_t EccFilterCount(const std::array<std::array<uint16_t, ECC_VALUES>, 64>& table, uint8_t dieIndex,
                        EccFilter f, uint8_t threshold);
// The memo line of a filter: the combo indexes, threshold, count and
// percentage count x 100 div (blocks div LUNs).
std::string EccFilterLine(EccFilter f, unsigned channel, unsigned bank, unsigned lun, uint8_t threshold,
                          uint16_t count, const SortGeometry& g);

} // namespace rdt
