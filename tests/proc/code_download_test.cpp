// The loader-block download on the simulated drive: every page of a system
// and a sorting image, the code and dummy pages, and the stage a failing
// page reports.
#include "qdlib/proc/code_download.h"

#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/fw_modes.h"
#include "qdlib/proc/identity_erase.h"

#include "qdlib/image/firmware_image.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/loader_pages.h"
#include "qdlib/proc/pattern_page.h"
#include "qdlib/proc/production_items.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "sim/flash_commands.h"
#include "sim/loader_layout.h"
#include "testdata/imagegen/datafiles.h"
#include "testdata/imagegen/imagegen.h"
#include "tests/proc/download_fixture.h"
#include "tests/support/trace_capture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace qd::test {
namespace {

using sim::DieAddress;

std::string Text(std::span<const uint8_t> b, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}

TEST(Download, SystemImageLandsPageByPage) {
    for (uint8_t port : {0, 3}) {
        SCOPED_TRACE(int(port));
        DownloadWorld dw;
        AP_INIState.EnItem[ERR_ROW_PREFORMAT] = 1;
        AP_INIState.EnPSID = 1;
        AP_INIState.bMarkerSet = 1;
        ASSERT_TRUE(VP_DownloadToLoaderBlock(port, dw.out, dw.tables, "SN0123", "0011223344556677",
                                             "PSID0123456789ABCDEFGHIJKLMNOPQR"));
        // Info page.
        const auto info = dw.Page(port, 0);
        EXPECT_EQ(Text(info, 0, 16), std::string("LDBK BLOCKS V00\0", 16));
        EXPECT_EQ(dw.Nand(port).OptionsOf({1, 1, 0}, 1, 0)->ldpc, 0) << "loader LDPC";
        EXPECT_EQ(info[16], 4) << "16 blocks per die";
        EXPECT_EQ(info[64], 3) << "the enabled entries";
        EXPECT_EQ(info[65], 4) << "16 KB pages";
        EXPECT_EQ(GetLe32(&info[100]), 0x1478u);
        EXPECT_EQ(GetLe16(&info[LDBK_INFO_PAGE::END_PAGE]), 143);
        EXPECT_EQ(info[LDBK_INFO_PAGE::SLOT_NUM], 1);
        EXPECT_TRUE(std::equal(AP_Bins.aDigest1, AP_Bins.aDigest1 + 32, info.begin() + 112));
        EXPECT_TRUE(std::equal(AP_Bins.aDigest2, AP_Bins.aDigest2 + 32, info.begin() + 176));
        EXPECT_EQ(Text(info, 480, 13), "SIMFLASH FULL");
        EXPECT_EQ(Text(info, 512, 16), std::string("LDBK CONFIG V00\0", 16));
        EXPECT_EQ(GetLe32(&info[528]), 544u);
        EXPECT_EQ(GetLe32(&info[540]), 1840u);
        const uint16_t entries[4][2] = {{95, 95}, {96, 97}, {98, 98}, {99, 99}};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(GetLe16(&info[544 + 16 * k]), entries[k][0]) << k;
            EXPECT_EQ(GetLe16(&info[546 + 16 * k]), entries[k][1]) << k;
        }
        EXPECT_EQ(GetLe16(&info[1056 + 2 * 95]), 95) << "page map";
        EXPECT_EQ(GetLe32(&info[1840]), 0x060031D8u);
        EXPECT_EQ(GetLe32(&info[1844]), 0x3208C32Cu);
        EXPECT_EQ(GetLe32(&info[1856]), 0x060031DCu);
        EXPECT_EQ(GetLe32(&info[1860]), 0x00E6u);
        EXPECT_EQ(GetLe32(&info[1872]), 0xFFFFFFFFu) << "the list ends at the first entry left 0xFF";
        EXPECT_EQ(GetLe32(&info[1824]), 0xFFFFFFFFu) << "no fast mode: boot record head left";
        // Certificate, LDPC, slot pages.
        EXPECT_TRUE(std::equal(AP_Bins.aFwCertBlock, AP_Bins.aFwCertBlock + 3072, dw.Page(port, 1).begin()));
        for (int i = 0; i < 9; ++i)
            EXPECT_TRUE(std::equal(dw.ldpc.begin() + 4096 * i, dw.ldpc.begin() + 4096 * (i + 1),
                                   dw.Page(port, static_cast<uint16_t>(2 + i)).begin()))
                << i;
        const auto slot = dw.Page(port, 11);
        EXPECT_EQ(Text(slot, 0, 16), "LDBK FWSLOT MARK");
        EXPECT_EQ(GetLe32(&slot[20]), 880u);
        EXPECT_EQ(GetLe16(&slot[48 + 32]), 98) << "slot 0, part 2";
        // Table pages: the tables, page 44 rebuilt, erase counts, later-bad markers.
        EXPECT_EQ(dw.Page(port, 12)[100], 12);
        EXPECT_EQ(dw.Page(port, 43)[100], 43);
        const auto version = dw.Page(port, 44);
        EXPECT_EQ(Text(version, 512, 6), "MPT1.0");
        EXPECT_EQ(version[100], 0) << "rebuilt from zeros";
        EXPECT_TRUE(std::equal(dw.param.begin(), dw.param.end(), version.begin() + 5120));
        EXPECT_EQ(GetLe32(&dw.Page(port, 45)[0]), 1u);
        EXPECT_EQ(GetLe32(&dw.Page(port, 46)[16380]), 1u);
        const auto later = dw.Page(port, 47);
        EXPECT_EQ(GetLe32(&later[0]), 0xAA55DCE8u);
        EXPECT_EQ(Text(later, 4, 12), std::string("abLDBK0V000\0", 12));
        // OPAL with the PSID at image byte 0xFFC0, NAND memory, UEFI, zero pages, TMC.
        const auto opal58 = dw.Page(port, 58);
        EXPECT_EQ(Text(opal58, 16320, 32), "PSID0123456789ABCDEFGHIJKLMNOPQR");
        EXPECT_EQ(opal58[0], dw.opal[3 * 16384]);
        EXPECT_EQ(dw.Page(port, 71), std::vector<uint8_t>(dw.nandMem.begin(), dw.nandMem.end()));
        EXPECT_EQ(dw.Page(port, 77)[5], dw.uefi[5 * 16384 + 5]);
        EXPECT_EQ(dw.Page(port, 80), std::vector<uint8_t>(16384, 0));
        EXPECT_EQ(dw.Page(port, 93), std::vector<uint8_t>(16384, 0));
        EXPECT_EQ(dw.Page(port, 94), dw.tmc);
        // Code: plain pages as the file has them, the parameter page built.
        const auto code = dw.Page(port, 95);
        EXPECT_TRUE(std::equal(code.begin(), code.begin() + 0x2000,
                               dw.image.begin() + AP_Bins.dwCodeBinOffset[0][0]));
        const auto paramPage = dw.Page(port, 98);
        EXPECT_EQ(Text(paramPage, 0, 5), "TELUN");
        EXPECT_EQ(Text(paramPage, 2048 + FW_PARAM_PAGE::ID_SERIAL, 6), "SN0123");
        EXPECT_EQ(paramPage[2048 + 132], 0x00);
        EXPECT_EQ(paramPage[2048 + 139], 0x77) << "EUI-64";
        // Dummy pages to the end of the next word-line group, nothing after it.
        EXPECT_EQ(dw.Page(port, 100), std::vector<uint8_t>(16384, 0xAA));
        EXPECT_EQ(dw.Page(port, 143), std::vector<uint8_t>(16384, 0xAA));
        EXPECT_FALSE(dw.Nand(port).Programmed({1, 1, 0}, 1, 144));
        EXPECT_EQ(AP_Instance[port].wEndPage, 143);
    }
}

