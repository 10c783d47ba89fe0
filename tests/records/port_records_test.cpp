#include "qdlib/records/port_buffers.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

std::string ReadStream(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    return out;
}

class PortBuffers : public ::testing::Test {
  protected:
    void SetUp() override { arena_ = qd::records::PortBufferArena(); }
    void TearDown() override {
        qd::records::SetPortBufferAllocator(nullptr);
        FreePortBuffers();
        qd::records::SetPortBufferArena(arena_);
    }
    bool arena_ = false;
};

// Every block of the reservation with its size, in no order.
std::vector<std::pair<uint8_t*, std::size_t>> Blocks() {
    std::vector<std::pair<uint8_t*, std::size_t>> out;
    for (int p = 0; p < MAX_PORTS; ++p) {
        const AP_INSTANCE& a = AP_Instance[p];
        out.insert(out.end(), {{a.pEarlyTableBuf, EARLY_TABLE_BUF_SIZE},
                               {a.pDefectTableBuf, DEFECT_TABLE_BUF_SIZE},
                               {a.pEraseCountBuf, ERASE_COUNT_BUF_SIZE},
                               {a.pInfoPageBuf, INFO_PAGE_BUF_SIZE},
                               {a.pTableBuf, TABLE_BUF_SIZE},
                               {a.pSectorBuf, SECTOR_BUF_SIZE},
                               {a.pParamBuf, PARAM_BUF_SIZE},
                               {a.pRemapBuf, REMAP_BUF_SIZE},
                               {a.pTmcBuf, TMC_BUF_SIZE},
                               {ErrorSlotTable[p][0], std::size_t{ERROR_SLOT_COUNT} * ERROR_SLOT_SIZE},
                               {ErrorSlotTable2[p][0], std::size_t{ERROR_SLOT_COUNT} * ERROR_SLOT_SIZE}});
    }
    out.insert(out.end(), {{AP_INIState.pLdpcImage, LDPC_IMAGE_SIZE},
                           {AP_INIState.pOpalImage, OPAL_IMAGE_SIZE},
                           {AP_INIState.pNandMemImage, NAND_MEM_IMAGE_SIZE},
                           {AP_INIState.pUefiImage, UEFI_IMAGE_SIZE}});
    return out;
}

} // namespace

TEST_F(PortBuffers, AllocateEveryBufferAndFreeThemAll) {
    ASSERT_TRUE(AllocPortBuffers());
    EXPECT_TRUE(PortBuffersAllocated());
    for (int p : {0, 37, MAX_PORTS - 1}) {
        const AP_INSTANCE& a = AP_Instance[p];
        for (uint8_t* b : {a.pDefectTableBuf, a.pEarlyTableBuf, a.pEraseCountBuf, a.pInfoPageBuf, a.pTableBuf,
                           a.pSectorBuf, a.pParamBuf, a.pTmcBuf, a.pRemapBuf})
            EXPECT_NE(b, nullptr) << "port " << p;
        EXPECT_NE(ErrorSlotTable[p][0], nullptr);
        EXPECT_NE(ErrorSlotTable2[p][ERROR_SLOT_COUNT - 1], nullptr);
    }
    // Whole buffers are writable: the last byte of the largest and of the last error slot.
    AP_Instance[MAX_PORTS - 1].pTableBuf[TABLE_BUF_SIZE - 1] = 0x5A;
    ErrorSlotTable[MAX_PORTS - 1][ERROR_SLOT_COUNT - 1][ERROR_SLOT_SIZE - 1] = 0xA5;
    AP_INIState.pUefiImage[UEFI_IMAGE_SIZE - 1] = 1;
    // Each port has buffers of its own: port 37 does not share with port 0.
    EXPECT_NE(AP_Instance[37].pTableBuf, AP_Instance[0].pTableBuf);
    EXPECT_EQ(qd::records::PortBufferBytes(), 467328000u + 417792u);

    EXPECT_TRUE(FreePortBuffers());
    EXPECT_FALSE(PortBuffersAllocated());
    EXPECT_EQ(AP_Instance[37].pTableBuf, nullptr);
    EXPECT_EQ(ErrorSlotTable[5][5], nullptr);
    EXPECT_EQ(AP_INIState.pLdpcImage, nullptr);
    // Freeing twice is harmless.
    EXPECT_TRUE(FreePortBuffers());
}

// Both ways of reserving (one carved mapping, or an allocation per block)
// give every block its full size, none overlapping another, each on a
// 64-byte boundary in the mapping; freeing and reserving again works.
TEST_F(PortBuffers, EveryBlockHasItsOwnRangeWithOrWithoutTheArena) {
    for (bool arena : {true, false}) {
        SCOPED_TRACE(arena ? "one mapping" : "a block each");
        qd::records::SetPortBufferArena(arena);
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(AllocPortBuffers());
            auto blocks = Blocks();
            std::sort(blocks.begin(), blocks.end());
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                ASSERT_NE(blocks[i].first, nullptr);
                if (arena) {
                    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i].first) % 64, 0u);
                }
                if (i + 1 < blocks.size()) {
                    ASSERT_LE(blocks[i].first + blocks[i].second, blocks[i + 1].first);
                }
            }
            // Whole blocks are writable: first and last byte of each.
            for (auto [b, n] : blocks)
                b[0] = b[n - 1] = 0x5A;
            if (arena) {
                // One range holds them all: from the first block to the end of the last.
                const std::size_t span = static_cast<std::size_t>(blocks.back().first + blocks.back().second -
                                                                  blocks.front().first);
                EXPECT_LT(span, qd::records::PortBufferBytes() + blocks.size() * 64);
            }
            // Repointing after the records were cleared finds the same blocks.
            AP_INSTANCE saved = AP_Instance[9];
            AP_Instance[9].pTableBuf = nullptr;
            RepointPortBuffers();
            EXPECT_EQ(AP_Instance[9].pTableBuf, saved.pTableBuf);
            EXPECT_TRUE(FreePortBuffers());
            EXPECT_EQ(AP_Instance[9].pTableBuf, nullptr);
        }
    }
}

