// The identity readers and the erase items on the simulated drive: each
// value from the system firmware and from the loader blocks of a previous
// production (system and sorting firmware blocks), and the three erases.
#include "qdlib/proc/identity_erase.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/loader_pages.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_dev_info.h"
#include "qdlib/records/port_records.h"
#include "tests/proc/flash_fixture.h"
#include "tests/proc/system_block_fixture.h"
#include "tests/support/trace_capture.h"

namespace qd::test {
namespace {

using sim::FaultKind;
using sim::FaultSite;

struct IdentityWorld : FlashWorld {
    std::vector<uint8_t> erase = std::vector<uint8_t>(ERASE_COUNT_BUF_SIZE, 0);
    std::vector<uint8_t> buf = std::vector<uint8_t>(64 * 1024, 0);
    IdentityWorld() {
        for (uint8_t port = 0; port < 4; ++port)
            AP_Instance[port].pEraseCountBuf = erase.data();
    }
};

TEST(Identity, GdpModeFromASystemBlock) {
    for (uint8_t port : {0, 2}) {
        IdentityWorld w;
        SetCopies(port, -1, -1, 1);
        WriteSystemBlock(port);
        ASSERT_TRUE(VP_PROC_GetSerialNumber(port, w.buf, 0));
        EXPECT_STREQ(AP_Instance[port].sDriveSN, kSysSerial);
        ASSERT_TRUE(VP_PROC_GetInheritSerialNumber(port, w.buf, 0));
        EXPECT_STREQ(AP_Instance[port].sInheritSN, kSysSerial);
        char eui[17] = {};
        ASSERT_TRUE(VP_PROC_GetEUI64(port, eui, 0));
        EXPECT_STREQ(eui, "001B44113AB7C89F");
        ASSERT_TRUE(VP_PROC_GetPSID(port, w.buf, 0));
        EXPECT_STREQ(g_PortDevInfo[port].sPSID, kPsid);
        EXPECT_EQ(g_PortDevInfo[port ^ 1].sPSID[0], 0) << "another port's field is untouched";
        ASSERT_EQ(VP_PROC_GetEraseCount(port, w.buf, 0), 1);
        EXPECT_EQ(std::vector<uint8_t>(w.erase.begin(), w.erase.begin() + 16384), Pattern(16384, 0x45));
        EXPECT_EQ(std::vector<uint8_t>(w.erase.begin() + 16384, w.erase.begin() + 32768),
                  Pattern(16384, 0x46));
    }
}

TEST(Identity, SortingBlockFirstGivesItsSerialWhileTheOthersGoOn) {
    IdentityWorld w;
    SetCopies(1, 0, 0, 0);
    WriteSortingBlock(1); // die (0, 0) block 0: found first
    SetCopies(1, -1, -1, 1);
    WriteSystemBlock(1);
    TraceCapture trace;
    ASSERT_TRUE(VP_PROC_GetInheritSerialNumber(1, w.buf, 0));
    EXPECT_STREQ(AP_Instance[1].sInheritSN, kRdtSerial);
    EXPECT_TRUE(trace.Contains(std::string("######### - SN_INPUT_MODE_INHERIT_SN - GDP - ") + kRdtSerial));
    char eui[17] = {};
    ASSERT_TRUE(VP_PROC_GetEUI64(1, eui, 0));
    EXPECT_STREQ(eui, "001B44113AB7C89F");
    ASSERT_TRUE(VP_PROC_GetPSID(1, w.buf, 0));
    EXPECT_STREQ(g_PortDevInfo[1].sPSID, kPsid);
    ASSERT_EQ(VP_PROC_GetEraseCount(1, w.buf, 0), 1) << "system blocks only";
    EXPECT_EQ(w.erase[0], Pattern(16384, 0x45)[0]);
}

TEST(Identity, NothingToReadLeavesTheFieldsAlone) {
    IdentityWorld w;
    std::strcpy(AP_Instance[3].sDriveSN, "KEEP");
    std::strcpy(AP_Instance[3].sInheritSN, "GONE");
    std::strcpy(g_PortDevInfo[3].sPSID, "KEEP");
    char eui[17] = "KEEP";
    EXPECT_FALSE(VP_PROC_GetSerialNumber(3, w.buf, 0));
    EXPECT_FALSE(VP_PROC_GetInheritSerialNumber(3, w.buf, 0));
    EXPECT_FALSE(VP_PROC_GetEUI64(3, eui, 0));
    EXPECT_FALSE(VP_PROC_GetPSID(3, w.buf, 0));
    EXPECT_EQ(VP_PROC_GetEraseCount(3, w.buf, 0), 0);
    EXPECT_STREQ(AP_Instance[3].sDriveSN, "KEEP");
    EXPECT_STREQ(AP_Instance[3].sInheritSN, "") << "cleared on entry";
    EXPECT_STREQ(g_PortDevInfo[3].sPSID, "KEEP");
    EXPECT_STREQ(eui, "KEEP");
    // A sorting block alone has no EUI-64, PSID or erase counts.
    SetCopies(3, -1, -1, 1);
    WriteSortingBlock(3);
    EXPECT_TRUE(VP_PROC_GetSerialNumber(3, w.buf, 0));
    EXPECT_FALSE(VP_PROC_GetEUI64(3, eui, 0));
    EXPECT_FALSE(VP_PROC_GetPSID(3, w.buf, 0));
    EXPECT_EQ(VP_PROC_GetEraseCount(3, w.buf, 0), 0);
}

TEST(Identity, SystemFirmwareMode) {
    for (uint8_t port : {0, 1}) {
        for (bool tunnel : {false, true}) {
            SCOPED_TRACE(testing::Message() << int(port) << (tunnel ? " tunnel" : " plain"));
            IdentityWorld w;
            AP_INIState.EnNvmeCmdMode = tunnel;
            AP_FlashSet.ucBankNum = 2;
            // Copy 0 in block 2 of every die: block unit 1 with two planes.
            SetCopies(port, -1, -1, 2);
            WriteSystemBlock(port);
            auto& nand = w.Nand(port);
            for (int i = 0; i < 3; ++i)
                ASSERT_EQ(nand.Erase({0, 0, 0}, 7), sim::kNandOk);
            w.Run(port, FW_MODE_SYSTEM);
            ASSERT_TRUE(VP_EnableVendorCmd(port, 1, 0));
            auto& c = w.Ctrl(port);
            for (int ch = 0; ch < 2; ++ch)
                for (int ce = 0; ce < 2; ++ce) {
                    const std::array<uint8_t, 1> mask{0x04};
                    ASSERT_TRUE(c.Ram().Write(
                        RAM_FW_PARAM_PAGE + FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_LDR_BLOCK + 4 * ch + ce, mask));
                }
            ASSERT_TRUE(VP_PROC_GetSerialNumber(port, w.buf, 1));
            EXPECT_EQ(std::string(AP_Instance[port].sDriveSN).substr(0, c.Identity().serial.size()),
                      c.Identity().serial);
            char eui[17] = {};
            ASSERT_TRUE(VP_PROC_GetEUI64(port, eui, 1));
            const auto e = c.Eui64();
            char want[17];
            std::snprintf(want, sizeof want, "%02X%02X%02X%02X%02X%02X%02X%02X", e[0], e[1], e[2], e[3], e[4],
                          e[5], e[6], e[7]);
            EXPECT_STREQ(eui, want);
            ASSERT_TRUE(VP_PROC_GetPSID(port, w.buf, 1));
            EXPECT_STREQ(g_PortDevInfo[port].sPSID, kPsid);
            ASSERT_EQ(VP_PROC_GetEraseCount(port, w.buf, 1), 1);
            EXPECT_EQ(GetLe32(&w.erase[4 * 3]), nand.EraseCount({0, 0, 0}, 7)) << "unit 3";
        }
    }
}

// The PSID is where the download's OPAL pages put it for every page size:
// on the page-sized piece of the OPAL image that holds image byte 0xFFC0,
// at its offset there. Both readers (the loader blocks in GDP mode, the
// system firmware in SYS mode) take it from that page; with pages below
// 4 KB the sixteen OPAL pages end before that byte and no PSID is read.
TEST(Identity, ThePsidIsReadWhereTheOpalPagesPutItForEveryPageSize) {
    const struct {
        uint32_t kb;
        bool held;
        int logical;     // the OPAL page that holds it
        uint32_t offset; // its byte there
    } cases[] = {
        {2, false, 0, 0},  {4, true, 70, 4032},   {8, true, 62, 8128},
        {16, true, 58, 16320}, {32, true, 56, 32704}, {64, true, 55, 65472},
    };
    constexpr uint8_t port = 1;
    constexpr uint16_t block = 2; // copy 0 of every die: block unit 1 with two planes
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kb << " KB pages");
        sim::NandGeometry g = SmallGeometry();
        g.pageBytes = c.kb * 1024;
        FlashWorld w(g);
        const uint32_t pageBytes = g.pageBytes;
        AP_FlashSet.ucBankNum = 2;
        SetCopies(port, -1, -1, block);
        // A system-firmware block of a previous production: info and code pages.
        std::vector<uint8_t> info(4096, 0), code(pageBytes, 0);
        std::memcpy(info.data(), ldbk::INFO_SIGNATURE, 16);
        info[ldbk::INFO_CODE_COUNT] = 1;
        PutLe16(&info[ldbk::INFO_CODE_MAP], LDBK_PAGE_CODE);
        PutLe16(&info[ldbk::INFO_CODE_MAP + 2], LDBK_PAGE_CODE);
        std::memcpy(&code[ldbk::CODE_SYSTEM_SIG_AT], "ROZOV", 5);
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(port, LDBK_PAGE_INFO, 0, 1, info, 8, 0, 0));
        ASSERT_TRUE(VP_WriteDataToLoaderBlock(port, LDBK_PAGE_CODE, 1, 1, code, pageBytes / 512, 0, 0));
        // The download's OPAL pages with the PSID.
        std::vector<uint8_t> opal = Pattern(OPAL_IMAGE_SIZE, 0x0A);
        AP_INIState.pOpalImage = opal.data();
        AP_INIState.EnPSID = 1;
        std::vector<uint8_t> page(std::max<uint32_t>(pageBytes, 16384), 0);
        ASSERT_TRUE(VP_WriteOpalPage(port, page, kPsid));
        AP_INIState.pOpalImage = nullptr;
        const std::string psid(kPsid, 32);
        int pagesWithIt = 0;
        for (int l = LDBK_PAGE_OPAL; l < LDBK_PAGE_OPAL + 16; ++l) {
            const auto stored = w.Nand(port).Contents({0, 0, 0}, block, static_cast<uint16_t>(l));
            const std::string text(stored.begin(), stored.end());
            const size_t at = text.find(psid);
            if (at == std::string::npos) continue;
            ++pagesWithIt;
            EXPECT_EQ(l, c.logical);
            EXPECT_EQ(at, c.offset);
        }
        EXPECT_EQ(pagesWithIt, c.held ? 1 : 0);
        // GDP mode: from the loader blocks.
        std::memset(g_PortDevInfo[port].sPSID, 0, sizeof g_PortDevInfo[port].sPSID);
        std::vector<uint8_t> buf(64 * 1024, 0);
        EXPECT_EQ(VP_PROC_GetPSID(port, buf, 0), c.held);
        EXPECT_EQ(std::string(g_PortDevInfo[port].sPSID), c.held ? psid : "");
        // SYS mode: through the system firmware, which finds the block by
        // its parameter page's loader-block masks.
        w.Run(port, FW_MODE_SYSTEM);
        ASSERT_TRUE(VP_EnableVendorCmd(port, 1, 0));
        for (int ch = 0; ch < 2; ++ch)
            for (int ce = 0; ce < 2; ++ce) {
                const std::array<uint8_t, 1> mask{1u << block};
                ASSERT_TRUE(w.Ctrl(port).Ram().Write(
                    RAM_FW_PARAM_PAGE + FW_PARAM_PAGE::BLOCK + FW_PARAM_PAGE::SYS_LDR_BLOCK + 4 * ch + ce, mask));
            }
        std::memset(g_PortDevInfo[port].sPSID, 0, sizeof g_PortDevInfo[port].sPSID);
        EXPECT_EQ(VP_PROC_GetPSID(port, buf, 1), c.held);
        EXPECT_EQ(std::string(g_PortDevInfo[port].sPSID), c.held ? psid : "");
    }
}

