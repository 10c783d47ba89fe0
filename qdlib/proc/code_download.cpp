/*
 * Puts a complete loader block onto the flash through the diagnostic firmware, dumps its code
 * pages back to files and sends image files to the SPI flash. VP_DownloadToLoaderBlock runs the
 * page writers in a fixed order over one shared buffer and stops at the first failure, so that
 * buffer still holds the failing page when the error is recorded. Its last step, VP_WriteCodePage,
 * walks the parts in the port's AP_BINS, lets VP_WriteCodeToFlash fill and send the pages, then
 * adds dummy pages behind the highest code page. Logical page numbers turn into flash pages
 * through LDBK_PAGE_MAP, except in all-page mode, where filler pages are addressed physically. The
 * two SPI writers share one routine that sends a file in 4 KB pieces.
 */
#include "qdlib/proc/code_download.h"

#include "qdlib/platform/trace.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_param_page.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/proc/loader_pages.h"
#include "qdlib/proc/pattern_page.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/vendor_builders.h"
#include "qdlib/transport/vendor_cmd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using qd::proc::PageBytes;

constexpr uint8_t kNormalLdpc = 1, kScrambled = 1;
constexpr int kToolMpt = 0, kToolSort = 1;
// The error path moves kOutBytes - 2 bytes inside the caller's buffer, so the size test at the
// start of the download has to demand at least this much.
constexpr uint32_t kOutBytes = 256 * 1024;
// One sorting parameter part is four pages of 16 KB (65536 / 16384).
constexpr uint32_t kSortParamPart = 64 * 1024, kSortParamPage = 16 * 1024;
// The fill tells the kind of space apart in a flash dump: 0x11 stands behind short file data and
// parameter pages, 0xAA in pages that carry no data.
constexpr uint8_t kFill = 0x11, kDummyFill = 0xAA, kPreFill = 0xAA;

// Compares exactly four bytes, so a longer flash name matches by its prefix; the argument must
// have at least four characters.
bool Family(const char* four) {
    return std::memcmp(AP_INIState.FlashUniName, four, 4) == 0;
}

// Pages of the word line split by flash type ("N4PA" / "N38B" with
// EnCodeBlockWriteAllPage); 0 for other types.
uint32_t AllPageSpan() {
    // A type of 2 with 1152 pages gives 1152 / 3 = 384. The type is tested first, so the divisor
    // stays between 1 and 4.
    const uint8_t t = AP_FlashSet.ucFlashType;
    return t <= 3 ? AP_FlashSet.wPages / (t + 1u) : 0;
}

// Both users of this mode must agree on it: the download pre-fills the upper two thirds of the
// span, and VP_WriteCodePage ends its dummy pages where that pre-fill begins.
bool AllPageMode() {
    return (Family("N4PA") || Family("N38B")) && AP_INIState.EnCodeBlockWriteAllPage;
}

// Takes a flash page number, not a logical one, so a caller with a logical page has to go through
// LDBK_PAGE_MAP first. Filler goes out with encryption mode 0, whatever the port uses for its
// code.
bool WritePhysical(uint8_t port, uint32_t physical, std::span<uint8_t> page) {
    return VP_WriteDataToLoaderBlock(port, static_cast<uint16_t>(physical), kNormalLdpc, kScrambled, page,
                                     AP_FlashSet.bPageSector, 0, 0);
}

// The low byte of the part's enable word decides: 0x0100 gives mode 0 even on a port that
// encrypts, 0x0003 gives the port's mode.
uint8_t EncryptModeOf(uint8_t port, uint16_t enable) {
    const AP_INSTANCE& inst = AP_Instance[port];
    return inst.bEncryptionMode && (enable & 0xFF) ? inst.ucEncryptMode : 0;
}

} // namespace