// A main window's constructor clears AP_INIState, the image buffers'
// addresses with it, before its create handler asks for the buffers: a
// second window in one process (the first one's buffers still held) gets
// the same buffers pointed at again, nothing taken anew.
TEST_F(PortBuffers, ASecondCallPointsClearedRecordsAtTheBuffersHeld) {
    ASSERT_TRUE(AllocPortBuffers());
    const auto blocks = Blocks();
    const std::array<uint8_t*, 4> images = {AP_INIState.pLdpcImage, AP_INIState.pOpalImage,
                                            AP_INIState.pNandMemImage, AP_INIState.pUefiImage};
    uint8_t* const table = AP_Instance[148].pTableBuf;
    uint8_t* const slot = ErrorSlotTable2[7][ERROR_SLOT_COUNT - 1];
    std::memset(static_cast<void*>(&AP_INIState), 0, sizeof AP_INIState);
    AP_Instance[148].pTableBuf = nullptr;
    ErrorSlotTable2[7][ERROR_SLOT_COUNT - 1] = nullptr;
    ASSERT_TRUE(AllocPortBuffers());
    EXPECT_EQ((std::array<uint8_t*, 4>{AP_INIState.pLdpcImage, AP_INIState.pOpalImage, AP_INIState.pNandMemImage,
                                       AP_INIState.pUefiImage}),
              images);
    EXPECT_NE(images[0], nullptr);
    EXPECT_EQ(AP_Instance[148].pTableBuf, table);
    EXPECT_EQ(ErrorSlotTable2[7][ERROR_SLOT_COUNT - 1], slot);
    EXPECT_EQ(Blocks(), blocks) << "the buffers were taken again";
    EXPECT_TRUE(FreePortBuffers());
}

TEST_F(PortBuffers, FailedAllocationIsReportedAndGivesEverythingBack) {
    int calls = 0;
    qd::records::SetPortBufferAllocator([&](std::size_t size) -> std::unique_ptr<uint8_t[]> {
        if (++calls == 500) return nullptr;
        return std::make_unique_for_overwrite<uint8_t[]>(size);
    });
    qd::test::TraceCapture cap;
    std::string error;
    EXPECT_FALSE(AllocPortBuffers(&error));
    EXPECT_NE(error.find("Not enough memory"), std::string::npos);
    EXPECT_FALSE(PortBuffersAllocated());
    EXPECT_EQ(AP_Instance[0].pTableBuf, nullptr);
    EXPECT_EQ(ErrorSlotTable[0][0], nullptr);
    EXPECT_TRUE(cap.Contains("AllocPortBuffers"));

    // With memory back, start-up succeeds.
    qd::records::SetPortBufferAllocator(nullptr);
    EXPECT_TRUE(AllocPortBuffers());
}

TEST_F(PortBuffers, BuffersAreNotFreedUnderAWorker) {
    ASSERT_TRUE(AllocPortBuffers());
    {
        PortBufferLease worker;
        EXPECT_FALSE(FreePortBuffers());
        EXPECT_NE(AP_Instance[3].pParamBuf, nullptr);
        AP_Instance[3].pParamBuf[0] = 1; // still valid
    }
    EXPECT_TRUE(FreePortBuffers());
}

TEST(DebugTraceToFile, WritesToTheStreamOnlyWhenThePftSwitchIsOn) {
    qd::test::TraceCapture cap;
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);

    AP_OtSet.DumpPftFile = 0;
    DebugTraceToFile(f, "[INFO] Inherit %d Later Bad Block\n", 4);
    EXPECT_EQ(ReadStream(f), "");
    EXPECT_TRUE(cap.Contains("[INFO] Inherit 4 Later Bad Block\n"));

    AP_OtSet.DumpPftFile = 1;
    DebugTraceToFile(f, "ratio %d%%\n", 90);
    EXPECT_EQ(ReadStream(f), "ratio 90%\n");
    // A null stream only traces.
    DebugTraceToFile(nullptr, "no file\n");
    EXPECT_TRUE(cap.Contains("no file\n"));
    // The cut applies to the file text as well.
    std::fseek(f, 0, SEEK_END);
    long before = std::ftell(f);
    DebugTraceToFile(f, "%s", std::string(3000, 'q').c_str());
    std::fflush(f);
    EXPECT_EQ(std::ftell(f) - before, 1023);
    // The file receives its text with no trace sink installed too.
    auto sink = qd::platform::SetTraceSink(nullptr);
    std::fseek(f, 0, SEEK_END);
    before = std::ftell(f);
    DebugTraceToFile(f, "C:%d B:%d Bad:%d\n", 1, 2, 3);
    std::fflush(f);
    EXPECT_EQ(std::ftell(f) - before, 14);
    qd::platform::SetTraceSink(sink);
    EXPECT_FALSE(cap.Contains("Bad:3"));
    AP_OtSet.DumpPftFile = 0;
    std::fclose(f);
}
