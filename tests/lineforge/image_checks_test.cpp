#include "lineforge/run/image_checks.h"
#include "qdlib/image/firmware_image.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/proc/loader_pages.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/bin_name.h"
#include "qdui/prompt.h"
#include "tests/lineforge/tool_images.h"
#include "tests/support/global_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace qd::lineforge {
namespace {

namespace fs = std::filesystem;
using imagegen::ImageKind;

class ImageChecksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = MakeToolFolder("qd_lf_img");
        tool_ = dir_.string() + "/";
        CopyText(AP_INIState.FlashUniName, "X396B2");
        AP_INIState.EnLdpcMatrixSm = 1;
        AP_FlashSet.bPageSector = 32; // 16 KB pages
        AP_FlashSet.ucDiePerCE = 1;
        AP_FlashSet.ucPartVariant = 1;
        AP_FlashSet.ucLdpcMode = 3;
        Images() = ImageFiles{};
        // The image buffers a load hands its image to, as the window's create handler takes them.
        ASSERT_TRUE(AllocPortBuffers());
    }
    void TearDown() override { fs::remove_all(dir_); }
    ImageChecks Checks() {
        return ImageChecks(tool_, prompt_, nullptr,
                           [this](int panel, const std::string& t) { status_[panel] = t; });
    }
    // A system image whose codes span slotPages pages, at the path the check builds.
    void WriteSystemImage(uint16_t slotPages, const std::string& tag = image_layout::TAG_SYSTEM) {
        imagegen::ImageSpec spec = imagegen::DefaultSpec(ImageKind::System);
        spec.table1.back().wPages = static_cast<uint16_t>(slotPages - 22); // 4 + 2 + 16 + the rest
        spec.sTag = tag;
        char name[] = "########.bin";
        BuildBinNameCode(std::span<char>(name, 12));
        WriteToolFile(dir_ / "SYS" / name, imagegen::BuildImage(spec));
    }

    // First member: the records start cleared and are put back last.
    test::GlobalRecordsGuard records_{test::GlobalRecordsGuard::Start::Cleared};
    fs::path dir_;
    std::string tool_;
    ui::ScriptedPrompt prompt_;
    std::map<int, std::string> status_;
};

TEST_F(ImageChecksTest, CopyCountFollowsTheFlashGeometry) {
    const struct {
        uint8_t flashType;
        uint16_t pages;
        uint16_t slot;
        uint8_t copies;
    } cases[] = {
        {1, 768, 40, 4}, // x = 384 > 256: C = 160 / 40 = 4, B = 7: four copies, FWUpdate nibble 8
        {2, 576, 32, 1}, // x = 192: C = B = 3, so 3 - 2 = 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pages);
        AP_FlashSet.ucFlashType = c.flashType;
        AP_FlashSet.wPages = c.pages;
        AP_INIState.FWUpdate = 0x30;
        WriteSystemImage(c.slot);
        ASSERT_TRUE(Checks().CheckFWBin(false))
            << (prompt_.Calls().empty() ? "" : prompt_.Messages()[0].toStdString());
        EXPECT_EQ(AP_Bins.ucCodeCnt, c.copies);
        EXPECT_EQ(AP_INIState.FWUpdate, 0x30 | (2 * c.copies));
        EXPECT_TRUE(status_[1].starts_with(fs::path(AP_Bins.sBinFile).filename().string())) << status_[1];
    }
}

TEST_F(ImageChecksTest, ACopyCountOutsideTheRecordIsRefused) {
    AP_FlashSet.ucFlashType = 0;
    AP_FlashSet.wPages = 4096; // a slot of 200 pages: 160 / 200 = 0 copies
    AP_INIState.FWUpdate = 0x30;
    WriteSystemImage(200);
    EXPECT_FALSE(Checks().CheckFWBin(false));
    ASSERT_EQ(prompt_.Calls().size(), 1u);
    EXPECT_TRUE(prompt_.Messages()[0].contains("outside 1..7")) << prompt_.Messages()[0].toStdString();
    EXPECT_EQ(AP_INIState.FWUpdate, 0x30);
}