// The work sits in the lambda run, so that its failures past the size check leave through one exit
// that records the stage. The page writers get the same out buffer in turn, and nothing is carried
// in it from one step to the next except the failing page.
bool VP_DownloadToLoaderBlock(uint8_t port, std::span<uint8_t> out, std::span<const uint8_t> tables,
                              const char* serial, const char* eui64, const char* psid) {
    DebugTrace("######### - [%d]VP_DownloadToLoaderBlock\n", port);
    // Tested before the first write; this exit leaves out untouched, so no stage is recorded in
    // it.
    if (port >= MAX_PORTS || out.size() < kOutBytes || out.size() < qd::proc::PageBufferBytes()) {
        DebugTrace("######### - [%d]VP_DownloadToLoaderBlock - work buffer too small\n", port);
        return false;
    }
    uint8_t stage = 0;
    auto run = [&]() -> bool {
        if (AllPageMode()) {
            // With a span of 384 the pre-fill writes physical pages 256..383 first, then 128..255.
            // Pages 0..127 are left to the steps below and to the dummy pages of VP_WriteCodePage.
            // A span of 0 makes both ranges empty.
            const uint32_t n = AllPageSpan();
            std::fill(out.begin(), out.end(), kPreFill);
            auto fill = [&](uint32_t from, uint32_t to) {
                for (uint32_t p = from; p < to; ++p)
                    if (!WritePhysical(port, p, out)) {
                        DebugTrace("VP VP_WriteDataToLoaderBlock Fail - N4PA/N38B Write Dummy Page(%u)\n", p);
                        return false;
                    }
                return true;
            };
            if (!fill(2 * n / 3, n) || !fill(n / 3, 2 * n / 3)) {
                // The pre-fill has no stage of its own and reports the one used for code pages.
                stage = qd::proc::kStageCode;
                return false;
            }
        }
        // Clears the 0xAA pattern away, so that the first page writer starts from a buffer in the
        // erased state.
        std::fill(out.begin(), out.end(), 0xFF);
        struct Step {
            uint8_t stage;
            std::function<bool()> write;
        };
        // The order of this list is the order of writing. The lambdas hold references to the
        // arguments, which is enough because the list does not outlive run.
        std::vector<Step> steps = {
            {qd::proc::kStageInfo, [&] { return VP_Vindel_FillInfoPage(port, out, serial, eui64); }},
            {qd::proc::kStageCert, [&] { return VP_WriteCertPage(port, out); }},
            {qd::proc::kStageLdpc, [&] { return VP_Torvan_WriteLdpcPage(port, out); }}};
        // A tool mode other than these two adds nothing here and writes the three common pages and
        // the code.
        if (AP_INIState.ToolMode == kToolMpt) {
            steps.push_back({qd::proc::kStageSlot, [&] { return VP_WriteSlotPage(port, out); }});
            steps.push_back({qd::proc::kStageTables, [&] { return VP_WriteTablePage(port, out, tables); }});
            steps.push_back({qd::proc::kStageOpal, [&] { return VP_WriteOpalPage(port, out, psid); }});
            steps.push_back({qd::proc::kStageNandMem, [&] { return VP_WriteNandMemPage(port, out); }});
            steps.push_back({qd::proc::kStageUefi, [&] { return VP_WriteUefiPage(port, out); }});
            // Shares its stage with the code pages and the pre-fill, so stage byte 1 alone does
            // not tell these three apart; the trace does.
            steps.push_back({qd::proc::kStageCode, [&] { return VP_WriteTMCTablePage(port, out); }});
        } else if (AP_INIState.ToolMode == kToolSort) {
            steps.push_back({qd::proc::kStagePattern, [&] {
                                 DebugTrace("[SORT] ===== VP_WritePatternPage =====\n");
                                 return VP_WritePatternPage(port, serial, out);
                             }});
        }
        // Stays last because it closes the block: its dummy pages start right behind the highest
        // code page.
        steps.push_back({qd::proc::kStageCode, [&] { return VP_WriteCodePage(port, out, serial, eui64); }});
        for (const Step& s : steps)
            if (!s.write()) {
                stage = s.stage;
                return false;
            }
        return true;
    };
    if (run()) return true;
    // Shift first, so that the failing page's two status bytes survive at 2
    // and 3, then the sub-code.
    std::memmove(out.data() + 2, out.data(), kOutBytes - 2);
    // Byte 0 is left for the caller's result code and until then keeps the old first byte, which
    // the move has also copied to byte 2. The last two bytes of the 256 KB drop off the end.
    out[1] = stage;
    DebugTrace("######### - [%d]VP_DownloadToLoaderBlock fail - stage %d\n", port, stage);
    return false;
}