// Every optional field set, each to its own value, and a two-part image:
// the fields the plain download leaves empty land where they belong.
TEST(Download, EveryOptionalFieldReachesItsPage) {
    auto spec = imagegen::DefaultSpec(image::ImageKind::System);
    spec.table2.assign(spec.table1.begin(), spec.table1.begin() + 3); // parts 4 + 3
    DownloadWorld dw(spec);
    ASSERT_EQ(AP_Bins.ucPartCnt[0], 4);
    ASSERT_EQ(AP_Bins.ucPart2Cnt[0], 3);
    AP_INIState.ToolMode = 0; // production
    AP_INIState.EnItem[ERR_ROW_PREFORMAT] = 1;
    AP_INIState.EnKeepSmartInfo = 1;
    AP_INIState.EnFastMode = 1;
    AP_INIState.EnReadVref = 1;
    AP_FlashSet.ucFlashVendor = 6;
    AP_FlashSet.ucFlashMode = 10;
    std::memcpy(AP_INIState.FlashUniName, "SSV8", 4);
    std::strcpy(AP_OtSet.sGDPVer, "GDP7.3");
    std::strcpy(AP_OtSet.sMPTime, "20261215");
    for (size_t i = 0; i < sizeof AP_Instance[1].aVrefData; ++i)
        AP_Instance[1].aVrefData[i] = static_cast<uint8_t>(0x40 + i % 61);
    ASSERT_TRUE(VP_DownloadToLoaderBlock(1, dw.out, dw.tables, "SN0123", "0011223344556677",
                                         "PSID0123456789ABCDEFGHIJKLMNOPQR"));
    const auto info = dw.Page(1, 0);
    EXPECT_EQ(info[64], 4) << "the first slot's part count";
    EXPECT_EQ(info[77], 3) << "the second slot's part count";
    EXPECT_EQ(info[68], 1) << "fast mode of vendor 6";
    EXPECT_EQ(info[75], 1) << "flash mode 10";
    // The boot record: the fast-mode head, then its fixed bytes.
    const size_t br = LDBK_INFO_PAGE::BOOT_RECORD;
    EXPECT_EQ(GetLe32(&info[br]), 1u);
    EXPECT_EQ(GetLe32(&info[br + 4]), 4u);
    for (size_t i = 8; i < 12; ++i)
        EXPECT_EQ(info[br + i], 1) << i;
    EXPECT_EQ(GetLe16(&info[br + 12]), 400);
    EXPECT_EQ(info[br + 14], 0);
    EXPECT_EQ(info[br + 15], 15);
    // Page 44: the kept S.M.A.R.T. head, the three version texts, the kept tail.
    const auto version = dw.Page(1, 44);
    EXPECT_TRUE(std::equal(dw.info.begin(), dw.info.begin() + 512, version.begin()));
    EXPECT_EQ(Text(version, 512, 7), std::string("MPT1.0\0", 7));
    EXPECT_EQ(Text(version, 528, 7), std::string("GDP7.3\0", 7));
    EXPECT_EQ(Text(version, 544, 8), "20261215");
    EXPECT_TRUE(std::equal(dw.info.begin() + 1024, dw.info.begin() + 1536, version.begin() + 7168));
    EXPECT_EQ(version[7168 + 512], 0) << "nothing past the kept 512 bytes";
    // The Vref page carries the drive's Vref values.
    const auto vref = dw.Page(1, LDBK_PAGE_VREF);
    EXPECT_TRUE(std::equal(std::begin(AP_Instance[1].aVrefData), std::end(AP_Instance[1].aVrefData),
                           vref.begin()));
}

