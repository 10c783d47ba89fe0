// The production items of the flash module, the flash interface and the
// loader blocks on the simulated drive: their records, codes and retries,
// and what each does when the drive fails it.
#include "qdlib/proc/production_items.h"

#include "qdlib/crypto/digest.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/proc/code_download.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/loader_pages.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "tests/proc/download_fixture.h"
#include "tests/support/trace_capture.h"

#include <functional>

namespace qd::test {
namespace {

using sim::FaultKind;
using sim::FaultSite;
using Bytes = std::vector<std::pair<int, uint8_t>>;

// The ID bytes the simulated drive answers with. They serve as the expected ID in ModuleSettings
// and as the value the auto-detect test compares the drive's answer against.
constexpr std::array<uint8_t, 6> kSimFlashId{0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x00};

std::vector<uint8_t> Out() {
    return std::vector<uint8_t>(qd::proc::kOutBufferBytes, 0);
}

// Checks a sparse set of offset and value pairs, each offset counted from base. Bytes not listed
// are not looked at, and an empty list checks nothing, so a case with {} makes no claim about its
// entry.
void ExpectBytes(const std::vector<uint8_t>& out, const Bytes& bytes, size_t base = 0) {
    for (const auto& [at, v] : bytes)
        EXPECT_EQ(out[base + at], v) << "byte " << base + at;
}

// The module the checks expect: two channels of two banks with the simulated drive's flash ID. Bit
// n of CheckFlashMask covers ID byte n, so 0x3F compares all six bytes.
void ModuleSettings() {
    AP_INIState.MPChannel = 2;
    AP_INIState.MPBank = 2;
    AP_INIState.EnCheckModuleCHCE = 1;
    AP_INIState.EnCheckFlashID = 1;
    AP_INIState.CheckFlashMask = 0x3F;
    std::copy(kSimFlashId.begin(), kSimFlashId.end(), AP_FlashSet.aFlashID);
}

// Each case runs on port 0 (native) and port 2 (bridged), since the record must not depend on how
// the drive is attached.
TEST(FlashModule, RecordOfEachDifference) {
    struct Case {
        const char* name;
        std::function<void(FlashWorld&, uint8_t)> setup;
        bool pass;
        uint8_t count, item;
        Bytes entry; // the first entry, from byte 34
    };
    // Byte 0 of the record is one more than the number of entries, so a sound module gives 1 and a
    // single difference 2. Byte 1 is the check reached: 0x80 for the channel and die scan, 0x83
    // once the flash IDs are compared. An entry starts with its own code, followed for a die by
    // channel and bank.
    const Case cases[] = {
        {"sound", [](FlashWorld&, uint8_t) {}, true, 1, 0x83, {}},
        {"channel count",
         [](FlashWorld& w, uint8_t p) { w.Ctrl(p).ProductionTests().scanChannels = 3; },
         false,
         2,
         0x80,
         {{0, 0x81}, {1, 3}, {2, 2}}},
        {"unbalanced skips the count, still tests each die",
         [](FlashWorld& w, uint8_t p) {
             // With EnUnbalance the 3 channels found against 2 expected give no entry of their
             // own. The first entry is therefore die (1, 1), not {0x81, 3, 2} as in the case
             // before. A count of 4 means three entries; the case looks at the first.
             AP_INIState.EnUnbalance = 1;
             w.Ctrl(p).ProductionTests().scanChannels = 3;
             w.Ctrl(p).ProductionTests().absentDies = {{1, 1}};
         },
         false,
         4,
         0x80,
         {{0, 0x81}, {1, 1}, {2, 1}, {8, 1}, {9, 0}}},
        {"die missing",
         [](FlashWorld& w, uint8_t p) {
             // Byte 9 of a die entry tells the direction of the difference: 0 when the map has the
             // die but the drive does not, 1 in the next case, where the drive has a die that the
             // map marks 0xFF.
             w.Ctrl(p).ProductionTests().absentDies = {{0, 1}};
         },
         false,
         2,
         0x80,
         {{0, 0x81}, {1, 0}, {2, 1}, {8, 1}, {9, 0}}},
        {"die the map lacks",
         [](FlashWorld&, uint8_t) { AP_INIState.bOriDieMap[1][1] = 0xFF; },
         false,
         2,
         0x80,
         {{0, 0x81}, {1, 1}, {2, 1}, {8, 1}, {9, 1}}},
        {"flash id differs",
         [](FlashWorld& w, uint8_t p) {
             // The third ID byte is 0x09 instead of 0x08. The entry carries the ID as read, from
             // its byte 8 on, so ID byte 2 is found at 10 and ID byte 5 at 13.
             w.Ctrl(p).Checks().dieFlashId[{1, 0}] = {0x2C, 0xC3, 0x09, 0x32, 0xE6, 0x00};
         },
         false,
         2,
         0x83,
         {{0, 0x83}, {1, 1}, {2, 0}, {8, 0x2C}, {9, 0xC3}, {10, 0x09}, {13, 0x00}}},
        {"flash id byte outside the mask",
         [](FlashWorld& w, uint8_t p) {
             // 0x3B is 0x3F with bit 2 cleared, so the same 0x09 in ID byte 2 is no longer
             // compared and the module passes.
             AP_INIState.CheckFlashMask = 0x3B;
             w.Ctrl(p).Checks().dieFlashId[{1, 0}] = {0x2C, 0xC3, 0x09, 0x32, 0xE6, 0x00};
         },
         true,
         1,
         0x83,
         {}},
        {"flash id unreadable",
         [](FlashWorld& w, uint8_t p) {
             // A failed ID read has its own entry code, 0x82, to tell it from an ID that was read
             // and differs (0x83).
             w.Faults(p).Add({FaultSite::Vendor, 0x88, FaultKind::NvmeStatus});
         },
         false,
         2,
         0x83,
         {{0, 0x82}, {1, 0}}},
        {"scan fails",
         [](FlashWorld& w, uint8_t p) {
             // When the scan itself fails there is nothing to compare: one entry with code 0x80 is
             // left, and byte 1 stays at the scan step.
             w.Faults(p).Add({FaultSite::Vendor, 0x05, FaultKind::NvmeStatus});
         },
         false,
         2,
         0x80,
         {{0, 0x80}}},
    };
    for (const Case& c : cases)
        for (uint8_t port : {0, 2}) {
            SCOPED_TRACE(testing::Message() << c.name << ", port " << int(port));
            FlashWorld w;
            ModuleSettings();
            // The setup has to come after ModuleSettings, because some cases change the mask or
            // other settings that ModuleSettings would overwrite.
            c.setup(w, port);
            auto out = Out();
            EXPECT_EQ(VP_PROC_CheckFlashModule(port, out), c.pass);
            EXPECT_EQ(out[0], c.count);
            EXPECT_EQ(out[1], c.item);
            ExpectBytes(out, c.entry, qd::proc::kFmEntriesAt);
        }
}

// A flash ID difference does not end the check. Entries are 32 bytes apart, so the second begins
// at 34 + 32 = 66, and the count is 3 for two entries.
TEST(FlashModule, EveryDifferenceTakesItsOwnEntry) {
    FlashWorld w;
    ModuleSettings();
    // The two IDs differ at opposite ends, the last byte here and the first byte on the next line,
    // so both ends of the comparison are covered.
    w.Ctrl(1).Checks().dieFlashId[{0, 1}] = {0x2C, 0xC3, 0x08, 0x32, 0xE6, 0x07};
    w.Ctrl(1).Checks().dieFlashId[{1, 1}] = {0x98, 0xC3, 0x08, 0x32, 0xE6, 0x00};
    auto out = Out();
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_CheckFlashModule(1, out));
    EXPECT_EQ(out[0], 3);
    ExpectBytes(out, {{0, 0x83}, {1, 0}, {2, 1}, {13, 0x07}}, 34);
    ExpectBytes(out, {{0, 0x83}, {1, 1}, {2, 1}, {8, 0x98}}, 66);
    EXPECT_TRUE(trace.Contains("[1] Check Flash ID - CH 1, BK 1, 0x98 0xC3 0x08 0x32 0xE6 0x00\n"));
    EXPECT_TRUE(trace.Contains("[Fail] EID_FLASH_ID_SCAN_RESULT\n"));
}

// Reads the module twice: first with the simulated drive's defaults, then with every changed field
// given a value that cannot be mistaken for a default.
TEST(FlashModule, AutoDetectPassesTheDrivesAnswer) {
    FlashWorld w;
    std::vector<uint8_t> buf(4096, 0);
    ASSERT_TRUE(VP_PROC_ReadFlashModule(3, buf));
    EXPECT_TRUE(std::equal(kSimFlashId.begin(), kSimFlashId.end(), buf.begin()));
    EXPECT_EQ(buf[qd::proc::kScanChannels], 2);
    // The module record: FW bank and channel sets from the counts, die
    // status per channel and bank, ID bytes 7 and 8 and the DQ values as set.
    ExpectBytes(buf, {{9, 2}, {11, 0}, {12, 1}, {13, 0xFF}, {14, 0xFF}, {15, 0}, {16, 1}, {17, 0xFF}, {22, 0xFF},
                      {132, 1}, {133, 1}, {134, 0}, {136, 1}, {137, 1}, {140, 0}},
                0);
    // The second read shows where the drive's answers land: the ID tail at bytes 6 and 7, the FW
    // bank set from 11, the FW channel set from 15 and the DQ values from 37 to 44.
    auto& m = w.Ctrl(3).ProductionTests();
    m.flashIdTail = {0x08, 0x04};
    m.dqMirroring = {1, 2, 3, 4, 5, 6, 7, 8};
    m.fwBankSet = std::array<uint8_t, 4>{2, 0, 0xFF, 0xFF};
    m.fwChannelSet = std::array<uint8_t, 8>{1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Die status sits at 132 + 4 * channel + bank, so the missing die (1, 0) clears byte 136 while
    // its neighbour (1, 1) at 137 stays 1.
    m.absentDies = {{1, 0}};
    ASSERT_TRUE(VP_PROC_ReadFlashModule(3, buf));
    ExpectBytes(buf, {{6, 0x08}, {7, 0x04}, {11, 2}, {12, 0}, {15, 1}, {16, 0}, {37, 1}, {44, 8}, {136, 0}, {137, 1}},
                0);
    // A refused scan must be reported as a failure, even though the buffer still holds the good
    // answer of the read before.
    w.Faults(3).Add({FaultSite::Vendor, 0x3B, FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_PROC_ReadFlashModule(3, buf));
}

TEST(FlashInterface, StepsInOrderAndTheFirstFailureCode) {
    struct Case {
        const char* name;
        std::function<void(sim::ProductionTestModel&)> setup;
        uint8_t detail;
    };
    // The cases stand in the order the steps run. The codes do not rise with it: the data path
    // (67) is tested before LDPC (66). The index into diagnosticResult is the diagnostic's number,
    // and 0 makes that diagnostic fail.
    const Case cases[] = {
        {"sound", [](auto&) {}, 0},
        {"sram", [](auto& m) { m.diagnosticResult[0] = 0; }, 64},
        {"nand reset", [](auto& m) { m.diagnosticResult[1] = 0; }, 65},
        {"data path", [](auto& m) { m.diagnosticResult[3] = 0; }, 67},
        {"ldpc", [](auto& m) { m.diagnosticResult[2] = 0; }, 66},
        {"program time",
         [](auto& m) {
             // One die of the four takes 2001 against the limit of 2000 set below, so a single
             // slow die, one over the limit, is enough for code 69.
             m.dieNandTimes[{1, 1, 0}] = {2001, 60, 4000};
         },
         69},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashWorld w;
        AP_INIState.EnCheckSRAM = AP_INIState.EnCheckNandReset = AP_INIState.EnCheckDataPath = 1;
        AP_INIState.EnCheckLDPC = AP_INIState.EnCheckNandTime = 1;
        AP_INIState.FlashTestDataPathThreshold = 7;
        AP_INIState.FlashTestDataPathLoop = 3;
        AP_INIState.ToolMode = 1;
        AP_RDT_Param.tProgThreshold = 2000;
        auto& m = w.Ctrl(2).ProductionTests();
        c.setup(m);
        auto out = Out();
        // The item may change only the low byte. With the SRAM failure (64) the caller must see
        // 0x3440, and on a pass still 0x3400.
        int detail = 0x3400; // the higher bytes belong to the caller
        EXPECT_EQ(VP_PROC_FlashInterfaceTest(2, out, &detail), c.detail == 0);
        EXPECT_EQ(detail, 0x3400 | c.detail);
        if (c.detail == 0) {
            // The commands as pairs of diagnostic number and value. SRAM and NAND reset are sent
            // with 0; the data path goes out three times (FlashTestDataPathLoop) with the
            // threshold 7, and LDPC follows with the same 7.
            const std::vector<std::pair<uint8_t, uint8_t>> sent = {{0, 0}, {1, 0}, {3, 7},
                                                                   {3, 7}, {3, 7}, {2, 7}};
            EXPECT_EQ(m.diagnostics, sent);
            // One time read per die of the 2 by 2 module. The times are also returned in the
            // buffer, where the first value, 1500, is under the limit of 2000.
            EXPECT_EQ(m.nandTimeReads, 4);
            EXPECT_EQ(GetLe32(&out[0]), 1500u);
        }
    }
}

TEST(FlashInterface, NandTimesOnlyInSortModeAndTheLdpcValueFollowsTheDataPath) {
    FlashWorld w;
    AP_INIState.EnCheckLDPC = AP_INIState.EnCheckNandTime = 1;
    // The threshold is set but the data path check stays off, so the LDPC diagnostic must go out
    // with 0 and not with 9.
    AP_INIState.FlashTestDataPathThreshold = 9;
    auto& m = w.Ctrl(0).ProductionTests();
    auto out = Out();
    int detail = 0;
    EXPECT_TRUE(VP_PROC_FlashInterfaceTest(0, out, &detail));
    EXPECT_EQ(m.nandTimeReads, 0) << "MPT mode";
    ASSERT_EQ(m.diagnostics.size(), 1u);
    EXPECT_EQ(m.diagnostics[0], std::make_pair(uint8_t{2}, uint8_t{0}));
    // A failed time read fails with 68; an absent die is skipped.
    AP_INIState.ToolMode = 1;
    // Marks die (1, 1) absent in the host's map, which leaves three dies to be timed.
    AP_INIState.bOriDieMap[1][1] = 0xFF;
    AP_RDT_Param.tProgThreshold = 2000;
    w.Faults(0).Add({FaultSite::Vendor, 0x4B, FaultKind::NvmeStatus});
    // The counter now runs over both calls below. Ending at 3 means the refused read was not
    // counted and the passing call read the three present dies once each.
    m.nandTimeReads = 0;
    EXPECT_FALSE(VP_PROC_FlashInterfaceTest(0, out, &detail));
    EXPECT_EQ(detail, 68);
    EXPECT_TRUE(VP_PROC_FlashInterfaceTest(0, out, &detail));
    EXPECT_EQ(m.nandTimeReads, 3);
}

TEST(BusInterface, RamBufferTest) {
    FlashWorld w;
    std::vector<uint8_t> buf(16384, 0);
    EXPECT_TRUE(VP_PROC_BusInterfaceTest(1, buf));
    // The fault returns bad data in place of an error status, so the item can notice it only by
    // comparing what it reads back.
    w.Faults(1).Add({FaultSite::Vendor, -1, FaultKind::BadData, 0, 0, 0, 0, -1});
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_BusInterfaceTest(1, buf));
    EXPECT_TRUE(trace.Contains("######### - [1]VP_PROC_BusInterfaceTest fail!\n"));
}

// Loader blocks found through the diagnostic firmware's code-block map.
TEST(LoaderBlockFinder, CodeBlockMapAndThreshold) {
    struct Case {
        const char* name;
        uint8_t threshold;
        bool pass;
        Bytes out;
        uint8_t copies;
    };
    // Two dies are damaged: (0, 1) lacks block 0 but still has two copies, (1, 0) has only block 3
    // and is one copy short. That leaves 3 complete dies of 4. With threshold 0 every die must be
    // complete, and the record names the short die: channel 1, bank 0, one copy. With a threshold
    // the record gives the dies found and the dies needed, 3 and 4.
    const Case cases[] = {
        {"a short die fails with threshold 0", 0, false, {{0, 1}, {1, 1}, {2, 0}, {3, 1}}, 1},
        {"threshold 3 of 3 complete dies", 3, true, {}, 2},
        {"threshold 4 of 3 complete dies", 4, false, {{0, 2}, {1, 3}, {2, 4}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashWorld w;
        auto& nand = w.Nand(0);
        nand.SetBad({0, 1, 0}, 0, sim::BadKind::Factory); // map 0x0E
        for (uint16_t b : {0, 1, 2})
            nand.SetBad({1, 0, 0}, b, sim::BadKind::Factory); // map 0x08
        // Set after the bad blocks are in place and before the search, which judges the dies by
        // this value.
        AP_INIState.MPTCodeBlkThreshold = c.threshold;
        auto out = Out();
        EXPECT_EQ(VP_PROC_GetLoaderBlock(0, out, 0), c.pass);
        ExpectBytes(out, c.out);
        EXPECT_EQ(AP_Instance[0].ucLoaderBlockNum, c.copies);
        // Each die takes its first two good blocks: map 0x0E gives 1 and 2, and map 0x08 gives 3
        // with 0xFFFF for the copy it lacks. An untouched die gets 0 and 1.
        if (c.pass) {
            EXPECT_EQ(AP_Instance[0].aLoaderBlockNo[0][1][0], 1);
            EXPECT_EQ(AP_Instance[0].aLoaderBlockNo[0][1][1], 2);
            EXPECT_EQ(AP_Instance[0].aLoaderBlockNo[1][0][0], 3);
            EXPECT_EQ(AP_Instance[0].aLoaderBlockNo[1][0][1], 0xFFFF);
            EXPECT_EQ(AP_Instance[0].aLoaderBlockNo[1][1][1], 1);
        }
    }
}

// A code image of the last production in loader block 1 of every die: info
// page, system code page and a parameter page whose die map names blocks.
void WriteLastImage(FlashWorld& w, uint8_t port, uint8_t dieMap00) {
    // Points the port's loader writes at block 1. Without it the three writes at the end would not
    // land in the block this image is meant to occupy.
    SetLoaderCopy(port, 1);
    std::vector<uint8_t> info(4096, 0), code(16384, 0), param(16384, 0);
    std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
    info[ldbk::INFO_CODE_COUNT] = 2;
    // The code map leads to the parameter page: the last value stored here, 98, has to match the
    // page number the parameter page is written to below.
    PutLe16(&info[ldbk::INFO_CODE_MAP], 96);
    PutLe16(&info[ldbk::INFO_CODE_MAP + 2], 96);
    PutLe16(&info[ldbk::INFO_CODE_MAP + 16], 97);
    PutLe16(&info[ldbk::INFO_CODE_MAP + 18], 98); // the last page of the last entry
    std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], "ROZOV", 5);
    uint8_t* sys = &param[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS];
    // The die map has one byte per die at 28 + 4 * channel + bank, with bit n standing for block
    // n. The dies left at 0 have no copies.
    sys[28 + 0] = dieMap00;
    sys[28 + 5] = 0x06; // channel 1, bank 1: blocks 1 and 2
    // Every field gets a different value, so a field read from the wrong offset shows up in the
    // test instead of matching by chance.
    PutLe16(sys + 0x74, 0x1111);
    PutLe16(sys + 0x7A, 0x2222);
    PutLe16(sys + 0xB4, 0x3333);
    PutLe16(sys + 0xB6, 0x4444);
    PutLe16(sys + 0x100, 0x5555);
    PutLe16(sys + 0xE4, 0x6666);
    PutLe32(sys + 0x116, 0x77777777);
    // The info page is written as 8 sectors without LDPC and the other two as 32 sectors with it.
    // The counts follow the buffers: 8 * 512 = 4096 and 32 * 512 = 16384.
    ASSERT_TRUE(VP_WriteDataToLoaderBlock(port, 0, 0, 1, info, 8, 0, 0));
    ASSERT_TRUE(VP_WriteDataToLoaderBlock(port, LDBK_PAGE_CODE, 1, 1, code, 32, 0, 0));
    ASSERT_TRUE(VP_WriteDataToLoaderBlock(port, 98, 1, 1, param, 32, 0, 0));
    (void)w;
}

TEST(LoaderBlockFinder, LastImageGivesTheCopiesAndPreformatFields) {
    FlashWorld w;
    // 0x0D is binary 1101, so bits 0, 2 and 3 are set. There is room for two copies per die, which
    // leaves out block 3.
    WriteLastImage(w, 1, 0x0D); // blocks 0, 2 and 3: the first two count
    AP_INIState.EnInheritFW = 1;
    AP_Instance[1].bEncryptionMode = 0;
    auto out = Out();
    ASSERT_TRUE(VP_PROC_GetLoaderBlock(1, out, 0));
    const AP_INSTANCE& inst = AP_Instance[1];
    EXPECT_EQ(inst.aLoaderBlockNo[0][0][0], 0);
    EXPECT_EQ(inst.aLoaderBlockNo[0][0][1], 2);
    EXPECT_EQ(inst.aLoaderBlockNo[1][1][0], 1);
    EXPECT_EQ(inst.aLoaderBlockNo[1][1][1], 2);
    // Die (0, 1) has an empty map byte in the image, so it gets 0xFFFF rather than a block number.
    // The copy count stays 2 all the same.
    EXPECT_EQ(inst.aLoaderBlockNo[0][1][0], 0xFFFF);
    EXPECT_EQ(inst.ucLoaderBlockNum, 2);
    EXPECT_EQ(inst.aPfResult.wHSPD_BLK_Qnty_Count, 0x1111);
    EXPECT_EQ(inst.aPfResult.wTotalGoodBU, 0x2222);
    EXPECT_EQ(inst.aPfResult.wScanBlockUnit, 0x3333);
    EXPECT_EQ(inst.aPfResult.wScanBlockUnit2, 0x4444);
    EXPECT_EQ(inst.aPfResult.wScanBlockUnit3, 0x5555);
    EXPECT_EQ(inst.wLoaderBlockParam, 0x6666);
    // The image does hold 0x77777777 for this field, so 0 shows that it was skipped and not merely
    // absent.
    EXPECT_EQ(inst.aPfResult.dwTotalPhyBad, 0u) << "only with encryption";
}

TEST(LoaderBlockFinder, NoLastImage) {
    FlashWorld w;
    AP_INIState.EnInheritFW = 1;
    auto out = Out();
    // A leftover value in the buffer: the failing call has to overwrite it with 0, or the caller
    // would read a stale code.
    out[0] = 0x55;
    EXPECT_FALSE(VP_PROC_GetLoaderBlock(2, out, 0));
    EXPECT_EQ(out[0], 0);
    // With EnAutoInherit the code-block map answers instead.
    AP_INIState.EnAutoInherit = 1;
    // The fallback sees the blocks of an undamaged drive, so die (1, 1) gets blocks 0 and 1.
    EXPECT_TRUE(VP_PROC_GetLoaderBlock(2, out, 0));
    EXPECT_EQ(AP_Instance[2].aLoaderBlockNo[1][1][1], 1);
}

TEST(ClearCodeBlock, ErasesBlocksZeroToThreeOnEveryDie) {
    for (uint8_t planes : {2, 8}) {
        SCOPED_TRACE(int(planes));
        FlashWorld w;
        // The plane count decides how many units are erased. With 2 planes, units 0 and 1 together
        // cover blocks 0 to 3; with 8 planes one unit is enough to reach past block 3.
        AP_FlashSet.ucPlanes = planes;
        auto& nand = w.Nand(0);
        const auto data = Pattern(16384, 1);
        // Block 4 is the first one outside the range and must keep its data for both plane counts.
        // Blocks 1 and 3 show which units were erased.
        for (uint16_t block : {1, 3, 4})
            ASSERT_EQ(nand.Program({1, 1, 0}, block, 0, {1, 1, 0, 0}, data), sim::kNandOk);
        std::vector<uint8_t> buf(16, 0);
        ASSERT_TRUE(VP_PROC_ClearCodeBlock(0, buf));
        EXPECT_FALSE(nand.Programmed({1, 1, 0}, 1, 0));
        EXPECT_EQ(nand.Programmed({1, 1, 0}, 3, 0), planes == 8) << "8 planes: unit 0 only";
        EXPECT_TRUE(nand.Programmed({1, 1, 0}, 4, 0));
    }
}

TEST(ClearCodeBlock, MapForTheInterleavedWritesAndAFailedErase) {
    FlashWorld w;
    AP_INIState.EnWritePageToAllDie = 1;
    AP_INIState.bOriDieMap[1][0] = 0xFF;
    // Starts from a port without any copies, so the map sent to the drive reflects just the three
    // block numbers set below.
    for (auto& ch : AP_Instance[3].aLoaderBlockNo)
        for (auto& bank : ch)
            bank[0] = bank[1] = 0xFFFF;
    AP_Instance[3].aLoaderBlockNo[0][0][0] = 1;
    AP_Instance[3].aLoaderBlockNo[0][0][1] = 3;
    AP_Instance[3].aLoaderBlockNo[1][1][0] = 2;
    std::vector<uint8_t> buf(16, 0);
    ASSERT_TRUE(VP_PROC_ClearCodeBlock(3, buf));
    const auto& map = w.Ctrl(3).GdpFlash().loaderMap;
    // Blocks 1 and 3 set bits 1 and 3, giving 0x0A. The map is indexed by channel * 4 + bank, so
    // block 2 of die (1, 1) gives 0x04 at index 5.
    EXPECT_EQ(map[0], 0x0A);
    EXPECT_EQ(map[1 * 4 + 1], 0x04);
    EXPECT_EQ(map[1 * 4 + 0], 0xFF) << "absent die";
    EXPECT_EQ(map[0 * 4 + 1], 0x00) << "present die without copies";
    // Die (1, 0) is absent in the host's map only. The erase still reaches it, and the NAND status
    // of the failure comes back in byte 1.
    w.Nand(3).SetBad({1, 0, 0}, 2, sim::BadKind::Factory);
    EXPECT_FALSE(VP_PROC_ClearCodeBlock(3, buf));
    EXPECT_EQ(buf[1], sim::kNandEraseFail);
    // A map the drive refuses fails before any erase.
    w.Nand(3).SetBad({1, 0, 0}, 2, sim::BadKind::Good);
    // The earlier calls erased this block, so it is programmed again. Finding the page still there
    // afterwards proves that the refused map stopped the item before the erase.
    ASSERT_EQ(w.Nand(3).Program({0, 0, 0}, 1, 0, {1, 1, 0, 0}, Pattern(16384, 3)), sim::kNandOk);
    w.Faults(3).Add({FaultSite::Vendor, 0x4D, FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_PROC_ClearCodeBlock(3, buf));
    EXPECT_TRUE(w.Nand(3).Programmed({0, 0, 0}, 1, 0));
}

// The download item after a preformat: its tables in the port's table buffer.
struct ProgramWorld : DownloadWorld {
    std::vector<uint8_t> tableBuf = std::vector<uint8_t>(TABLE_BUF_SIZE, 0);
    ProgramWorld() : DownloadWorld(SystemSpec()) {
        // The port keeps a bare pointer into tableBuf, so the vector must not be resized or moved
        // while the world is in use.
        AP_Instance[0].pTableBuf = tableBuf.data();
        AP_INIState.EnItem[ERR_ROW_PREFORMAT] = 1;
        MarkPreformatTables(tableBuf);
    }
    // Static, because the base class is built from it before any member of ProgramWorld exists.
    // The image has two parts: code with enable 0xA1 and a parameter part with enable 3, which the
    // digest and parameter page tests tell apart.
    static imagegen::ImageSpec SystemSpec() {
        auto spec = imagegen::DefaultSpec(image::ImageKind::System);
        imagegen::CodeSpec a, param;
        a.dwLength = 0x2000;
        a.wEnable = 0xA1;
        param.dwLength = 0x1000;
        param.dwLoadOffset = 0x10000;
        param.wEnable = 3;
        spec.table1 = {a, param};
        return spec;
    }
};

// Runs the item with faults placed so that the first attempt, the retry's clear or the retry's
// download fails. Without a second download the code is 217; with one, 213 marks a retry that
// passed, 215 a failed clear and 216 a failed download.
TEST(DownloadProgram, RetryCodes) {
    struct Case {
        const char* name;
        bool second;
        std::vector<sim::FaultRule> faults;
        bool pass;
        uint8_t code, secondDownload;
    };
    const sim::FaultRule writeFails{FaultSite::Vendor, 0x8A, FaultKind::NvmeStatus};
    sim::FaultRule writeFailsTwice = writeFails;
    // The plain rule fails one write, which costs the first attempt alone. Failing twice also hits
    // the write of the retry.
    writeFailsTwice.times = 2;
    // The first attempt's clear sends two erases (units 0 and 1).
    const sim::FaultRule retryEraseFails{FaultSite::Vendor, 0x8B, FaultKind::NvmeStatus, 0x0006, 0, 0, 2, 1};
    const Case cases[] = {
        {"first attempt passes", true, {}, true, 0, 0},
        {"no second download", false, {writeFails}, false, 217, 0},
        {"retry passes", true, {writeFails}, true, 0, 213},
        {"retry clear fails", true, {writeFails, retryEraseFails}, false, 215, 215},
        {"retry download fails", true, {writeFailsTwice}, false, 216, 216},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramWorld w;
        AP_INIState.EnSecondDownload = c.second;
        for (const auto& f : c.faults)
            w.Faults(0).Add(f);
        // A leftover from an earlier run: the item has to reset it to 0 when no retry takes place.
        AP_Instance[0].ucSecondDownload = 0x77;
        TraceCapture trace;
        EXPECT_EQ(VP_PROC_DownloadProgram(0, w.out, "SN-SECOND", "0011223344556677", "P"), c.pass);
        EXPECT_EQ(AP_Instance[0].ucSecondDownload, c.secondDownload);
        if (!c.pass) {
            EXPECT_EQ(w.out[0], c.code);
        }
        if (c.secondDownload == 213) {
            EXPECT_NE(w.out[1], 0) << "the first attempt's stage stays";
            EXPECT_TRUE(trace.Contains("second download VP_DownloadToLoaderBlock PASS!!! \n"));
        }
        if (c.pass) {
            // The image is on the drive: it boots with the new serial number.
            w.Ctrl(0).PowerOff();
            w.Ctrl(0).PowerOn();
            EXPECT_EQ(w.Ctrl(0).FwMode(), FW_MODE_SYSTEM);
            EXPECT_EQ(w.Ctrl(0).Identity().serial, "SN-SECOND");
        }
    }
}

TEST(DownloadProgram, TablesMustBeOnTheDriveInMptMode) {
    // Uses the plain DownloadWorld, whose table buffer below stays zeroed. ProgramWorld would mark
    // the tables and the check would find its markers.
    DownloadWorld w(ProgramWorld::SystemSpec());
    std::vector<uint8_t> tableBuf(TABLE_BUF_SIZE, 0);
    AP_Instance[1].pTableBuf = tableBuf.data();
    AP_INIState.EnItem[ERR_ROW_PREFORMAT] = 1;
    auto& out = w.out;
    EXPECT_FALSE(VP_PROC_DownloadProgram(1, out, "SN", "0011223344556677", "P"));
    EXPECT_EQ(out[0], GET_TABLES_NO_DEFECT_MARKER);
}

// Admin writes of the vendor channel the drive has seen (blocks, data, enable).
size_t VendorWrites(const ProgramWorld& w) {
    // Counts at the admin level, the same level as the fault in the next test, so the result can
    // be used directly as that fault's skip count.
    size_t n = 0;
    for (const auto& c : w.w.wire->Commands())
        if (c.admin && c.cmd.opcode == VC_OPC_WRITE) ++n;
    return n;
}

TEST(DownloadProgram, RetryStopsWhenTheVendorChannelDoesNotOpen) {
    const sim::FaultRule writeFails{FaultSite::Vendor, 0x8A, FaultKind::NvmeStatus};
    // How many vendor writes the first attempt sends up to its failure.
    size_t firstAttempt = 0;
    {
        // A trial run in a world of its own. Retries are off here, so the count ends with the
        // first attempt, and code 217 confirms that it stopped where the real run will.
        ProgramWorld w;
        w.Faults(0).Add(writeFails);
        ASSERT_FALSE(VP_PROC_DownloadProgram(0, w.out, "SN", "0011223344556677", "P"));
        ASSERT_EQ(w.out[0], 217);
        firstAttempt = VendorWrites(w);
        ASSERT_GT(firstAttempt, 0u);
    }
    ProgramWorld w;
    AP_INIState.EnSecondDownload = 1;
    w.Faults(0).Add(writeFails);
    // The next vendor write is the retry's enable.
    sim::FaultRule enableFails{FaultSite::Admin, VC_OPC_WRITE, FaultKind::NvmeStatus};
    // Lets exactly the first attempt's writes pass. If that attempt sends n writes, the refused
    // one is number n + 1, so the count has to be measured with the same image and the same write
    // fault.
    enableFails.skip = static_cast<int>(firstAttempt);
    w.Faults(0).Add(enableFails);
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_DownloadProgram(0, w.out, "SN", "0011223344556677", "P"));
    EXPECT_EQ(w.out[0], 214);
    EXPECT_EQ(AP_Instance[0].ucSecondDownload, 214);
    EXPECT_TRUE(trace.Contains("second download VP_EnableVendorCmd fail!!! \n"));
    const auto sent = w.w.wire->Commands();
    ASSERT_FALSE(sent.empty());
    // Besides the code, the retry must leave the drive alone: with the channel closed, a later
    // erase or page write would show up here as the last command.
    EXPECT_EQ(sent.back().cmd.cdw14, VC_GUARD_ENABLE) << "nothing after the refused enable";
}

TEST(DownloadProgram, CodeBlockCheckAfterTheDownload) {
    struct Case {
        const char* name;
        bool check, encryption, digestOfCheckedParts, infoUnreadable;
        bool pass;
    };
    // The check needs both the setting and encryption. In the last two cases the info page cannot
    // be read either, and they still pass because nothing tries to read it.
    const Case cases[] = {
        {"check passes", true, true, true, false, true},
        {"info page unreadable", true, true, true, true, false},
        // The image's own digest covers its whole code area, the parameter part too.
        {"digest differs", true, true, false, false, false},
        {"no check without encryption", true, false, false, true, true},
        {"no check when not asked", false, true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramWorld w;
        AP_INIState.EnCheckCodeBlockInfo = c.check;
        AP_Instance[0].bEncryptionMode = c.encryption;
        if (c.digestOfCheckedParts) {
            // An image whose digest covers exactly its checked part (0xA1).
            ASSERT_EQ(AP_Bins.wEnable[0][0] & 0xFF, 0xA1);
            // Replaces the image's digest before the download takes it over. The hash covers the
            // 0xA1 part alone and is stored in reversed byte order, the form the check compares
            // with.
            const auto at = w.image.begin() + AP_Bins.dwCodeBinOffset[0][0];
            qd::proc::LoaderDigest d(0);
            d.Update(std::span<const uint8_t>(&*at, AP_Bins.dwCodeLength[0][0]));
            std::array<uint8_t, 32> digest{};
            ASSERT_TRUE(d.FinalReversed(digest));
            std::copy(digest.begin(), digest.end(), AP_Bins.aDigest1);
        }
        // The download writes only; page reads come from the check.
        if (c.infoUnreadable)
            w.Faults(0).Add({FaultSite::Vendor, 0x89, FaultKind::NvmeStatus, 6, 0, 0, 0, -1});
        EXPECT_EQ(VP_PROC_DownloadProgram(0, w.out, "SN", "0011223344556677", "P"), c.pass);
        if (!c.pass) {
            EXPECT_EQ(w.out[0], 218);
        }
    }
}

// The parameter page a download left on die (1, 1): the page of the drive's
// last code entry that begins "TELUN".
std::vector<uint8_t> DownloadedParamPage(DownloadWorld& w, uint8_t port) {
    // Searches from the first code page up, since the page number depends on the lengths of the
    // parts before it. The first page with the signature is returned.
    for (uint16_t page = LDBK_PAGE_CODE; page < LDBK_PAGE_COUNT; ++page) {
        auto data = w.Page(port, page);
        if (std::memcmp(data.data(), "TELUN", 5) == 0) return data;
    }
    // Records the failure without ending the test. The zeroed page keeps the callers' fixed
    // offsets within bounds.
    ADD_FAILURE() << "no parameter page on the drive";
    return std::vector<uint8_t>(16384, 0);
}

// A download without a preformat takes the drive's good units from its last
// parameter page (byte 122: good units less the SLC and firmware units) and
// writes back what the drive had, however often it is downloaded again.
TEST(DownloadProgram, ReDownloadWritesBackTheDrivesGoodUnits) {
    struct Case {
        const char* name;
        uint16_t preformatGood, slcUnits, fwUnits;
    };
    // The expected counts: 0x2222 + 130 - 100 - 30 = 0x2222; 1 - 0 = 1; 50 - 130 would be negative
    // and becomes 0; 65535 - 130 = 65405, which has to stay unsigned in 16 bits.
    const Case cases[] = {
        {"units of both kinds", 0x2222 + 130, 100, 30},
        {"one unit, nothing taken off", 1, 0, 0},
        {"fewer than the units taken off: the drive has 0", 50, 100, 30},
        {"the largest count", 0xFFFF, 100, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramWorld w;
        AP_INIState.FixSLC_BU = c.slcUnits;
        AP_INIState.wFW_BLKQnty = c.fwUnits;
        // The first production: its preformat's count.
        AP_Instance[0].aPfResult.wTotalGoodBU = c.preformatGood;
        ASSERT_TRUE(VP_PROC_DownloadProgram(0, w.out, "SN", "0011223344556677", "P"));
        const uint16_t had = GetLe16(&DownloadedParamPage(w, 0)[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS + 122]);
        // The subtraction is done in int, so 50 - 130 gives -80 and is raised to 0 instead of
        // wrapping to a large 16-bit count.
        EXPECT_EQ(had, std::max(int{c.preformatGood} - c.slcUnits - c.fwUnits, 0));
        // Download-only runs, each starting afresh on the port.
        AP_INIState.EnItem[ERR_ROW_PREFORMAT] = 0;
        AP_INIState.EnItem[9] = 1; // the download item
        // Two runs, because an error would add up: taking the 130 units off again would turn
        // 0x2222 into 0x21A0 on the first run and lower it further on the second.
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("re-download " + std::to_string(run));
            ForgetPortDrive(0);
            // The port was just reset, so the loader blocks have to be found again before the
            // download can use them.
            ASSERT_TRUE(VP_PROC_GetLoaderBlock(0, w.out, 0));
            ASSERT_TRUE(VP_PROC_DownloadProgram(0, w.out, "SN", "0011223344556677", "P"));
            EXPECT_EQ(GetLe16(&DownloadedParamPage(w, 0)[FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS + 122]), had);
        }
    }
}

TEST(DownloadProgram, SpiFlashPaths) {
    struct Case {
        const char* name;
        int toolMode, sortingMode;
        const char* part;
        uint8_t diePerCe;
        char spiFile; // 's' SSV8 file, 'o' sort file, 0 untouched
        bool loaderWritten;
    };
    // The SSV8 path needs both the part name and two dies per CE; the third and fourth cases each
    // lack one of the two. Sort mode 2 leaves the loader blocks untouched, while the SSV8 path
    // writes them as well as the SPI flash.
    const Case cases[] = {
        {"sort mode 2 writes the SPI image only", 1, 2, "SIMFLASH", 1, 'o', false},
        {"SSV8 with two dies per CE", 0, 0, "SSV8XYZ", 2, 's', true},
        {"SSV8 with one die per CE", 0, 0, "SSV8XYZ", 1, 0, true},
        {"other part with two dies per CE", 0, 0, "SIMFLASH", 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramWorld w;
        // The files differ in content and length, so the wrong one would be noticed. The SSV8 file
        // has 4396 bytes and so does not end on a 4096-byte boundary.
        const auto ssv8 = Pattern(4096 + 300, 0x21), sort = Pattern(4096 * 2, 0x63);
        std::snprintf(AP_Bins.sSsv8SpiFile, sizeof AP_Bins.sSsv8SpiFile, "%s",
                      w.dir.Write("ssv8.bin", ssv8).c_str());
        std::snprintf(AP_Bins.sSortSpiFile, sizeof AP_Bins.sSortSpiFile, "%s",
                      w.dir.Write("sort.bin", sort).c_str());
        AP_INIState.ToolMode = c.toolMode;
        AP_RDT_Param.RunSortingMode = c.sortingMode;
        std::snprintf(AP_INIState.FlashUniName, sizeof AP_INIState.FlashUniName, "%s", c.part);
        AP_FlashSet.ucDiePerCE = c.diePerCe;
        auto& m = w.Ctrl(0).Checks();
        m.spiEraseMs = 0;
        ASSERT_TRUE(m.spi.Write(0, std::vector<uint8_t>{0x00})); // erased (0xFF) only by the SSV8 path
        ASSERT_TRUE(VP_PROC_DownloadProgram(0, w.out, "SN", "0011223344556677", "P"));
        if (c.spiFile == 0) {
            // The 0x00 planted above survives only if the SPI flash was neither erased nor
            // written.
            EXPECT_EQ(m.spi.At(0), 0x00);
        } else {
            const auto& file = c.spiFile == 's' ? ssv8 : sort;
            std::vector<uint8_t> held(file.size());
            ASSERT_TRUE(m.spi.Read(0, held));
            EXPECT_EQ(held, file);
        }
        EXPECT_EQ(w.Nand(0).Programmed({0, 0, 0}, 0, 0), c.loaderWritten);
    }
}

TEST(DownloadProgram, AFailedSpiWriteStopsBeforeTheLoaderBlocks) {
    for (const bool sortMode : {true, false}) {
        SCOPED_TRACE(sortMode ? "sort mode 2" : "SSV8");
        ProgramWorld w;
        const auto spi = Pattern(4096, 0x21);
        std::snprintf(AP_Bins.sSsv8SpiFile, sizeof AP_Bins.sSsv8SpiFile, "%s",
                      w.dir.Write("spi.bin", spi).c_str());
        std::snprintf(AP_Bins.sSortSpiFile, sizeof AP_Bins.sSortSpiFile, "%s", AP_Bins.sSsv8SpiFile);
        AP_INIState.ToolMode = sortMode ? 1 : 0;
        // Stays 2 in both runs. In the second, ToolMode is 0, so this value alone must not select
        // the sort path.
        AP_RDT_Param.RunSortingMode = 2;
        std::snprintf(AP_INIState.FlashUniName, sizeof AP_INIState.FlashUniName, "SSV8");
        AP_FlashSet.ucDiePerCE = 2;
        w.Ctrl(0).Checks().spiEraseMs = 0;
        // Fails a command the SPI write depends on. Block 0, page 0 must then be blank: a drive
        // whose SPI image failed gets no loader blocks.
        w.Faults(0).Add({FaultSite::Vendor, 0x0C, FaultKind::NvmeStatus});
        EXPECT_FALSE(VP_PROC_DownloadProgram(0, w.out, "SN", "0011223344556677", "P"));
        EXPECT_FALSE(w.Nand(0).Programmed({0, 0, 0}, 0, 0));
    }
}

// A loader block 0 on every die as the system firmware reads it: info page
// with the code digest, LDPC pages, table pages and two code pages.
struct TablesWorld : FlashWorld {
    static constexpr uint8_t kPort = 1;
    using Edit = std::function<void(int logical, std::vector<uint8_t>& page)>;
    std::vector<uint8_t> info = std::vector<uint8_t>(4096, 0);
    Edit edit;
    // The edit is stored before the body runs, because every Write in the body already passes its
    // page through it.
    explicit TablesWorld(Edit e = nullptr) : edit(std::move(e)) {
        AP_FlashSet.ucChannel = 2;
        AP_FlashSet.ucBankNum = 2;
        AP_INIState.RemapEnable = 1;
        SetLoaderCopy(kPort, 0);
        AP_BINS& bins = AP_Bins_Instance[kPort];
        bins.ucCodeCnt = 1;
        bins.ucPartCnt[0] = 2;
        bins.wEnable[0][0] = 0xA1;
        bins.wStartPageNo[0][0] = 40;
        bins.wPageLength[0][0] = 2;
        // Two pages from page 40 on: the 16384 + 100 bytes fill page 40 and the first 100 bytes of
        // page 41.
        bins.dwCodeLength[0][0] = 16384 + 100;
        bins.wEnable[0][1] = 3; // a parameter part: not in the digest
        bins.wStartPageNo[0][1] = 42;
        bins.wPageLength[0][1] = 1;
        bins.dwCodeLength[0][1] = 4096;
        const auto c40 = Pattern(16384, 0x40), c41 = Pattern(16384, 0x41);
        SHA256_CONTEXT sha;
        SHA256_Init(sha);
        // The digest is taken from the unedited pages and just over the part's length, so the rest
        // of page 41 and all of page 42 stay out of it. Reversing the result below gives the byte
        // order the info page holds.
        SHA256_Update(sha, c40.data(), 16384);
        SHA256_Update(sha, c41.data(), 100);
        std::array<uint8_t, 32> d{};
        SHA256_Final(sha, d.data());
        std::reverse(d.begin(), d.end());
        std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
        std::copy(d.begin(), d.end(), info.begin() + LDBK_INFO_PAGE::DIGEST1);
        Write(0, info, 0);
        auto ldpc = Pattern(4096, 2);
        std::memcpy(ldpc.data(), "LDBK LDPC TABLE1", 16);
        Write(2, ldpc, 0);
        std::memcpy(ldpc.data(), "LDBK LDPC TABLE2", 16);
        Write(4, ldpc, 0);
        // Each kind of table gets two pages in a row: defect at 12 and 13, early at 20 and 21,
        // remap at 28 and 29. The second is what the check can fall back on.
        for (int c = 0; c < 2; ++c) {
            Write(12 + c, Marked(ldbk::MARKER_SIG_DEFECT), 1);
            Write(20 + c, Marked(ldbk::MARKER_SIG_EARLY), 1);
            Write(28 + c, Marked(ldbk::MARKER_SIG_REMAP), 1);
        }
        Write(40, c40, 1);
        Write(41, c41, 1);
        Write(42, Pattern(16384, 0x42), 1);
        // Comes last, after the pages are written, and makes the loader block start the system
        // firmware when the check jumps to it.
        Ctrl(kPort).SetLoaderBlockFirmware(FW_MODE_SYSTEM);
    }
    static std::vector<uint8_t> Marked(const uint8_t (&sig)[4]) {
        std::vector<uint8_t> p(16384, 0x5A);
        std::memcpy(p.data(), sig, 4);
        std::memcpy(p.data() + 4, ldbk::MARKER_NAME_1, 12);
        return p;
    }
    void Write(int logical, std::vector<uint8_t> data, uint8_t ldpc) {
        // An edit changes what reaches the flash but not the digest, which was computed earlier.
        // It gets the logical page number, so one function can pick its page out of all the
        // writes.
        if (edit) edit(logical, data);
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(kPort, static_cast<uint16_t>(logical), ldpc, 1, data,
                                              ldpc ? 32 : 8, 0, 0));
    }
    // The first die's copy of a page stops reading.
    void Unreadable(uint16_t page) { Nand(kPort).MakeUncorrectable({0, 0, 0}, 0, page); }
};

TEST(CheckTables, EachPageAndTheDigest) {
    struct Case {
        const char* name;
        TablesWorld::Edit edit;
        std::function<void(TablesWorld&)> damage;
        uint8_t detail;
        Bytes out;
    };
    auto none = [](TablesWorld&) {};
    // Detail 1 stands for a table page and 2 for the code pages or their digest. Bytes 0 and 1
    // hold the page number, low byte first, so page 41 reads as 41, 0.
    const Case cases[] = {
        {"sound", nullptr, none, 0, {}},
        {"ldpc table 1 wrong",
         [](int l, auto& p) {
             // Index 15 is the last character of the 16-byte signature, the '1' of "TABLE1", so
             // the whole signature has to be compared.
             if (l == 2) p[15] = 'X';
         },
         none,
         1,
         {{0, 2}}},
        {"ldpc table 2 unreadable", nullptr, [](TablesWorld& w) { w.Unreadable(4); }, 1, {{0, 4}}},
        {"one defect page unreadable", nullptr, [](TablesWorld& w) { w.Unreadable(12); }, 0, {}},
        {"no defect page reads",
         nullptr,
         [](TablesWorld& w) { w.Unreadable(12), w.Unreadable(13); },
         1,
         {{0, 12}}},
        {"early marker wrong",
         [](int l, auto& p) {
             if (l == 20) std::memcpy(p.data(), ldbk::MARKER_SIG_REMAP, 4);
         },
         none,
         1,
         {{0, 20}}},
        {"early marker wrong on a later page only",
         [](int l, auto& p) {
             // Page 20 is good and settles the early table, so the wrong marker on page 21 does no
             // harm.
             if (l == 21) std::memcpy(p.data(), ldbk::MARKER_SIG_REMAP, 4);
         },
         none,
         0,
         {}},
        {"no remap page reads",
         nullptr,
         [](TablesWorld& w) { w.Unreadable(28), w.Unreadable(29); },
         1,
         {{0, 28}}},
        {"no remap page, remap off",
         nullptr,
         [](TablesWorld& w) {
             // The same loss as in the case before, but with RemapEnable off the remap pages are
             // not required.
             AP_INIState.RemapEnable = 0;
             w.Unreadable(28), w.Unreadable(29);
         },
         0,
         {}},
        {"code page unreadable", nullptr, [](TablesWorld& w) { w.Unreadable(41); }, 2, {{0, 41}, {1, 0}}},
        {"digest differs",
         nullptr,
         [](TablesWorld&) { AP_Bins_Instance[1].dwCodeLength[0][0] = 16384 + 101; },
         2,
         {{0, 41}, {1, 0}}},
        {"the parameter part is not in the digest",
         [](int l, auto& p) {
             if (l == 42) p[0] ^= 1;
         },
         none,
         0,
         {}},
        {"encryption skips the digest",
         nullptr,
         [](TablesWorld& w) {
             // Page 41 cannot be read here, so passing shows that the code pages are skipped
             // altogether and not just left uncompared.
             AP_Instance[1].bEncryptionMode = 1;
             w.Unreadable(41);
         },
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TablesWorld w(c.edit);
        // The damage comes after the constructor has written the pages and filled in the bins, or
        // the constructor would undo it.
        c.damage(w);
        auto out = Out();
        int detail = 0;
        TraceCapture trace;
        EXPECT_EQ(VP_PROC_CheckTables(1, out, &detail), c.detail == 0);
        EXPECT_EQ(detail, c.detail);
        ExpectBytes(out, c.out);
        if (c.detail == 0) {
            EXPECT_TRUE(trace.Contains("######### - [1]VP_PROC_CheckTables pass!\n"));
        } else {
            EXPECT_TRUE(
                trace.Contains("######### - [1]VP_PROC_CheckTables fail! - Page " + std::to_string(out[0])));
        }
        // The capacity is expected after a failure too, so it has to be filled in before the page
        // checks can end the item.
        EXPECT_NE(AP_Instance[1].dwCapacityMB, 0u);
    }
}

TEST(CheckTables, NoLoaderBlockAndAFailedJump) {
    {
        // This world has its own scope because the records are global: it must be gone before
        // TablesWorld sets up the next one.
        FlashWorld w;
        w.Ctrl(1).SetLoaderBlockFirmware(FW_MODE_SYSTEM);
        auto out = Out();
        int detail = 0;
        TraceCapture trace;
        EXPECT_FALSE(VP_PROC_CheckTables(1, out, &detail));
        EXPECT_TRUE(
            trace.Contains("######### - [1]VP_PROC_CheckTables fail! - Can't find valid loader block!\n"));
    }
    TablesWorld w;
    // A boot delay no wait on the virtual clock can reach. The loader block is sound, so detail 4
    // stands for the failed jump and not for a page.
    w.Ctrl(1).SetBootDelayMs(FW_MODE_SYSTEM, UINT64_MAX);
    auto out = Out();
    int detail = 0;
    EXPECT_FALSE(VP_PROC_CheckTables(1, out, &detail));
    EXPECT_EQ(detail, 4);
}

} // namespace
} // namespace qd::test
