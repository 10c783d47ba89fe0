/*
 * Builds loader-block pages in a caller's buffer and sends them to the block copies through
 * VP_WriteDataToLoaderBlock, translating logical page numbers through AP_FlashSet.LDBK_PAGE_MAP.
 * VP_Vindel_FillInfoPage has to run first for a port: it copies AP_Bins into
 * AP_Bins_Instance[port], assigns the parts their start pages and lengths, and keeps the parameter
 * digest in AP_Instance[port]. The certificate, slot and UEFI writers then read that per-port
 * state. Each writer overwrites the page buffer it is given, so one buffer can serve them in turn,
 * and a failed write ends the writer with false while pages already written stay in flash.
 */
#include "qdlib/proc/loader_pages.h"

#include "qdlib/platform/bytes.h"
#include "qdlib/platform/trace.h"
#include "qdlib/proc/drive_checks.h"
#include "qdlib/proc/flash_page.h"
#include "qdlib/proc/fw_param_page.h"
#include "qdlib/proc/image_areas.h"
#include "qdlib/proc/loader_block.h"
#include "qdlib/records/fw_param_page.h"
#include "qdlib/records/image_records.h"
#include "qdlib/records/loader_block.h"
#include "qdlib/records/port_records.h"
#include "qdlib/records/settings_records.h"
#include "qdlib/settings/flash_geometry.h"
#include "qdlib/transport/dump_files.h"
#include "qdlib/transport/small_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

using qd::PutLe16;
using qd::PutLe32;
using qd::proc::PageBytes;

// The info, certificate and LDPC pages go out with rate 0 and 8 sectors, the others here with rate
// 1 and a larger or page-dependent sector count. A reader has to use the same pairing.
constexpr uint8_t kLoaderLdpc = 0, kNormalLdpc = 1, kScrambled = 1;
constexpr uint32_t kLoaderSectors = 8, kTmcSectors = 32;
// Bytes prepared for an info, certificate or LDPC page, and also the stride between pieces of the
// LDPC image.
constexpr uint32_t kPiece = ldbk::LOADER_LDPC_BYTES;
constexpr int kToolMpt = 0, kToolSort = 1;
// Bytes read from the image for one sorting part. A longer part is patched and hashed over this
// much and no further.
constexpr uint32_t kSortParamPart = 64 * 1024;
// One entry of the sorting microcode file, and where its four parts start.
constexpr uint32_t kSortUcodeEntry = 16 * 1024;
// Start offsets inside the 16 KB entry. A part's length is checked against the end of the entry,
// so the last one can be at most 0x4000 - 0x2000 = 0x2000 bytes.
constexpr uint32_t kSortUcodeParts[4] = {0x100, 0x200, 0x1000, 0x2000};

// Returns nothing, so the outcome of a dump has no influence on the download.
void Dump(const char* name, const uint8_t* data, uint32_t n) {
    if (AP_OtSet.DumpDebugFile) WriteRawDump(name, data, n);
}

// logical has to be a valid index of LDBK_PAGE_MAP; the map turns it into the physical page. The
// result is also true when no copy is in use, so true alone does not prove that flash was
// programmed.
bool Write(uint8_t port, int logical, uint8_t ldpc, std::span<uint8_t> page, uint32_t sectors) {
    return VP_WriteDataToLoaderBlock(port, AP_FlashSet.LDBK_PAGE_MAP[logical], ldpc, kScrambled, page,
                                     sectors, 0, 0);
}

// Compares exactly four characters, which makes this a prefix test: a longer FlashUniName with the
// same beginning matches too.
bool Family(const char* four) {
    return std::memcmp(AP_INIState.FlashUniName, four, 4) == 0;
}

// The buffer must satisfy both sizes: what the caller fills, and the general page buffer size,
// even when the page itself is shorter.
bool PageBufferFits(std::span<uint8_t> page, uint32_t need, const char* who) {
    if (page.size() >= need && page.size() >= qd::proc::PageBufferBytes()) return true;
    DebugTrace("######### - %s - page buffer of %zu bytes is too small\n", who, page.size());
    return false;
}

// Parts of code i: the first count, then (two-slot images) the second.
unsigned PartsOf(const AP_BINS& b, unsigned i) {
    // The cap keeps loops over k within MAX_BIN_PARTS. With counts 3 and 2 the second slot's parts
    // are k = 3 and 4, directly behind the first slot's.
    return std::min<unsigned>(b.ucPartCnt[i] + b.ucPart2Cnt[i], MAX_BIN_PARTS);
}