TEST(Download, EndPageClosesTheWordLineGroup) {
    struct Case {
        uint16_t after;
        bool x496;
        uint16_t end;
    };
    const Case cases[] = {{101, false, 143}, {119, false, 143}, {120, false, 143},
                          {96, false, 119},  {101, true, 119},  {100, true, 109}};
    for (const Case& c : cases)
        EXPECT_EQ(qd::proc::EndPageAfter(c.after, c.x496), c.end) << c.after;
}

TEST(Download, InfoPageLaysThePartsOut) {
    // Three parts of 40, 20 and 16 KB on 16 KB pages.
    auto spec = imagegen::DefaultSpec(image::ImageKind::System);
    spec.table1.resize(3);
    spec.table1[0].dwLength = 40 * 1024;
    spec.table1[1].dwLength = 20 * 1024;
    spec.table1[2].dwLength = 16 * 1024;
    for (auto& c : spec.table1)
        c.wEnable = 0xA1;
    DownloadWorld dw(spec);
    AP_FlashSet.ucLdpcMode = 7;
    ASSERT_TRUE(VP_Vindel_FillInfoPage(0, dw.out, "S", "0011223344556677"));
    const auto info = dw.Page(0, 0);
    const uint16_t entries[3][2] = {{95, 97}, {98, 99}, {100, 100}};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(GetLe16(&info[544 + 16 * k]), entries[k][0]);
        EXPECT_EQ(GetLe16(&info[546 + 16 * k]), entries[k][1]);
        EXPECT_EQ(GetLe32(&info[548 + 16 * k]), spec.table1[k].dwLength);
    }
    EXPECT_EQ(GetLe16(&info[448]), 143);
    EXPECT_EQ(std::vector<uint8_t>(info.begin() + 96, info.begin() + 112), std::vector<uint8_t>(16, 0))
        << "LDPC mode 7";
    EXPECT_EQ(AP_Bins_Instance[0].wStartPageNo[0][2], 100);
}

// Byte 16: the blocks of a die in address bits, rounded up as the part's row
// shifts are, so a count that is not a power of two is addressed whole.
TEST(Download, InfoPageBlockBitsRoundUpLikeTheRowShifts) {
    struct Case {
        uint16_t blocks;
        uint8_t bits;
    } cases[] = {{16, 4}, {17, 5}, {1932, 11}, {2048, 11}, {2049, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocks);
        DownloadWorld dw;
        AP_FlashSet.wBlocks = c.blocks;
        ASSERT_TRUE(VP_Vindel_FillInfoPage(0, dw.out, "S", "0011223344556677"));
        EXPECT_EQ(dw.Page(0, 0)[16], c.bits);
    }
}

// An encrypted production image shorter than its own header fails the info
// page with a trace; no header field is read past the file's end.
TEST(Download, AnImageShorterThanItsHeaderFailsTheInfoPage) {
    const size_t lengths[] = {16, image_layout::CODE_COUNT + 1, image_layout::SECTION_ENTRIES + 8,
                              image_layout::SECTION_OFFSETS + 2};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        DownloadWorld dw;
        std::vector<uint8_t> head(dw.image.begin(), dw.image.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string path = dw.dir.Write("short.bin", head);
        std::snprintf(AP_Bins.sBinFile, sizeof AP_Bins.sBinFile, "%s", path.c_str());
        AP_INIState.ToolMode = 0;
        AP_Instance[0].bEncryptionMode = 1;
        AP_Instance[0].ucEncryptMode = 0;
        TraceCapture trace;
        EXPECT_FALSE(VP_Vindel_FillInfoPage(0, dw.out, "S", "0011223344556677"));
        EXPECT_TRUE(trace.Contains("the image is shorter than its header"));
    }
}

TEST(Download, CodePastTheLoaderBlockIsRefused) {
    auto spec = imagegen::DefaultSpec(image::ImageKind::System);
    spec.table1[2].dwLength = 300 * 16384; // 300 pages from 97
    spec.dwMinSize = 6 << 20;
    DownloadWorld dw(spec);
    TraceCapture trace;
    EXPECT_FALSE(VP_Vindel_FillInfoPage(0, dw.out, "S", "0011223344556677"));
    EXPECT_TRUE(trace.Contains("pass logical page 383"));
    EXPECT_FALSE(dw.Nand(0).Programmed({0, 0, 0}, 0, 0));
}