TEST_F(ImageChecksTest, AnImageWithoutATagIsRefusedWithoutTheStatusBar) {
    AP_FlashSet.ucFlashType = 1;
    AP_FlashSet.wPages = 768;
    WriteSystemImage(40, "NOT_A_FW_TAG_000");
    EXPECT_FALSE(Checks().CheckFWBin(false));
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>({"Bin CheckSum file!"}));
    EXPECT_TRUE(status_.empty());
}

TEST_F(ImageChecksTest, AMissingImageCountsOnlyWhenLoadingForDownload) {
    AP_FlashSet.ucFlashType = 1;
    AP_FlashSet.wPages = 768;
    EXPECT_TRUE(Checks().CheckFWBin(false));
    EXPECT_TRUE(Checks().CheckFWBin(true)); // EnDownload off
    AP_INIState.EnItem[9] = 1;
    EXPECT_FALSE(Checks().CheckFWBin(true));
    ASSERT_EQ(prompt_.Messages().size(), 1u);
    EXPECT_TRUE(prompt_.Messages()[0].endsWith("file cann't be found!\n"));
}

TEST_F(ImageChecksTest, LdpcTablesLoadAtTheirOffsetsWithTheirCrcs) {
    ImageChecks checks = Checks();
    ASSERT_TRUE(checks.CheckLDPCBin());
    EXPECT_EQ(Images().ldpc[LDPC_PAGE1], tool_ + "DAT/LDPC_0/ldpc_rate3_page1.bin");
    EXPECT_EQ(Images().ldpc[LDPC_MATRIX1 + 5], tool_ + "DAT/LDPC_0/ldpc_fl_sm_rate3_page6.bin");
    ASSERT_TRUE(checks.ReadLDPCBin());
    const auto& buf = Images().ldpcBuf;
    const auto page2 = imagegen::BuildLdpcSet(3, "sm")[1].second;
    EXPECT_TRUE(std::equal(page2.begin(), page2.end(), buf.begin() + 0x1000));
    EXPECT_EQ(buf[0x9000], kUnfilledByte);
    EXPECT_EQ(buf[0x9FFF], kUnfilledByte);

    // Page 2 whose trailer does not hold the CRC of pages 1 and 2.
    std::vector<uint8_t> bad = page2;
    bad[100] ^= 1;
    WriteToolFile(Images().ldpc[LDPC_PAGE2], bad);
    EXPECT_FALSE(checks.ReadLDPCBin());
    EXPECT_EQ(prompt_.Messages(), std::vector<QString>({"Check LDPC Bin Fail!"}));
}

TEST_F(ImageChecksTest, LdpcFilesMissingOrLargerThanTheFlashPage) {
    ImageChecks checks = Checks();
    AP_INIState.EnLdpcMatrixSm = 0; // the dm matrix pages
    ASSERT_TRUE(checks.CheckLDPCBin());
    fs::remove(Images().ldpc[LENC_MATRIX]);
    EXPECT_FALSE(checks.CheckLDPCBin());
    EXPECT_TRUE(prompt_.Messages()[0].contains("lenc_rate3_matrix.bin"));
    // A 2 KB page cannot take a 4 KB LDPC page.
    AP_FlashSet.bPageSector = 4;
    EXPECT_FALSE(checks.ReadLDPCBin());
    EXPECT_EQ(prompt_.Calls().size(), 2u);
}