// Image digests and the parameter-part digest at 112, 144, 176.
bool FillDigests(uint8_t port, uint8_t* page, const char* serial, const char* eui64) {
    AP_INSTANCE& inst = AP_Instance[port];
    const AP_BINS& bins = AP_Bins_Instance[port];
    const bool encrypted = inst.bEncryptionMode != 0;
    std::array<uint8_t, 32> digest{};
    // Three cases follow. Encrypted production images hash the patched parameter section,
    // encrypted sorting images hash the patched enabled parts, and the rest reuse the digests
    // already in the bins.
    if (encrypted && AP_INIState.ToolMode == kToolMpt) {
        std::vector<uint8_t> image;
        // An empty file and one above 64 MB (67108864 bytes) are refused, which also keeps the
        // cast to 32 bits from cutting the length.
        const uint64_t length = GetFileLength(bins.sBinFile);
        if (length == 0 || length > (64u << 20) ||
            !qd::proc::ReadImageBytes(bins.sBinFile, 0, static_cast<uint32_t>(length), image)) {
            DebugTrace("######### - Open szBinFileName bin file fail\n");
            DebugTrace("######### - MALLOC FAIL\n");
            return false;
        }
        // The first section of type 3 is the parameter part. Every header
        // field is inside the file before it is read: a short file fails.
        auto holds = [&image](std::size_t at, std::size_t bytes) { return image.size() >= at + bytes; };
        if (!holds(image_layout::CODE_COUNT, 2)) {
            DebugTrace("######### - [%d]VP_Vindel_FillInfoPage - the image is shorter than its header\n", port);
            return false;
        }
        // The search stops at the first match. Section i has its length at SECTION_ENTRIES + 16 *
        // i and its type in the same 16-byte entry, while its offset sits in a separate table of
        // 4-byte values; for i = 2 those are 32 and 8 bytes into their tables.
        int found = -1;
        const unsigned entries =
            std::min<unsigned>(qd::GetLe16(&image[image_layout::CODE_COUNT]), MAX_BIN_PARTS);
        for (unsigned i = 0; i < entries && found < 0; ++i) {
            const std::size_t type = image_layout::SECTION_ENTRIES + 16 * i + image_layout::SECTION_TYPE;
            if (!holds(type, 2) || !holds(image_layout::SECTION_ENTRIES + 16 * i, 4) ||
                !holds(image_layout::SECTION_OFFSETS + 4 * i, 4)) {
                DebugTrace("######### - [%d]VP_Vindel_FillInfoPage - the image is shorter than its header\n",
                           port);
                return false;
            }
            if (qd::GetLe16(&image[type]) == image_layout::SECTION_TYPE_PARAM) found = static_cast<int>(i);
        }
        if (found < 0) {
            DebugTrace("######### - [%d]VP_Vindel_FillInfoPage - no parameter part in the image\n", port);
            return false;
        }
        const uint32_t off = qd::GetLe32(&image[image_layout::SECTION_OFFSETS + 4 * found]);
        const uint32_t len = qd::GetLe32(&image[image_layout::SECTION_ENTRIES + 16 * found]);
        // The offset is compared first so that the subtraction cannot wrap. At least a whole
        // FW_PARAM_PAGE has to fit even when the section is shorter, because BuildFwParamPage is
        // given a span of that size.
        if (off > image.size() || image.size() - off < std::max<uint32_t>(len, FW_PARAM_PAGE::PAGE_SIZE)) {
            DebugTrace("######### - [%d]VP_Vindel_FillInfoPage - parameter part outside the image\n", port);
            return false;
        }
        // The patch changes the copy in memory, not the file, and must precede the hash so that
        // the digest covers the page with this drive's serial and EUI-64. With EnBinEraseBuild the
        // section is hashed as read.
        if (!AP_INIState.EnBinEraseBuild) {
            if (AP_INIState.EnPavo)
                std::snprintf(inst.sNewSN, sizeof inst.sNewSN, "%s", serial ? serial : "");
            BuildFwParamPage(port, std::span<uint8_t, FW_PARAM_PAGE::PAGE_SIZE>(&image[off], FW_PARAM_PAGE::PAGE_SIZE),
                             serial, eui64);
        }
        // The hash runs over the section's own length, not over the page size used for the patch.
        qd::proc::LoaderDigest d(inst.ucEncryptMode);
        d.Update(std::span<const uint8_t>(&image[off], len));
        d.FinalReversed(digest);
        // The copy in the instance outlives this page: VP_WriteSlotPage takes it as the second
        // digest when encryption is on.
        std::copy(digest.begin(), digest.end(), inst.aParamDigest);
        std::copy(digest.begin(), digest.end(), page + LDBK_INFO_PAGE::PARAM_DIGEST);
        std::memcpy(page + LDBK_INFO_PAGE::DIGEST1, bins.aDigest1, 32);
        std::memcpy(page + LDBK_INFO_PAGE::DIGEST2, bins.aDigest2, 32);
        return true;
    }
    if (encrypted && AP_INIState.ToolMode == kToolSort) {
        // One running digest covers the enabled parts in ascending k, so changing their order or
        // skipping another part changes the result.
        qd::proc::LoaderDigest d(inst.ucEncryptMode);
        for (unsigned k = 0; k < PartsOf(bins, 0); ++k) {
            // The cast keeps the low byte of wEnable, and parts whose low byte is neither 1 nor 3
            // stay out of the digest.
            const uint8_t en = static_cast<uint8_t>(bins.wEnable[0][k]);
            if (en != 1 && en != 3) continue;
            std::vector<uint8_t> part;
            if (!qd::proc::ReadImageBytes(bins.sBinFile, bins.dwCodeBinOffset[0][k], kSortParamPart, part) ||
                !qd::proc::FillSortingParamPart(port, part, serial))
                return false;
            // A part of 100 KB contributes its first 65536 bytes, a part of 20 KB its 20480,
            // although 64 KB were read and patched in both cases.
            d.Update(std::span<const uint8_t>(part.data(),
                                              std::min<uint32_t>(bins.dwCodeLength[0][k], kSortParamPart)));
        }
        d.FinalReversed(digest);
        std::copy(digest.begin(), digest.end(), inst.aParamDigest);
        std::copy(digest.begin(), digest.end(), page + LDBK_INFO_PAGE::PARAM_DIGEST);
        std::memcpy(page + LDBK_INFO_PAGE::DIGEST1, bins.aDigest1, 32);
        return true;
    }
    // Here the parameter digest field repeats the first image digest, and the instance's
    // aParamDigest is left untouched.
    std::memcpy(page + LDBK_INFO_PAGE::DIGEST1, bins.aDigest1, 32);
    std::memcpy(page + LDBK_INFO_PAGE::PARAM_DIGEST, bins.aDigest1, 32);
    std::memcpy(page + LDBK_INFO_PAGE::DIGEST2, bins.aDigest2, 32);
    return true;
}

// The register list: {address, value, 1, 4 bytes left 0xFF} each.
struct RegisterList {
    // Start of the list inside the page; n counts the entries so far and gives the place of the
    // next one.
    uint8_t* at;
    int n = 0;
    // Entries keep the order of the calls and an address may occur more than once. Once
    // MAX_REGISTERS is reached further entries are dropped without a message.
    void Add(uint32_t address, uint32_t value) {
        if (n >= LDBK_INFO_PAGE::MAX_REGISTERS) return;
        uint8_t* e = at + n++ * LDBK_INFO_PAGE::REGISTER_ENTRY;
        PutLe32(e, address);
        PutLe32(e + 4, value);
        PutLe32(e + 8, 1);
    }
};

} // namespace

