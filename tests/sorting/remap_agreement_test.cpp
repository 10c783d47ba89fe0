// The fast list kernels against the literal ones: the remap steps on random
// defect lists must leave identical working sets, results, buffers and logs.
#include "remap_fixture.h"
#include "remap_literal.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

using namespace remap;
using namespace remap::test;

namespace {

// Holds what a core run leaves behind outside the working set, copied out so that two runs can be
// compared after their Remap objects are gone. The working set itself stays with the caller, who
// passes a _VectorInfo to RunCore and compares the pair with ExpectSameWorkingSet.
struct Outcome {
    bool verdict = false;
    std::vector<uint32_t> list;
    PreformatResult result;
    std::array<uint8_t, kRatioBufferBytes> ratio{};
    std::string trace;
    std::string text;
};

// Runs the core once on private state: a new Remap, a new trace and a copy of the input. Two calls
// with the same input share nothing but the parameters, so a difference between their outcomes
// points at the kernels.
Outcome RunCore(const PreformatParam& p, const DefectList& input, const RemapKernels& kernels,
                _VectorInfo& vi) {
    Outcome o;
    qd::test::TraceCapture trace;
    Remap rm(&p);
    rm.SetKernels(kernels);
    DefectList list = input;
    // The zero fill matters because o.text is later read as a C string: it comes out empty if the
    // run writes no text.
    std::vector<char> text(1 << 16, '\0');
    o.verdict = rm.bRM_RunRemapCore(list.data(), vi, o.ratio.data(), text.data(), text.size());
    // Read back after the run, since the core gets the list as writable memory and both kernel
    // sets must leave the same words in it.
    o.list = list.words;
    o.result = rm.Result();
    o.trace = trace.All();
    o.text = text.data();
    return o;
}

void ExpectSameWorkingSet(const _VectorInfo& a, const _VectorInfo& b) {
    EXPECT_EQ(a.aDefectList, b.aDefectList);
    EXPECT_EQ(a.aExtDefectList, b.aExtDefectList);
    EXPECT_EQ(a.vSuperBlockBadInfo, b.vSuperBlockBadInfo);
    EXPECT_EQ(a.vExtSuperBlockBadInfo, b.vExtSuperBlockBadInfo);
    EXPECT_EQ(a.aRemapList, b.aRemapList);
    EXPECT_EQ(a.aVirtRemapList, b.aVirtRemapList);
    EXPECT_EQ(a.aReserveList, b.aReserveList);
    EXPECT_EQ(a.aSuperDieGroup, b.aSuperDieGroup);
    EXPECT_EQ(a.abVirtualInfo, b.abVirtualInfo);
    EXPECT_EQ(a.wMaxBadPerPlane, b.wMaxBadPerPlane);
    EXPECT_EQ(a.awLaterReserveBU, b.awLaterReserveBU);
}

// A defect list with single-plane defects, dead dies, whole bad units and
// repeated words of one defect (so the merge has work).
DefectList RandomList(std::mt19937& rng, const PreformatParam& p, unsigned words) {
    DefectList list;
    const unsigned units = Remap(&p).UnitCount();
    const uint8_t all = static_cast<uint8_t>((1u << p.ucPlanes) - 1);
    // The distributions include both ends, hence the - 1 on channel, CE, LUN and plane. The unit
    // range ends at units + 3, so four numbers at or past UnitCount() can be drawn and the kernels
    // also meet units outside the die.
    std::uniform_int_distribution<unsigned> unit(0, units + 3), ch(0, p.MaxPhyChannel - 1u),
        ce(0, p.MaxPhyBank - 1u), lun(0, p.ucDiePerCE - 1u), kind(0, 9), plane(0, p.ucPlanes - 1u);
    std::vector<uint32_t> made;
    for (unsigned i = 0; i < words; ++i) {
        const unsigned k = kind(rng);
        // A cleared bit marks a bad plane: with 4 planes and plane 0 drawn, the mask is 0x0F &
        // ~0x01 = 0x0E. Kind 0 then clears the whole mask, kind 1 clears a second bit or the same
        // one again, kind 2 sets the full mask, and kinds 4 to 9 keep the single defect.
        uint8_t mask = static_cast<uint8_t>(all & ~(1u << plane(rng)));
        if (k == 0) mask = 0;
        if (k == 1) mask = static_cast<uint8_t>(mask & ~(1u << plane(rng)));
        if (k == 2) mask = all;
        uint32_t w = GDP_BB_ENTRY::Make(static_cast<uint16_t>(unit(rng)), mask, static_cast<uint8_t>(ce(rng)),
                                        static_cast<uint8_t>(lun(rng)), static_cast<uint8_t>(ch(rng)));
        // Kind 3 repeats an earlier word with one more plane bit cleared; the mask starts at bit
        // 16 of the word. A mask of 0x0E with plane 2 drawn becomes 0x0A. If that plane was
        // already clear, the repeat is an exact duplicate.
        if (k == 3 && !made.empty()) w = made[rng() % made.size()] & ~(1u << (16 + plane(rng)));
        // A zero word is dropped, not replaced, so `words` is an upper limit and the list can come
        // out shorter.
        if (w == 0) continue;
        made.push_back(w);
        list.Add(w);
    }
    return list;
}

// One named variation of the base parameters. The setter is a plain function pointer, so the
// lambdas in the table cannot capture.
struct Config {
    const char* name;
    void (*set)(PreformatParam&);
};

// Shared by both kernel tests on the small fixture. The setters run on top of the base parameters
// and change just the fields they name. The entry "super-die groups" is also looked up by its name
// in the geometry test, so renaming it affects that test.
const Config kConfigs[] = {
    {"normal insert + virtual", [](PreformatParam& p) { p.EnPartialTbl = 0; }},
    {"normal, filter 3",
     [](PreformatParam& p) {
         p.RemapFilter = 3;
         p.RemapThreshold = 4;
         p.wVirtBoundaryBU = 8;
     }},
    {"normal, ranged insert, fill 2",
     [](PreformatParam& p) {
         p.MptFunBitMap = 1;
         p.wVirtBoundaryBU = 60;
         p.PerPlaneBad = 2;
     }},
    {"partial boundary + second remap",
     [](PreformatParam& p) {
         p.EnPartialTbl = 1;
         p.PartialRemapPolicy = 1;
         p.RmpPartialTHR = 3;
         p.wFW_BLKQnty = 4;
     }},
    {"partial policy 2, second remap",
     [](PreformatParam& p) {
         p.EnPartialTbl = 1;
         p.PartialRemapPolicy = 2;
         p.RmpPartialTHR = 6;
         p.dwNeedDataBU = 20;
     }},
    {"partial-good",
     [](PreformatParam& p) {
         p.EnPartialTbl = 1;
         p.PartialRemapPolicy = 3;
         p.RmpPartialTHR = 6;
         p.RmpAllGoodBlockTHR = 700;
         p.dwNeedDataBU = 80;
     }},
    {"super-die groups",
     [](PreformatParam& p) {
         // The fields move together: two LUNs on 2 channels x 2 CEs give 8 dies, and wBlocks
         // doubles with the LUN count. The LUN offset 0x100 lies above the 128 units of a LUN,
         // which keeps the block numbers of the two LUNs apart.
         p.ucDiePerCE = 2;
         p.bDieNumCount = 8;
         p.wBlocks = static_cast<uint16_t>(p.wBlocks * 2);
         p.EnSuperDie = 1;
         p.wLunUnitOffset = 0x100;
         p.EnPartialTbl = 1;
         p.SuperDieGroup = 2;
         p.PartialRemapPolicy = 3;
         p.RmpPartialTHR = 8;
         p.RmpAllGoodBlockTHR = 600;
         p.bAppendStateMap = 1;
     }},
    {"no remap table",
     [](PreformatParam& p) {
         p.bEnRemapTbl = 0;
         p.SortMaxBadBlockPerPlane = 40;
         p.PerPlaneBad = 1;
     }},
    {"eight planes",
     [](PreformatParam& p) {
         p.ucPlanes = 8;
         // Twice the planes need twice the blocks to keep the same number of units.
         p.wBlocks = static_cast<uint16_t>(p.wBlocks * 2);
     }},
};

} // namespace

