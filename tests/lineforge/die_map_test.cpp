/*
 * Checks the two die-remap derivations, which read presence flags and bank settings from the
 * global AP_INIState and AP_FlashSet and write position maps and a die count back into the same
 * records. A test sets flags, calls one derivation, then reads the tables. The returned text is
 * empty on success and a message otherwise. The fixture clears the records first, so no test
 * depends on what another left behind.
 */
#include "lineforge/settings_pages/die_map.h"
#include "qdlib/records/settings_records.h"
#include "tests/support/global_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qd::lineforge {
namespace {

class DieMapTest : public ::testing::Test {
  protected:
    // First member: the records start cleared and are put back last.
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    // The guard member has already cleared the records when this runs, so both values survive: one
    // logical die per physical die, one die per CE.
    void SetUp() override {
        AP_INIState.bVirCntPerDie = 1;
        AP_FlashSet.ucDiePerCE = 1;
    }
};

TEST_F(DieMapTest, AFullArrayStaysInPlace) {
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 4; ++e)
            AP_INIState.bDieStatus[c][e] = 1;
    EXPECT_EQ(ProcessDieRemap(), "");
    EXPECT_EQ(std::memcmp(AP_INIState.bRemapDieMap, AP_INIState.bOriDieMap, sizeof AP_INIState.bOriDieMap),
              0);
    // A map byte holds the channel in its high nibble and the CE in its low one.
    EXPECT_EQ(AP_INIState.bOriDieMap[3][2], 0x32);
    EXPECT_EQ(AP_INIState.bDieNumCount, 32);
}

TEST_F(DieMapTest, PackingMovesDiesToTheLowestPositions) {
    AP_INIState.bDieStatus[1][2] = 1;
    AP_INIState.bDieStatus[3][0] = 1;
    EXPECT_EQ(ProcessDieRemap(), "");
    EXPECT_EQ(AP_INIState.bOriDieMap[1][2], 0x12);
    EXPECT_EQ(AP_INIState.bOriDieMap[3][0], 0x30);
    EXPECT_EQ(AP_INIState.bRemapDieMap[0][0], 0x12);
    // The second die lands on channel 1, CE 0 and not on channel 0, CE 1: here the positions fill
    // across the channels first.
    EXPECT_EQ(AP_INIState.bRemapDieMap[1][0], 0x30);
    // The die moved away from here; 0xFF marks a position without a die.
    EXPECT_EQ(AP_INIState.bRemapDieMap[1][2], 0xFF);
    EXPECT_EQ(AP_INIState.bDieNumCount, 2);
}

TEST_F(DieMapTest, MoreThan64LogicalDiesKeepTheirCountWithOneMessage) {
    for (int c = 0; c < 8; ++c)
        for (int e = 0; e < 4; ++e)
            AP_INIState.bDieStatus[c][e] = 1;
    // 32 dies x 3 = 96 logical dies, over 64, yet the count stays at the physical 32.
    AP_INIState.bVirCntPerDie = 3;
    EXPECT_EQ(ProcessDieRemap(), "Logical die count is over 64!\nPlease adjust bVirCntPerDie.");
    EXPECT_EQ(AP_INIState.bDieNumCount, 32);
}

TEST_F(DieMapTest, SettingsBeyondTheTablesDeriveNothing) {
    AP_INIState.bDieStatus[0][0] = 1;
    // A stale count, so that the 0 below proves a reset.
    AP_INIState.bDieNumCount = 9;
    AP_INIState.bVirCntPerDie = 0;
    EXPECT_NE(ProcessDieRemap(), "");
    EXPECT_EQ(AP_INIState.bDieNumCount, 0);
    struct Case {
        int maxPhyBank, luns, vir;
    } cases[] = {{3, 4, 1}, {3, 3, 1}, {0, 2, 1}, {2, 2, 0}}; // 3 x 3: nine virtual banks
    for (const Case& c : cases) {
        AP_INIState.MaxPhyBank = static_cast<uint8_t>(c.maxPhyBank);
        AP_FlashSet.ucDiePerCE = static_cast<uint8_t>(c.luns);
        AP_INIState.bVirCntPerDie = static_cast<uint8_t>(c.vir);
        AP_INIState.bDieNumCount = 9;
        EXPECT_NE(ProcessMultiLunDieRemap(), "") << c.maxPhyBank << " " << c.luns;
        EXPECT_EQ(AP_INIState.bDieNumCount, 0);
    }
}

TEST_F(DieMapTest, SeveralLunsUseVirtualBanks) {
    AP_FlashSet.ucDiePerCE = 2;
    AP_INIState.MaxPhyBank = 2;
    AP_INIState.bDieStatusMultiLun[0][1][1] = 1; // channel 0, CE 1, LUN 1: bank 3
    AP_INIState.bDieStatusMultiLun[2][0][0] = 1; // channel 2, CE 0, LUN 0: bank 0
    EXPECT_EQ(ProcessMultiLunDieRemap(), "");
    // The bank is CE + MaxPhyBank x LUN, here 1 + 2 x 1 = 3.
    EXPECT_EQ(AP_INIState.bOriDieMapMultiLun[0][3], 0x03);
    EXPECT_EQ(AP_INIState.bOriDieMapMultiLun[2][0], 0x20);
    EXPECT_EQ(AP_INIState.bRemapDieMapMultiLun[0][0], 0x03);
    EXPECT_EQ(AP_INIState.bRemapDieMapMultiLun[1][0], 0x20);
    EXPECT_EQ(AP_INIState.bDieNumCount, 2);
}

// Four CEs of two LUNs fill the eight virtual banks: the last is bank 7.
TEST_F(DieMapTest, EightVirtualBanksAreTheLimit) {
    AP_FlashSet.ucDiePerCE = 2;
    AP_INIState.MaxPhyBank = 4;
    AP_INIState.bDieStatusMultiLun[1][3][1] = 1; // channel 1, CE 3, LUN 1: bank 3 + 4 x 1
    EXPECT_EQ(ProcessMultiLunDieRemap(), "");
    EXPECT_EQ(AP_INIState.bOriDieMapMultiLun[1][7], 0x17);
    EXPECT_EQ(AP_INIState.bDieNumCount, 1);
}

} // namespace
} // namespace qd::lineforge