// The tag selects the source of the page. Below kTagSortParam it is the next dataLength bytes of
// the file, so the caller must have placed the stream and must ask for a part's pages in order.
// From kTagSortParam up it is a parameter page, built here in kToolMpt mode; in another mode the
// page is sent as the caller filled it.
bool VP_WriteCodeToFlash(uint8_t port, std::span<uint8_t> page, std::ifstream& file, uint16_t physicalPage,
                         uint8_t tag, const char* serial, const char* eui64, uint32_t dataLength,
                         uint8_t paramParts, uint8_t ucEncryptMode) {
    DebugTrace("######### - [%d]VP_WriteCodeToFlash\n", port);
    (void)paramParts;
    const uint32_t pageBytes = PageBytes();
    // Refuses a length above one page before anything is read into the buffer.
    if (page.size() < qd::proc::PageBufferBytes() || dataLength > pageBytes) return false;
    if (tag < qd::proc::kTagSortParam) {
        file.read(reinterpret_cast<char*>(page.data()), dataLength);
        // A file that ends early is padded, not refused: with 16384 bytes asked for and 10000
        // read, bytes 10000..16383 become 0x11.
        const auto got = static_cast<uint32_t>(std::max<std::streamsize>(file.gcount(), 0));
        std::fill(page.begin() + got, page.begin() + dataLength, kFill);
        // A short read sets the stream's end and fail flags; left set, they would make the part's
        // later reads deliver nothing.
        file.clear();
    } else if (AP_INIState.ToolMode == kToolMpt) {
        // Zeroed before the read, so that fields behind the end of a short file are 0 when the
        // parameter page is built.
        std::fill_n(page.begin(), FW_PARAM_PAGE::PAGE_SIZE, 0);
        file.read(reinterpret_cast<char*>(page.data()), FW_PARAM_PAGE::PAGE_SIZE);
        file.clear();
        // The rest of the page carries no parameter data.
        std::fill(page.begin() + FW_PARAM_PAGE::PAGE_SIZE, page.begin() + pageBytes, kFill);
        // In an erase build the parameter bytes go out as the file has them.
        if (!AP_INIState.EnBinEraseBuild) {
            if (AP_INIState.EnPavo)
                std::snprintf(AP_Instance[port].sNewSN, sizeof AP_Instance[port].sNewSN, "%s",
                              serial ? serial : "");
            BuildFwParamPage(port, page.first<FW_PARAM_PAGE::PAGE_SIZE>(), serial, eui64);
            // Dumped after the build, so the file shows the parameter bytes handed to the flash
            // write, not those of the image file.
            if (AP_OtSet.DumpDebugFile) WriteRawDump("param.raw", page.data(), FW_PARAM_PAGE::PAGE_SIZE);
        }
    }
    return VP_WriteDataToLoaderBlock(port, physicalPage, kNormalLdpc, kScrambled, page,
                                     AP_FlashSet.bPageSector, 0, ucEncryptMode);
}