TEST(RemapAgreement, FastAndLiteralKernelsGiveIdenticalBuilds) {
    for (const Config& c : kConfigs)
        for (unsigned seed = 1; seed <= 4; ++seed) {
            PreformatParam p = SmallParam(2, 2, 1, 4, 128);
            p.DefPercentage = 300;
            c.set(p);
            std::string why;
            // Rejected parameters would say nothing about the kernels, so the test ends here with
            // the reason instead of comparing two refusals.
            ASSERT_TRUE(Remap(&p).bRM_CheckParam(&why)) << c.name << ": " << why;
            std::mt19937 rng(seed);
            const DefectList list = RandomList(rng, p, 60 + 40 * seed);
            _VectorInfo fastVi, literalVi;
            const Outcome fast = RunCore(p, list, FastKernels(), fastVi);
            const Outcome slow = RunCore(p, list, literal::Kernels(), literalVi);
            // Set after the runs and before the comparisons, so that a failure in
            // ExpectSameWorkingSet also names the configuration and seed needed to repeat it.
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            EXPECT_EQ(fast.verdict, slow.verdict);
            EXPECT_EQ(fast.list, slow.list);
            EXPECT_EQ(fast.result, slow.result);
            EXPECT_EQ(fast.ratio, slow.ratio);
            EXPECT_EQ(fast.trace, slow.trace);
            EXPECT_EQ(fast.text, slow.text);
            ExpectSameWorkingSet(fastVi, literalVi);
            // The runs did real work.
            EXPECT_FALSE(fastVi.vSuperBlockBadInfo.empty());
        }
}