// The marker set the table pages and the LDPC folder take is the system
// image's: its major version (the three characters at offset 6 of its
// bin-info record) at 102 or above gives the second set; a sorting image, or
// no image read, the first.
TEST_F(ImageChecksTest, TheSystemImagesVersionChoosesTheMarkerSet) {
    AP_FlashSet.ucFlashType = 1;
    AP_FlashSet.wPages = 768;
    const struct {
        const char* version;
        uint8_t marker;
    } cases[] = {
        {"00100300400005", 0},
        {"10100300400005", 0}, // the last version of the first set
        {"10200300400005", 1}, // the first of the second
        {"99900300400005", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        AP_INIState.bMarkerSet = static_cast<uint8_t>(1 - c.marker); // the check must set it either way
        imagegen::ImageSpec spec = imagegen::DefaultSpec(ImageKind::System);
        spec.table1.back().wPages = 18;
        spec.binInfo.sVersion = c.version;
        char name[] = "########.bin";
        BuildBinNameCode(std::span<char>(name, 12));
        WriteToolFile(dir_ / "SYS" / name, imagegen::BuildImage(spec));
        ASSERT_TRUE(Checks().CheckFWBin(false));
        EXPECT_EQ(AP_INIState.bMarkerSet, c.marker);
        ImageChecks checks = Checks();
        ASSERT_TRUE(checks.CheckLDPCBin());
        EXPECT_EQ(Images().ldpc[LDPC_PAGE1],
                  tool_ + (c.marker ? "DAT/LDPC_1/" : "DAT/LDPC_0/") + "ldpc_rate3_page1.bin");
    }
    // A sorting image leaves the first set, whatever the system image had.
    AP_INIState.ToolMode = 1;
    WriteToolFile(dir_ / "SORT/SORT.bin", imagegen::BuildImage(imagegen::DefaultSpec(ImageKind::Sorting)));
    ASSERT_EQ(AP_INIState.bMarkerSet, 1);
    ASSERT_TRUE(Checks().CheckFWBin(false));
    EXPECT_EQ(AP_INIState.bMarkerSet, 0);
    // So does a check that finds no image.
    AP_INIState.ToolMode = 0;
    AP_INIState.bMarkerSet = 1;
    fs::remove_all(dir_ / "SYS");
    ASSERT_TRUE(Checks().CheckFWBin(false));
    EXPECT_EQ(AP_INIState.bMarkerSet, 0);
}

// What the SORT checks find (the image's parameter map, the flash part's
// microcode entry and file) is what the sorting download places: the
// entry's bytes +0x100, +0x200, +0x1000 and +0x2000 at the map's four places.
TEST_F(ImageChecksTest, TheSortChecksGiveTheDownloadItsMicrocodeEntry) {
    AP_INIState.ToolMode = 1;
    WriteToolFile(dir_ / "SORT/SORT.bin", imagegen::BuildImage(imagegen::DefaultSpec(ImageKind::Sorting)));
    const auto ucode = imagegen::BuildUcodeFile({"X396_0_000", "X396_0_002", "X396_0_001"});
    WriteToolFile(dir_ / "SORT/ucode.bin", ucode);
    ImageChecks checks = Checks();
    ASSERT_TRUE(checks.CheckFWBin(false));
    ASSERT_TRUE(checks.CheckNandMemBin());
    std::vector<uint8_t> part(64 * 1024, 0x5A);
    ASSERT_TRUE(qd::proc::PlaceSortingMicrocode(part));
    const uint32_t from[4] = {0x100, 0x200, 0x1000, 0x2000};
    std::vector<uint8_t> expected(64 * 1024, 0x5A);
    for (int i = 0; i < 4; ++i) {
        const RDT_UCODE_PART u = AP_RDT_PARA_MAP.aUcodePart[i];
        ASSERT_GT(u.dwLength, 0u) << i;
        std::copy_n(ucode.begin() + 2 * 16384 + from[i], u.dwLength, expected.begin() + u.dwOffset);
    }
    EXPECT_EQ(part, expected) << "the third entry, and nothing else";
}

TEST_F(ImageChecksTest, MicrocodeEntryIsFoundByItsTag) {
    AP_INIState.ToolMode = 1;
    const std::vector<std::string> tags = {"B58R_0_003", "X396_0_002", "X396_1_001", "X396_0_001"};
    WriteToolFile(dir_ / "SORT/ucode.bin", imagegen::BuildUcodeFile(tags));
    ASSERT_TRUE(Checks().CheckNandMemBin());
    EXPECT_EQ(AP_INIState.dwSortTagOffset, 49152u); // the fourth record
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(AP_INIState.aSortTagRecord), 10), "X396_0_001");
    EXPECT_EQ(Images().nandMem, tool_ + "DAT/X396/001_1Lun_ODT0/nandmem_X396_page.bin");

    // PatchPlane on a B58R part searches retry number 2.
    CopyText(AP_INIState.FlashUniName, "B58R04");
    AP_INIState.PatchPlane = 1;
    AP_FlashSet.ucPartVariant = 1;
    WriteToolFile(dir_ / "SORT/ucode.bin", imagegen::BuildUcodeFile({"B58R_0_001", "B58R_0_002"}));
    ASSERT_TRUE(Checks().CheckNandMemBin());
    EXPECT_EQ(AP_INIState.dwSortTagOffset, 16384u);

    WriteToolFile(dir_ / "SORT/ucode.bin", imagegen::BuildUcodeFile({"B58R_0_001"}));
    EXPECT_FALSE(Checks().CheckNandMemBin());
    EXPECT_TRUE(prompt_.Messages().back().endsWith("can not find B58R_0_002!\n"));
}