bool VP_WriteCodePage(uint8_t port, std::span<uint8_t> page, const char* serial, const char* eui64) {
    DebugTrace("######### - [%d]VP_WriteCodePage\n", port);
    const uint32_t pageBytes = PageBytes();
    if (port >= MAX_PORTS || pageBytes == 0 || page.size() < qd::proc::PageBufferBytes()) return false;
    const AP_BINS& b = AP_Bins_Instance[port];
    const bool sort = AP_INIState.ToolMode == kToolSort;
    // Starts at the first code page, so an image without parts still gets its dummy pages from
    // there on.
    uint32_t next = LDBK_PAGE_CODE; // logical page after the last code page
    uint8_t paramParts = 0;
    const unsigned codes = std::min<unsigned>(b.ucCodeCnt, MAX_BIN_CODES);
    // Index k runs through the first group of parts and on into the second (ucPart2Cnt); the
    // minimum keeps it inside the per-code arrays.
    for (unsigned i = 0; i < codes; ++i)
        for (unsigned k = 0; k < std::min<unsigned>(b.ucPartCnt[i] + b.ucPart2Cnt[i], MAX_BIN_PARTS); ++k) {
            // Opened anew for each part, so a part's position and error flags do not depend on the
            // one before.
            std::ifstream file(b.sBinFile, std::ios::binary);
            if (!file) {
                DebugTrace("######### - Open bin file '%s' fail", b.sBinFile);
                return false;
            }
            file.seekg(b.dwCodeBinOffset[i][k]);
            const uint8_t enable = static_cast<uint8_t>(b.wEnable[i][k]);
            const uint8_t enc = EncryptModeOf(port, b.wEnable[i][k]);
            const bool param = (enable == 1 || enable == 3) && b.wPageLength[i][k] > 0;
            if (param) ++paramParts;
            const bool sortParam = enable == 3 && sort;
            std::vector<uint8_t> sortPart;
            if (sortParam) {
                // The 0x5A remains wherever the file gives no data: behind a short read, and
                // throughout in an erase build.
                sortPart.assign(kSortParamPart, 0x5A);
                if (!AP_INIState.EnBinEraseBuild) {
                    file.read(reinterpret_cast<char*>(sortPart.data()), kSortParamPart);
                    file.clear();
                    if (!qd::proc::FillSortingParamPart(port, sortPart, serial)) return false;
                }
            }
            // One past the part's last page: start 20 and length 4 give 24 for pages 20..23. The
            // test stands before the page loop because those numbers index LDBK_PAGE_MAP.
            const uint32_t last = uint32_t{b.wStartPageNo[i][k]} + b.wPageLength[i][k];
            if (b.wPageLength[i][k] > 0 && last > LDBK_PAGE_COUNT) {
                DebugTrace("######### - [%d]code part %u.%u reaches logical page %u, past %d\n", port, i, k,
                           last - 1, LDBK_PAGE_COUNT - 1);
                return false;
            }
            for (unsigned j = 0; j < b.wPageLength[i][k]; ++j) {
                const unsigned p = b.wStartPageNo[i][k] + j;
                DebugTrace("######### - VP_WriteCodeToFlash page %d\n", p);
                uint8_t tag = qd::proc::kTagPlain;
                if (sortParam) {
                    // Page j of the part is its j-th 16 KB piece.
                    tag = static_cast<uint8_t>(qd::proc::kTagSortParam + j);
                    std::fill_n(page.begin(), pageBytes, 0x5A);
                    // Page 2 takes bytes 32768..49151 of the part. From page 4 on the offset has
                    // reached 65536 and the page stays 0x5A. The minimum of the three sizes also
                    // covers flash pages smaller than 16 KB.
                    if (size_t{j} * kSortParamPage < sortPart.size())
                        std::copy_n(sortPart.begin() + j * kSortParamPage,
                                    std::min<size_t>(
                                        {kSortParamPage, pageBytes, sortPart.size() - j * kSortParamPage}),
                                    page.begin());
                } else if (enable == 1 || enable == 3) {
                    // Gives 255, 254 and 253 for the first three pages; further pages keep 253,
                    // which stays above the sorting tags.
                    tag = static_cast<uint8_t>(qd::proc::kTagParam - std::min(j, 2u));
                }
                uint32_t length = pageBytes;
                // Shortens the last page alone: a code length of 40000 with 16384-byte pages
                // leaves 7232 bytes for the third. A remainder of 0 means the last page is full.
                const uint32_t rest = b.dwCodeLength[i][k] % pageBytes;
                if (j + 1 == b.wPageLength[i][k] && rest != 0) length = rest;
                if (!VP_WriteCodeToFlash(port, page, file, AP_FlashSet.LDBK_PAGE_MAP[p], tag, serial, eui64,
                                         length, paramParts, enc))
                    return false;
            }
            // The maximum is kept because parts need not come in page order.
            next = std::max(next, last);
        }

    DebugTrace("######### - [%d]Write dummy page\n", port);
    uint32_t from = next, to;
    bool physical = false;
    if (AllPageMode()) {
        // Ends at the first page of the pre-filled middle third; with a span of 384 that is page
        // 128. If the code already reaches it, the loop below writes nothing.
        to = AllPageSpan() / 3;
        physical = true;
    } else {
        // EndPageAfter names the last page to fill, while to is exclusive, hence the + 1. The
        // limit is tested before writing because the loop looks these pages up in LDBK_PAGE_MAP.
        to = qd::proc::EndPageAfter(static_cast<uint16_t>(next), Family("X496")) + 1u;
        if (to > LDBK_PAGE_COUNT) {
            DebugTrace("######### - [%d]Write dummy page %d fail!\n", port, LDBK_PAGE_COUNT);
            return false;
        }
    }
    for (uint32_t p = from; p < to; ++p) {
        // Filled again for each page, since the write takes a mutable buffer and may leave status
        // bytes in it.
        std::fill_n(page.begin(), pageBytes, kDummyFill);
        if (!WritePhysical(port, physical ? p : AP_FlashSet.LDBK_PAGE_MAP[p], page)) {
            DebugTrace("######### - [%d]Write dummy page %d fail!\n", port, p);
            return false;
        }
    }
    return true;
}