namespace qd::proc {

// p is the first page behind the code; the result is the last page of a group of 24 (10 for X496),
// with at least a group less one page after p. With 24: p = 96 gives 96 + 23 = 119, while p = 98
// gives 98 - 2 + 47 = 143.
uint16_t EndPageAfter(uint16_t p, bool x496) {
    const uint16_t g = x496 ? 10 : 24;
    return p % g == 0 ? static_cast<uint16_t>(p + g - 1) : static_cast<uint16_t>(p - p % g + 2 * g - 1);
}

// Both tables are indexed by the LDPC mode and must stay in step. Mode 3 gives 0x1478 (5240) and
// 0xB64 (2916) bytes; a mode of 7 or more gives 0 for both, which the info page takes as having no
// tables.
void LdpcLengthsOf(uint8_t mode, uint32_t& decode, uint32_t& encode) {
    static constexpr uint32_t kDecode[7] = {0x152C, 0x14C0, 0x149C, 0x1478, 0x1508, 0x14E4, 0x1550};
    static constexpr uint32_t kEncode[7] = {0xBA0, 0xB7C, 0xB70, 0xB64, 0xB94, 0xB88, 0xBAC};
    decode = mode < 7 ? kDecode[mode] : 0;
    encode = mode < 7 ? kEncode[mode] : 0;
}

// False means that the file could not be opened. A short file still answers true with the rest of
// out zero: asking for 16384 bytes when 100 are left gives 100 bytes and 16284 zeros. Callers that
// need the full length must check it themselves.
bool ReadImageBytes(const std::string& path, uint64_t offset, uint32_t length, std::vector<uint8_t>& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(length, 0);
    f.seekg(static_cast<std::streamoff>(offset));
    if (f) f.read(reinterpret_cast<char*>(out.data()), length);
    return true;
}

// Copies up to four pieces of one file entry over the places the parameter map names. With no file
// chosen it succeeds and changes nothing; when a piece fails, those before it have already been
// copied.
bool PlaceSortingMicrocode(std::span<uint8_t> part) {
    const RDT_PARA_MAP& m = AP_RDT_PARA_MAP;
    const char* path = AP_Param.sSortUcodeBin;
    if (path[0] == 0) {
        DebugTrace("######### - no sorting microcode file chosen: the image keeps its microcode parts\n");
        return true;
    }
    std::vector<uint8_t> entry;
    // dwSortTagOffset selects the entry, so it must be set for the fitted flash before this call.
    if (!ReadImageBytes(path, AP_INIState.dwSortTagOffset, kSortUcodeEntry, entry)) {
        DebugTrace("######### - Open bin file \"%s\" fail!\n", path);
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        const uint32_t from = kSortUcodeParts[i];
        const uint32_t at = m.aUcodePart[i].dwOffset, length = m.aUcodePart[i].dwLength;
        DebugTrace("######### - sorting microcode part %d: entry byte 0x%x, 0x%x bytes to 0x%x\n", i, from, length,
                   at);
        // An unused piece is passed over before its offset is looked at, so that offset may hold
        // anything.
        if (length == 0) continue;
        // at is compared with the part's size before it is subtracted, since the unsigned
        // difference would otherwise wrap and let a bad offset through.
        if (length > kSortUcodeEntry - from || at > part.size() || part.size() - at < length) {
            DebugTrace("######### - sorting microcode part %d (0x%x bytes from 0x%x to 0x%x) lies outside its "
                       "entry or its part\n",
                       i, length, from, at);
            return false;
        }
        std::memcpy(part.data() + at, entry.data() + from, length);
    }
    return true;
}

// The microcode goes in first, so the drive parameters and LDPC tables written afterwards win
// wherever the mapped areas meet.
bool FillSortingParamPart(uint8_t port, std::span<uint8_t> part, const char* serial) {
    const RDT_PARA_MAP& m = AP_RDT_PARA_MAP;
    if (!PlaceSortingMicrocode(part)) return false;
    const auto dpd = SortingImageArea(part, m.dwDPDOffset, rdt_dpd::SIZE);
    // CurrentLdpcLengths takes the encode length first, whereas LdpcLengthsOf takes the decode
    // length first; swapping them here would size both areas wrongly.
    uint16_t enc = 0, dec = 0;
    CurrentLdpcLengths(enc, dec);
    const auto decode = SortingImageArea(part, m.dwDecodeLDPCOffset, dec);
    const auto encode = SortingImageArea(part, m.dwEncodeLDPCOffset, enc);
    // The drive parameter area is required and an empty one fails the fill. An LDPC table of
    // length 0 is skipped and counts as done. The chain stops at the first failure.
    return !dpd.empty() && Write_Vindel_RDT_FW_DPD_Param(port, serial, dpd) &&
           (dec == 0 || Write_Vindel_RDT_FW_LDPC_DecodeTable(port, decode)) &&
           (enc == 0 || Write_Vindel_RDT_FW_LDPC_EncodeTable(port, encode));
}

} // namespace qd::proc