TEST_F(ImageChecksTest, PagedImagesStayInsideTheirBuffers) {
    ImageChecks checks = Checks();
    ASSERT_TRUE(checks.CheckUEFIBin());
    ASSERT_TRUE(checks.CheckOPALBin());
    ASSERT_TRUE(checks.ReadUEFIBin());
    EXPECT_EQ(Images().uefiBuf[imagegen::kSampleUefiSize], kUnfilledByte);
    std::vector<uint8_t> rom;
    std::string error;
    ASSERT_TRUE(image::LoadFile(Images().uefi, rom, error));
    EXPECT_TRUE(std::equal(rom.begin(), rom.end(), Images().uefiBuf.begin()));
    ASSERT_TRUE(checks.ReadOPALBin());

    const struct {
        const char* file;
        std::size_t size;
        uint8_t pageSector;
        bool ok;
    } cases[] = {
        {"DAT/NvmExpressDxe.rom", kUefiBufSize, 32, true},
        {"DAT/NvmExpressDxe.rom", kUefiBufSize + 1, 32, false},
        {"DAT/opal.bin", kOpalBufSize + 1, 32, false},
        {"DAT/opal.bin", 255 * 512, 1, true},
        {"DAT/opal.bin", 255 * 512 + 1, 1, false}, // 256 pages of 512 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.size));
        AP_FlashSet.bPageSector = c.pageSector;
        WriteToolFile(dir_ / c.file, std::vector<uint8_t>(c.size, 0x11));
        const bool uefi = std::string(c.file).ends_with(".rom");
        EXPECT_EQ(uefi ? checks.ReadUEFIBin() : checks.ReadOPALBin(), c.ok);
    }
}

// The download writes the LDPC, NAND-memory, UEFI and OPAL pages from
// AP_INIState's image buffers: each load hands its whole buffer over.
TEST_F(ImageChecksTest, EachLoadHandsItsImageToTheDownloadBuffers) {
    std::vector<uint8_t> ldpc(LDPC_IMAGE_SIZE, 0xEE), mem(NAND_MEM_IMAGE_SIZE, 0xEE),
        uefi(UEFI_IMAGE_SIZE, 0xEE), opal(OPAL_IMAGE_SIZE, 0xEE);
    AP_INIState.pLdpcImage = ldpc.data();
    AP_INIState.pNandMemImage = mem.data();
    AP_INIState.pUefiImage = uefi.data();
    AP_INIState.pOpalImage = opal.data();
    ImageChecks checks = Checks();
    ASSERT_TRUE(checks.CheckLDPCBin() && checks.ReadLDPCBin());
    ASSERT_TRUE(checks.CheckNandMemBin() && checks.ReadNandMemBin());
    ASSERT_TRUE(checks.CheckUEFIBin() && checks.ReadUEFIBin());
    ASSERT_TRUE(checks.CheckOPALBin() && checks.ReadOPALBin());
    EXPECT_EQ(ldpc, Images().ldpcBuf);
    EXPECT_EQ(mem, Images().nandMemBuf);
    EXPECT_EQ(uefi, Images().uefiBuf);
    EXPECT_EQ(opal, Images().opalBuf);
}

