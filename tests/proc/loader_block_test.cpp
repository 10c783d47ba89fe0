// Loader-block writes, validity, tables and the boot they decide, on the
// simulated drive.
#include "qdlib/proc/loader_block.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/transport/native_nvme.h"
#include "qdlib/transport/vendor_builders.h"
#include "tests/proc/flash_fixture.h"

namespace qd::test {
namespace {

using sim::DieAddress;

// Loader blocks 1 and 3 on every die of the small geometry.
void SetLoaderBlocks(uint8_t port, uint16_t first = 1, uint16_t second = 3) {
    // Both copies are cleared to 0xFFFF, meaning no copy, on every channel and bank. Only the 2 x
    // 2 dies of the small geometry then get blocks, so nothing is left over elsewhere from an
    // earlier setup.
    for (auto& ch : AP_Instance[port].aLoaderBlockNo)
        for (auto& bank : ch)
            bank[0] = bank[1] = 0xFFFF;
    for (int ch = 0; ch < 2; ++ch)
        for (int bank = 0; bank < 2; ++bank) {
            AP_Instance[port].aLoaderBlockNo[ch][bank][0] = first;
            AP_Instance[port].aLoaderBlockNo[ch][bank][1] = second;
        }
    // The number of copies that the write goes through per die. With 0 it writes nothing, as
    // NoChannelOrNoCopyWritesNothing shows.
    AP_Instance[port].ucLoaderBlockNum = 2;
}

// Builds a 16 KB page with up to two five-byte signatures, copied without a terminating zero. A
// null argument leaves its place zero, which stands for a missing signature.
std::vector<uint8_t> CodePage(const char* at192, const char* at448) {
    std::vector<uint8_t> p(16384, 0);
    if (at192) std::memcpy(&p[ldbk::CODE_SYSTEM_SIG_AT], at192, 5);
    if (at448) std::memcpy(&p[ldbk::CODE_RDT_SIG_AT], at448, 5);
    return p;
}

// The page is taken by value because the write uses the caller's buffer for the status when it
// fails. The 32 matches 16384 bytes in units of 512.
bool WriteCodePage(uint8_t port, std::vector<uint8_t> page) {
    return VP_WriteDataToLoaderBlock(port, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_CODE], 1, 1, page, 32, 0, 0);
}

TEST(LoaderBlock, PageGoesToEveryCopyOfEveryPresentDie) {
    for (const CarrierCase cc : AllCarrierCases()) {
        SCOPED_TRACE(testing::Message() << "port " << int(cc.port) << (cc.tunnel ? " tunnel" : " plain"));
        FlashWorld fw;
        AP_INIState.EnNvmeCmdMode = cc.tunnel;
        SetLoaderBlocks(cc.port);
        // One absent die and one missing copy are two separate reasons to skip a target. Both must
        // be passed over without failing the write, and (1, 1), which comes after them, must still
        // get its page.
        AP_INIState.bOriDieMap[1][0] = 0xFF;                   // die (1, 0) not fitted
        AP_Instance[cc.port].aLoaderBlockNo[0][1][1] = 0xFFFF; // (0, 1) has one copy
        auto page = Pattern(16384, 0x12);
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(cc.port, 40, 1, 1, page, 32, 0, 0));
        auto& nand = fw.Nand(cc.port);
        EXPECT_EQ(nand.Contents({0, 0, 0}, 1, 40), page);
        EXPECT_EQ(nand.Contents({0, 0, 0}, 3, 40), page);
        EXPECT_EQ(nand.Contents({0, 1, 0}, 1, 40), page);
        EXPECT_FALSE(nand.Programmed({0, 1, 0}, 3, 40));
        EXPECT_FALSE(nand.Programmed({1, 0, 0}, 1, 40));
        EXPECT_EQ(nand.Contents({1, 1, 0}, 3, 40), page);
        EXPECT_EQ(nand.OptionsOf({1, 1, 0}, 3, 40)->blockType, 0);
    }
}

TEST(LoaderBlock, AFailingCopyStopsTheWriteWithItsStatus) {
    FlashWorld fw;
    SetLoaderBlocks(0);
    fw.Nand(0).SetBad({1, 0, 0}, 1, sim::BadKind::Grown);
    auto page = Pattern(16384, 0x13);
    EXPECT_FALSE(VP_WriteDataToLoaderBlock(0, 41, 1, 1, page, 32, 0, 0));
    // On failure the status replaces data in the caller's page buffer, at byte 1, so the buffer
    // can't be written again as it is.
    EXPECT_EQ(page[1], sim::kNandProgramFail);
    EXPECT_FALSE(fw.Nand(0).Programmed({1, 1, 0}, 1, 41)); // the dies after it were not reached
}