TEST(EraseAll, EveryBlockUnitAndCommandFailures) {
    IdentityWorld w;
    AP_FlashSet.wBlocks = 16;
    auto& nand = w.Nand(2);
    const auto data = Pattern(16384, 1);
    for (uint16_t block : {0, 7, 15})
        ASSERT_EQ(nand.Program({1, 1, 0}, block, 3, {1, 1, 0, 0}, data), sim::kNandOk);
    nand.SetBad({0, 1, 0}, 4, sim::BadKind::Factory); // a bad block is no failure
    EXPECT_TRUE(VP_PROC_EraseAllBlock(2));
    for (uint16_t block : {0, 7, 15})
        EXPECT_FALSE(nand.Programmed({1, 1, 0}, block, 3)) << block;
    // A refused command fails the item; the units after it are still erased.
    ASSERT_EQ(nand.Program({1, 1, 0}, 15, 3, {1, 1, 0, 0}, data), sim::kNandOk);
    w.Faults(2).Add({FaultSite::Vendor, 0x8B, FaultKind::NvmeStatus, 0x0006, 0, 0, 2});
    TraceCapture trace;
    EXPECT_FALSE(VP_PROC_EraseAllBlock(2));
    EXPECT_TRUE(trace.Contains("Erase Block 0x2 Fail!\n"));
    EXPECT_FALSE(nand.Programmed({1, 1, 0}, 15, 3));
}

