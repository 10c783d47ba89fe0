// Result blocks on the simulated drive: pages the sorting firmware would have
// left, written with the result-page codec.
#pragma once

#include "qdlib/platform/bytes.h"
#include "qdlib/records/rdt_result_pages.h"
#include "sim/nand.h"
#include "tests/proc/flash_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace qd::test {

// Options the host reads result pages with.
inline const sim::PageOptions kResultPageOptions{1, 1, 1, 0};

inline void ProgramResultPage(sim::NandArray& nand, const sim::DieAddress& die, uint16_t block, uint16_t page,
                              const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(nand.Program(die, block, page, kResultPageOptions, bytes), sim::kNandOk);
}

inline std::vector<uint8_t> InfoPageBytes(const rdt::RDT_INFO_PAGE& p, uint32_t pageBytes = 16384) {
    std::vector<uint8_t> b(pageBytes);
    EXPECT_TRUE(rdt::BuildInfoPage(p, b));
    return b;
}
inline std::vector<uint8_t> DifPageBytes(const rdt::RDT_DIF_PAGE& p, uint32_t pageBytes = 16384) {
    std::vector<uint8_t> b(pageBytes);
    EXPECT_TRUE(rdt::BuildDifPage(p, b));
    return b;
}
inline std::vector<uint8_t> BbPageBytes(const rdt::RDT_BB_PAGE& p, uint32_t pageBytes = 16384) {
    std::vector<uint8_t> b(pageBytes);
    EXPECT_TRUE(rdt::BuildBbPage(p, b));
    return b;
}

// A vendor-command fault of the drive behind the port.
inline void AddVendorFault(FlashWorld& f, uint8_t port, uint8_t code,
                           sim::FaultKind kind = sim::FaultKind::TransportError, int times = 1) {
    sim::FaultRule r;
    r.site = sim::FaultSite::Vendor;
    r.code = code;
    r.kind = kind;
    r.times = times;
    f.Faults(port).Add(r);
}

// An info page for die (channel, ce) with the given directory.
inline rdt::RDT_INFO_PAGE MakeInfo(uint8_t channel, uint8_t ce, std::vector<rdt::RDT_DIRECTORY_ENTRY> dir) {
    rdt::RDT_INFO_PAGE p;
    p.idText = "SN-TEST-0001";
    p.channel = channel;
    p.ce = ce;
    p.directory = std::move(dir);
    return p;
}

// The die-info pages of one die by which its own record alone judges it: a
// clean page of another die's record (another channel's, the other LUN's of
// the same channel and bank) says nothing of the die, and a page that lost
// its record past the page's end never passes it.
struct OwnRecordCase {
    const char* name;
    std::vector<std::vector<rdt::RDT_DIE_RECORD>> pages; // the records of each die-info page
    int capped; // the page whose last record lies past its end, -1 none
    bool judged;
};
inline std::vector<OwnRecordCase> OwnRecordCases(const rdt::RDT_DIE_RECORD& own,
                                                 const rdt::RDT_DIE_RECORD& otherChannel,
                                                 const rdt::RDT_DIE_RECORD& otherLun) {
    return {
        {"another channel's record, then the die's own past the second page's end", {{otherChannel}, {own}}, 1,
         false},
        {"the other LUN's record, then the die's own past the page's end", {{otherLun, own}}, 0, false},
        {"the die's own record, then the other LUN's", {{own, otherLun}}, -1, true},
        {"another channel's record only", {{otherChannel}}, -1, false},
    };
}
// Puts the last of a built die-info page's one or two records past the
// page's end: a lone record moves to the end, of two the second lies a page
// further.
inline void PutLastRecordPastTheEnd(std::vector<uint8_t>& page, std::size_t records) {
    if (records == 1)
        PutLe16(&page[rdt::dif::FIRST_RECORD], static_cast<uint16_t>(page.size() - 100));
    else
        PutLe16(&page[rdt::dif::RECORD_STRIDE], static_cast<uint16_t>(page.size()));
}

} // namespace qd::test