// A write fault at a given page: the stage it reports, the status kept.
TEST(Download, FailingPageReportsItsStage) {
    struct Case {
        int page; // logical page whose first write fails
        uint8_t stage;
    };
    const Case cases[] = {{0, 160},  {1, 167},  {2, 161},  {11, 168}, {12, 162}, {55, 163}, {71, 164},
                          {72, 165}, {80, 165}, {93, 165}, {94, 166}, {95, 166}, {120, 166}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        DownloadWorld dw;
        // 8 writes a page (4 dies, 2 copies); the fault answers a flash status.
        const int skip = 8 * (c.page < 95 ? c.page : c.page == 95 ? 95 : 95 + 5 + (c.page - 100));
        dw.Faults(1).Add({sim::FaultSite::Vendor, 0x8A, sim::FaultKind::NvmeStatus, 0x0002, 0, 0, skip});
        EXPECT_FALSE(VP_DownloadToLoaderBlock(1, dw.out, dw.tables, "S", "0011223344556677", "P"));
        EXPECT_EQ(dw.out[1], c.stage);
    }
    // A flash status failure: the two status bytes stay at 2 and 3.
    DownloadWorld dw;
    dw.Nand(0).FailNextProgram({0, 1, 0}, 0);
    EXPECT_FALSE(VP_DownloadToLoaderBlock(0, dw.out, dw.tables, "S", "0011223344556677", "P"));
    EXPECT_EQ(dw.out[1], qd::proc::kStageInfo);
    EXPECT_EQ(dw.out[2], 1);
    EXPECT_EQ(dw.out[3], sim::kNandProgramFail);
    EXPECT_EQ(dw.out[2 + 16], 4) << "the info page follows from byte 2";
}

TEST(Download, SortingImageWritesPatternPagesAndItsParameterPart) {
    DownloadWorld dw(imagegen::DefaultSpec(image::ImageKind::Sorting));
    AP_INIState.ToolMode = 1;
    image::FirmwareImage img;
    std::string error;
    ASSERT_TRUE(image::ReadFirmwareImage(dw.image, image::ImageKind::Sorting, img, error));
    ASSERT_TRUE(image::FillRdtParaMap(img, AP_RDT_PARA_MAP, error));
    ASSERT_TRUE(VP_DownloadToLoaderBlock(2, dw.out, dw.tables, "SORTSN", "0011223344556677", "P"));
    EXPECT_EQ(Text(dw.Page(2, 11), 0, 4), "SORT");
    EXPECT_EQ(Text(dw.Page(2, 15), 4 + 15, 6), "SORTSN");
    EXPECT_EQ(dw.Page(2, 93), std::vector<uint8_t>(16384, 0x5A));
    EXPECT_FALSE(dw.Nand(2).Programmed({1, 1, 0}, 1, 94)) << "no TMC page in a sorting download";
    const auto code = dw.Page(2, 95);
    EXPECT_EQ(Text(code, 448, 5), "QDRDT");
    // The parameter part (enable 3): its DPD area filled, in 16 KB pages.
    const auto& b = AP_Bins_Instance[2];
    int part = -1;
    for (int k = 0; k < b.ucPartCnt[0]; ++k)
        if ((b.wEnable[0][k] & 0xFF) == 3) part = k;
    ASSERT_GE(part, 0);
    std::vector<uint8_t> stored;
    for (int j = 0; j < b.wPageLength[0][part]; ++j) {
        const auto p = dw.Page(2, static_cast<uint16_t>(b.wStartPageNo[0][part] + j));
        stored.insert(stored.end(), p.begin(), p.end());
    }
    EXPECT_EQ(Text(stored, AP_RDT_PARA_MAP.dwDPDOffset, 16), "TELUN RDT DPD V0");
    EXPECT_EQ(Text(stored, AP_RDT_PARA_MAP.dwDPDOffset + 17440, 4), "SORT");
    // No microcode file chosen: the image's own bytes stay at the four places.
    const uint32_t fileAt = b.dwCodeBinOffset[0][part];
    for (int i = 0; i < 4; ++i) {
        const auto& u = AP_RDT_PARA_MAP.aUcodePart[i];
        EXPECT_TRUE(std::equal(stored.begin() + u.dwOffset, stored.begin() + u.dwOffset + u.dwLength,
                               dw.image.begin() + fileAt + u.dwOffset))
            << i;
    }
}

// The flash part's entry of the microcode file (the second of three here)
// lands in the sorting image's parameter part: entry bytes +0x100, +0x200,
// +0x1000 and +0x2000 at the four places of the image's parameter map,
// through the download onto the flash; the DPD area is still written.
TEST(Download, SortingParameterPartCarriesTheMicrocodeEntry) {
    DownloadWorld dw(imagegen::DefaultSpec(image::ImageKind::Sorting));
    AP_INIState.ToolMode = 1;
    image::FirmwareImage img;
    std::string error;
    ASSERT_TRUE(image::ReadFirmwareImage(dw.image, image::ImageKind::Sorting, img, error));
    ASSERT_TRUE(image::FillRdtParaMap(img, AP_RDT_PARA_MAP, error));
    const auto ucode = imagegen::BuildUcodeFile({"X396_0_000", "X396_0_001", "X396_0_002"});
    const std::string path = dw.dir.Write("ucode.bin", ucode);
    std::snprintf(AP_Param.sSortUcodeBin, sizeof AP_Param.sSortUcodeBin, "%s", path.c_str());
    AP_INIState.dwSortTagOffset = 16384;
    ASSERT_TRUE(VP_DownloadToLoaderBlock(2, dw.out, dw.tables, "SORTSN", "0011223344556677", "P"));
    const auto& b = AP_Bins_Instance[2];
    int part = -1;
    for (int k = 0; k < b.ucPartCnt[0]; ++k)
        if ((b.wEnable[0][k] & 0xFF) == 3) part = k;
    ASSERT_GE(part, 0);
    std::vector<uint8_t> stored;
    for (int j = 0; j < b.wPageLength[0][part]; ++j) {
        const auto p = dw.Page(2, static_cast<uint16_t>(b.wStartPageNo[0][part] + j));
        stored.insert(stored.end(), p.begin(), p.end());
    }
    const uint32_t from[4] = {0x100, 0x200, 0x1000, 0x2000};
    for (int i = 0; i < 4; ++i) {
        const auto& u = AP_RDT_PARA_MAP.aUcodePart[i];
        ASSERT_GT(u.dwLength, 0u) << i;
        EXPECT_TRUE(std::equal(stored.begin() + u.dwOffset, stored.begin() + u.dwOffset + u.dwLength,
                               ucode.begin() + 16384 + from[i]))
            << i;
    }
    EXPECT_EQ(Text(stored, AP_RDT_PARA_MAP.dwDPDOffset, 16), "TELUN RDT DPD V0");
}

