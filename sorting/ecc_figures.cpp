/*
 * Computes the error-bit figures of one die and the texts and counts of the threshold filters. One
 * part walks a parse's message list and collects the values of the matching die. The other finds
 * the die's row in a 64-row histogram table, sums the counters on one side of a threshold and
 * formats the count with its percentage. The functions share no state; a die index of 255 is how
 * the index function tells the count function that there is no row.
 */
#include "sorting/ecc_figures.h"

#include "qdlib/platform/trace.h"
#include "sorting/rdt_text.h"

#include <charconv>

namespace rdt {

EccDieFigures EccFiguresOf(const std::vector<_ECCErrorBitMessage>& list, unsigned planes, uint8_t channel,
                           uint8_t bank, uint8_t lun) {
    EccDieFigures f;
    // A request that matches nothing shows an empty histogram, not the
    // previous die's.
    const unsigned units = std::min<unsigned>(planes, ECC_UNITS);
    // Several elements may match one die: their values add up in list order, while the histogram
    // is replaced each time.
    for (const _ECCErrorBitMessage& m : list) {
        if (m.ucChannel != channel || m.ucBank != bank || m.ucLun != lun) continue;
        for (unsigned j = 0; j < units; ++j) {
            const uint8_t v = m.aMaxErrBit[j];
            // The cap limits the stored values alone; later ones still compete for the maximum
            // below. The cut flag also keeps the trace to one line.
            if (f.values.size() < ECC_COLLECTION_MAX) {
                f.values.push_back(v);
            } else if (!f.cut) {
                f.cut = true;
                DebugTrace("ECCInfo2UI - collection full at %d values\n", static_cast<int>(ECC_COLLECTION_MAX));
            }
            // Values of 248 and up are collected but never become the maximum: 3, 250 and 17 give
            // 17.
            if (v > f.maxErrorBit && v < ECC_MAX_LIMIT) f.maxErrorBit = v;
        }
        f.histogram = m.awErrBitCount;
    }
    f.maxErrorBitCount = f.histogram[f.maxErrorBit];
    return f;
}

uint8_t EccDieIndex(const SortGeometry& g, unsigned channel, unsigned bank, unsigned lun) {
    if (channel >= g.channels || bank >= g.banks || lun >= g.lunsPerCe) return 255;
    // With 4 channels and 2 banks, channel 3, bank 1, LUN 1 gives (1 * 2 + 1) * 4 + 3 = 15. An
    // index of 64 or more has no table row and also becomes 255.
    const unsigned index = (lun * g.banks + bank) * g.channels + channel;
    return index < 64 ? static_cast<uint8_t>(index) : 255;
}

std::optional<uint8_t> EccThreshold(const std::string& text) {
    // The edit's integer; values outside 0..255 would count another value
    // once cut to 8 bits.
    std::size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ') ++b;
    while (e > b && text[e - 1] == ' ') --e;
    int v = 0;
    const char* first = text.data() + b;
    const char* last = text.data() + e;
    // from_chars accepts no leading plus, so it is stepped over here. A lone "+" then leaves an
    // empty range and is refused.
    if (first != last && *first == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    // The whole text must be used up: " 12 " gives 12, while "12a", "0x10" and "256" give nullopt.
    if (first == last || ec != std::errc() || ptr != last || v < 0 || v > 255) return std::nullopt;
    return static_cast<uint8_t>(v);
}

uint16_t EccFilterCount(const std::array<std::array<uint16_t, ECC_VALUES>, 64>& table, uint8_t dieIndex,
                        EccFilter f, uint8_t t) {
    if (dieIndex >= 64) return 0;
    const auto& row = table[dieIndex];
    uint16_t sum = 0;
    switch (f) {
    case EccFilter::Greater:
        // The counter is unsigned, so a threshold of 255 starts at 256 and sums nothing; in 8 bits
        // it would wrap to 0 and count the whole row.
        for (unsigned v = unsigned{t} + 1; v < ECC_VALUES; ++v) sum = static_cast<uint16_t>(sum + row[v]);
        break;
    case EccFilter::Less:
        for (unsigned v = 0; v < t && v < ECC_VALUES; ++v) sum = static_cast<uint16_t>(sum + row[v]);
        break;
    case EccFilter::Equal:
        // Value 255 has no counter.
        if (t < ECC_VALUES) sum = row[t];
        break;
    }
    return sum;
}

std::string EccFilterLine(EccFilter f, unsigned channel, unsigned bank, unsigned lun, uint8_t threshold,
                          uint16_t count, const SortGeometry& g) {
    const unsigned perLun = g.lunsPerCe ? g.blocks / g.lunsPerCe : 0;
    // Integer percentage, as the memo always showed it.
    const double percent = perLun ? static_cast<double>(unsigned{count} * 100u / perLun) : 0.0;
    const char* format =
        f == EccFilter::Greater
            ? "ChNo %d ,BankNo %d, lun %d, Greater then Error Bit(0x%02X) have %d block, %.5f%%  \n"
        : f == EccFilter::Less ? "ChNo %d ,BankNo %d, lun %d,Less then Error Bit(0x%02X) have %d block, %.5f%%  \n"
                               : "ChNo %d ,BankNo %d, lun %d,Equal to Error Bit(0x%02X) have %d block, %.5f%%  \n";
    std::string out;
    AppendF(out, format, channel, bank, lun, threshold, count, percent);
    return out;
}

} // namespace rdt
