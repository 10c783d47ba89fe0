// The tests' guard over the global records.
#include "qdlib/records/host_records.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/records/vendor_wire.h"
#include "tests/support/global_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using qd::test::GlobalRecordsGuard;

// Belongs to no record, so a guard covers it only after a test hands it to Keep.
int g_ownTable[4] = {1, 2, 3, 4};

// Raw bytes of the whole object, padding and pointer values included. The explicit length keeps
// zero bytes from ending the copy, so two snapshots compare with ==.
template <class T> std::string Bytes(const T& r) {
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

class GlobalRecordsTest : public ::testing::Test {
  protected:
    // Runs even when a failed ASSERT leaves the test body early, so buffers allocated there do not
    // reach the next test.
    void TearDown() override { FreePortBuffers(); }
};

TEST_F(GlobalRecordsTest, EveryRecordChangedInsideIsPutBack) {
    // A value other than zero, so that putting back the old state can be told apart from merely
    // zeroing it.
    AP_INIState.ToolMode = 2;
    const std::string ini = Bytes(AP_INIState), dev = Bytes(g_PortDevInfo), keys = Bytes(gVcChannelKeys),
                      inst = Bytes(AP_Instance), global = Bytes(gJMGlobal);
    {
        // The inner scope ends the guard before the comparisons; they look at what its destructor
        // left behind.
        GlobalRecordsGuard guard;
        guard.Keep(g_ownTable);
        EXPECT_EQ(AP_INIState.ToolMode, 2); // as found
        AP_INIState.ToolMode = 3;
        g_PortDevInfo[149].nStatus = STATUS_PASS;
        // Flipping the bits changes the byte whatever key is in place, where a fixed value might
        // happen to match it.
        gVcChannelKeys.aScrambleMarker[0] ^= 0xFF;
        AP_Instance[3].ucFwMode = FW_MODE_GDP;
        gJMGlobal.bAutoExecute = 1;
        g_ownTable[2] = 9;
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing the raw bytes of a whole record.
    EXPECT_TRUE(Bytes(AP_INIState) == ini);
    EXPECT_TRUE(Bytes(g_PortDevInfo) == dev);
    EXPECT_TRUE(Bytes(gVcChannelKeys) == keys);
    EXPECT_TRUE(Bytes(AP_Instance) == inst);
    EXPECT_TRUE(Bytes(gJMGlobal) == global);
    EXPECT_EQ(g_ownTable[2], 3);
    // The guard put back the 2 set before it, so the test has to undo that itself.
    AP_INIState.ToolMode = 0;
}

TEST_F(GlobalRecordsTest, ACleanStartZeroesTheRecordsButKeepsTheChannelKeysAndTableSize) {
    const std::string keys = Bytes(gVcChannelKeys);
    AP_FlashSet.ucDiePerCE = 4;
    AP_OtSet.DumpPftFile = 1;
    {
        GlobalRecordsGuard guard(GlobalRecordsGuard::Start::Cleared);
        EXPECT_EQ(AP_FlashSet.ucDiePerCE, 0);
        EXPECT_EQ(AP_OtSet.DumpPftFile, 0);
        EXPECT_TRUE(Bytes(gVcChannelKeys) == keys);
        EXPECT_EQ(g_nPortTableSize, MAX_PORTS);
    }
    // The snapshot is taken before the clearing: 4 and 1 come back, not the zeros seen inside.
    EXPECT_EQ(AP_FlashSet.ucDiePerCE, 4);
    EXPECT_EQ(AP_OtSet.DumpPftFile, 1);
    AP_FlashSet.ucDiePerCE = 0;
    AP_OtSet.DumpPftFile = 0;
}

// A test that starts over inside a guard: everything is zeroed again (the
// buffers stay reachable), and the guard still puts back what it found.
TEST_F(GlobalRecordsTest, ClearingAgainZeroesWhatTheTestChangedAndTheEndPutsBackTheStart) {
    AP_INIState.ToolMode = 2;
    const std::string keys = Bytes(gVcChannelKeys), ini = Bytes(AP_INIState);
    {
        GlobalRecordsGuard guard;
        ASSERT_TRUE(AllocPortBuffers());
        // Kept to show that Clear zeroes the ordinary fields of AP_Instance but leaves its buffer
        // addresses usable.
        uint8_t* table = AP_Instance[37].pTableBuf;
        g_PortDevInfo[3].nStatus = STATUS_PASS;
        gJMGlobal.bAutoExecute = 1;
        AP_Instance[37].ucFwMode = FW_MODE_GDP;
        guard.Clear();
        EXPECT_EQ(AP_INIState.ToolMode, 0);
        EXPECT_EQ(g_PortDevInfo[3].nStatus, 0);
        EXPECT_EQ(gJMGlobal.bAutoExecute, 0);
        EXPECT_EQ(AP_Instance[37].ucFwMode, 0);
        EXPECT_EQ(AP_Instance[37].pTableBuf, table);
        EXPECT_TRUE(Bytes(gVcChannelKeys) == keys);
        EXPECT_EQ(g_nPortTableSize, MAX_PORTS);
        // The snapshot of AP_INIState predates the allocation and includes the image buffer
        // addresses. Freeing while the guard still lives lets the byte comparison below match.
        EXPECT_TRUE(FreePortBuffers());
    }
    EXPECT_TRUE(Bytes(AP_INIState) == ini);
    AP_INIState.ToolMode = 0;
}

// Buffer pointers inside the records are never put back stale: they follow
// the buffers held when the guard ends, whichever way the test changed them.
TEST_F(GlobalRecordsTest, BufferPointersFollowTheBuffersHeldAtTheEnd) {
    {
        GlobalRecordsGuard guard(GlobalRecordsGuard::Start::Cleared);
        // Allocated after the guard took its snapshot: the end must leave these new addresses in
        // place, not the earlier ones.
        ASSERT_TRUE(AllocPortBuffers());
    }
    ASSERT_TRUE(PortBuffersAllocated());
    uint8_t* table = AP_Instance[37].pTableBuf;
    uint8_t* slot = ErrorSlotTable2[5][ERROR_SLOT_COUNT - 1];
    uint8_t* image = AP_INIState.pUefiImage;
    EXPECT_NE(table, nullptr);
    EXPECT_NE(slot, nullptr);
    EXPECT_NE(image, nullptr);
    {
        // A clean start keeps the buffers reachable, and a restore keeps them too.
        GlobalRecordsGuard guard(GlobalRecordsGuard::Start::Cleared);
        EXPECT_EQ(AP_Instance[37].pTableBuf, table);
        EXPECT_EQ(ErrorSlotTable2[5][ERROR_SLOT_COUNT - 1], slot);
        EXPECT_EQ(AP_INIState.pUefiImage, image);
        // Wipes the buffer addresses along with everything else, so the guard has to set them
        // again at its end.
        std::memset(static_cast<void*>(AP_Instance), 0, sizeof AP_Instance);
    }
    EXPECT_EQ(AP_Instance[37].pTableBuf, table);
    {
        GlobalRecordsGuard guard;
        // The opposite case: the guard began with live addresses, and putting those back would
        // leave pointers to freed memory.
        EXPECT_TRUE(FreePortBuffers());
    }
    EXPECT_EQ(AP_Instance[37].pTableBuf, nullptr);
    EXPECT_EQ(ErrorSlotTable2[5][ERROR_SLOT_COUNT - 1], nullptr);
    EXPECT_EQ(AP_INIState.pUefiImage, nullptr);
}

} // namespace