// A microcode part that reaches past its 16 KB entry or past the 64 KB part,
// or a file that cannot be opened, fails the part; the part is not written.
TEST(Download, AMicrocodePartOutsideItsEntryOrPartIsRefused) {
    SettingsReset settings;
    TempDir dir{"ucode"};
    const std::string path = dir.Write("ucode.bin", imagegen::BuildUcodeFile({"X396_0_001"}));
    struct Case {
        const char* what;
        uint32_t offset, length;
        const char* file;
        bool ok;
    } cases[] = {
        {"one byte, last of the part", 0xFFFF, 1, nullptr, true},
        {"the whole room behind +0x2000", 0, 0x2000, nullptr, true},
        {"one byte past the entry", 0, 0x2001, nullptr, false},
        {"one byte past the part", 0xFFFF, 2, nullptr, false},
        {"an offset past the part", 0x10001, 0, nullptr, true}, // nothing to place
        {"a file that cannot be opened", 0, 1, "/nonexistent/ucode.bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AP_RDT_PARA_MAP = {};
        AP_RDT_PARA_MAP.aUcodePart[3] = {c.offset, c.length};
        std::snprintf(AP_Param.sSortUcodeBin, sizeof AP_Param.sSortUcodeBin, "%s", c.file ? c.file : path.c_str());
        AP_INIState.dwSortTagOffset = 0;
        std::vector<uint8_t> part(64 * 1024, 0x5A);
        EXPECT_EQ(qd::proc::PlaceSortingMicrocode(part), c.ok);
    }
}

TEST(Download, FourPageSortingParameterPartTakesEachQuarter) {
    auto spec = imagegen::DefaultSpec(image::ImageKind::Sorting);
    spec.dwMinSize = 0x20000;
    DownloadWorld dw(spec);
    AP_INIState.ToolMode = 1;
    AP_INIState.EnBinEraseBuild = 0;
    AP_RDT_PARA_MAP.dwDPDOffset = 0x100;
    auto& b = AP_Bins_Instance[0];
    b = AP_Bins;
    b.ucCodeCnt = 1;
    b.ucPartCnt[0] = 1;
    b.ucPart2Cnt[0] = 0;
    b.wEnable[0][0] = 3;
    b.dwCodeBinOffset[0][0] = 4096;
    b.dwCodeLength[0][0] = 0x10000;
    b.wStartPageNo[0][0] = 95;
    b.wPageLength[0][0] = 4;
    ASSERT_TRUE(VP_WriteCodePage(0, dw.out, "S", "0011223344556677"));
    const auto last = dw.Page(0, 98);
    ASSERT_EQ(last.size(), 16384u);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), dw.image.begin() + 4096 + 0xC000)) << "the last quarter";
    EXPECT_EQ(Text(dw.Page(0, 95), 0x100, 16), "TELUN RDT DPD V0");
    // With EnBinEraseBuild the part is written as 0x5A pages.
    dw.Nand(0).EraseAll();
    AP_INIState.EnBinEraseBuild = 1;
    ASSERT_TRUE(VP_WriteCodePage(0, dw.out, "S", "0011223344556677"));
    EXPECT_EQ(dw.Page(0, 96), std::vector<uint8_t>(16384, 0x5A));
}

TEST(Download, SpiWritersSendTheImageInPieces) {
    DownloadWorld dw;
    const auto spi = Pattern(4096 * 2 + 100, 0x41);
    std::snprintf(AP_Bins.sSsv8SpiFile, sizeof AP_Bins.sSsv8SpiFile, "%s",
                  dw.dir.Write("spi.bin", spi).c_str());
    std::snprintf(AP_Bins.sSortSpiFile, sizeof AP_Bins.sSortSpiFile, "%s", AP_Bins.sSsv8SpiFile);
    auto& m = dw.Ctrl(0).Checks();
    m.spiEraseMs = 0;
    ASSERT_TRUE(m.spi.Write(9000, std::vector<uint8_t>{0x00}));
    ASSERT_TRUE(VP_WriteSPICode(0, dw.out));
    std::vector<uint8_t> held(spi.size());
    ASSERT_TRUE(m.spi.Read(0, held));
    EXPECT_EQ(held, spi);
    EXPECT_EQ(m.spi.At(spi.size()), 0xFF) << "erased first";
    ASSERT_TRUE(VP_WriteSPIImage(0, dw.out));
    dw.Faults(0).Add({sim::FaultSite::Vendor, 0x0C, sim::FaultKind::NvmeStatus, 2, 0, 0, 1});
    TraceCapture trace;
    EXPECT_FALSE(VP_WriteSPIImage(0, dw.out));
    EXPECT_TRUE(trace.Contains("[0]VC_GDP_CmdWriteSPI Fail\n"));
    dw.Faults(0).Add({sim::FaultSite::Vendor, 0x0A, sim::FaultKind::NvmeStatus});
    EXPECT_FALSE(VP_WriteSPICode(0, dw.out));
    EXPECT_TRUE(trace.Contains("[0]VP_WriteSPICode Erase SPI Fail\n"));
    std::strcpy(AP_Bins.sSortSpiFile, "/nonexistent/spi.bin");
    EXPECT_FALSE(VP_WriteSPIImage(0, dw.out));
}

} // namespace
} // namespace qd::test