// Fills the page from the global flash and INI settings, lays the code parts out from the first
// code page, then adds digests, page map, boot record and register list before the single write at
// the end. A false result may leave the port's bins and the buffer already changed.
bool VP_Vindel_FillInfoPage(uint8_t port, std::span<uint8_t> buffer, const char* serial, const char* eui64) {
    DebugTrace("######### - [%d]VP_Vindel_FillInfoPage\n", port);
    if (port >= MAX_PORTS || !PageBufferFits(buffer, kPiece, "VP_Vindel_FillInfoPage")) return false;
    const AP_FLASH_SET& f = AP_FlashSet;
    const AP_INI_STATE& s = AP_INIState;
    const uint32_t pageBytes = PageBytes();
    // Both values are divisors below: the page size for the page count of a part, the dies per CE
    // for the blocks of a die.
    if (pageBytes == 0 || f.ucDiePerCE == 0) return false;
    uint8_t* p = buffer.data();
    const bool mpt = s.ToolMode == kToolMpt;
    const bool fastVendor = s.EnFastMode && (f.ucFlashVendor == 0 || f.ucFlashVendor == 6);
    // The code below relies on this for the fields it leaves alone, such as the LDPC offsets of an
    // unknown mode or the boot record without fast mode.
    std::memset(p, 0, LDBK_INFO_PAGE::CLEARED);
    std::memcpy(p, ldbk::INFO_SIGNATURE, 16);
    // Blocks per die in address bits, rounded up as the part's row shifts
    // are: a floor would leave the blocks above the power of two unaddressed.
    p[16] = qd::settings::Log2Ceil(f.wBlocks / f.ucDiePerCE);
    p[17] = f.bRowPageShift;
    p[18] = 5;
    for (int at : {24, 26, 28, 30})
        PutLe16(p + at, 500);
    PutLe16(p + 32, 512);
    p[34] = 8;
    p[36] = s.NormalMetaSize;
    p[40] = 1;
    p[42] = 1;
    for (int at : {48, 50, 52, 54})
        PutLe16(p + at, 0x0FFF);
    for (int at : {56, 58, 60, 62})
        PutLe16(p + at, 0x01FF);
    AP_BINS& bins = AP_Bins_Instance[port];
    // The layout is written into the port's own copy, so ports do not disturb each other and a
    // repeated call starts again from the unchanged AP_Bins.
    bins = AP_Bins;
    const bool twoSlot = bins.ucPart2Cnt[0] != 0;
    // A two-slot production image reports its first slot here and the second slot's count in byte
    // 77.
    p[64] = mpt ? (twoSlot ? bins.ucPartCnt[0] : bins.ucEntryCnt[0]) : bins.ucPartCnt[0];
    p[65] = static_cast<uint8_t>(f.bPageSector / 8);
    p[66] = 1;
    p[67] = 2;
    p[68] = fastVendor ? 1 : 0;
    // This byte equals the number of entries added to the register list at the end: 2 for the
    // flash id, 4 more for SRAM ECC, 11 for the SKV7/SKV8 sequence, 2 for N4PA in SLC. SKV7 with
    // ECC and loader fast mode gives 6 + 11 = 17. Change the two places together.
    uint8_t boot = mpt && s.EnSramECC ? 6 : 2;
    if (mpt && s.EnLoaderFastMode && (Family("SKV7") || Family("SKV8"))) boot += 11;
    if (Family("N4PA") && s.EnSwitchToSLC) boot += 2;
    p[72] = boot;
    p[73] = 1;
    // Stays 0 without fast mode, whatever the flash mode is; with it, modes 0 and 100 give 2,
    // modes 10 and 110 give 1.
    uint8_t iface = 0;
    if (s.EnFastMode)
        iface = (f.ucFlashMode == 100 || f.ucFlashMode == 0)    ? 2
                : (f.ucFlashMode == 10 || f.ucFlashMode == 110) ? 1
                                                                : 0;
    p[75] = iface;
    if (mpt && twoSlot) p[77] = bins.ucPart2Cnt[0];
    PutLe16(p + 80, 2);
    PutLe16(p + 82, 4);
    p[84] = f.ucLdpcMode;
    // Page plus spare area in 4-byte words; wPageSize is in KB. A 16 KB page with 2048 spare bytes
    // gives (16384 + 2048) / 4 = 4608.
    PutLe16(p + 86, static_cast<uint16_t>((uint32_t{f.wPageSize} * 1024 + f.wSpareByte) / 4));
    uint32_t dec = 0, enc = 0;
    qd::proc::LdpcLengthsOf(f.ucLdpcMode, dec, enc);
    // For a mode without tables the offsets stay 0 as well, so a reader does not find an offset
    // with no length.
    if (dec) {
        PutLe32(p + 96, LDBK_INFO_PAGE::LDPC_DECODE_OFFSET);
        PutLe32(p + 100, dec);
        PutLe32(p + 104, LDBK_INFO_PAGE::LDPC_ENCODE_OFFSET);
        PutLe32(p + 108, enc);
    }
    DebugTrace("######### - [1]INFO-LDPC - RATE[%d], DECODE-OFFSET[%x], DECODE-LENTH[%x], ENCODE-OFFSET[%x], "
               "ENCODE-LENTH[%x] - \n",
               f.ucLdpcMode, qd::GetLe32(p + 96), dec, qd::GetLe32(p + 104), enc);

    // Parts on the loader pages, from page 95 on; code 0 also in the code map.
    uint32_t counter = LDBK_PAGE_CODE;
    const bool x496 = Family("X496");
    // Gives part k of code i the next free pages and moves counter past them, so the order of the
    // calls is the order in flash. The results stay in the port's bins, from which
    // VP_WriteSlotPage later repeats them.
    auto place = [&](unsigned i, unsigned k, bool mapped) {
        // Rounds up to whole pages: 40000 bytes in 16384-byte pages take 3 pages, so a part
        // starting at 95 fills 95..97 and the next starts at 98.
        bins.wPageLength[i][k] = static_cast<uint16_t>((bins.dwCodeLength[i][k] + pageBytes - 1) / pageBytes);
        bins.wStartPageNo[i][k] = static_cast<uint16_t>(counter);
        DebugTrace("######### - %d - CodeIndex - %d, PartIndex - %d\n", mapped ? 1 : 2, i, k);
        DebugTrace("######### - wStartPageNo %d, wPageLength %d, dwCodeLength %u, dwCodeOffset 0x%x\n",
                   counter, bins.wPageLength[i][k], bins.dwCodeLength[i][k], bins.dwCodeOffset[i][k]);
        // Parts beyond the map's capacity and parts of the other codes still take up pages; they
        // are just not listed here.
        if (mapped && k < ldbk::INFO_MAX_CODES) {
            uint8_t* e = p + LDBK_INFO_PAGE::CODE_MAP + 16 * k;
            PutLe16(e, static_cast<uint16_t>(counter));
            // The last page is inclusive. A part of length 0 takes no page and so gets an end one
            // below its start.
            PutLe16(e + 2, static_cast<uint16_t>(counter + bins.wPageLength[i][k] - 1));
            PutLe32(e + 4, bins.dwCodeLength[i][k]);
            PutLe32(e + 8, bins.dwCodeOffset[i][k]);
            PutLe16(e + 12, bins.wEnable[i][k]);
            PutLe16(e + 14, bins.wCheckSum[i][k]);
        }
        counter += bins.wPageLength[i][k];
    };
    // Code 0 goes first, which puts its parts at the beginning of the code area, directly from
    // LDBK_PAGE_CODE.
    for (unsigned k = 0; k < PartsOf(bins, 0); ++k)
        place(0, k, true);
    uint16_t end = qd::proc::EndPageAfter(static_cast<uint16_t>(std::min<uint32_t>(counter, 0xFFFF)), x496);
    if (mpt) {
        p[LDBK_INFO_PAGE::SLOT_NUM] = bins.ucCodeCnt;
        DebugTrace("pParamS->Param.bSlotNum = %d\n", bins.ucCodeCnt);
        // Code 0 is already placed, hence the start at 1. Outside production mode the other codes
        // are not placed at all.
        for (unsigned i = 1; i < std::min<unsigned>(bins.ucCodeCnt, MAX_BIN_CODES); ++i)
            for (unsigned k = 0; k < PartsOf(bins, i); ++k)
                place(i, k, false);
        // Worked out again because counter has moved. At the limit with groups of 24, counter 360
        // ends at 383 and still fits, while 361 gives 407 and is refused below.
        end = qd::proc::EndPageAfter(static_cast<uint16_t>(std::min<uint32_t>(counter, 0xFFFF)), x496);
    }
    // The code and its dummy pages must stay inside the loader block's 384 pages.
    if (end >= LDBK_PAGE_COUNT) {
        DebugTrace("######### - [%d]code pages up to %u pass logical page %d\n", port, end,
                   LDBK_PAGE_COUNT - 1);
        return false;
    }
    PutLe16(p + LDBK_INFO_PAGE::END_PAGE, end);
    AP_Instance[port].wEndPage = end;
    DebugTrace("######### - endpage is %d\n", end);
    p[451] = 1;
    std::memset(p + LDBK_INFO_PAGE::FULL_NAME, 0, 32);
    // A name of 32 or more characters fills the field with no terminating zero, so readers must
    // bound its length.
    std::memcpy(p + LDBK_INFO_PAGE::FULL_NAME, f.sFlashFullName, strnlen(f.sFlashFullName, 32));

    // A digest failure returns before the write, so this call has put nothing into flash by then.
    if (!FillDigests(port, p, serial, eui64)) return false;

    // The text has 15 characters; the sixteenth byte copied is its terminating zero. The four
    // offsets behind it count from the start of the page.
    std::memcpy(p + LDBK_INFO_PAGE::CONFIG, "LDBK CONFIG V00", 16);
    PutLe32(p + LDBK_INFO_PAGE::CONFIG + 16, LDBK_INFO_PAGE::CODE_MAP);
    PutLe32(p + LDBK_INFO_PAGE::CONFIG + 20, LDBK_INFO_PAGE::PAGE_MAP);
    PutLe32(p + LDBK_INFO_PAGE::CONFIG + 24, LDBK_INFO_PAGE::BOOT_RECORD);
    PutLe32(p + LDBK_INFO_PAGE::CONFIG + 28, LDBK_INFO_PAGE::REGISTERS);
    // Entry i holds the physical page of logical page i in 2 bytes, so page 95 is found 190 bytes
    // into the map. It is the same table that Write uses, which keeps the recorded map true to
    // where the pages went.
    for (int i = 0; i < LDBK_PAGE_COUNT; ++i)
        PutLe16(p + LDBK_INFO_PAGE::PAGE_MAP + 2 * i, f.LDBK_PAGE_MAP[i]);
    uint8_t* br = p + LDBK_INFO_PAGE::BOOT_RECORD;
    // Without fast mode these two words keep what the clearing left.
    if (s.EnFastMode) {
        PutLe32(br, fastVendor ? 1 : 0);
        PutLe32(br + 4, fastVendor ? 4 : 0);
    }
    br[8] = br[9] = br[10] = br[11] = 1;
    PutLe16(br + 12, 400);
    br[14] = 0;
    br[15] = 15;

    // The conditions below must match those that computed byte 72, or the stated count and the
    // list drift apart.
    RegisterList regs{p + LDBK_INFO_PAGE::REGISTERS};
    // Bytes 19..24 of the flash record: the part's six flash-id bytes.
    regs.Add(0x060031D8, qd::GetLe32(f.aFlashID));
    // The last two id bytes share one word, low byte first: 0x12 and 0x34 become 0x3412.
    regs.Add(0x060031DC, static_cast<uint32_t>(f.aFlashID[4] | f.aFlashID[5] << 8));
    if (mpt && s.EnSramECC) {
        regs.Add(0x0600C004, s.SECCUsrSaddr);
        regs.Add(0x0600C008, s.SECCUsrSize);
        regs.Add(0x0600C00C, s.SECCParSaddr);
        regs.Add(0x0600C000, s.EnSramECC);
    }
    if (mpt && s.EnLoaderFastMode && (Family("SKV7") || Family("SKV8"))) {
        // Order matters in this block: the four registers are listed first with 0x27 and at the
        // end with 0x20, and 0x0660033C appears twice with different values. Sorting or merging
        // entries would lose the sequence. It adds 4 + 3 + 4 = 11 entries.
        for (uint32_t a : {0x06641000u, 0x06642000u, 0x06643000u, 0x06644000u})
            regs.Add(a, 0x27);
        regs.Add(0x0660033C, 0x31F00);
        regs.Add(0x0660032C, 2);
        regs.Add(0x0660033C, 0x31FFF);
        for (uint32_t a : {0x06641000u, 0x06642000u, 0x06643000u, 0x06644000u})
            regs.Add(a, 0x20);
    }
    if (Family("N4PA") && s.EnSwitchToSLC) {
        // The value is taken per port, so it must be set in the instance before the info page is
        // built.
        regs.Add(0x04031558, AP_Instance[port].dwSwitchToSLCValue);
        regs.Add(0x0403155C, 0x08003B00);
    }
    DebugTrace("######### - [2]INFO-LDPC - RATE[%d], DECODE-OFFSET[%x], DECODE-LENTH[%x], ENCODE-OFFSET[%x], "
               "ENCODE-LENTH[%x] - \n",
               f.ucLdpcMode, qd::GetLe32(p + 96), dec, qd::GetLe32(p + 104), enc);
    Dump("InfoPage.raw", p, kPiece);
    return Write(port, LDBK_PAGE_INFO, kLoaderLdpc, buffer, kLoaderSectors);
}