TEST(LoaderBlock, WriteToAllDiesIsOneInterleavedWrite) {
    FlashWorld fw;
    // Blocks 0 and 2 are used here because the map given to the init command below says the same:
    // 0x05 is bits 0 and 2. Entries 0, 1, 4 and 5 are channel * 4 + CE for the 2 x 2 dies.
    SetLoaderBlocks(2, 0, 2);
    AP_INIState.EnWritePageToAllDie = 1;
    fw.CountRuns(2, {0x4C, 0x8A});
    std::vector<uint8_t> map(4096, 0);
    for (int i : {0, 1, 4, 5})
        map[i] = 0x05;
    ASSERT_EQ(VC_GDP_CmdInitGDP_4D(2, map.data(), 1), VC_OK);
    auto page = Pattern(16384, 0x14);
    ASSERT_TRUE(VP_WriteDataToLoaderBlock(2, 50, 1, 1, page, 32, 0, 0));
    // A single 0x4C command has to cover all eight targets, four dies with two copies each, and no
    // 0x8A command may be sent.
    EXPECT_EQ(fw.Runs(2, 0x4C), 1);
    EXPECT_EQ(fw.Runs(2, 0x8A), 0);
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce)
            for (uint16_t b : {0, 2})
                EXPECT_EQ(fw.Nand(2).Contents({ch, ce, 0}, b, 50), page);
}

// No channel (or no copy): nothing is written and the write counts as done,
// in both forms, so that the interleaved form agrees with the per-die one.
TEST(LoaderBlock, NoChannelOrNoCopyWritesNothing) {
    for (bool allDie : {false, true}) {
        FlashWorld fw;
        SetLoaderBlocks(0);
        AP_INIState.EnWritePageToAllDie = allDie;
        fw.CountRuns(0, {0x4C, 0x8A});
        auto page = Pattern(16384, 0x15);
        // The two empty cases are tried one at a time: first no channel with two copies, then the
        // channels restored and no copy. Both return true, and the count below covers the two
        // calls together.
        AP_INIState.MaxPhyChannel = 0;
        EXPECT_TRUE(VP_WriteDataToLoaderBlock(0, 60, 1, 1, page, 32, 0, 0));
        AP_INIState.MaxPhyChannel = 2;
        AP_Instance[0].ucLoaderBlockNum = 0;
        EXPECT_TRUE(VP_WriteDataToLoaderBlock(0, 60, 1, 1, page, 32, 0, 0));
        EXPECT_EQ(fw.Runs(0, 0x4C) + fw.Runs(0, 0x8A), 0);
    }
}

// `at192` and `at448` are the signatures put on the code page, with null for none. `valid` is the
// expected return value and `mode` the expected ucCodeBlockFwMode, which stays 0 when the block is
// not valid.
struct ValidityCase {
    const char* at192;
    const char* at448;
    uint8_t onlySys;
    uint8_t valid;
    uint8_t mode;
};

TEST(LoaderBlock, ValidityAndFirmwareKindFromPage95) {
    // With onlySys 0 the signature at 448 wins, so ROZOV with QDRDT is RDT firmware. With onlySys
    // 1 that signature is ignored: the same page counts as system firmware, and QDRDT alone is not
    // valid.
    const ValidityCase cases[] = {
        {"ROZOV", "QDRDT", 0, 1, FW_MODE_RDT},
        {"ROZOV", "QDRDT", 1, 1, FW_MODE_SYSTEM},
        {nullptr, "QDRDT", 0, 1, FW_MODE_RDT},
        {nullptr, "QDRDT", 1, 0, 0},
        {"RZSSD", nullptr, 1, 1, FW_MODE_SYSTEM},
        {"WBSSD", nullptr, 0, 1, FW_MODE_SYSTEM},
        {"ROZOX", "QDGDP", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.at192 ? c.at192 : "-") << " " << (c.at448 ? c.at448 : "-")
                                        << " " << int(c.onlySys));
        FlashWorld fw;
        SetLoaderBlocks(1);
        ASSERT_TRUE(WriteCodePage(1, CodePage(c.at192, c.at448)));
        AP_Instance[1].ucCodeBlockFwMode = 0;
        // 77 is no expected result, so if the check wrote the mode to a port other than the one
        // asked, it would show here.
        AP_Instance[2].ucCodeBlockFwMode = 77;
        std::vector<uint8_t> buf(16384);
        EXPECT_EQ(VP_IsValidLoaderBlock(1, buf, 1, 1, 3, c.onlySys), c.valid);
        EXPECT_EQ(AP_Instance[1].ucCodeBlockFwMode, c.mode);
        EXPECT_EQ(AP_Instance[2].ucCodeBlockFwMode, 77); // kept per port
    }
}

