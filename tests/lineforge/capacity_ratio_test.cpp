#include "lineforge/settings_pages/capacity_ratio.h"

#include <gtest/gtest.h>

#include <string>

namespace qd::lineforge {
namespace {

// The example part: 8 logical dies, 3948 blocks, 4 planes, 1152 pages of 16 KB.
RatioInput ExamplePart() {
    RatioInput in;
    in.ucFlashType = 2;
    in.wBlocks = 3948;
    in.wPages = 1152;
    in.wPageSize = 16;
    in.bPageSector = 32;
    in.ucDiePerCE = 1;
    in.ucPlanes = 4;
    in.ucChannel = 4;
    in.ucBankNum = 2;
    in.bDieNumCount = 8;
    in.CustomerID = 1;
    in.FWBlkQnty = 6;
    in.FixSLC_BU = 10;
    in.MergeBUNUM = 2;
    in.ucRollRate = 10;
    in.LastBadRation = 10;
    in.dwParaCapacity = 4096;
    in.partCode = "B47R";
    return in;
}

TEST(CapacityRatio, TheWorkedExample) {
    const RatioResult r = CalcIdemaRatio(ExamplePart(), 512);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_FLOAT_EQ(r.fTotalSize, 555.1875f);
    EXPECT_EQ(r.CapacityG, 555);
    EXPECT_EQ(r.dwCapacitySector, 1000215216u);
    EXPECT_NEAR(r.fResRatio, 14.0939f, 1e-4);
    EXPECT_EQ(r.iRatio, 140);
    EXPECT_EQ(r.wBlockUnitNum, 987);
    EXPECT_EQ(r.wDataBU, 848);
    EXPECT_EQ(r.wVDSuperBU, 848);
    EXPECT_EQ(r.wRollRateBU, 17);
    EXPECT_EQ(r.wBadBlock, 104);
    EXPECT_EQ(r.dwTotalGoodBU, 883);
    EXPECT_EQ(r.wDefectRation, 105);
    EXPECT_EQ(r.wFwNeedBU, 16);
    EXPECT_EQ(r.dwNeedDataBU, 867u);
    EXPECT_EQ(r.perPlane, 104);
    EXPECT_EQ(r.perDie, 416);
    EXPECT_EQ(r.perDrive, 3328);
    EXPECT_FALSE(r.thresholdCapped);
}

TEST(CapacityRatio, RestoreGivesTheDefaultCapacity) {
    const RestoreResult r = CalcDefaultRatio(ExamplePart());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.capacityPerDie, 69);
    EXPECT_EQ(FloorPowerOfTwo(r.capacityPerDie), 64);
    EXPECT_EQ(r.capacity, 512);
    EXPECT_EQ(r.dwCapacitySector, 1000215216u);
    EXPECT_EQ(r.wDefectRation, 105);
}

TEST(CapacityRatio, FloorPowerOfTwo) {
    const std::pair<int, int> cases[] = {{0, 1},         {1, 1},         {2, 2},        {69, 64},
                                         {32767, 16384}, {32768, 32768}, {40000, 40000}};
    for (auto [n, want] : cases)
        EXPECT_EQ(FloorPowerOfTwo(n), want) << n;
}

TEST(CapacityRatio, RefusalsAndTheirMessages) {
    struct Case {
        const char* name;
        void (*change)(RatioInput&);
        uint32_t capacity;
        const char* message;
    } cases[] = {
        {"no channel", [](RatioInput& in) { in.ucChannel = 0; }, 512, "Please Check CH/CE number"},
        {"no bank", [](RatioInput& in) { in.ucBankNum = 0; }, 512, "Please Check CH/CE number"},
        {"zero", [](RatioInput&) {}, 0, "Please input a correct IDEMA capacity(not equal to 0)"},
        {"no para capacity", [](RatioInput& in) { in.dwParaCapacity = 0; }, 512,
         "Please input a correct IDEMA capacity(less than or equal to 0)"},
        {"above CapacityG", [](RatioInput&) {}, 556,
         "Please input a correct IDEMA capacity(less than or equal to 555\n)"},
        {"both raids",
         [](RatioInput& in) {
             in.EnVD = 1;
             in.EnPageRaid = 1;
             in.paraFile = "PARA/B47R.ini";
         },
         512,
         "Please Check Param/PARA/B47R.ini \nEN_VD(1) EN_PAGE_RAID(1)\nTwo Function cannot be turned on at "
         "the same time\n"},
        {"vd num", [](RatioInput& in) { in.EnVD = 1; }, 512, "Please Check VD NUM(0) \n"},
        {"planes", [](RatioInput& in) { in.ucPlanes = 0; }, 512,
         "Please Check the flash geometry: Planes is 0"},
        {"dies per CE", [](RatioInput& in) { in.ucDiePerCE = 0; }, 512,
         "Please Check the flash geometry: Die/CE is 0"},
        {"logical dies", [](RatioInput& in) { in.bDieNumCount = 0; }, 512,
         "Please Check the flash geometry: Logical dies is 0"},
        {"pages", [](RatioInput& in) { in.wPages = 0; }, 512, "Please Check the flash geometry: Pages is 0"},
        {"page size", [](RatioInput& in) { in.wPageSize = 0; }, 512,
         "Please Check the flash geometry: Page size is 0"},
    };
    for (const Case& c : cases) {
        RatioInput in = ExamplePart();
        c.change(in);
        const RatioResult r = CalcIdemaRatio(in, c.capacity);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
    }
    // Restore divides by the block units too.
    RatioInput tiny = ExamplePart();
    tiny.wBlocks = 3;
    const RestoreResult restore = CalcDefaultRatio(tiny);
    EXPECT_FALSE(restore.ok);
    EXPECT_EQ(restore.message, "Please Check the flash geometry: Block units is 0");
    // A capacity equal to CapacityG is accepted.
    EXPECT_TRUE(CalcIdemaRatio(ExamplePart(), 555).ok);
}

// What a Set called by another handler keeps of a capacity the flash auto
// detect put in: not 0, within the Para file's CAPACITY and within the raw
// size of the flash (the example holds 555 GB). The block budget is Set's
// own later refusal, not this test's.
TEST(CapacityRatio, IdemaCapacityFitsTakesOnlyWhatTheParaFileAndTheFlashHold) {
    struct Case {
        const char* name;
        void (*change)(RatioInput&);
        uint32_t capacity;
        bool fits;
    } cases[] = {
        {"below both", [](RatioInput&) {}, 512, true},
        {"the raw size", [](RatioInput&) {}, 555, true},
        {"above the raw size", [](RatioInput&) {}, 556, false},
        {"zero", [](RatioInput&) {}, 0, false},
        {"Para CAPACITY above the part's maximum, taken as is",
         [](RatioInput& in) { in.dwParaCapacity = 1024; }, 1024, false},
        {"Para CAPACITY above the part's maximum, the raw size",
         [](RatioInput& in) { in.dwParaCapacity = 1024; }, 555, true},
        {"the Para CAPACITY", [](RatioInput& in) { in.dwParaCapacity = 500; }, 500, true},
        {"above the Para CAPACITY", [](RatioInput& in) { in.dwParaCapacity = 500; }, 501, false},
        {"no Para CAPACITY", [](RatioInput& in) { in.dwParaCapacity = 0; }, 1, false},
        {"one GB", [](RatioInput&) {}, 1, true},
        {"no channel", [](RatioInput& in) { in.ucChannel = 0; }, 512, false},
        {"no bank", [](RatioInput& in) { in.ucBankNum = 0; }, 512, false},
        {"no planes", [](RatioInput& in) { in.ucPlanes = 0; }, 512, false},
        {"no logical dies", [](RatioInput& in) { in.bDieNumCount = 0; }, 1, false},
        {"customer pages halve the raw size", [](RatioInput& in) { in.CustomerID = 3; }, 277, true},
        {"above the halved raw size", [](RatioInput& in) { in.CustomerID = 3; }, 278, false},
        {"two LUNs a CE: the blocks of one", [](RatioInput& in) { in.ucDiePerCE = 2; }, 278, false},
        {"within the raw size, beyond the budget",
         [](RatioInput& in) {
             in.ucRollRate = 200;
             in.LastBadRation = 200;
         },
         555, true},
    };
    for (const Case& c : cases) {
        RatioInput in = ExamplePart();
        c.change(in);
        EXPECT_EQ(IdemaCapacityFits(in, c.capacity), c.fits) << c.name;
    }
    // Where it fits, Set's check of the raw size and the Para file takes it too.
    RatioInput big = ExamplePart();
    big.dwParaCapacity = 1024;
    EXPECT_EQ(CalcIdemaRatio(big, 1024).message, "Please input a correct IDEMA capacity(less than or equal to 555\n)");
    EXPECT_TRUE(CalcIdemaRatio(big, 555).ok);
}

TEST(CapacityRatio, CustomerPagesHalveOnlyTheRawSize) {
    RatioInput in = ExamplePart();
    in.CustomerID = 2;
    const RatioResult r = CalcIdemaRatio(in, 256);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.CapacityG, 277);
    EXPECT_EQ(r.wDataBU, 424); // the full page count
}

