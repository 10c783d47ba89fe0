// Generate, parse, generate again: the parsers read back what the generators
// wrote, byte for byte.
#include "remap_fixture.h"

#include <gtest/gtest.h>

using namespace remap;
using namespace remap::test;

namespace {

// The generated pages of one kind, one after the other (as the table page
// reader hands them over).
std::vector<uint8_t> Concat(const Remap& rm, const RemapPages& pages, int base, unsigned channels) {
    // The buffer starts zeroed and always holds one full page per channel, so a page that
    // pages.Get does not have stays all zero and page li still begins at li * PageBytes().
    std::vector<uint8_t> v(rm.PageBytes() * channels, 0);
    for (unsigned li = 0; li < channels; ++li)
        if (const uint8_t* p = pages.Get(base + static_cast<int>(li)))
            std::copy_n(p, rm.PageBytes(), v.begin() + static_cast<std::ptrdiff_t>(li * rm.PageBytes()));
    return v;
}

// Three tables go through the same loop: generate into first, parse into the empty back, generate
// from back into second. Comparing the lists shows what the parsers understood; comparing the
// pages also catches what both sides could lose alike. Both values of bMarkerSet run.
TEST(TableRoundTrip, DefectRemapAndVirtualPagesReadBackByteForByte) {
    for (uint8_t set : {0, 1}) {
        PreformatParam p = SmallParam(2, 2, 1, 4, 64);
        p.bPageSector = 4;
        p.bMarkerSet = set;
        p.MPFwChannelSet[0] = 1; // crossed channel and CE maps
        p.MPFwChannelSet[1] = 0;
        p.MPFwBankSet[0] = 1;
        p.MPFwBankSet[1] = 0;
        Remap rm(&p);
        // One entry for each pairing of 0 and 1 in the second and third arguments; their number is
        // the 4 that wRM_ParseDefectTable must return.
        DefectList list{Bad(5, 0, 0, 0x1), Bad(9, 0, 1, 0xC), Bad(12, 1, 0, 0x8), Bad(3, 1, 1, 0x2)};
        _VectorInfo vi;
        Prepare(rm, list, vi);
        // The third field repeats the first two list indexes as first * 32 + second, and the
        // fourth repeats the last index: [1][0][3] below holds 1 * 32 + 0 = 32 and 3.
        vi.aRemapList[0][1][2] = {{40, 9, 0 * 32 + 1, 2}, {41, 10, 0 * 32 + 1, 2}};
        vi.aRemapList[1][0][3] = {{50, 12, 1 * 32 + 0, 3}};
        vi.aVirtRemapList[1][1] = {{200, 13, 1 * 32 + 1, 1}};
        vi.aReserveList[1][0][3] = {{60, RMP_NO_BAD, 1 * 32 + 0, 3}};

        RemapPages first;
        RemapTableCounts counts;
        rm.vRM_GenDefectTable(vi, first);
        rm.vRM_GenRemapTable(vi, first, counts);
        rm.vRM_GenVirtualRemapTable(vi, first, counts);

        _VectorInfo back;
        std::vector<uint32_t> words(kDefectListWords, 0);
        const auto defect = Concat(rm, first, PA_DEFECT, 2);
        const auto remapPages = Concat(rm, first, PA_REMAP, 2);
        const auto virt = Concat(rm, first, PA_VREMAP, 2);
        rm.vRM_ParseRemapTable(remapPages.data(), 2, back);
        rm.vRM_ParseVirtRemapTable(virt.data(), 2, back);
        EXPECT_EQ(rm.wRM_ParseDefectTable(defect.data(), 2, words.data(), back), 4);
        EXPECT_EQ(back.aRemapList, vi.aRemapList) << int(set);
        EXPECT_EQ(back.aDefectList, vi.aDefectList) << int(set);
        // The size is asserted, not just expected, because the next line reads element 0.
        ASSERT_EQ(back.aVirtRemapList[1][1].size(), 1u);
        EXPECT_EQ(back.aVirtRemapList[1][1][0].wBad, 13);

        // Reserve entries are not parsed: they come from the build.
        back.aReserveList = vi.aReserveList;
        // Taken from vi as well, so that the second generation does not depend on the parsers
        // having filled it.
        back.abVirtualInfo = vi.abVirtualInfo;
        RemapPages second;
        RemapTableCounts counts2;
        rm.vRM_GenDefectTable(back, second);
        rm.vRM_GenRemapTable(back, second, counts2);
        rm.vRM_GenVirtualRemapTable(back, second, counts2);
        // Two pages of each kind, the same two that Concat handed to the parsers.
        for (int e = 0; e < 2; ++e) {
            EXPECT_EQ(second.page[PA_DEFECT + e], first.page[PA_DEFECT + e]) << e;
            EXPECT_EQ(second.page[PA_REMAP + e], first.page[PA_REMAP + e]) << e;
            EXPECT_EQ(second.page[PA_VREMAP + e], first.page[PA_VREMAP + e]) << e;
        }
    }
}

} // namespace