namespace qd::test {
namespace {

// A system image whose parameter part is the last entry, as the firmware
// builds them.
imagegen::ImageSpec SystemSpecWithParamLast() {
    auto spec = imagegen::DefaultSpec(image::ImageKind::System);
    imagegen::CodeSpec a, b, param;
    a.dwLength = 0x2000;
    a.wEnable = 0xA1;
    b.dwLength = 0x8000;
    b.dwLoadOffset = 0x20000;
    b.wEnable = 0xA1;
    param.dwLength = 0x1000;
    param.dwLoadOffset = 0x10000;
    param.wEnable = 3;
    spec.table1 = {a, b, param};
    return spec;
}

void PowerCycle(sim::NvmeController& c) {
    c.PowerOff();
    c.PowerOn();
}

TEST(DownloadBoot, SystemImageComesUpWithItsIdentityAndTables) {
    DownloadWorld dw(SystemSpecWithParamLast());
    AP_INIState.EnItem[ERR_ROW_PREFORMAT] = 1;
    std::strcpy(AP_OtSet.sModelNumCopy, "QRT8204 DOWNLOADED");
    std::strcpy(AP_OtSet.sFwRevCopy, "FW26");
    // The tables of the preformat: defect and early markers on every channel.
    MarkPreformatTables(dw.tables);
    ASSERT_TRUE(VP_DownloadToLoaderBlock(0, dw.out, dw.tables, "SN-E2E-0001", "0011223344556677", "P"));
    auto& c = dw.Ctrl(0);
    PowerCycle(c);
    EXPECT_EQ(c.FwMode(), FW_MODE_SYSTEM);
    EXPECT_EQ(c.Identity().serial, "SN-E2E-0001");
    EXPECT_EQ(c.Identity().model, "QRT8204 DOWNLOADED");
    EXPECT_EQ(c.Identity().firmware, "FW26");
    const auto idc = c.IdentifyController();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&idc[4]), 11), "SN-E2E-0001");
    const auto ram = dw.Ram(0, RAM_FW_PARAM_PAGE, 4096);
    EXPECT_EQ(Text(ram, 0, 5), "TELUN") << "the parameter page it found";
    // The tables are on every copy: the defect marker on the boot block.
    EXPECT_TRUE(ldbk::IsTableMarker(dw.Page(0, 12, {0, 0, 0}, 0).data(), ldbk::MARKER_SIG_DEFECT));
    // A jump to ROM with event 0 boots the same.
    EXPECT_EQ(c.LoaderBlockFirmware(), FW_MODE_SYSTEM);
}

// A drive the production prepared (the preformat's tables, the generator's
// LDPC pages placed as the LDPC load places them, its system image) passes
// the table check: LDPC marks, table markers and the code digest.
TEST(DownloadBoot, APreparedDrivePassesTheTableCheck) {
    DownloadWorld dw;
    const auto ldpc = imagegen::BuildLdpcSet(3, "sm");
    for (std::size_t p = 0; p < 3; ++p) // pages 1..3, at 0, 4 KB and 8 KB
        std::copy(ldpc[p].second.begin(), ldpc[p].second.end(),
                  dw.ldpc.begin() + static_cast<std::ptrdiff_t>(p * ldbk::LOADER_LDPC_BYTES));
    MarkPreformatTables(dw.tables);
    AP_FlashSet.ucChannel = 2;
    ASSERT_TRUE(VP_DownloadToLoaderBlock(0, dw.out, dw.tables, "SN-TABLES-01", "0011223344556677", "P"));
    PowerCycle(dw.Ctrl(0));
    ASSERT_TRUE(VP_EnableVendorCmd(0, 1, 0));
    int detail = 0;
    TraceCapture trace;
    EXPECT_TRUE(VP_PROC_CheckTables(0, dw.out, &detail)) << "detail " << detail << ", out " << int(dw.out[0]);
    EXPECT_TRUE(trace.Contains("######### - [0]VP_PROC_CheckTables pass!\n"));
}