TEST(CapacityRatio, NeedsBeyondTheBlockUnitsAreRefused) {
    // Roll rate and last-bad ratio eat the spare units: the 16-bit budget would wrap.
    RatioInput in = ExamplePart();
    in.ucRollRate = 100;
    in.LastBadRation = 100;
    const RatioResult r = CalcIdemaRatio(in, 555);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.ratioDone); // the sector count and reserved ratio stand
    // The message names the largest capacity the budget holds: that one is
    // accepted, one more is not.
    const std::string head = "Please input a correct IDEMA capacity(less than or equal to ";
    ASSERT_EQ(r.message.rfind(head, 0), 0u) << r.message;
    ASSERT_EQ(r.message.substr(r.message.size() - 2), "\n)");
    const uint32_t most = static_cast<uint32_t>(std::stoul(r.message.substr(head.size())));
    EXPECT_LT(most, 555u);
    EXPECT_GT(most, 0u);
    EXPECT_TRUE(CalcIdemaRatio(in, most).ok);
    const RatioResult over = CalcIdemaRatio(in, most + 1);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.message, r.message);
}

// The largest capacity Set takes leaves the preformat's capacity check a
// block unit: with no bad block the usable units (block units less the
// firmware's) are more than the data's need, which the check requires. The
// refusals above the raw size name that bound too, where it is lower.
TEST(CapacityRatio, TheLargestCapacitySetTakesLeavesAUnitSpare) {
    const struct {
        const char* name;
        void (*change)(RatioInput&);
    } cases[] = {
        {"roll rate and last-bad eat the spare units",
         [](RatioInput& in) {
             in.ucRollRate = 100;
             in.LastBadRation = 100;
         }},
        {"virtual-die RAID",
         [](RatioInput& in) {
             in.EnVD = 1;
             in.VDieRaidNum = 8;
             in.ucRollRate = 60;
         }},
        {"page RAID",
         [](RatioInput& in) {
             in.EnPageRaid = 1;
             in.PageRaidCount = 1;
             in.ucRollRate = 60;
         }},
        {"one die",
         [](RatioInput& in) {
             in.bDieNumCount = 1;
             in.ucRollRate = 100;
         }},
    };
    const std::string head = "Please input a correct IDEMA capacity(less than or equal to ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RatioInput in = ExamplePart();
        c.change(in);
        const RatioResult raw = CalcIdemaRatio(in, 60000);
        ASSERT_FALSE(raw.ok);
        // Above the raw size: the design's message, then the budget's bound.
        const RatioResult above = CalcIdemaRatio(in, static_cast<uint32_t>(raw.CapacityG) + 1);
        const std::string stem = head + std::to_string(raw.CapacityG) + "\n)\nThe block units of the flash hold at most ";
        ASSERT_EQ(above.message.rfind(stem, 0), 0u) << above.message;
        const uint32_t most = static_cast<uint32_t>(std::stoul(above.message.substr(stem.size())));
        EXPECT_EQ(above.message, stem + std::to_string(most) + ".");
        ASSERT_GT(most, 0u);
        ASSERT_LT(most, raw.CapacityG);
        const RatioResult r = CalcIdemaRatio(in, most);
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_GE(r.wBadBlock, 1);
        EXPECT_GT(r.wBlockUnitNum - r.wFwNeedBU, r.dwNeedDataBU) << "the check's rule with no bad block";
        const RatioResult over = CalcIdemaRatio(in, most + 1);
        EXPECT_FALSE(over.ok);
        EXPECT_EQ(over.message, head + std::to_string(most) + "\n)");
        EXPECT_TRUE(over.ratioDone);
    }
}