TEST(LoaderBlock, AnEmptyOrUnreadableBlockIsNotValid) {
    FlashWorld fw;
    std::vector<uint8_t> buf(16384);
    EXPECT_EQ(VP_IsValidLoaderBlock(0, buf, 0, 0, 2, 0), 0);
    SetLoaderBlocks(0);
    ASSERT_TRUE(WriteCodePage(0, CodePage("ROZOV", nullptr)));
    fw.Nand(0).MakeUncorrectable({0, 0, 0}, 1, LDBK_PAGE_CODE);
    EXPECT_EQ(VP_IsValidLoaderBlock(0, buf, 0, 0, 1, 1), 0);
    // With 1 only the unreadable first copy, in block 1, is considered. With 3 the second copy, in
    // block 3, is tried too, and it holds the same code page, so the die is valid.
    EXPECT_EQ(VP_IsValidLoaderBlock(0, buf, 0, 0, 3, 1), 1);
}

// A power cycle boots what the loader blocks hold.
TEST(LoaderBlock, TheLoaderBlocksDecideTheModeAfterAPowerCycle) {
    struct Case {
        const char* at192;
        const char* at448;
        FW_MODE boots;
    };
    for (const Case c : {Case{"ROZOV", nullptr, FW_MODE_SYSTEM}, Case{"ROZOV", "QDRDT", FW_MODE_RDT},
                         Case{nullptr, nullptr, FW_MODE_LOADER}}) {
        FlashWorld fw;
        SetLoaderBlocks(3);
        // The last case writes no code page at all, and the drive is then expected to remain in
        // the loader. The case with both signatures boots RDT, the same preference that
        // VP_IsValidLoaderBlock has with onlySys 0.
        if (c.at192 || c.at448) {
            ASSERT_TRUE(WriteCodePage(3, CodePage(c.at192, c.at448)));
        }
        auto& drive = *fw.w.drives.drives.at(ProcWorld::ChipOf(3));
        drive.Power(false);
        drive.Power(true);
        EXPECT_EQ(fw.Ctrl(3).FwMode(), c.boots);
    }
}

TEST(LoaderBlock, GetTablesWithoutAValidBlockTestsTheEmptyTables) {
    FlashWorld fw;
    SetLoaderBlocks(0);
    // The tables are prefilled with 0xEE, so the later check for all zeros proves that the call
    // clears them rather than leaving them alone.
    std::vector<uint8_t> scratch(256 * 1024), tables(ldbk::TABLE_DUMP_SLOTS * 16384, 0xEE);
    EXPECT_FALSE(VP_GetTables(0, scratch, tables));
    // On a refusal scratch[0] names the marker that was not found and scratch[1] the copy it was
    // missing from, here the first.
    EXPECT_EQ(scratch[0], GET_TABLES_NO_DEFECT_MARKER);
    EXPECT_EQ(scratch[1], 0);

    AP_OtSet.NoCheckTablesBeforeDownloadCode = 1;
    EXPECT_TRUE(VP_GetTables(0, scratch, tables));
    EXPECT_TRUE(std::all_of(tables.begin(), tables.end(), [](uint8_t b) { return b == 0; }));

    // A tables buffer without the 71 slots it dumps is refused.
    std::vector<uint8_t> short_(70 * 16384);
    // The marker check is still switched off, so the buffer's size is the only reason left for
    // this call to fail.
    EXPECT_FALSE(VP_GetTables(0, scratch, short_));
}

