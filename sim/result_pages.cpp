/*
 * Builds the page images of a die's result block and programs them into the simulated NAND.
 * RdtResultPages and OldResultPages each turn a spec into a list of logically numbered pages
 * without touching the NAND, and WriteResultPages then places such a list through a
 * logical-to-physical map. MarkFactoryBad prepares the bitmap bytes that an OldResultSpec carries
 * as its factory area. A block takes one complete list, because each write starts by erasing it.
 */
#include "sim/result_pages.h"

#include "qdlib/platform/bytes.h"

#include <algorithm>
#include <cstring>

namespace qd::sim {

namespace {
const PageOptions kResultOptions{1, 1, 1, 0};
} // namespace

// Pages are programmed one by one in list order, and a failure returns at once without rolling
// back: the block is then already erased and may hold the pages before the failing one.
bool WriteResultPages(NandArray& nand, const DieAddress& die, uint16_t block, std::span<const uint16_t> pageMap,
                      const std::vector<ResultPage>& pages) {
    const NandGeometry& g = nand.Geometry();
    if (nand.Erase(die, block) != kNandOk) return false;
    for (const ResultPage& p : pages) {
        if (p.logical >= pageMap.size()) return false;
        const uint16_t physical = pageMap[p.logical];
        if (physical >= g.pages) return false;
        std::vector<uint8_t> bytes(p.bytes);
        bytes.resize(g.pageBytes, 0);
        if (nand.Program(die, block, physical, kResultOptions, bytes) != kNandOk) return false;
        if (p.unreadable) nand.MakeUncorrectable(die, block, physical);
    }
    return true;
}

bool RdtResultPages(const RdtResultSpec& spec, uint32_t pageBytes, std::vector<ResultPage>& out) {
    out.clear();
    rdt::RDT_INFO_PAGE info = spec.info;
    info.directory.clear();
    // Page 0 is reserved empty, because its directory is complete only after the other pages are
    // placed. It also makes out.size() the logical number of the next page.
    out.push_back({0, {}, false});
    auto add = [&](uint8_t type, const auto& list, auto build) {
        if (list.empty()) return true;
        // The entry is written before its pages, so out.size() is the first page of this kind.
        // With two die-information pages and one factory page the entries are {DIR_DIE_INFO, 2, 1}
        // and {DIR_FACTORY_BB, 1, 3}.
        info.directory.push_back({type, static_cast<uint8_t>(list.size()), static_cast<uint16_t>(out.size())});
        for (const auto& content : list) {
            ResultPage p{static_cast<uint16_t>(out.size()), std::vector<uint8_t>(pageBytes, 0), false};
            if (!build(content, p.bytes)) return false;
            out.push_back(std::move(p));
        }
        return true;
    };
    // The chain stops at the first page that cannot be built, and out then keeps the pages made so
    // far with page 0 still empty.
    const bool ok =
        add(rdt::DIR_DIE_INFO, spec.dif, [](const rdt::RDT_DIF_PAGE& p, std::span<uint8_t> b) { return rdt::BuildDifPage(p, b); }) &&
        add(rdt::DIR_FACTORY_BB, spec.factory, [](const rdt::RDT_BB_PAGE& p, std::span<uint8_t> b) { return rdt::BuildBbPage(p, b); }) &&
        add(rdt::DIR_TEST_BB, spec.test, [](const rdt::RDT_BB_PAGE& p, std::span<uint8_t> b) { return rdt::BuildBbPage(p, b); }) &&
        add(rdt::DIR_ALL_BB, spec.all, [](const rdt::RDT_BB_PAGE& p, std::span<uint8_t> b) { return rdt::BuildBbPage(p, b); }) &&
        add(rdt::DIR_ECC, spec.ecc, [](const rdt::RDT_ECC_PAGE& p, std::span<uint8_t> b) { return rdt::BuildEccPage(p, b); }) &&
        add(rdt::DIR_ERRORS, spec.errors, [](const rdt::RDT_ERR_PAGE& p, std::span<uint8_t> b) { return rdt::BuildErrPage(p, b); });
    if (!ok) return false;
    out[0].bytes.assign(pageBytes, 0);
    return rdt::BuildInfoPage(info, out[0].bytes);
}

void MarkFactoryBad(std::vector<uint8_t>& area, unsigned channel, unsigned bank, unsigned planes, uint16_t unit,
                    uint8_t planeBits) {
    // A section is 750 bytes and eight of them fill a channel's 6000. Channel 1, bank 2 starts at
    // 7500; unit 5 with two planes and plane 1 bad is block 11, so bit 3 of area[7501] is set.
    const std::size_t section = channel * 6000u + bank * 750u;
    for (unsigned p = 0; p < planes && p < 8; ++p) {
        if (!(planeBits >> p & 1)) continue;
        const std::size_t block = std::size_t{unit} * planes + p;
        const std::size_t at = section + block / 8;
        // A block number of 6000 or more would fall into the next bank's section, so it is
        // skipped.
        if (block / 8 >= 750) continue;
        // The area grows only to the highest marked byte, and that length decides how many factory
        // pages OldResultPages emits.
        if (area.size() <= at) area.resize(at + 1, 0);
        area[at] = static_cast<uint8_t>(area[at] | 1u << (block % 8));
    }
}

std::vector<ResultPage> OldResultPages(const OldResultSpec& spec, uint32_t pageBytes) {
    std::vector<ResultPage> out;
    // The reference points into the last element of out, and the next call may move the elements,
    // so each page is filled before another is requested.
    auto page = [&](uint16_t logical) -> std::vector<uint8_t>& {
        out.push_back({logical, std::vector<uint8_t>(pageBytes, 0), false});
        return out.back().bytes;
    };
    {
        std::vector<uint8_t>& bb = page(0);
        std::memcpy(bb.data(), "BB", 2);
        // The tag and the count take the first four bytes, so a 4096-byte page holds 1023 entries;
        // further ones are dropped.
        const std::size_t n = std::min<std::size_t>(spec.bad.size(), pageBytes / 4 - 1);
        PutLe16(&bb[2], static_cast<uint16_t>(n));
        for (std::size_t k = 1; k <= n; ++k) {
            PutLe16(&bb[4 * k], spec.bad[k - 1].unit);
            bb[4 * k + 2] = spec.bad[k - 1].planes;
        }
    }
    std::vector<uint8_t> errors;
    for (const auto& r : spec.errors) errors.insert(errors.end(), r.begin(), r.end());
    if (spec.endRecord) {
        std::array<uint8_t, 16> end{};
        end[0] = 0xAA;
        errors.insert(errors.end(), end.begin(), end.end());
    }
    const auto pagesFor = [pageBytes](std::size_t bytes) {
        // Rounds up: 5000 bytes on 4096-byte pages need 2 pages, and no bytes need none.
        return static_cast<uint16_t>((bytes + pageBytes - 1) / pageBytes);
    };
    const uint16_t e = pagesFor(errors.size()), f = pagesFor(spec.factory.size());
    {
        std::vector<uint8_t>& mark = page(2);
        std::memcpy(mark.data(), "SORT", 4);
        // The last offset written is 5180, so a smaller page carries just the "SORT" tag.
        if (pageBytes > 5180) {
            PutLe16(&mark[5140], e);
            PutLe16(&mark[5144], f);
            mark[5178] = spec.tagBank;
            mark[5179] = spec.tagChannel;
            mark[5180] = spec.tagDie;
        }
    }
    // Error pages start at 3, factory pages at 7 and the whole-info page is 15, which leaves room
    // for four error and eight factory pages.
    for (uint16_t i = 0; i < e; ++i) {
        std::vector<uint8_t>& p = page(static_cast<uint16_t>(3 + i));
        const std::size_t from = std::size_t{i} * pageBytes;
        std::copy_n(errors.begin() + static_cast<std::ptrdiff_t>(from), std::min<std::size_t>(pageBytes, errors.size() - from), p.begin());
    }
    for (uint16_t i = 0; i < f; ++i) {
        std::vector<uint8_t>& p = page(static_cast<uint16_t>(7 + i));
        const std::size_t from = std::size_t{i} * pageBytes;
        std::copy_n(spec.factory.begin() + static_cast<std::ptrdiff_t>(from),
                    std::min<std::size_t>(pageBytes, spec.factory.size() - from), p.begin());
    }
    {
        std::vector<uint8_t>& whole = page(15);
        if (80u + spec.tagDie < pageBytes) whole[80 + spec.tagDie] = spec.wholeResult;
    }
    {
        std::vector<uint8_t>& info = page(16);
        std::memcpy(info.data(), "DIE INFO", 8);
    }
    return out;
}

} // namespace qd::sim