// A logical die is one LUN: a two-LUN part whose CE holds twice the example's
// blocks is, die for die, the example part.
TEST(CapacityRatio, TwoLunsCountTheBlocksOfOneLun) {
    RatioInput in = ExamplePart();
    in.ucDiePerCE = 2;
    in.wBlocks = 2 * 3948;
    const RatioResult r = CalcIdemaRatio(in, 512);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.CapacityG, 555);
    EXPECT_EQ(r.iRatio, 140);
    EXPECT_EQ(r.wBlockUnitNum, 987);
    EXPECT_EQ(r.wBadBlock, 104);
    EXPECT_EQ(r.wDefectRation, 105);
    EXPECT_EQ(r.perDrive, 3328);
    // The raw size of 8 such dies is 555 GB, not twice that.
    EXPECT_EQ(CalcIdemaRatio(in, 556).message, "Please input a correct IDEMA capacity(less than or equal to 555\n)");
    // Restore's default and defect ratio are Set's for the same capacity.
    const RestoreResult restore = CalcDefaultRatio(in);
    ASSERT_TRUE(restore.ok) << restore.message;
    EXPECT_EQ(restore.capacityPerDie, 69);
    EXPECT_EQ(restore.capacity, 512);
    EXPECT_EQ(restore.wDefectRation, r.wDefectRation);
}