TEST(LoaderBlock, GetTablesTakesTheDrivesTablesAndCapacity) {
    FlashWorld fw;
    SetLoaderBlocks(1);
    // Tables, a system code page and an info page whose last code (of
    // `count`) is on pages 97..98; page 98 carries the all-good capacity.
    auto writeImage = [&](uint8_t count, uint16_t last) {
        std::array<uint8_t, 2> err{};
        // The lambda is called several times in this test, and NAND pages can't be programmed
        // again without an erase, so both block pairs are erased first. An ASSERT that fails in
        // here leaves only the lambda, not the test.
        ASSERT_TRUE(VP_EraseBlock(1, 0xFF, 0xFF, 0, 0, 0, err)); // blocks 0 and 1
        ASSERT_TRUE(VP_EraseBlock(1, 0xFF, 0xFF, 1, 0, 0, err)); // blocks 2 and 3
        for (int i = ldbk::TABLE_FIRST; i <= ldbk::TABLE_LAST; ++i) {
            auto page = Pattern(16384, static_cast<uint8_t>(i));
            ASSERT_TRUE(VP_WriteDataToLoaderBlock(1, static_cast<uint16_t>(i), 1, 1, page, 32, 0, 0));
        }
        ASSERT_TRUE(WriteCodePage(1, CodePage("ROZOV", nullptr)));
        std::vector<uint8_t> info(4096, 0);
        std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
        info[ldbk::INFO_CODE_COUNT] = count;
        // Entries have 16 bytes and the last code is entry count - 1, so a count of 2 uses the
        // second one. For the counts that are meant to be refused the first entry is used, which
        // keeps the test's own write inside the page.
        const size_t entry = ldbk::INFO_CODE_MAP + 16 * size_t(count > 0 && count <= 52 ? count - 1 : 0);
        PutLe16(&info[entry], 97);
        PutLe16(&info[entry + 2], last);
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(1, 0, 0, 1, info, 8, 0, 0));
        for (uint16_t p : {97, 98}) {
            std::vector<uint8_t> dpd(16384, 0);
            // The low byte is the page number, so the capacity tells which page it was read from:
            // page 97 would give 0x1261, and page 98, the last one of the code, gives 0x1262.
            dpd[ldbk::DPD_ALL_GOOD_CAPACITY] = static_cast<uint8_t>(p);
            dpd[ldbk::DPD_ALL_GOOD_CAPACITY + 1] = 0x12;
            ASSERT_TRUE(VP_WriteDataToLoaderBlock(1, p, 1, 1, dpd, 32, 0, 0));
        }
    };
    writeImage(2, 98);
    std::vector<uint8_t> scratch(256 * 1024), tables(ldbk::TABLE_DUMP_SLOTS * 16384);
    ASSERT_TRUE(VP_GetTables(1, scratch, tables));
    for (int i = ldbk::TABLE_FIRST; i <= ldbk::TABLE_LAST; ++i) {
        const auto want = Pattern(16384, static_cast<uint8_t>(i));
        // Loader page i goes to slot i - 12 of the dump.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), tables.begin() + (i - 12) * 16384)) << i;
    }
    EXPECT_EQ(AP_Instance[1].wAllGoodCapacity, 0x1262);

    // A code count of 0 (or above 52) is refused, not read as entry -1.
    for (uint8_t count : {0, 53}) {
        writeImage(count, 98);
        AP_Instance[1].wAllGoodCapacity = 0;
        EXPECT_FALSE(VP_GetTables(1, scratch, tables)) << int(count);
        EXPECT_EQ(AP_Instance[1].wAllGoodCapacity, 0);
    }
    // Pages beyond the map, or a last page before the first, are refused.
    for (uint16_t last : {384, 96}) {
        writeImage(1, last);
        EXPECT_FALSE(VP_GetTables(1, scratch, tables)) << last;
    }
    // After the refusals a correct image must pass again, and with a count of 1 the first map
    // entry is the one that is read.
    writeImage(1, 98);
    EXPECT_TRUE(VP_GetTables(1, scratch, tables));

    // Kept departure: an info page that does not read fails the call (the
    // capacity is not known), where it would have passed with the capacity
    // left as it was.
    writeImage(2, 98);
    // The info page has a copy in both blocks of all four dies, so all eight must be unreadable;
    // one that still reads could supply the capacity.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce)
            for (uint16_t blk : {1, 3})
                fw.Nand(1).MakeUncorrectable({ch, ce, 0}, blk, AP_FlashSet.LDBK_PAGE_MAP[LDBK_PAGE_INFO]);
    AP_Instance[1].wAllGoodCapacity = 0x0BAD;
    TraceCapture trace;
    EXPECT_FALSE(VP_GetTables(1, scratch, tables));
    EXPECT_TRUE(trace.Contains("######### - Download only - Get Tables fail!\n"));
    EXPECT_EQ(AP_Instance[1].wAllGoodCapacity, 0x0BAD);
}