// The system firmware reads its own loader blocks back: the LDPC pages, the
// TMC mark and the last code page must all be there.
TEST(DownloadBoot, SystemFirmwareChecksItsCodeBlocks) {
    DownloadWorld dw(SystemSpecWithParamLast());
    ASSERT_TRUE(VP_DownloadToLoaderBlock(0, dw.out, dw.tables, "SN1", "0011223344556677", "P"));
    PowerCycle(dw.Ctrl(0));
    ASSERT_EQ(dw.Ctrl(0).FwMode(), FW_MODE_SYSTEM);
    ASSERT_TRUE(VP_EnableVendorCmd(0, 1, 0));
    std::vector<uint8_t> buf(16384);
    {
        // Every system-mode read names the unit that holds the block (copy 1
        // is block 1, in unit 0 with two planes), as the PSID reader does.
        TraceCapture trace;
        EXPECT_TRUE(VP_SYS_Check_Code_Block_Info(0, buf));
        std::vector<uint8_t> psid(16384);
        EXPECT_TRUE(VP_PROC_GetPSID(0, psid, 1));
        int reads = 0;
        for (const std::string& t : trace.Texts()) {
            unsigned ch = 0, bank = 0, unit = 0, block = 0;
            if (std::sscanf(t.c_str(), "######### - VA_SysReadPage - ucChMap = %u, ucBank = %u, wBlockUnit = 0x%X, wBlock = 0x%X",
                            &ch, &bank, &unit, &block) == 4) {
                ++reads;
                EXPECT_EQ(unit, block / AP_FlashSet.ucPlanes) << t;
            }
        }
        EXPECT_GT(reads, 2);
    }

    struct Case {
        const char* name;
        std::function<void()> fault;
    } cases[] = {
        {"LDPC image differs", [&] { dw.ldpc[ldbk::LOADER_LDPC_BYTES + 7] ^= 0x10; }},
        {"drive does not answer",
         [&] {
             dw.Faults(0).Add({.site = sim::FaultSite::Admin,
                               .code = -1,
                               .kind = sim::FaultKind::TransportError,
                               .times = -1});
         }},
        {"bad data",
         [&] {
             dw.Faults(0).Add(
                 {.site = sim::FaultSite::Admin, .code = -1, .kind = sim::FaultKind::BadData, .times = -1});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ldpc = dw.ldpc;
        c.fault();
        EXPECT_FALSE(VP_SYS_Check_Code_Block_Info(0, buf));
        dw.Faults(0).Clear();
        dw.ldpc = ldpc;
        EXPECT_TRUE(VP_SYS_Check_Code_Block_Info(0, buf));
    }
}

// With debug dumps on, every code part of every copy goes to a file, page
// by page as the flash holds it.
TEST(Download, CodeUploadDumpsEveryPartOfEveryCopy) {
    DownloadWorld dw;
    ASSERT_TRUE(VP_DownloadToLoaderBlock(0, dw.out, dw.tables, "SN1", "0011223344556677", "P"));
    std::vector<uint8_t> page(qd::proc::PageBufferBytes());
    AP_OtSet.DumpDebugFile = 0;
    CopyText(AP_OtSet.sToolPath, dw.dir.path.string());
    EXPECT_TRUE(VP_UploadCodeFromFlash(0, page));
    EXPECT_FALSE(std::filesystem::exists(dw.dir.path / "raw")) << "nothing without dumps";
    AP_OtSet.DumpDebugFile = 1;
    std::filesystem::create_directories(dw.dir.path / "raw");
    ASSERT_TRUE(VP_UploadCodeFromFlash(0, page));
    int files = 0;
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t bank = 0; bank < 2; ++bank)
            for (uint16_t block : {0, 1})
                for (unsigned i = 0; i < AP_Bins_Instance[0].ucCodeCnt; ++i)
                    for (unsigned k = 0; k < AP_Bins_Instance[0].ucPartCnt[i]; ++k) {
                        char name[64];
                        std::snprintf(name, sizeof name, "[0]UP_%d_%d_%d_%u_%u.raw", ch, bank, block, i, k);
                        std::ifstream f(dw.dir.path / "raw" / name, std::ios::binary);
                        ASSERT_TRUE(f) << name;
                        const std::vector<uint8_t> got{std::istreambuf_iterator<char>(f), {}};
                        std::vector<uint8_t> want;
                        for (unsigned j = 0; j < AP_Bins_Instance[0].wPageLength[i][k]; ++j) {
                            const auto p = dw.Page(
                                0, AP_FlashSet.LDBK_PAGE_MAP[AP_Bins_Instance[0].wStartPageNo[i][k] + j],
                                {ch, bank, 0}, block);
                            want.insert(want.end(), p.begin(), p.end());
                        }
                        EXPECT_EQ(got, want) << name;
                        ++files;
                    }
    EXPECT_GT(files, 0);
    // An unreadable code page fails the upload.
    unsigned first = 0;
    for (unsigned k = 0; k < AP_Bins_Instance[0].ucPartCnt[0] && !first; ++k)
        if (AP_Bins_Instance[0].wPageLength[0][k])
            first = AP_FlashSet.LDBK_PAGE_MAP[AP_Bins_Instance[0].wStartPageNo[0][k]];
    ASSERT_NE(first, 0u);
    dw.Nand(0).MakeUncorrectable({1, 1, 0}, 1, static_cast<uint16_t>(first));
    TraceCapture trace;
    EXPECT_FALSE(VP_UploadCodeFromFlash(0, page));
    EXPECT_TRUE(trace.Contains("VP_UploadCodeFromFlash fail! - 2"));
    AP_OtSet.DumpDebugFile = 0;
    AP_OtSet.sToolPath[0] = 0;
}

TEST(DownloadBoot, CorruptCopyFallsBackToTheOtherCopyOrTheLoader) {
    DownloadWorld dw(SystemSpecWithParamLast());
    ASSERT_TRUE(VP_DownloadToLoaderBlock(1, dw.out, dw.tables, "SN-FALLBACK", "0011223344556677", "P"));
    auto& c = dw.Ctrl(1);
    auto& nand = dw.Nand(1);
    // Copy 0 of the first die: a code page that no longer reads.
    nand.MakeUncorrectable({0, 0, 0}, 0, 96);
    EXPECT_EQ(sim::FindBootBlock(nand).block, 1) << "the other copy";
    PowerCycle(c);
    EXPECT_EQ(c.FwMode(), FW_MODE_SYSTEM);
    EXPECT_EQ(c.Identity().serial, "SN-FALLBACK");
    // Every copy unreadable: the loader.
    for (uint8_t ch = 0; ch < 2; ++ch)
        for (uint8_t ce = 0; ce < 2; ++ce)
            for (uint16_t b = 0; b < 2; ++b)
                nand.MakeUncorrectable({ch, ce, 0}, b, 97);
    PowerCycle(c);
    EXPECT_EQ(c.FwMode(), FW_MODE_LOADER);
}

// Rewrites a block with one byte of `page` changed: the page reads, but its
// part no longer has the checksum the info page gives.
void FlipByteOnPage(sim::NandArray& nand, DieAddress d, uint16_t block, uint16_t page) {
    std::vector<std::pair<uint16_t, std::pair<sim::PageOptions, std::vector<uint8_t>>>> kept;
    for (uint16_t p = 0; p < nand.Geometry().pages; ++p)
        if (auto opt = nand.OptionsOf(d, block, p); opt && nand.Programmed(d, block, p))
            kept.push_back({p, {*opt, nand.Contents(d, block, p)}});
    ASSERT_EQ(nand.Erase(d, block), sim::kNandOk);
    for (auto& [p, stored] : kept) {
        if (p == page) stored.second[200] ^= 0x01;
        ASSERT_EQ(nand.Program(d, block, p, stored.first, stored.second), sim::kNandOk);
    }
}

// The first page of the info page's first code entry.
uint16_t FirstCodePage(sim::NandArray& nand, DieAddress d, uint16_t block) {
    const auto info = nand.Contents(d, block, 0);
    return GetLe16(&info[ldbk::INFO_PAGE_MAP + 2 * GetLe16(&info[ldbk::INFO_CODE_MAP])]);
}

// A drive whose loader blocks the world created and one that was downloaded
// boot by the same checks: the same block while whole, the other copy when
// a copy is damaged, the loader when no copy is left.
TEST(DownloadBoot, CreatedAndDownloadedBlocksBootAndFallBackAlike) {
    struct Damage {
        const char* name;
        std::function<void(sim::NandArray&, DieAddress, uint16_t)> apply;
    };
    const Damage damages[] = {
        {"code page unreadable", [](sim::NandArray& n, DieAddress d,
                                    uint16_t b) { n.MakeUncorrectable(d, b, FirstCodePage(n, d, b)); }},
        {"code part checksum differs", [](sim::NandArray& n, DieAddress d,
                                          uint16_t b) { FlipByteOnPage(n, d, b, FirstCodePage(n, d, b)); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        DownloadWorld dw(SystemSpecWithParamLast());
        ASSERT_TRUE(VP_DownloadToLoaderBlock(0, dw.out, dw.tables, "SN-ALIKE", "0011223344556677", "P"));
        sim::NandArray& created = dw.Nand(1);
        ASSERT_TRUE(sim::LayOutLoaderBlocks(created, sim::LoaderContent::System, {}, {}));
        for (sim::NandArray* nand : {&dw.Nand(0), &created}) {
            SCOPED_TRACE(nand == &created ? "created" : "downloaded");
            auto boot = sim::FindBootBlock(*nand);
            EXPECT_EQ(boot.mode, FW_MODE_SYSTEM);
            EXPECT_TRUE(boot.hasInfo);
            EXPECT_EQ(boot.block, 0);
            damage.apply(*nand, {0, 0, 0}, 0);
            boot = sim::FindBootBlock(*nand);
            EXPECT_EQ(boot.mode, FW_MODE_SYSTEM);
            EXPECT_EQ(boot.die.ch + boot.die.ce, 0) << "the first die";
            EXPECT_EQ(boot.block, 1) << "the other copy";
            for (uint8_t ch = 0; ch < 2; ++ch)
                for (uint8_t ce = 0; ce < 2; ++ce)
                    for (uint16_t b = 0; b < 2; ++b)
                        if (ch + ce + b != 0) damage.apply(*nand, {ch, ce, 0}, b);
            EXPECT_EQ(sim::FindBootBlock(*nand).mode, FW_MODE_LOADER) << "no copy left";
        }
        // The controllers power on into what their blocks now hold.
        PowerCycle(dw.Ctrl(0));
        PowerCycle(dw.Ctrl(1));
        EXPECT_EQ(dw.Ctrl(0).FwMode(), FW_MODE_LOADER);
        EXPECT_EQ(dw.Ctrl(1).FwMode(), FW_MODE_LOADER);
    }
}

TEST(DownloadBoot, SortingImageBootsTheSortingFirmware) {
    DownloadWorld dw(imagegen::DefaultSpec(image::ImageKind::Sorting));
    AP_INIState.ToolMode = 1;
    image::FirmwareImage img;
    std::string error;
    ASSERT_TRUE(image::ReadFirmwareImage(dw.image, image::ImageKind::Sorting, img, error));
    ASSERT_TRUE(image::FillRdtParaMap(img, AP_RDT_PARA_MAP, error));
    ASSERT_TRUE(VP_DownloadToLoaderBlock(2, dw.out, dw.tables, "SORT-E2E", "0011223344556677", "P"));
    auto& c = dw.Ctrl(2);
    PowerCycle(c);
    EXPECT_EQ(c.FwMode(), FW_MODE_RDT);
    EXPECT_EQ(c.LoaderBlockFirmware(), FW_MODE_RDT);
}

} // namespace
} // namespace qd::test