TEST(RemapCore, RefusedInputStopsBeforeAnyStep) {
    qd::test::TraceCapture trace;
    PreformatParam p = SmallParam(2, 4, 2);
    // CE 1 of LUN 2 with 4 CEs per LUN gives logical CE 1 + 2 x 4 = 9, while 4 CEs x 2 LUNs number
    // 0 to 7.
    DefectList list{Bad(3, 1, 1, 1, 4, 2)}; // logical CE 9
    _VectorInfo vi;
    std::array<uint8_t, kRatioBufferBytes> ratio{};
    Remap rm(&p);
    EXPECT_FALSE(rm.bRM_RunRemapCore(list.data(), vi, ratio.data()));
    EXPECT_TRUE(
        trace.Contains("[ERROR] Remap input refused: defect word with a logical CE outside the arrays\n"));
    EXPECT_TRUE(vi.vSuperBlockBadInfo.empty());
    // Remap was given the address of p, so p is changed only after the last call on rm.
    p = SmallParam();
    p.SuperDieGroup = 0;
    Remap zero(&p);
    DefectList one{Bad(3, 1, 1, 1)};
    EXPECT_FALSE(zero.bRM_RunRemapCore(one.data(), vi, ratio.data()));
    // The defect of the second list is on channel 1, CE 1. An empty list there shows that the
    // refusal came before the defects were sorted into the working set.
    EXPECT_TRUE(vi.aDefectList[1][1].empty());
}

// Identifies the steps a mode runs by their trace lines: one text that must appear and one that
// belongs to another path and must not.
TEST(RemapCore, StepsByMode) {
    struct Case {
        const char* name;
        void (*set)(PreformatParam&);
        const char* seen;
        const char* absent;
    } cases[] = {
        {"normal", [](PreformatParam&) {}, "===Virtual Info RAW===", "Remap Process State Map"},
        {"partial policy 1, threshold 0: insert",
         [](PreformatParam& p) {
             p.EnPartialTbl = 1;
             p.PartialRemapPolicy = 1;
         },
         "Second Remap Process State Map", "Boundary BU"},
        {"partial policy 1",
         [](PreformatParam& p) {
             p.EnPartialTbl = 1;
             p.PartialRemapPolicy = 1;
             // The nonzero threshold is the one difference from the case before, and it swaps the
             // insert path for the boundary path.
             p.RmpPartialTHR = 2;
         },
         "Boundary BU", "Virtual Info"},
        {"no remap table", [](PreformatParam& p) { p.bEnRemapTbl = 0; }, "Final Block State Map",
         "Remap Begin"},
    };
    for (const Case& c : cases) {
        qd::test::TraceCapture trace;
        PreformatParam p = SmallParam();
        // A limit of 1000 thousandths equals the full unit count, so the early ratio check does
        // not end the run before the steps of interest.
        p.DefPercentage = 1000;
        c.set(p);
        DefectList list{Bad(5, 0, 0, 1), Bad(9, 1, 1, 2), Bad(12, 0, 1, 3)};
        _VectorInfo vi;
        std::array<uint8_t, kRatioBufferBytes> ratio{};
        Remap rm(&p);
        // The verdict is ignored here; the test is about which steps ran.
        rm.bRM_RunRemapCore(list.data(), vi, ratio.data());
        EXPECT_TRUE(trace.Contains(c.seen)) << c.name;
        EXPECT_FALSE(trace.Contains(c.absent)) << c.name;
        // The virtual-unit bitmap must stay zero without a remap table and in partial mode. Normal
        // mode is left out, as it may set bits.
        if (!p.bEnRemapTbl || p.EnPartialTbl) {
            EXPECT_TRUE(std::all_of(vi.abVirtualInfo.begin(), vi.abVirtualInfo.end(),
                                    [](uint8_t b) { return b == 0; }));
        }
    }
}