// With dumping switched off this succeeds without touching the drive. Otherwise it writes one file
// per die, block copy and code part, and the first page that cannot be read ends the whole run.
bool VP_UploadCodeFromFlash(uint8_t port, std::span<uint8_t> page) {
    if (!AP_OtSet.DumpDebugFile) return true;
    DebugTrace("######### - [%d]VP_UploadCodeFromFlash\n", port);
    if (port >= MAX_PORTS || page.size() < qd::proc::PageBufferBytes()) return false;
    // The port's bins hold the pages the download laid the parts on.
    const AP_BINS& b = AP_Bins_Instance[port];
    const AP_INSTANCE& inst = AP_Instance[port];
    const uint32_t pageBytes = PageBytes();
    const uint8_t enc = inst.bEncryptionMode ? inst.ucEncryptMode : 0;
    for (unsigned copy = 0; copy < std::min<unsigned>(inst.ucLoaderBlockNum, 2); ++copy)
        for (uint8_t ch = 0; ch < std::min<unsigned>(AP_INIState.MaxPhyChannel, MAX_CHANNELS); ++ch)
            for (uint8_t bank = 0; bank < std::min<unsigned>(AP_INIState.MaxPhyBank, MAX_BANKS); ++bank) {
                const uint16_t block = inst.aLoaderBlockNo[ch][bank][copy];
                // Absent dies and missing copies are passed over and do not count as failures.
                if (!VP_IsDiePresent(ch, bank) || block == 0xFFFF) continue;
                for (unsigned i = 0; i < std::min<unsigned>(b.ucCodeCnt, MAX_BIN_CODES); ++i)
                    for (unsigned k = 0; k < std::min<unsigned>(b.ucPartCnt[i], MAX_BIN_PARTS); ++k) {
                        char name[64];
                        std::snprintf(name, sizeof name, "[%d]UP_%d_%d_%d_%u_%u.raw", port, ch, bank, block,
                                      i, k);
                        std::ofstream f(DumpToolFolder() + "raw/" + name, std::ios::binary | std::ios::trunc);
                        if (!f) {
                            DebugTrace("######### - [%d]VP_UploadCodeFromFlash fail! - 1 - code page\n",
                                       port);
                            return false;
                        }
                        for (unsigned j = 0; j < b.wPageLength[i][k]; ++j) {
                            const unsigned p = b.wStartPageNo[i][k] + j;
                            // The range test comes first so that the page map is not indexed
                            // beyond its end.
                            if (p >= LDBK_PAGE_COUNT ||
                                !VP_ReadPage(port, ch, bank, block, AP_FlashSet.LDBK_PAGE_MAP[p], kNormalLdpc,
                                             kScrambled, 0, page, AP_FlashSet.bPageSector, enc)) {
                                DebugTrace("######### - [%d]VP_UploadCodeFromFlash fail! - 2\n", port);
                                return false;
                            }
                            // Whole pages are saved, so the file also has the padding behind the
                            // part's real length.
                            f.write(reinterpret_cast<const char*>(page.data()), pageBytes);
                        }
                    }
            }
    return true;
}

namespace {

// Sends the file piece by piece, using the file offset as the SPI address. A refused piece ends
// the transfer, and the pieces before it have already been sent.
bool SendSpiFile(uint8_t port, std::span<uint8_t> buffer, const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const uint64_t size = GetFileLength(path);
    if (!f || buffer.size() < qd::proc::kSpiPiece) {
        DebugTrace("######### - Open Spi bin file '%s' fail", path.c_str());
        return false;
    }
    DebugTrace("dwFileSize0 = %llx\n", static_cast<unsigned long long>(size));
    for (uint64_t at = 0; at < size; at += qd::proc::kSpiPiece) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(qd::proc::kSpiPiece, size - at));
        // Pads the last piece with 0xFF up to the end of its final sector.
        std::fill_n(buffer.begin(), qd::proc::kSpiPiece, 0xFF);
        f.read(reinterpret_cast<char*>(buffer.data()), n);
        // A file of 10000 bytes goes out as 4096, 4096 and 1808 bytes; the last needs (1808 + 511)
        // / 512 = 4 sectors. The command gets both the exact byte count and the rounded sector
        // count.
        const uint32_t sectors = n == qd::proc::kSpiPiece ? 8 : (n + 511) / 512;
        if (VC_GDP_CmdWriteSPI(port, buffer.data(), static_cast<uint32_t>(at), n, sectors) != VC_OK) {
            DebugTrace("[%d]VC_GDP_CmdWriteSPI Fail\n", port);
            return false;
        }
    }
    return true;
}

} // namespace

bool VP_WriteSPICode(uint8_t port, std::span<uint8_t> buffer) {
    if (port >= MAX_PORTS) return false;
    if (!VP_PROC_EraseSPI_Task(port, 5)) {
        DebugTrace("[%d]VP_WriteSPICode Erase SPI Fail\n", port);
        return false;
    }
    // The path comes from the global AP_Bins, not from the port's own instance, so ports share one
    // file.
    return SendSpiFile(port, buffer, AP_Bins.sSsv8SpiFile);
}

// Sends the sorting image without erasing first, unlike VP_WriteSPICode.
bool VP_WriteSPIImage(uint8_t port, std::span<uint8_t> buffer) {
    if (port >= MAX_PORTS) return false;
    return SendSpiFile(port, buffer, AP_Bins.sSortSpiFile);
}