// A load with no buffer to hand its image to fails, said in a box: the
// download would find no image and fail every drive at that page.
TEST_F(ImageChecksTest, ALoadWithoutItsBufferFails) {
    struct Case {
        const char* buffer;
        uint8_t* AP_INI_STATE::*field;
        bool (ImageChecks::*check)();
        bool (ImageChecks::*load)();
    };
    const Case cases[] = {
        {"pLdpcImage", &AP_INI_STATE::pLdpcImage, &ImageChecks::CheckLDPCBin, &ImageChecks::ReadLDPCBin},
        {"pNandMemImage", &AP_INI_STATE::pNandMemImage, &ImageChecks::CheckNandMemBin, &ImageChecks::ReadNandMemBin},
        {"pUefiImage", &AP_INI_STATE::pUefiImage, &ImageChecks::CheckUEFIBin, &ImageChecks::ReadUEFIBin},
        {"pOpalImage", &AP_INI_STATE::pOpalImage, &ImageChecks::CheckOPALBin, &ImageChecks::ReadOPALBin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer);
        ImageChecks checks = Checks();
        ASSERT_TRUE((checks.*c.check)());
        ASSERT_TRUE((checks.*c.load)()) << "with its buffer";
        uint8_t* const held = AP_INIState.*c.field;
        AP_INIState.*c.field = nullptr;
        prompt_.Clear();
        EXPECT_FALSE((checks.*c.load)());
        EXPECT_EQ(prompt_.Messages(),
                  std::vector<QString>{QStringLiteral("No buffer for the image (AP_INIState.%1): the port buffers "
                                                      "are not allocated!\n")
                                           .arg(QString::fromLatin1(c.buffer))});
        AP_INIState.*c.field = held;
    }
}

TEST_F(ImageChecksTest, TheNandMemoryImageIsOnePage) {
    ImageChecks checks = Checks();
    ASSERT_TRUE(checks.CheckNandMemBin());
    ASSERT_TRUE(checks.ReadNandMemBin());
    EXPECT_EQ(Images().nandMemBuf[imagegen::kSampleNandMemSize], 0); // zeros behind the file up to the page
    AP_FlashSet.bPageSector = 4; // a 2 KB page: the 4 KB file does not fit
    EXPECT_FALSE(checks.ReadNandMemBin());
    AP_FlashSet.bPageSector = 64; // a 32 KB page does not fit the 16 KB buffer
    EXPECT_FALSE(checks.ReadNandMemBin());
    EXPECT_EQ(prompt_.Calls().size(), 2u);
}

TEST_F(ImageChecksTest, GdpVersionGoesToTheStatusBar) {
    ImageChecks checks = Checks();
    ASSERT_TRUE(checks.CheckGDPBin());
    EXPECT_TRUE(status_[2].starts_with("GDP.bin(")) << status_[2];
    EXPECT_FALSE(TextOf(gJMGlobal.sGDPVersion).empty());
    fs::remove(dir_ / "GDP.bin");
    EXPECT_FALSE(checks.CheckGDPBin());
    EXPECT_EQ(status_[2], "GDP.bin");
    EXPECT_TRUE(checks.CheckSLTBin());
    EXPECT_EQ(TextOf(gSltBinInfo.sPath), tool_ + "DAT/SLT.bin");
}

} // namespace
} // namespace qd::lineforge