TEST(EraseAll, ResultBlocksOnly) {
    IdentityWorld w;
    AP_INIState.EraseAllType = 1;
    auto& nand = w.Nand(1);
    const auto data = Pattern(16384, 2);
    for (uint16_t block : {8, 9})
        ASSERT_EQ(nand.Program({1, 1, 0}, block, 0, {1, 1, 0, 0}, data), sim::kNandOk);
    ASSERT_EQ(nand.Program({0, 0, 0}, 0, 0, {1, 1, 0, 0}, data), sim::kNandOk);
    AP_RDT_Param.wRsltBlk[1][1][1] = 9;
    AP_RDT_Param.wRsltBlk[1][0][0] = 0; // no result block: skipped
    EXPECT_TRUE(VP_PROC_EraseAllBlock(1));
    EXPECT_FALSE(nand.Programmed({1, 1, 0}, 9, 0));
    EXPECT_TRUE(nand.Programmed({1, 1, 0}, 8, 0)) << "one physical block";
    EXPECT_TRUE(nand.Programmed({0, 0, 0}, 0, 0));
    // A failed erase fails the item.
    nand.SetBad({1, 1, 0}, 9, sim::BadKind::Grown);
    EXPECT_FALSE(VP_PROC_EraseAllBlock(1));
}

TEST(EraseValidLoaderBlock, ErasesTheValidBlocksOnly) {
    IdentityWorld w;
    SetCopies(0, -1, -1, 1);
    WriteSystemBlock(0);
    auto& nand = w.Nand(0);
    ASSERT_EQ(nand.Program({1, 0, 0}, 2, 0, {1, 1, 0, 0}, Pattern(16384, 3)), sim::kNandOk);
    ASSERT_TRUE(VP_PROC_EraseValidLoaderBlock(0, w.buf));
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce)
            EXPECT_FALSE(nand.Programmed({ch, ce, 0}, 1, LDBK_PAGE_CODE));
    EXPECT_TRUE(nand.Programmed({1, 0, 0}, 2, 0));
    WriteSystemBlock(0);
    w.Faults(0).Add({FaultSite::Vendor, 0x8B, FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_PROC_EraseValidLoaderBlock(0, w.buf));
}

} // namespace
} // namespace qd::test