TEST(CapacityRatio, ThresholdsThatDoNotFitAreCapped) {
    RatioInput in = ExamplePart();
    in.wBlocks = 60000;
    in.PatchPlane = 1;
    in.partCode = "X397";
    in.dwParaCapacity = 100000;
    const RatioResult r = CalcIdemaRatio(in, 8);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.wBadBlock, 15000 - 6 - 10 - (14 + 2 + 1) + 10000); // units - needs + the patch-plane blocks
    EXPECT_EQ(r.perDie, 65535);
    EXPECT_EQ(r.perDrive, 65535);
    EXPECT_TRUE(r.thresholdCapped);
    // Without the patch-plane blocks the per-die threshold fits.
    in.partCode = "B47R";
    const RatioResult plain = CalcIdemaRatio(in, 8);
    EXPECT_EQ(plain.perDie, plain.wBadBlock * 4);
}

TEST(CapacityRatio, VirtualDieRaidBudget) {
    RatioInput in = ExamplePart();
    in.EnVD = 1;
    in.VDieRaidNum = 8;
    const RatioResult r = CalcIdemaRatio(in, 256);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.wDataBU, 424);
    EXPECT_EQ(r.wVDParitBU, 53);  // ceil(424 / 8)
    EXPECT_EQ(r.wVDSuperBU, 477); // ceil((424 + 53) * 8 / 8)
    EXPECT_EQ(r.wRollRateBU, 10); // ceil(0.02 * 477)
    EXPECT_EQ(r.wBadBlock, 482);  // ceil(971 - (477 + 2 + 10) * 8 / 8)
    EXPECT_EQ(r.dwTotalGoodBU, 505);
    // With the same parity on every plane of a die.
    in.EnPlaneRaid = 1;
    EXPECT_EQ(CalcIdemaRatio(in, 256).wVDParitBU, 14); // ceil(424 / 8 / 4)
}

} // namespace
} // namespace qd::lineforge