bool VP_WriteCertPage(uint8_t port, std::span<uint8_t> page) {
    DebugTrace("######### - [%d]VP_WriteCertPage\n", port);
    if (port >= MAX_PORTS || !PageBufferFits(page, kPiece, "VP_WriteCertPage")) return false;
    std::fill_n(page.begin(), kPiece, 0);
    // The certificate comes from the port's bins, which the info page step fills from AP_Bins.
    // Bytes after the block stay zero from the clearing above.
    std::memcpy(page.data(), AP_Bins_Instance[port].aFwCertBlock, FW_CERT_BLOCK_SIZE);
    Dump("CertPage.raw", page.data(), kPiece);
    if (Write(port, LDBK_PAGE_CERT, kLoaderLdpc, page, kLoaderSectors)) return true;
    DebugTrace("VP DownloadToLoaderBlock Fail - VP_WriteCertPage\n");
    return false;
}

bool VP_Torvan_WriteLdpcPage(uint8_t port, std::span<uint8_t> page) {
    DebugTrace("######### - [%d]VP_Torvan_WriteLdpcPage\n", port);
    // One name per piece; the list, the loop count and the image size must change together.
    static const char* const kNames[9] = {
        "LDPCPage1.raw",        "LDPCPage2.raw",        "LDPCPage3.raw",
        "LDPC0MatrixPage1.raw", "LDPC0MatrixPage2.raw", "LDPC0MatrixPage3.raw",
        "LDPC0MatrixPage4.raw", "LDPC0MatrixPage5.raw", "LDPC0MatrixPage6.raw"};
    // The image carries no length here, so whoever sets the pointer must provide 9 *
    // LOADER_LDPC_BYTES bytes.
    const uint8_t* ldpc = AP_INIState.pLdpcImage;
    if (port >= MAX_PORTS || !ldpc || !PageBufferFits(page, kPiece, "VP_Torvan_WriteLdpcPage")) {
        DebugTrace("VP DownloadToLoaderBlock Fail - VP_Torvan_WriteLdpcPage\n");
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        std::fill_n(page.begin(), kPiece, 0);
        std::memcpy(page.data(), ldpc + i * kPiece, kPiece);
        Dump(kNames[i], page.data(), kPiece);
        // Piece i lands on logical page LDBK_PAGE_LDPC_FIRST + i; a failure leaves the pieces
        // before it written.
        if (!Write(port, LDBK_PAGE_LDPC_FIRST + i, kLoaderLdpc, page, kLoaderSectors)) {
            DebugTrace("VP DownloadToLoaderBlock Fail - VP_Torvan_WriteLdpcPage\n");
            return false;
        }
    }
    return true;
}