// A drive that stopped answering: the search for the code block ends at the
// first time-out instead of waiting one out per die and copy; a drive that
// answers a read with an error still has its next copy asked.
TEST(LoaderBlock, GetTablesStopsAtTheFirstTimeOut) {
    for (const CarrierCase cc : AllCarrierCases()) {
        SCOPED_TRACE(testing::Message() << "port " << int(cc.port) << (cc.tunnel ? " tunnel" : " plain"));
        FlashWorld fw;
        AP_INIState.EnNvmeCmdMode = cc.tunnel;
        SetLoaderBlocks(cc.port);
        std::vector<uint8_t> scratch(256 * 1024), tables(ldbk::TABLE_DUMP_SLOTS * 16384);
        fw.Faults(cc.port).Add({.site = sim::FaultSite::Admin, .kind = sim::FaultKind::Hang, .times = -1});
        TraceCapture trace;
        // Time is taken from the fixture's clock. Four dies with two copies could cost eight
        // time-outs, 80000 ms at 10000 each, while the bounds below allow at least one and less
        // than two.
        const uint64_t t0 = fw.clock.NowMs();
        EXPECT_FALSE(VP_GetTables(cc.port, scratch, tables));
        const uint64_t spent = fw.clock.NowMs() - t0;
        // One command's time-out: the tunnel's native download waits longest.
        const uint64_t one = cc.port == 0 && cc.tunnel ? kNativeFirmwareTimeoutMs : 10000;
        EXPECT_GE(spent, one) << "one command waited out its time-out";
        EXPECT_LT(spent, 2 * one) << "and no other die or copy was asked";
        EXPECT_TRUE(trace.Contains("The drive does not answer: no further copy is asked"));
    }
}

TEST(LoaderBlock, GetTablesAfterAPreformatChecksTheMarkers) {
    FlashWorld fw;
    AP_INIState.EnItem[8] = 1; // EnPreFormat
    std::vector<uint8_t> built(TABLE_BUF_SIZE, 0);
    // With the preformat item set, the tables come from this buffer and not from the drive. The
    // instance holds only a raw pointer to the local vector, so it is reset to null at the end of
    // the test.
    AP_Instance[2].pTableBuf = built.data();
    // Both markers exist in two copies: the defect one in slots 0 and 1, the early one in slots 8
    // and 9. A marker is a four-byte signature followed by a twelve-byte name.
    for (int c = 0; c < 2; ++c) {
        std::memcpy(&built[c * 16384], ldbk::MARKER_SIG_DEFECT, 4);
        std::memcpy(&built[c * 16384 + 4], ldbk::MARKER_NAME_0, 12);
        std::memcpy(&built[(8 + c) * 16384], ldbk::MARKER_SIG_EARLY, 4);
        std::memcpy(&built[(8 + c) * 16384 + 4], ldbk::MARKER_NAME_1, 12);
    }
    std::vector<uint8_t> scratch(256 * 1024), tables(ldbk::TABLE_DUMP_SLOTS * 16384);
    ASSERT_TRUE(VP_GetTables(2, scratch, tables));
    // Without remapping, slot 16 is filled with 0x5A although it was zero in the source buffer,
    // while slot 8 keeps the first byte of the early marker.
    EXPECT_EQ(tables[16 * 16384], 0x5A); // remap pages without remapping
    EXPECT_EQ(tables[32 * 16384], 0xFF); // page 44
    EXPECT_EQ(tables[8 * 16384], 0x45);

    // With remapping the remap marker is tested too.
    AP_INIState.RemapEnable = 1;
    // The source buffer never got a remap marker, so switching remapping on is enough to make the
    // first copy fail.
    EXPECT_FALSE(VP_GetTables(2, scratch, tables));
    EXPECT_EQ(scratch[0], GET_TABLES_NO_REMAP_MARKER);
    EXPECT_EQ(scratch[1], 0);

    AP_INIState.RemapEnable = 0;
    // Breaks the signature of the second early copy only, so the first one passes and scratch[1]
    // reports copy 1. The page itself starts at scratch[2], which puts its name, four bytes in, at
    // scratch[2 + 4].
    built[(8 + 1) * 16384] = 0;
    EXPECT_FALSE(VP_GetTables(2, scratch, tables));
    EXPECT_EQ(scratch[0], GET_TABLES_NO_EARLY_MARKER);
    EXPECT_EQ(scratch[1], 1);
    EXPECT_EQ(scratch[2 + 4], 'a'); // the offending page follows
    AP_Instance[2].pTableBuf = nullptr;
}

} // namespace
} // namespace qd::test