namespace {

// A whole build into table buffers: what a drive receives.
struct Image {
    bool verdict = false;
    std::vector<uint8_t> tables, sector, param;
    std::vector<uint32_t> list;
    PreformatResult result;
    std::string trace;
};

// Runs the whole build into buffers owned by the returned Image. The text buffer is null with size
// 0, so the state map text is not compared on this path; RunCore covers it.
Image BuildImage(const PreformatParam& p, const DefectList& input, const RemapKernels& kernels) {
    Image im;
    // The zero fill makes bytes that neither run writes compare equal. The vectors must not be
    // resized again before the build returns, because it works on their data pointers.
    im.tables.resize(kTableSlots * kTableSlotBytes);
    im.sector.resize(kRatioBufferBytes);
    im.param.resize(kVirtualInfoBytes);
    qd::test::TraceCapture trace;
    Remap rm(&p);
    rm.SetKernels(kernels);
    DefectList list = input;
    im.verdict =
        rm.bRM_NewRemap(list.data(), {im.tables.data(), im.tables.size(), im.sector.data(), im.param.data()},
                        nullptr, 0, &im.result);
    im.list = list.words;
    im.trace = trace.All();
    return im;
}

void ExpectSameImage(const Image& fast, const Image& slow) {
    EXPECT_EQ(fast.verdict, slow.verdict);
    // Compared as one boolean, so a mismatch reports a single line and not the contents of the
    // buffers.
    EXPECT_TRUE(fast.tables == slow.tables);
    EXPECT_EQ(fast.sector, slow.sector);
    EXPECT_EQ(fast.param, slow.param);
    EXPECT_EQ(fast.list, slow.list);
    EXPECT_EQ(fast.result, slow.result);
    EXPECT_EQ(fast.trace, slow.trace);
}

} // namespace

TEST(RemapAgreement, FastAndLiteralKernelsGiveIdenticalTableImages) {
    auto build = BuildImage;
    // Counts the builds that succeeded, because two failing builds also agree. Nine configurations
    // with three seeds give 27 pairs.
    unsigned built = 0;
    for (const Config& c : kConfigs)
        for (unsigned seed = 1; seed <= 3; ++seed) {
            PreformatParam p = SmallParam(2, 2, 1, 4, 128);
            p.DefPercentage = 300;
            c.set(p);
            // Seeds 101 to 103 keep these lists apart from those of the core test, which uses 1 to
            // 4.
            std::mt19937 rng(seed + 100);
            const DefectList list = RandomList(rng, p, 50 + 30 * seed);
            const Image fast = build(p, list, FastKernels());
            const Image slow = build(p, list, literal::Kernels());
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            ExpectSameImage(fast, slow);
            built += fast.verdict;
        }
    // Most configurations produce tables.
    EXPECT_GT(built, 12u);
}

// The same agreement away from the small square fixture: the largest
// geometry the tables hold (8 channels x 4 CEs x 2 LUNs x 4 planes, 2,048
// units, a full defect list), odd channel and CE counts, one CE with eight
// planes, and super-die groups on a multi-LUN part.
TEST(RemapAgreement, FastAndLiteralKernelsAgreeOnOtherGeometries) {
    struct Geometry {
        const char* name;
        PreformatParam p;
        unsigned words;
    };
    std::vector<Geometry> geometries;
    geometries.push_back({"8 ch x 4 CE x 2 LUN x 4 planes", SmallParam(8, 4, 2, 4, 2048), kDefectListWords - 1});
    geometries.push_back({"3 ch x 3 CE x 1 LUN x 2 planes", SmallParam(3, 3, 1, 2, 200), 300});
    geometries.push_back({"8 ch x 1 CE x 1 LUN x 8 planes", SmallParam(8, 1, 1, 8, 120), 300});
    PreformatParam superDie = SmallParam(4, 2, 1, 4, 256);
    for (const Config& c : kConfigs)
        if (std::string(c.name) == "super-die groups") c.set(superDie);
    // If the lookup by name finds nothing, the parameters keep the fixture's values; this check
    // stops the test unless the two groups were really set.
    ASSERT_EQ(superDie.SuperDieGroup, 2);
    geometries.push_back({"4 ch x 2 CE x 2 LUN, two super-die groups", superDie, 400});
    for (Geometry& g : geometries) {
        SCOPED_TRACE(g.name);
        // The limit becomes the full unit count, so even the longest list cannot fail the early
        // ratio check, and the verdict can be required to be true below.
        g.p.DefPercentage = 1000;
        std::string why;
        ASSERT_TRUE(Remap(&g.p).bRM_CheckParam(&why)) << why;
        std::mt19937 rng(20261215);
        const DefectList list = RandomList(rng, g.p, g.words);
        const Image fast = BuildImage(g.p, list, FastKernels());
        const Image slow = BuildImage(g.p, list, literal::Kernels());
        ExpectSameImage(fast, slow);
        EXPECT_TRUE(fast.verdict);
        // Real tables were built.
        EXPECT_TRUE(std::any_of(fast.tables.begin(), fast.tables.end(), [](uint8_t b) { return b != 0; }));
        EXPECT_GT(fast.list.size(), 0u);
    }
}