// Repeats the layout that the info page step stored in the port's bins, for up to 8 codes, so it
// must run after that step.
bool VP_WriteSlotPage(uint8_t port, std::span<uint8_t> page) {
    DebugTrace("######### - [%d]VP_WriteSlotPage\n", port);
    constexpr uint32_t kSlotPage = 16 * 1024;
    if (port >= MAX_PORTS || !PageBufferFits(page, kSlotPage, "VP_WriteSlotPage")) return false;
    const AP_BINS& b = AP_Bins_Instance[port];
    uint8_t* p = page.data();
    // Filled with 0xFF rather than zero, so slots without a code and unused entries read as 0xFF.
    std::fill_n(p, kSlotPage, 0xFF);
    std::memcpy(p, "LDBK FWSLOT MARK", 16);
    // All eight slot offsets are written, even for slots without a code; the one for slot 3 stands
    // at 16 + 12 = 28.
    for (int i = 0; i < 8; ++i)
        PutLe32(p + 16 + 4 * i, ldbk_slot::SLOTS + i * ldbk_slot::SLOT_SIZE);
    const bool twoSlot = b.ucPart2Cnt[0] != 0;
    for (unsigned i = 0; i < std::min<unsigned>(b.ucCodeCnt, 8); ++i) {
        uint8_t* slot = p + ldbk_slot::SLOTS + i * ldbk_slot::SLOT_SIZE;
        // At 16 bytes an entry, 32 parts take the first 512 bytes of a slot.
        for (unsigned k = 0; k < std::min<unsigned>(PartsOf(b, i), 32); ++k) {
            uint8_t* e = slot + 16 * k;
            // The entry has the same 16-byte form as the code map of the info page, including the
            // inclusive last page, so a change to one form concerns both.
            PutLe16(e, b.wStartPageNo[i][k]);
            PutLe16(e + 2, static_cast<uint16_t>(b.wStartPageNo[i][k] + b.wPageLength[i][k] - 1));
            PutLe32(e + 4, b.dwCodeLength[i][k]);
            PutLe32(e + 8, b.dwCodeOffset[i][k]);
            PutLe16(e + 12, b.wEnable[i][k]);
            PutLe16(e + 14, b.wCheckSum[i][k]);
        }
        std::memcpy(slot + ldbk_slot::DIGEST1, b.aDigest1, 32);
        // Follows the cases of FillDigests: with encryption the parameter digest saved there,
        // otherwise the second image digest if code 0 has two slots, else the first digest again.
        // The digests and the certificate part belong to the image, so they are the same in each
        // slot.
        const uint8_t* second = AP_Instance[port].bEncryptionMode ? AP_Instance[port].aParamDigest
                                : twoSlot                         ? b.aDigest2
                                                                  : b.aDigest1;
        std::memcpy(slot + ldbk_slot::DIGEST2, second, 32);
        std::memcpy(slot + ldbk_slot::CERT, b.aFwCertBlock + 112, 256);
    }
    // Starts where the part copied into the slots ends (112 + 256 = 368) and is repeated 8 times
    // whatever the number of codes.
    for (int c = 0; c < 8; ++c)
        std::memcpy(p + ldbk_slot::CERT_COPIES + 256 * c, b.aFwCertBlock + 368, 256);
    if (Write(port, LDBK_PAGE_FW_SLOT, kNormalLdpc, page, AP_FlashSet.bPageSector)) return true;
    DebugTrace("VP DownloadToLoaderBlock Fail - Write fw slot page\n");
    return false;
}

