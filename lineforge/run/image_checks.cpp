/*
 * Finds the image files a download needs, checks them and loads them into the buffers the page
 * writers use. CheckBinBeforeExecute drives the work: the Check methods build the paths, test the
 * files and store the paths in Images() and the global records; the Read methods then take those
 * paths, fill the buffers in Images() and pass them on through HandOver. A Read method therefore
 * needs its Check method to have run before. CheckFWBin has to come ahead of CheckLDPCBin, because
 * it sets the marker that picks the LDPC folder. CheckSLTBin and CheckGDPBin stand outside this
 * chain.
 */
#include "lineforge/run/image_checks.h"

#include "qdlib/image/bin_info.h"
#include "qdlib/image/firmware_image.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/records/host_records.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/bin_name.h"
#include "qdlib/settings/tmc_file.h"
#include "qdui/prompt.h"

#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace qd::lineforge {
namespace {

// The share of the LDPC image that one file supplies. Nine files of this size, placed end to end,
// cover 0x9000 bytes.
constexpr std::size_t kLdpcPageBytes = 4096;
constexpr int kItemDownload = 9; // test-item row of EnDownload

// Takes a format with up to two %s; with one, b is passed but ignored by snprintf. A text beyond
// 1199 characters is cut, which a very long path could cause.
std::string Format(const char* format, const std::string& a, const std::string& b = {}) {
    char text[1200];
    std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
    return text;
}

// The error_code overload turns a failed lookup into "not there" instead of an exception, and a
// folder of that name does not count as a file. The test for an empty path matters to CheckFWBin,
// whose path stays empty when the tool mode is neither 0 nor 1.
bool Exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Up to n bytes from offset into out (resized to what was read). False when
// the file cannot be opened.
bool ReadBytes(const std::string& path, uint64_t offset, std::size_t n, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(n, 0);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    // A short read sets the stream's fail state, and gcount then tells how many bytes did arrive.
    // So true means that the file was opened, not that n bytes came: reading at the end of the
    // file gives true and an empty out. Callers have to look at out.size().
    out.resize(in ? n : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return true;
}

// Gives 0 for a file whose size cannot be read, the same as for an empty one; the search in
// CheckNandMemBin is built to cope with that.
uint64_t FileSize(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

// bPageSector counts 512-byte sectors: 8 gives 4096, 32 gives 16384. Before the flash settings are
// filled it can be 0, so the loaders test for that before they divide by it or copy.
std::size_t PageBytes() {
    return static_cast<std::size_t>(AP_FlashSet.bPageSector) * 512;
}

// HandOver copies whole buffers through bare pointers that carry no length. These equalities tie
// the sizes on the two sides together, so a change to one of them stops the build instead of
// overrunning an image.
static_assert(kLdpcBufSize == LDPC_IMAGE_SIZE && kNandMemBufSize == NAND_MEM_IMAGE_SIZE &&
              kUefiBufSize == UEFI_IMAGE_SIZE && kOpalBufSize == OPAL_IMAGE_SIZE);

// The first four characters of the flash name, or fewer if the name is shorter. They serve both as
// a key in comparisons and as a folder and file name part in CheckNandMemBin.
std::string PartFamily() {
    return std::string(qd::TextOf(AP_INIState.FlashUniName).substr(0, 4));
}

} // namespace

// One instance for the whole process, created at the first call. It carries the paths from the
// Check methods to the Read methods, so a second ImageChecks object works on the same paths and
// buffers.
ImageFiles& Images() {
    static ImageFiles files;
    return files;
}

// The last four bytes of the block hold, low byte first, the CRC of the bytes in front of them.
// For a block of 0x2000 bytes the sum runs over 0x1FFC bytes and is compared with the value at
// 0x1FFC.
bool CheckLDPCBinCRC(std::span<const uint8_t> block) {
    // The size test must come first: with fewer than 4 bytes, size() - 4 would wrap to a huge
    // length.
    if (block.size() < 4 || settings::Crc32Mpeg2(std::string_view(reinterpret_cast<const char*>(block.data()),
                                                                  block.size() - 4)) !=
                                qd::GetLe32(block.data() + block.size() - 4)) {
        DebugTrace("Check LDPC CRC fail \n");
        return false;
    }
    return true;
}

ImageChecks::ImageChecks(std::string toolDir, ui::Prompt& prompt, QWidget* owner, Status status)
    : toolDir_(std::move(toolDir)), prompt_(prompt), owner_(owner), status_(std::move(status)) {
    // An empty folder stays empty; adding the slash would turn relative names into paths from the
    // root directory. The test reads the member because the parameter has already been moved from.
    if (!toolDir_.empty() && toolDir_.back() != '/') toolDir_ += '/';
}

// The loader-page writers take the images from AP_INIState's buffers: a
// load hands its buffer over whole, so a download never writes what an
// earlier load or no load left there. Without the buffer the load fails:
// the download would find no image and fail each drive at its page.
bool ImageChecks::HandOver(const std::vector<uint8_t>& loaded, uint8_t* image, const char* buffer) {
    if (image) {
        // Copies the whole buffer, fill bytes included. The length of the destination is not known
        // here, so it must hold at least loaded.size() bytes.
        std::copy(loaded.begin(), loaded.end(), image);
        return true;
    }
    DebugTrace("[ERROR] AP_INIState.%s is not allocated\n", buffer);
    prompt_.Error(owner_, QString::fromStdString(Format("No buffer for the image (AP_INIState.%s): the port "
                                                        "buffers are not allocated!\n",
                                                        buffer)));
    return false;
}

// The result is false in each case, so that a caller can report and fail in one expression, as in
// "return Missing(path)" or "Exists(p) || Missing(p)".
bool ImageChecks::Missing(const std::string& path) {
    prompt_.Error(owner_, QString::fromStdString(Format("The \"%s\" file cann't be found!\n", path)));
    return false;
}

// Shared body of the SLT and GDP checks. The path goes into the record before the file is looked
// up, so it is there after a failure too, while the other fields are filled after a successful
// parse. Only the GDP variant writes to status slot 2: the bare file name on failure, the name
// with the version on success.
bool ImageChecks::CheckRamBin(bool gdp) {
    RAM_BIN_INFO& info = gdp ? gGdpBinInfo : gSltBinInfo;
    const std::string path = Path(gdp ? "GDP.bin" : "DAT/SLT.bin");
    qd::CopyText(info.sPath, path);
    if (!Exists(path)) {
        if (gdp && status_) status_(2, "GDP.bin");
        return Missing(path);
    }
    image::FirmwareImage img;
    std::string error;
    if (!image::ReadFirmwareImageFile(path, gdp ? image::ImageKind::Gdp : image::ImageKind::Slt, img,
                                      error)) {
        prompt_.Error(owner_,
                      QString::fromStdString(Format("The \"%s\" file is not usable: %s\n", path, error)));
        if (gdp && status_) status_(2, "GDP.bin");
        return false;
    }
    image::FillRamBinInfo(img, info);
    const char* kind = gdp ? "GDP" : "SLT";
    // Bounded by the count from the image header and by the entries actually parsed, so a count
    // larger than the list cannot index past its end.
    for (std::size_t j = 0; j < img.wN1 && j < img.codes.size(); ++j) {
        DebugTrace("######### - %s Code %d Offset 0x%X\n", kind, static_cast<int>(j),
                   img.codes[j].dwCodeOffset);
        DebugTrace("######### - %s Code %d Length 0x%X\n", kind, static_cast<int>(j),
                   img.codes[j].dwCodeLength);
        DebugTrace("######### - %s Code %d Bin Offset 0x%X\n", kind, static_cast<int>(j),
                   img.codes[j].dwCodeBinOffset);
    }
    if (gdp) {
        qd::CopyText(gJMGlobal.sGDPVersion, img.sVersionText);
        std::string display = "GDP.bin";
        if (!img.sVersionText.empty()) display += image::VersionDisplay(img.sVersionText);
        if (status_) status_(2, display);
    }
    return true;
}

bool ImageChecks::CheckSLTBin() {
    return CheckRamBin(false);
}
bool ImageChecks::CheckGDPBin() {
    return CheckRamBin(true);
}

// Picks the firmware file by tool mode, parses it and fills AP_Bins and the values derived from
// it. The load flag matters in one place: a missing file is an error only when load is set and the
// download item is enabled. Otherwise the check passes, AP_Bins keeps the path, and the status
// shows the name without a version.
bool ImageChecks::CheckFWBin(bool load) {
    const int mode = AP_INIState.ToolMode;
    std::string path, second, display;
    // The marker set (and LDPC folder) is the image's: none read, the first.
    AP_INIState.bMarkerSet = 0;
    if (mode == 0) {
        char name[] = "########.bin";
        // The span covers the 12 visible characters and leaves out the NUL behind them, so the
        // text stays terminated whatever is written through the span.
        BuildBinNameCode(std::span<char>(name, 12));
        DebugTrace("######### - BinFileName is %s\n", name);
        path = Path(std::string("SYS/") + name);
        display = name;
    } else if (mode == 1) {
        path = Path("SORT/SORT.bin");
        second = Path("SORT/sort_spi.bin");
        display = "SORT.bin";
    }
    // Both paths are stored before the file is looked up. Outside mode 1 second is empty, since
    // sort_spi.bin belongs to the sorting image.
    qd::CopyText(AP_Bins.sBinFile, path);
    qd::CopyText(AP_Bins.sSortSpiFile, second);
    DebugTrace("######### - AP_Bins.sBinFile is %s\n", AP_Bins.sBinFile);
    // The additional SPI data file applies to this family with more than one die per CE. Its path
    // is recorded here; its presence is not tested at this point.
    if (PartFamily() == "SSV8" && AP_FlashSet.ucDiePerCE > 1)
        qd::CopyText(AP_Bins.sSsv8SpiFile, Path("DAT/spidata.bin"));

    if (Exists(path)) {
        std::vector<uint8_t> file;
        std::string error;
        if (!image::LoadFile(path, file, error)) {
            prompt_.Error(owner_,
                          QString::fromStdString(Format("The \"%s\" file is not usable: %s\n", path, error)));
            return false;
        }
        // The length is compared first, so that a file shorter than the tag is refused without
        // memcmp reading past its end.
        const auto tagIs = [&](const char* tag) {
            return file.size() >= image_layout::TAG_LENGTH &&
                   std::memcmp(file.data(), tag, image_layout::TAG_LENGTH) == 0;
        };
        // Accepts two leading tags, whatever the tool mode. Only the tag is compared at this step;
        // the contents are examined by the parser below.
        if (!tagIs(image_layout::TAG_SYSTEM) && !tagIs(image_layout::TAG_LDBK)) {
            DebugTrace("######### - QD_CheckSumBinFile is fail!\n");
            prompt_.Error(owner_, QStringLiteral("Bin CheckSum file!"));
            return false;
        }
        image::FirmwareImage img;
        if (!image::ReadFirmwareImage(file, mode == 1 ? image::ImageKind::Sorting : image::ImageKind::System,
                                      img, error)) {
            prompt_.Error(owner_,
                          QString::fromStdString(Format("The \"%s\" file is not usable: %s\n", path, error)));
            return false;
        }
        // A sorting image keeps one copy. A system image gets the number worked out from its slot
        // pages and the pages of the flash, and is refused when that calculation reports an error.
        uint8_t copies = 1;
        if (mode == 0) {
            if (!image::ComputeCopyCount(img.dwSlotPages, AP_FlashSet.wPages, AP_FlashSet.ucFlashType, copies,
                                         error)) {
                prompt_.Error(owner_, QString::fromStdString(Format(
                                          "The \"%s\" file does not fit the flash: %s\n", path, error)));
                return false;
            }
            DebugTrace("wSlot_Page = %d  AP_Bins.ucCodeCnt = %d   AP_FlashSet.wPages = %d\n",
                       static_cast<int>(img.dwSlotPages), copies, AP_FlashSet.wPages);
        }
        // The parameter map is filled in mode 1 alone, and only after AP_Bins was filled. Either
        // failure leaves its reason in error for the shared prompt.
        if (!image::FillApBins(img, copies, AP_Bins, error) ||
            (mode == 1 && !image::FillRdtParaMap(img, AP_RDT_PARA_MAP, error))) {
            prompt_.Error(owner_,
                          QString::fromStdString(Format("The \"%s\" file is not usable: %s\n", path, error)));
            return false;
        }
        // Keeps the high four bits and puts twice the copy count into the low four: 0x31 with 2
        // copies becomes 0x34. The count must stay at 7 or below, since 2 * 8 would already reach
        // into the high bits.
        if (mode == 0)
            AP_INIState.FWUpdate = static_cast<uint8_t>((AP_INIState.FWUpdate & 0xF0) | (2 * copies));
        for (std::size_t j = 0; j < img.codes.size(); ++j) {
            const image::CodeEntry& c = img.codes[j];
            const int n = static_cast<int>(j);
            DebugTrace("######### - Code %d Offset is 0x%X\n", n, c.dwCodeOffset);
            DebugTrace("######### - Code %d Length is 0x%X\n", n, c.dwCodeLength);
            DebugTrace("######### - Code %d Bin Offset is 0x%X\n", n, c.dwCodeBinOffset);
            DebugTrace("######### - Code %d Enable is 0x%X\n", n, c.wEnable);
            DebugTrace("######### - Code %d CheckSum is 0x%X\n", n, c.wCheckSum);
        }
        // The condition groups as (mode == 0 && new format) ? 1 : 0, so a sorting image keeps
        // marker 0. The marker is set after the checks above have passed; an early return leaves
        // the 0 from the start of the method. CheckLDPCBin reads it to choose between LDPC_0 and
        // LDPC_1.
        AP_INIState.bMarkerSet = mode == 0 && image::IsNewFirmwareFormat(img.aBinInfo) ? 1 : 0;
        qd::CopyText(gJMGlobal.sFWVersion, img.sVersionText);
        if (!img.sVersionText.empty()) display += image::VersionDisplay(img.sVersionText);
    } else if (load && AP_INIState.EnItem[kItemDownload]) {
        DebugTrace("######### - AP_Bins.sBinFile is %s\n", AP_Bins.sBinFile);
        return Missing(path);
    }
    if (status_) status_(1, display);
    return true;
}

// Builds the path of each LDPC file in Images() and stops at the first one missing, before any
// path reaches AP_Param. The decode and encode matrices must exist as well, although ReadLDPCBin
// does not place them in the image; just their paths are passed on.
bool ImageChecks::CheckLDPCBin() {
    const uint8_t m = AP_FlashSet.ucLdpcMode;
    // Modes 0 and 2 to 6 name their own rate; 1 and anything above 6 use rate 1. Mode 7 thus looks
    // for ldpc_rate1_page1.bin.
    const int r = (m == 0 || (m >= 2 && m <= 6)) ? m : 1;
    const std::string folder = Path(AP_INIState.bMarkerSet ? "DAT/LDPC_1/" : "DAT/LDPC_0/");
    const char* matrix = AP_INIState.EnLdpcMatrixSm ? "sm" : "dm";
    ImageFiles& f = Images();
    char name[64];
    // The names follow from the index, so the order of the file constants matters: the three pages
    // come first, counted from 0, and the matrix pages follow one another from LDPC_MATRIX1. With
    // "dm" and rate 3, LDPC_MATRIX1 + 2 becomes ldpc_fl_dm_rate3_page3.bin.
    for (int i = 0; i < LDPC_FILE_COUNT; ++i) {
        if (i <= LDPC_PAGE3)
            std::snprintf(name, sizeof name, "ldpc_rate%d_page%d.bin", r, i + 1);
        else if (i == LDEC_MATRIX)
            std::snprintf(name, sizeof name, "ldec_rate%d_matrix.bin", r);
        else if (i == LENC_MATRIX)
            std::snprintf(name, sizeof name, "lenc_rate%d_matrix.bin", r);
        else
            std::snprintf(name, sizeof name, "ldpc_fl_%s_rate%d_page%d.bin", matrix, r, i - LDPC_MATRIX1 + 1);
        f.ldpc[i] = folder + name;
        if (!Exists(f.ldpc[i])) return Missing(f.ldpc[i]);
    }
    qd::CopyText(AP_Param.sLdpcPage1Bin, f.ldpc[LDPC_PAGE1]);
    qd::CopyText(AP_Param.sLdpcMatrixPage1Bin, f.ldpc[LDPC_MATRIX1]);
    qd::CopyText(AP_Param.sLdpcDecodeBin, f.ldpc[LDEC_MATRIX]);
    qd::CopyText(AP_Param.sLdpcEncodeBin, f.ldpc[LENC_MATRIX]);
    for (int i = LDPC_PAGE1; i <= LDPC_PAGE3; ++i)
        DebugTrace("######### - LDPC page %d is %s\n", i + 1, f.ldpc[i].c_str());
    return true;
}

// Puts nine files at fixed offsets into one image, checks the CRC of each finished group and hands
// the image over at the end. A failure on the way leaves the buffer in AP_INIState untouched,
// while the one in Images() may be partly filled. Needs the paths from CheckLDPCBin.
bool ImageChecks::ReadLDPCBin() {
    ImageFiles& f = Images();
    std::fill(f.ldpcBuf.begin(), f.ldpcBuf.end(), kUnfilledByte);
    const std::size_t page = PageBytes();
    // Each file is read through one flash page: a page smaller than an LDPC
    // page cannot take it.
    if (page < kLdpcPageBytes) {
        DebugTrace("######### - ReadLDPCBin - page of %zu bytes\n", page);
        prompt_.Error(owner_,
                      QStringLiteral("A flash page of %1 bytes cannot hold an LDPC page of 4096 bytes!\n")
                          .arg(static_cast<qulonglong>(page)));
        return false;
    }
    // One step of the assembly: which file goes to which offset, the texts for its trace lines,
    // and the range that is complete once this file is in place.
    struct Place {
        int file;
        std::size_t offset;
        const char* field;
        const char* readFail;
        std::size_t crcFrom, crcTo; // CRC over [crcFrom, crcTo) after placing; empty: none
    };
    // The order of the rows counts, because a CRC range stands in the row that places its last
    // page. Pages 1 and 2 share one CRC, page 3 has its own, and the matrix pages are checked in
    // two groups of three. Moving a row behind the one that checks its group would run the CRC
    // over fill bytes.
    static const Place places[] = {
        {LDPC_PAGE1, 0x0000, "sLdpcPage1Bin", "Read AP_Param.sLdpcPage1Bin fail \n", 0, 0},
        {LDPC_PAGE2, 0x1000, "sLdpcPage2Bin", "Read AP_INIState.LDPCFile2 fail \n", 0x0000, 0x2000},
        {LDPC_PAGE3, 0x2000, "sLdpcPage3Bin", "Read AP_INIState.LDPCFile3 fail \n", 0x2000, 0x3000},
        {LDPC_MATRIX1, 0x3000, "sLdpcMatrixPage1Bin", "Read AP_INIState.sLdpcMatrixPage1Bin fail \n", 0, 0},
        {LDPC_MATRIX1 + 1, 0x4000, "sLdpcMatrixPage2Bin", "Read AP_INIState.sLdpcMatrixPage2Bin fail \n", 0,
         0},
        {LDPC_MATRIX1 + 2, 0x5000, "sLdpcMatrixPage3Bin", "Read AP_INIState.sLdpcMatrixPage3Bin fail \n",
         0x3000, 0x6000},
        {LDPC_MATRIX1 + 3, 0x6000, "sLdpcMatrixPage4Bin", "Read AP_INIState.sLdpcMatrixPage4Bin fail \n", 0,
         0},
        {LDPC_MATRIX1 + 4, 0x7000, "sLdpcMatrixPage5Bin", "Read AP_INIState.sLdpcMatrixPage5Bin fail \n", 0,
         0},
        {LDPC_MATRIX1 + 5, 0x8000, "sLdpcMatrixPage6Bin", "Read AP_INIState.sLdpcMatrixPage6Bin fail \n",
         0x6000, 0x9000},
    };
    std::vector<uint8_t> data;
    for (const Place& p : places) {
        const std::string& path = f.ldpc[p.file];
        DebugTrace("######### - AP_Param.%s is %s\n", p.field, path.c_str());
        if (!ReadBytes(path, 0, page, data)) {
            DebugTrace("%s", p.readFail);
            return false;
        }
        data.resize(page, 0); // a short file leaves zeros behind its end
        // Takes the first 4096 bytes, even where the flash page read is larger. The page test
        // above and the resize guarantee that data holds that many.
        std::copy_n(data.begin(), kLdpcPageBytes, f.ldpcBuf.begin() + static_cast<std::ptrdiff_t>(p.offset));
        if (p.crcTo > p.crcFrom &&
            !CheckLDPCBinCRC(std::span<const uint8_t>(f.ldpcBuf).subspan(p.crcFrom, p.crcTo - p.crcFrom))) {
            DebugTrace("CheckLDPCBinCRC fail %s\n", path.c_str());
            prompt_.Error(owner_, QStringLiteral("Check LDPC Bin Fail!"));
            return false;
        }
    }
    return HandOver(f.ldpcBuf, AP_INIState.pLdpcImage, "pLdpcImage");
}

// Locates the NAND memory page for the part, its die count and its ODT setting. In tool mode 1 it
// also searches SORT/ucode.bin for the record of this part and keeps its offset and first bytes in
// AP_INIState.
bool ImageChecks::CheckNandMemBin() {
    const std::string family = PartFamily();
    const int odt = AP_FwSet.timing_setting_after_setfeature.bEnMatrixOdt == 1 ? 1 : 0;
    DebugTrace("FlashBINType = %s    asBINType = %s \n", family.c_str(), family.c_str());
    // Family X397, variant 2, one die and ODT off give
    // DAT/X397/002_1Lun_ODT0/nandmem_X397_page.bin.
    char rel[160];
    std::snprintf(rel, sizeof rel, "DAT/%s/%03d_%dLun_ODT%d/nandmem_%s_page.bin", family.c_str(),
                  AP_FlashSet.ucPartVariant, AP_FlashSet.ucDiePerCE, odt, family.c_str());
    ImageFiles& f = Images();
    f.nandMem = Path(rel);
    qd::CopyText(AP_Param.sNandMem, f.nandMem);
    if (!Exists(f.nandMem)) return Missing(f.nandMem);
    DebugTrace("######### - AP_Param.sNandMem is %s\n", f.nandMem.c_str());
    if (AP_INIState.ToolMode != 1) return true;

    f.sortUcode = Path("SORT/ucode.bin");
    qd::CopyText(AP_Param.sSortUcodeBin, f.sortUcode);
    if (!Exists(f.sortUcode)) return Missing(f.sortUcode);
    // For these three families the plane patch replaces the variant in the tag by 2. Variant 5 of
    // X497 with ODT on is searched as X497_1_005, or as X497_1_002 when patched. The nandmem path
    // above keeps the real variant.
    const bool patched = AP_INIState.PatchPlane && (family == "X397" || family == "X497" || family == "B58R");
    char tag[32];
    std::snprintf(tag, sizeof tag, "%s_%d_%03d", family.c_str(), odt,
                  patched ? 2 : AP_FlashSet.ucPartVariant);
    const uint64_t size = FileSize(f.sortUcode);
    std::vector<uint8_t> record;
    const std::size_t tagLen = std::strlen(tag);
    // Records start at multiples of 16384, so just those offsets are looked at. The bound includes
    // size itself: when the size came back as 0 the loop still tries one read, and a file that
    // cannot be opened is reported as such rather than as lacking the tag. A read at the very end
    // returns no bytes and cannot match.
    for (uint64_t offset = 0; offset <= size; offset += 16384) {
        if (!ReadBytes(f.sortUcode, offset, 80, record)) {
            prompt_.Error(owner_,
                          QString::fromStdString(Format("Open bin file \"%s\" fail!\n", f.sortUcode)));
            return false;
        }
        // A match needs the record to begin with the tag; what follows the tag is not compared.
        // The length test keeps memcmp inside a record cut short by the end of the file.
        if (record.size() >= tagLen && std::memcmp(record.data(), tag, tagLen) == 0) {
            AP_INIState.dwSortTagOffset = static_cast<uint32_t>(offset);
            // Cleared first, so that a record shorter than the array leaves zeros behind it and
            // not the tail of an earlier one. The copy is then limited by the smaller of the two
            // sizes.
            std::memset(AP_INIState.aSortTagRecord, 0, sizeof AP_INIState.aSortTagRecord);
            std::copy_n(record.begin(), std::min<std::size_t>(sizeof AP_INIState.aSortTagRecord, record.size()),
                        AP_INIState.aSortTagRecord);
            return true;
        }
    }
    prompt_.Error(owner_, QString::fromStdString(
                              Format("SORT Nandmem file \"%s\" can not find %s!\n", f.sortUcode, tag)));
    return false;
}

bool ImageChecks::ReadNandMemBin() {
    ImageFiles& f = Images();
    std::fill(f.nandMemBuf.begin(), f.nandMemBuf.end(), kUnfilledByte);
    const std::size_t page = PageBytes();
    DebugTrace("######### - VP_WriteNandMemPage AP_Param.sNandMem is %s\n", f.nandMem.c_str());
    std::vector<uint8_t> data;
    // Asks for one byte more than a page to make an oversized file visible: with a page of 16384,
    // a longer file returns 16385 bytes and is refused below, while one of exactly 16384 passes.
    if (!ReadBytes(f.nandMem, 0, page + 1, data)) {
        DebugTrace("######### - Read AP_Param.sNandMem fail\n");
        return false;
    }
    // The image is one flash page at most, and the buffer holds 16 KB.
    if (page == 0 || page > kNandMemBufSize || data.size() > page) {
        prompt_.Error(
            owner_, QString::fromStdString(
                        Format("The \"%s\" file is larger than one flash page or its buffer!\n", f.nandMem)));
        return false;
    }
    // Two kinds of padding result: zeros from the file's end to the end of the page, and the fill
    // byte from there to the end of the buffer. A 5000-byte file with an 8192-byte page has zeros
    // from 5000 to 8191.
    data.resize(page, 0);
    std::copy(data.begin(), data.end(), f.nandMemBuf.begin());
    return HandOver(f.nandMemBuf, AP_INIState.pNandMemImage, "pNandMemImage");
}

bool ImageChecks::CheckUEFIBin() {
    Images().uefi = Path("DAT/NvmExpressDxe.rom");
    qd::CopyText(AP_Param.sUEFIBin, Images().uefi);
    DebugTrace("######### - AP_Param.sUEFIBin is %s\n", AP_Param.sUEFIBin);
    return Exists(Images().uefi) || Missing(Images().uefi);
}

bool ImageChecks::CheckOPALBin() {
    Images().opal = Path("DAT/opal.bin");
    qd::CopyText(AP_Param.sOPALBin, Images().opal);
    DebugTrace("######### - AP_Param.sOPALBin is %s\n", AP_Param.sOPALBin);
    return Exists(Images().opal) || Missing(Images().opal);
}

// Common loader for the UEFI and OPAL images. Unlike ReadNandMemBin it accepts several pages and
// does not pad the last one with zeros. The arguments name and buffer are used in messages only;
// path, buf and image decide what is moved.
bool ImageChecks::ReadPaged(const std::string& path, std::vector<uint8_t>& buf, uint8_t* image, const char* name,
                            const char* buffer) {
    std::fill(buf.begin(), buf.end(), kUnfilledByte);
    std::vector<uint8_t> data;
    // The additional byte shows a file larger than the buffer, which would otherwise look like one
    // that fits exactly.
    if (!ReadBytes(path, 0, buf.size() + 1, data)) {
        DebugTrace("######### - Read AP_Param.%s fail\n", name);
        return false;
    }
    const std::size_t page = PageBytes();
    // Rounds up, so a partly filled last page counts: 10000 bytes with a page of 4096 make 3
    // pages. A page size of 0 skips the division and is refused by the next test.
    const std::size_t pages = page ? (data.size() + page - 1) / page : 0;
    if (page == 0 || data.size() > buf.size() || pages > kMaxImagePages) {
        prompt_.Error(owner_,
                      QString::fromStdString(Format("The \"%s\" file is larger than its buffer!\n", path)));
        return false;
    }
    // Page by page; bytes behind the file's end keep 0x5A.
    for (std::size_t k = 0; k < pages; ++k) {
        // The last page takes what remains: in the example above, 10000 - 8192 = 1808 bytes.
        const std::size_t n = std::min(page, data.size() - k * page);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(k * page), n,
                    buf.begin() + static_cast<std::ptrdiff_t>(k * page));
    }
    return HandOver(buf, image, buffer);
}

bool ImageChecks::ReadUEFIBin() {
    DebugTrace("######### - VP_WriteUefiPage AP_Param.sUEFIBin is %s\n", Images().uefi.c_str());
    return ReadPaged(Images().uefi, Images().uefiBuf, AP_INIState.pUefiImage, "sUEFIBin", "pUefiImage");
}

bool ImageChecks::ReadOPALBin() {
    DebugTrace("######### - AP_Param.sOPALBin is %s\n", Images().opal.c_str());
    return ReadPaged(Images().opal, Images().opalBuf, AP_INIState.pOpalImage, "sOPALBin", "pOpalImage");
}

// Runs the checks first and loads afterwards, so no image is read into a buffer while another file
// is still known to be missing or unusable. With load false it stops after the checks, having
// refreshed the paths and records.
bool ImageChecks::CheckBinBeforeExecute(bool load) {
    DebugTrace("######### - CheckBinBeforeExecute\n");
    if (!CheckFWBin(load) || !CheckLDPCBin() || !CheckOPALBin() || !CheckNandMemBin() || !CheckUEFIBin())
        return false;
    if (!load) return true;
    // Stops at the first load that fails; images handed over before it stay in AP_INIState, so a
    // false result means the set as a whole must not be used.
    return ReadLDPCBin() && ReadOPALBin() && ReadNandMemBin() && ReadUEFIBin();
}

} // namespace qd::lineforge
