// Result blocks placed page by page: what a test or the simulated sorting
// firmware writes into a die's result block, in either family the host
// reads: the RDT pages (info page with directory, die information, bad-block
// lists, ECC and error pages) or the older family ("BB" bad-block page,
// "SORT" mark page, error, factory, whole-info and die-info pages). Both
// start at logical page 0, so one block holds one family.
#pragma once

#include "qdlib/records/rdt_result_pages.h"
#include "sim/nand.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qd::sim {

// One page of a result block: its logical number, its bytes (padded or cut
// to the page) and whether every read of it fails.
struct ResultPage {
    uint16_t logical = 0;
    std::vector<uint8_t> bytes;
    bool unreadable = false;
};

// Erases the block and programs the pages through pageMap (logical ->
// physical) with the result pages' options; unreadable pages read
// uncorrectable. False when a page lies outside the map or the block.
bool WriteResultPages(NandArray& nand, const DieAddress& die, uint16_t block, std::span<const uint16_t> pageMap,
                      const std::vector<ResultPage>& pages);

// The RDT family of one die: page 0 the info page whose directory names the
// pages that follow, in this order (an empty kind has no entry).
struct RdtResultSpec {
    rdt::RDT_INFO_PAGE info; // its directory is built here
    std::vector<rdt::RDT_DIF_PAGE> dif;
    std::vector<rdt::RDT_BB_PAGE> factory, test, all;
    std::vector<rdt::RDT_ECC_PAGE> ecc;
    std::vector<rdt::RDT_ERR_PAGE> errors;
};
// False when a page does not fit pageBytes.
bool RdtResultPages(const RdtResultSpec& spec, uint32_t pageBytes, std::vector<ResultPage>& out);

// The older family of one die.
struct OldResultSpec {
    struct Bad {
        uint16_t unit = 0;
        uint8_t planes = 0; // bit p: plane p bad
    };
    std::vector<Bad> bad;          // the "BB" page
    uint8_t tagChannel = 0, tagBank = 0, tagDie = 0;
    uint8_t wholeResult = 0;       // byte 80 + tag die of the whole-info page
    std::vector<uint8_t> factory;  // the factory area from its start (bitmaps of every die)
    std::vector<std::array<uint8_t, 16>> errors;
    bool endRecord = true;         // an 0xAA record after the errors
};
// Factory area bytes marking (unit, plane) bad for the die (channel, bank)
// sections at channel x 6000 + bank x 750: block unit x planes + p is bit
// (block mod 8) of byte block div 8 of the section.
void MarkFactoryBad(std::vector<uint8_t>& area, unsigned channel, unsigned bank, unsigned planes, uint16_t unit,
                    uint8_t planeBits);
std::vector<ResultPage> OldResultPages(const OldResultSpec& spec, uint32_t pageBytes);

} // namespace qd::sim