// tables holds one page-sized slot per logical page, counted from ldbk::TABLE_FIRST, as
// VP_GetTables collects them. The version and erase count pages are made anew and their slots are
// not used.
bool VP_WriteTablePage(uint8_t port, std::span<uint8_t> page, std::span<const uint8_t> tables) {
    DebugTrace("######### - [%d]VP_WriteTablePage\n", port);
    const uint32_t pageBytes = PageBytes();
    const AP_FLASH_SET& f = AP_FlashSet;
    const AP_INI_STATE& s = AP_INIState;
    AP_INSTANCE& inst = AP_Instance[port];
    // The limit of 8192 bytes is there for the version page, whose last fixed copy ends at 7168 +
    // 512 = 7680.
    if (port >= MAX_PORTS || !PageBufferFits(page, pageBytes, "VP_WriteTablePage") ||
        tables.size() < size_t{pageBytes} * (LDBK_PAGE_LATER_BAD + 8 - ldbk::TABLE_FIRST) ||
        pageBytes < 8192) {
        DebugTrace("VP DownloadToLoaderBlock Fail - VP_WriteTablePage\n");
        return false;
    }
    uint8_t* p = page.data();
    const bool preformat = s.EnItem[ERR_ROW_PREFORMAT] != 0;
    for (int l = ldbk::TABLE_FIRST; l <= LDBK_PAGE_LATER_BAD + 7; ++l) {
        std::fill_n(p, pageBytes, 0);
        if (l == LDBK_PAGE_VERSION) {
            // May be null; then the kept blocks at 0 and 7168 stay zero and the page is still
            // written.
            const uint8_t* info = inst.pInfoPageBuf;
            if (s.EnKeepSmartInfo && info) std::memcpy(p, info, 512);
            std::memcpy(p + 512, AP_OtSet.sMPTVer, 16);
            std::memcpy(p + 528, AP_OtSet.sGDPVer, 16);
            std::memcpy(p + 544, AP_OtSet.sMPTime, 16);
            CopyTablePageTemplate(p + 1024, f.ucTablePageType);
            if (!s.EnPartialTbl && inst.pParamBuf) std::memcpy(p + 5120, inst.pParamBuf, PARAM_BUF_SIZE);
            if (s.EnKeepSmartInfo && info) std::memcpy(p + 7168, info + 1024, 512);
        } else if (l == LDBK_PAGE_ERASE_COUNT || l == LDBK_PAGE_ERASE_COUNT + 1) {
            // The counters run on over two pages: with 16384-byte pages the second starts at
            // counter 4096, so its entry 10 is counter 4106.
            const int half = l - LDBK_PAGE_ERASE_COUNT;
            if (s.EnKeepEraseCount && inst.pEraseCountBuf) {
                std::memcpy(p, inst.pEraseCountBuf + half * pageBytes, pageBytes);
                // Counters in use: blocks of one die plus the extension, per plane. With 3000
                // blocks, 2 dies, 20 extra and 4 planes that is 1520 / 4 = 380. With ucPlanes 0 it
                // is 0 and no counter is replaced.
                const uint32_t counted =
                    f.ucPlanes
                        ? (f.wBlocks / std::max<uint8_t>(f.ucDiePerCE, 1) + f.wExtendBlock) / f.ucPlanes
                        : 0;
                for (uint32_t e = 0; e < pageBytes / 4; ++e) {
                    const uint32_t index = half * (pageBytes / 4) + e;
                    // An erased value below that limit becomes 1, as a fresh table would have;
                    // above the limit 0xFFFFFFFF is kept.
                    if (index < counted && qd::GetLe32(p + 4 * e) == 0xFFFFFFFFu) PutLe32(p + 4 * e, 1);
                }
                char name[32];
                std::snprintf(name, sizeof name, "EC_W_%2.2d_%2.2d.raw", l, 0);
                Dump(name, p, pageBytes);
            } else {
                // With no kept counts the whole page starts at 1, including entries beyond the
                // blocks in use.
                for (uint32_t e = 0; e < pageBytes / 4; ++e)
                    PutLe32(p + 4 * e, 1);
            }
        } else if (l >= LDBK_PAGE_LATER_BAD && preformat) {
            // With preformat the collected tables of the last eight pages are dropped: each gets 4
            // signature bytes, a 12-byte marker name and zeros.
            static constexpr uint8_t kLaterSig[4] = {0xE8, 0xDC, 0x55, 0xAA};
            std::memcpy(p, kLaterSig, 4);
            std::memcpy(p + 4, s.bMarkerSet ? ldbk::MARKER_NAME_1 : ldbk::MARKER_NAME_0, 12);
        } else {
            // The slot index is the logical page less TABLE_FIRST, which the size check at the top
            // covers up to the last page of the loop.
            std::memcpy(p, tables.data() + size_t{pageBytes} * (l - ldbk::TABLE_FIRST), pageBytes);
        }
        if (!Write(port, l, kNormalLdpc, page, f.bPageSector)) {
            DebugTrace("VP DownloadToLoaderBlock Fail - VP_WriteTablePage\n");
            return false;
        }
    }
    return true;
}

bool VP_WriteOpalPage(uint8_t port, std::span<uint8_t> page, const char* psid) {
    DebugTrace("######### - [%d]VP_WriteOpalPage\n", port);
    const uint32_t pageBytes = PageBytes();
    const uint8_t* opal = AP_INIState.pOpalImage;
    if (port >= MAX_PORTS || !opal || !PageBufferFits(page, pageBytes, "VP_WriteOpalPage")) {
        DebugTrace("######### -  VP DownloadToLoaderBlock Fail - VP_WriteOpalPage %d\n", LDBK_PAGE_OPAL);
        return false;
    }
    // The place the readers look for it, for every page size.
    const ldbk::PsidPlace place = ldbk::PsidPlaceOf(pageBytes);
    // A PSID that has no place is reported but does not fail the call; the pages are written from
    // the image alone.
    if (AP_INIState.EnPSID && psid && !place.held)
        DebugTrace("######### - [%d]VP_WriteOpalPage: no OPAL page holds the PSID with %u-byte pages\n", port,
                   pageBytes);
    for (uint32_t i = 0; i < ldbk::OPAL_PAGES; ++i) {
        const uint64_t from = uint64_t{i} * pageBytes;
        const int l = LDBK_PAGE_OPAL + static_cast<int>(i);
        std::fill_n(page.begin(), pageBytes, 0);
        // The last part of the image may be shorter than a page and the rest stays zero; pages
        // wholly past the image are still written, as zeros.
        if (from < OPAL_IMAGE_SIZE)
            std::memcpy(page.data(), opal + from, std::min<uint64_t>(pageBytes, OPAL_IMAGE_SIZE - from));
        if (AP_INIState.EnPSID && psid && place.held && l == place.logical) {
            // Clearing the field first removes what the image had there, so a shorter PSID ends in
            // zeros. A PSID of full length has no terminator.
            std::memset(page.data() + place.offset, 0, ldbk::OPAL_PSID_BYTES);
            std::memcpy(page.data() + place.offset, psid, strnlen(psid, ldbk::OPAL_PSID_BYTES));
        }
        if (!Write(port, l, kNormalLdpc, page, AP_FlashSet.bPageSector)) {
            DebugTrace("######### -  VP DownloadToLoaderBlock Fail - VP_WriteOpalPage %d\n", l);
            return false;
        }
    }
    return true;
}

bool VP_WriteNandMemPage(uint8_t port, std::span<uint8_t> page) {
    DebugTrace("######### - [%d]VP_WriteNandMemPage\n", port);
    const uint32_t pageBytes = PageBytes();
    const uint8_t* mem = AP_INIState.pNandMemImage;
    // A bad port, an absent image, a small buffer and a failed write share the one message below.
    // The image is cut to a single page.
    if (port < MAX_PORTS && mem && PageBufferFits(page, pageBytes, "VP_WriteNandMemPage")) {
        std::fill_n(page.begin(), pageBytes, 0);
        std::memcpy(page.data(), mem, std::min<uint32_t>(pageBytes, NAND_MEM_IMAGE_SIZE));
        if (Write(port, LDBK_PAGE_NAND_MEM, kNormalLdpc, page, AP_FlashSet.bPageSector)) return true;
    }
    DebugTrace("######### -  VP DownloadToLoaderBlock Fail - VP_WriteNandMemPage 0\n");
    return false;
}

// Writes six UEFI pages, then the pages from LDBK_PAGE_SPI through LDBK_PAGE_VREF, which hold an
// SPI image, Vref data or zeros depending on the flash family.
bool VP_WriteUefiPage(uint8_t port, std::span<uint8_t> page) {
    DebugTrace("######### - [%d]VP_WriteUefiPage\n", port);
    const uint32_t pageBytes = PageBytes();
    const uint8_t* uefi = AP_INIState.pUefiImage;
    if (port >= MAX_PORTS || !uefi || !PageBufferFits(page, pageBytes, "VP_WriteUefiPage")) {
        DebugTrace("######### -  VP DownloadToLoaderBlock Fail - VP_WriteUefiPage %d\n", LDBK_PAGE_UEFI);
        return false;
    }
    const uint32_t sectors = AP_FlashSet.bPageSector;
    for (uint32_t i = 0; i < 6; ++i) {
        const uint64_t from = uint64_t{i} * pageBytes;
        std::fill_n(page.begin(), pageBytes, 0);
        // With large pages the image may end before the sixth page; the remaining ones are written
        // as zeros.
        if (from < UEFI_IMAGE_SIZE)
            std::memcpy(page.data(), uefi + from, std::min<uint64_t>(pageBytes, UEFI_IMAGE_SIZE - from));
        const int l = LDBK_PAGE_UEFI + static_cast<int>(i);
        if (!Write(port, l, kNormalLdpc, page, sectors)) {
            DebugTrace("######### -  VP DownloadToLoaderBlock Fail - VP_WriteUefiPage %d\n", l);
            return false;
        }
    }
    // Shared by the two loops below: the SPI loop advances it and the zero loop goes on from
    // there, so a page is neither skipped nor written twice. A 40000-byte SPI image takes pages
    // 78..80 and zeros follow from 81.
    int next = LDBK_PAGE_SPI;
    if (Family("SSV8") && AP_FlashSet.ucDiePerCE >= 2) {
        const std::string spi = AP_Bins_Instance[port].sSsv8SpiFile;
        const uint64_t length = GetFileLength(spi);
        std::ifstream in(spi, std::ios::binary);
        if (!in || length == 0) {
            DebugTrace("######### - Open Spi bin file '%s' fail", spi.c_str());
            return false;
        }
        // The SPI image must fit pages 78..92.
        constexpr uint32_t kSpiPiece = 16 * 1024;
        // 15 pages of 16 KB give 245760 bytes, and the Vref page behind them stays free.
        const uint64_t room = uint64_t{LDBK_PAGE_VREF - LDBK_PAGE_SPI} * kSpiPiece;
        if (length > room || pageBytes < kSpiPiece) {
            DebugTrace(
                "######### -  VP DownloadToLoaderBlock Fail - SPI image of %llu bytes does not fit pages "
                "%d..%d\n",
                static_cast<unsigned long long>(length), LDBK_PAGE_SPI, LDBK_PAGE_VREF - 1);
            return false;
        }
        for (uint64_t done = 0; done < length; done += kSpiPiece, ++next) {
            in.read(reinterpret_cast<char*>(page.data()), kSpiPiece); // a short piece leaves the rest
            if (!Write(port, next, kNormalLdpc, page, sectors)) {
                DebugTrace("######### -  VP DownloadToLoaderBlock Fail - VP_WriteUefiPage SPI page %d\n",
                           next);
                return false;
            }
        }
    }
    for (; next <= LDBK_PAGE_VREF; ++next) {
        std::fill_n(page.begin(), pageBytes, 0);
        // Vref data has to be in the instance before this call. For other families, or with
        // EnReadVref off, the page is written as zeros.
        if (next == LDBK_PAGE_VREF && Family("SSV8") && AP_INIState.EnReadVref)
            std::memcpy(page.data(), AP_Instance[port].aVrefData, sizeof AP_Instance[port].aVrefData);
        if (!Write(port, next, kNormalLdpc, page, sectors)) {
            DebugTrace("######### -  VP DownloadToLoaderBlock Fail - VP_WriteUefiPage %s page %d\n",
                       next == LDBK_PAGE_VREF ? "Vref" : "zero", next);
            return false;
        }
    }
    return true;
}

bool VP_WriteTMCTablePage(uint8_t port, std::span<uint8_t> page) {
    DebugTrace("######### - [%d]VP_WriteTMCTablePage\n", port);
    // The port is tested before it is used as an index; a bad port and an absent buffer both end
    // in the failure below.
    const uint8_t* tmc = port < MAX_PORTS ? AP_Instance[port].pTmcBuf : nullptr;
    // The buffer must hold the whole TMC table even if the flash page is smaller. No clearing is
    // needed for those bytes, since the copy covers TMC_BUF_SIZE in full.
    if (tmc && PageBufferFits(page, TMC_BUF_SIZE, "VP_WriteTMCTablePage")) {
        std::memcpy(page.data(), tmc, TMC_BUF_SIZE);
        Dump("tmc_table0.raw", page.data(), TMC_BUF_SIZE);
        // The sector count is fixed at 32 here, unlike the other pages of normal rate, which
        // follow bPageSector.
        if (Write(port, LDBK_PAGE_TMC, kNormalLdpc, page, kTmcSectors)) return true;
    }
    DebugTrace("VP DownloadToLoaderBlock Fail - VP_WriteTMCTable1Page\n");
    return false;
}
