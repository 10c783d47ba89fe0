/*
 * Parses a firmware image into a FirmwareImage and fills the AP_BINS, RAM_BIN_INFO and
 * RDT_PARA_MAP records from it. ReadFirmwareImage checks the minimum size of the kind, then the
 * tag, the entry counts and each code's file range, and it relies on the size check when it reads
 * fixed offsets. The result is handed over only on success; a failure gives false and an error
 * text. ImageCutShort uses the same helpers to tell a truncated file from one damaged otherwise.
 * The Fill functions work on the parsed image and need no file bytes.
 */
#include "qdlib/image/firmware_image.h"

#include "qdlib/image/digest.h"
#include "qdlib/platform/bytes.h"
#include "qdlib/platform/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace qd::image {

namespace L = image_layout;

namespace {

// The attribute makes the compiler check the arguments against the format text: parameter 1 is the
// format, and the values start at parameter 2.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = VFormatText(255, format, ap);
    va_end(ap);
    return text;
}

// Reads TAG_LENGTH bytes without looking at the size, so the minimum size must have been checked
// before.
bool HasTag(std::span<const uint8_t> file) {
    return std::memcmp(file.data(), L::TAG_SYSTEM, L::TAG_LENGTH) == 0 ||
           std::memcmp(file.data(), L::TAG_LDBK, L::TAG_LENGTH) == 0;
}

// Compares the whole word: 0x101 is not enabled although its lowest bit is set. System images are
// judged differently, by that bit alone.
bool IsSortingEnabled(uint16_t flags) {
    return flags == 0xA1 || flags == 0xA3 || flags == 1 || flags == 3;
}

// Text of a fixed field: up to its first NUL, never past the field.
std::string FixedText(std::span<const uint8_t> field) {
    // Without a NUL, find returns the end and the whole field becomes the text.
    const auto nul = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(reinterpret_cast<const char*>(field.data()),
                       static_cast<std::size_t>(nul - field.begin()));
}

// Joins two tables: the entry record at CODE_ENTRIES and the 4-byte file offset at
// CODE_BIN_OFFSETS, which for entry 2 lies 8 bytes in. Nothing is checked here, so callers first
// make sure that the file has its minimum size and that j is below the entry limit.
CodeEntry ReadEntry(std::span<const uint8_t> file, int j) {
    const uint8_t* e = file.data() + L::CODE_ENTRIES + L::CODE_ENTRY_SIZE * j;
    CodeEntry c;
    c.wFirstPage = GetLe16(e + L::ENTRY_FIRST_PAGE);
    c.wLastPage = GetLe16(e + L::ENTRY_LAST_PAGE);
    c.dwCodeLength = GetLe32(e + L::ENTRY_LENGTH);
    c.dwCodeOffset = GetLe32(e + L::ENTRY_LOAD_OFFSET);
    c.wEnable = GetLe16(e + L::ENTRY_ENABLE);
    c.wCheckSum = GetLe16(e + L::ENTRY_CHECKSUM);
    c.dwCodeBinOffset = GetLe32(file.data() + L::CODE_BIN_OFFSETS + 4 * j);
    return c;
}

bool CodeInFile(const CodeEntry& c, uint64_t size, int j, std::string& error) {
    // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 gives 0x100000010, where 32 bits would
    // wrap to 0x10 and pass. A code that ends exactly at the end of the file is accepted.
    const uint64_t end = uint64_t{c.dwCodeBinOffset} + c.dwCodeLength;
    if (c.dwCodeBinOffset > size || end > size) {
        error = Format("code %d: file offset 0x%X with length 0x%X runs past the end of the file (0x%" PRIX64
                       " bytes)",
                       j, c.dwCodeBinOffset, c.dwCodeLength, size);
        return false;
    }
    return true;
}

} // namespace

const char* KindName(ImageKind kind) {
    switch (kind) {
    case ImageKind::System:
        return "system";
    case ImageKind::Sorting:
        return "sorting";
    case ImageKind::Gdp:
        return "GDP";
    case ImageKind::Slt:
        return "SLT";
    }
    return "unknown";
}

// The end of the fixed area needed for each kind. The codes are not covered by it; their ranges
// are checked one by one with CodeInFile.
uint32_t MinimumImageSize(ImageKind kind) {
    switch (kind) {
    case ImageKind::System:
        return L::CUSTOMER_ID + L::CUSTOMER_ID_SIZE;
    case ImageKind::Sorting:
        return L::SORT_EXTRA_CODE + L::SORT_EXTRA_CODE_LENGTH;
    case ImageKind::Gdp:
        return L::VERSION_TEXT + L::VERSION_TEXT_SIZE;
    case ImageKind::Slt:
        return L::CODE_AREA;
    }
    return L::CODE_AREA;
}

std::span<const uint8_t, FW_SEC_BLOCK_SIZE> FirmwareImage::SecBlock(int i) const {
    // An index outside 0..2 is moved to the nearest block, so 5 gives block 2. The returned span
    // points into this image and must not outlive it.
    const int k = std::clamp(i, 0, 2);
    // SEC_BLOCKS and CERT_BLOCK are both file offsets, so their difference is the position within
    // aCertBlock.
    return std::span<const uint8_t, FW_SEC_BLOCK_SIZE>(
        aCertBlock.data() + (L::SEC_BLOCKS - L::CERT_BLOCK) + FW_SEC_BLOCK_SIZE * k, FW_SEC_BLOCK_SIZE);
}

namespace {

std::string TooShort(ImageKind kind, uint64_t size) {
    return Format("%s image too short: %" PRIu64 " bytes, at least %u needed", KindName(kind), size,
                  MinimumImageSize(kind));
}

// The entry counts of the header (N2 only in a system image, its "no second
// table" mark read as 0).
void EntryCounts(std::span<const uint8_t> file, ImageKind kind, uint16_t& n1, uint16_t& n2) {
    n1 = GetLe16(file.data() + L::CODE_COUNT);
    const uint16_t second = kind == ImageKind::System ? GetLe16(file.data() + L::SECOND_CODE_COUNT) : 0;
    n2 = second == L::NO_SECOND_TABLE ? 0 : second;
}

// A sorting image gets one place less, because ReadFirmwareImage appends one more code; the total
// then still fits MAX_BIN_PARTS.
int MaxEntries(ImageKind kind) {
    return kind == ImageKind::Sorting ? MAX_BIN_PARTS - 1 : MAX_BIN_PARTS;
}

} // namespace

// Returns the reason when the file ends too early, else an empty text. Empty does not mean that
// the image is valid, since the tag, for one, is not looked at.
std::string ImageCutShort(std::span<const uint8_t> file, ImageKind kind) {
    const uint64_t size = file.size();
    if (size < MinimumImageSize(kind)) return TooShort(kind, size);
    uint16_t n1 = 0, n2 = 0;
    EntryCounts(file, kind, n1, n2);
    // The 16-bit counts are added as int, so 65535 + 65535 gives 131070 and fails the limit
    // instead of wrapping.
    const int entries = n1 + n2;
    // A header whose counts make no sense is damaged otherwise, not short.
    if (n1 == 0 || entries > MaxEntries(kind)) return {};
    std::string error;
    for (int j = 0; j < entries; ++j)
        if (!CodeInFile(ReadEntry(file, j), size, j, error)) return error;
    return {};
}

bool ReadFirmwareImage(std::span<const uint8_t> file, ImageKind kind, FirmwareImage& out,
                       std::string& error) {
    // These pin the layout that ReadEntry depends on: the entry table ends where the first digest
    // begins, and the offset table ends no later than the second digest starts, so an index below
    // MAX_BIN_PARTS stays inside both tables.
    static_assert(L::CODE_ENTRIES + L::CODE_ENTRY_SIZE * MAX_BIN_PARTS == L::DIGEST1);
    static_assert(L::CODE_BIN_OFFSETS + 4 * MAX_BIN_PARTS <= L::DIGEST2);
    static_assert(L::CERT_BLOCK + FW_CERT_BLOCK_SIZE == L::CODE_AREA);

    const uint64_t size = file.size();
    if (size < MinimumImageSize(kind)) {
        error = TooShort(kind, size);
        return false;
    }
    // GDP and SLT images are not tested for a tag, so a wrong file of these kinds is refused only
    // through its size, counts or code ranges.
    const bool tagged = kind == ImageKind::System || kind == ImageKind::Sorting;
    if (tagged && !HasTag(file)) {
        error =
            Format("not a firmware image: the tag is neither \"%s\" nor \"%s\"", L::TAG_SYSTEM, L::TAG_LDBK);
        return false;
    }

    // Filled apart from out, so that out keeps its former contents on each failure below.
    FirmwareImage img;
    img.kind = kind;
    img.qwFileSize = size;
    const uint8_t* p = file.data();
    EntryCounts(file, kind, img.wN1, img.wN2);

    if (img.wN1 == 0) {
        error = "no code entries (N1 is 0)";
        return false;
    }
    const int maxEntries = MaxEntries(kind);
    const int entries = img.wN1 + img.wN2;
    // Has to come before the loop, which reads table entries up to this count without a further
    // check.
    if (entries > maxEntries) {
        error = Format("too many code entries: N1 %u + N2 %u, a %s image holds at most %d", img.wN1, img.wN2,
                       KindName(kind), maxEntries);
        return false;
    }

    img.ucHeader32 = p[L::HEADER_BYTE32];
    img.ucHeader33 = p[L::HEADER_BYTE33];
    img.wHeader34 = GetLe16(p + L::CERT_LENGTH);
    img.wHeader36 = GetLe16(p + L::HEADER_WORD36);
    img.wHeader38 = GetLe16(p + L::HEADER_WORD38);
    img.dwHeader40 = GetLe32(p + L::HEADER_DWORD40);

    for (int j = 0; j < entries; ++j) {
        const CodeEntry c = ReadEntry(file, j);
        if (!CodeInFile(c, size, j, error)) return false;
        // With N1 = 3 and N2 = 2, entries 0 to 2 add their pages but only entries 3 and 4 can
        // raise the enabled count; with N2 = 0 the first table is counted.
        if (kind == ImageKind::System) {
            // Refused because the unsigned page count below would wrap to a huge number.
            if (c.wLastPage < c.wFirstPage) {
                error = Format("code %d: last page %u below first page %u", j, c.wLastPage, c.wFirstPage);
                return false;
            }
            // Both ends belong to the range, so pages 10 to 19 add 10.
            img.dwSlotPages += uint32_t{c.wLastPage} - c.wFirstPage + 1;
            // With a second table only its entries count as enabled.
            if ((img.wN2 == 0 || j >= img.wN1) && (c.wEnable & 1)) ++img.ucEnabledCount;
        } else if (kind == ImageKind::Sorting && IsSortingEnabled(c.wEnable)) {
            ++img.ucEnabledCount;
        }
        img.codes.push_back(c);
    }
    if (kind == ImageKind::Sorting) {
        // This code has no entry in the header, so its place and size come from constants. It lies
        // within the minimum size of a sorting image and needs no range check. wN1 is not raised,
        // so codes holds one entry more than wN1 says, which FillApBins adds back.
        CodeEntry added;
        added.dwCodeOffset = L::SORT_EXTRA_CODE_LOAD;
        added.dwCodeLength = L::SORT_EXTRA_CODE_LENGTH;
        added.dwCodeBinOffset = L::SORT_EXTRA_CODE;
        added.wEnable = L::SORT_EXTRA_CODE_ENABLE;
        ++img.ucEnabledCount;
        img.codes.push_back(added);
        std::copy_n(p + L::SORT_PARA_MAP, L::SORT_PARA_MAP_SIZE, img.aSortParaMap.begin());
    }

    std::copy_n(p + L::DIGEST1, FW_DIGEST_SIZE, img.aDigest1.begin());
    std::copy_n(p + L::DIGEST2, FW_DIGEST_SIZE, img.aDigest2.begin());
    std::copy_n(p + L::CERT_BLOCK, FW_CERT_BLOCK_SIZE, img.aCertBlock.begin());
    // The stored digest may cover either the verified codes joined together or everything from the
    // code area to the end of the file. It is computed after the code list is complete, because
    // the list decides what the first form covers. A mismatch does not fail the read; callers have
    // to look at the flag.
    img.bDigestMatches =
        VerifiedCodeDigest(file, img.codes) == img.aDigest1 || StoredImageDigest(file) == img.aDigest1;

    switch (kind) {
    case ImageKind::System:
        std::copy_n(p + L::BIN_INFO, L::BI_RECORD_WITH_ID, img.aBinInfo.begin());
        img.sVersionText = FixedText(file.subspan(L::BIN_INFO, L::BIN_INFO_SIZE));
        break;
    case ImageKind::Sorting:
    case ImageKind::Gdp:
        img.sVersionText = FixedText(file.subspan(L::VERSION_TEXT, L::VERSION_TEXT_SIZE));
        break;
    case ImageKind::Slt:
        break;
    }

    out = std::move(img);
    return true;
}

bool LoadFile(const std::string& path, std::vector<uint8_t>& data, std::string& error, uint64_t maxBytes) {
    // Opened at the end, so that tellg gives the file size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open \"" + path + "\"";
        return false;
    }
    const std::streamoff end = in.tellg();
    // tellg reports failure as -1, which must be caught before the cast to unsigned below.
    if (end < 0) {
        error = "cannot read \"" + path + "\"";
        return false;
    }
    // Tested before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<uint64_t>(end) > maxBytes) {
        error = Format("file too large: %" PRIu64 " bytes, at most %" PRIu64, static_cast<uint64_t>(end),
                       maxBytes);
        return false;
    }
    std::vector<uint8_t> buf(static_cast<std::size_t>(end));
    // The stream still stands at the end from opening, and without this the read would fail for a
    // file with content. An empty file gives an empty buffer and true.
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()))) {
        error = "cannot read \"" + path + "\"";
        return false;
    }
    data = std::move(buf);
    return true;
}

bool ReadFirmwareImageFile(const std::string& path, ImageKind kind, FirmwareImage& out, std::string& error) {
    std::vector<uint8_t> data;
    if (!LoadFile(path, data, error)) return false;
    if (!ReadFirmwareImage(data, kind, out, error)) {
        // ReadFirmwareImage sees bytes and not a name, so the path is put in front here.
        error = "\"" + path + "\": " + error;
        return false;
    }
    return true;
}

// Joins the codes that IsVerifiedCode accepts, in table order; the digest depends on that order.
std::vector<uint8_t> VerifiedCodeBytes(std::span<const uint8_t> file, std::span<const CodeEntry> codes) {
    std::vector<uint8_t> bytes;
    for (const CodeEntry& c : codes) {
        if (!L::IsVerifiedCode(c.wEnable) || c.dwCodeBinOffset >= file.size()) continue;
        // Also copes with codes whose ranges were not checked: in a file of 100 bytes, offset 90
        // with length 20 gives 10 bytes, and an offset at or past the end is skipped above.
        const auto n = std::min<uint64_t>(c.dwCodeLength, file.size() - c.dwCodeBinOffset);
        const auto from = file.begin() + c.dwCodeBinOffset;
        bytes.insert(bytes.end(), from, from + static_cast<std::ptrdiff_t>(n));
    }
    return bytes;
}

Digest VerifiedCodeDigest(std::span<const uint8_t> file, std::span<const CodeEntry> codes) {
    Digest d = Sha256(VerifiedCodeBytes(file, codes));
    // The image holds its digest with the bytes in the opposite order to SHA-256 output, so byte 0
    // becomes byte 31 before the comparison.
    std::reverse(d.begin(), d.end());
    return d;
}

Digest StoredImageDigest(std::span<const uint8_t> file) {
    // subspan must not start beyond the end, so a file that stops before the code area is hashed
    // as empty data.
    const auto code = file.size() > L::CODE_AREA ? file.subspan(L::CODE_AREA) : std::span<const uint8_t>{};
    Digest d = Sha256(code);
    std::reverse(d.begin(), d.end());
    return d;
}

// Works out how many firmware copies to keep from the slot size, the block size and the flash
// type. On false copyCount is unchanged. The arithmetic is signed because x - 96 can be negative:
// x = 50 with slots of 20 pages gives -2 for both c and b, which ends as 1 copy.
bool ComputeCopyCount(uint32_t slotPages, uint32_t wPages, uint8_t ucFlashType, uint8_t& copyCount,
                      std::string& error) {
    // Rules out the division by zero in the steps below.
    if (slotPages == 0) {
        error = "slot size of 0 pages";
        return false;
    }
    const int64_t s = slotPages;
    const int64_t p = wPages;
    int64_t x = p;
    // Types 1 to 3 divide the page count by 2, 3 or 4; other types use it whole.
    if (ucFlashType >= 1 && ucFlashType <= 3) x = p / (ucFlashType + 1);
    int64_t c = 160 / s;
    if (ucFlashType >= 1 && ucFlashType <= 3 && x <= 256) c = (x - 96) / s;
    // b tells how far x would reach beyond the first estimate c. With 20-page slots, type 2 and
    // 1152 pages, x is 384, c is 8 and b is 14, so c is capped at 5. Type 0 with 276 pages gives c
    // 8 and b 9, so c drops to 7. For types 1 to 3 with x up to 256, c equals b and loses 2, but
    // not below 1.
    const int64_t b = (x - 96) / s; // for other flash types x is the page count itself
    if (b - c >= 2)
        c = std::min<int64_t>(c, 5);
    else if (b - c == 1)
        c = c > 1 ? c - 1 : 1;
    else
        c = c > 2 ? c - 2 : 1;
    // The cap branch can leave 0: a 200-page slot in a 1000-page block of type 0 gives c 0 and b
    // 4, and is refused here.
    if (c < 1 || c > MAX_BIN_CODES) {
        error = Format("firmware copy count %" PRId64
                       " outside 1..%d (slot %u pages, block %u pages, flash type %u)",
                       c, MAX_BIN_CODES, slotPages, wPages, ucFlashType);
        return false;
    }
    copyCount = static_cast<uint8_t>(c);
    return true;
}

// Copies a parsed system or sorting image into the firmware record. The checks come before the
// first write, so bins is unchanged on false.
bool FillApBins(const FirmwareImage& image, uint8_t copyCount, AP_BINS& bins, std::string& error) {
    const bool sorting = image.kind == ImageKind::Sorting;
    if (image.kind != ImageKind::System && !sorting) {
        error = std::string("a ") + KindName(image.kind) + " image does not fill the firmware image record";
        return false;
    }
    if (copyCount < 1 || copyCount > (sorting ? 1 : MAX_BIN_CODES)) {
        error = Format("copy count %u outside 1..%d", copyCount, sorting ? 1 : MAX_BIN_CODES);
        return false;
    }
    // Bounds the second index of the tables written below; an image from ReadFirmwareImage meets
    // it already.
    if (image.codes.size() > MAX_BIN_PARTS) {
        error = "too many codes";
        return false;
    }
    bins.ucCodeCnt = copyCount;
    bins.ucHeader32 = image.ucHeader32;
    bins.ucHeader33 = image.ucHeader33;
    bins.wHeader36 = image.wHeader36;
    bins.wHeader38 = image.wHeader38;
    bins.dwHeader40 = image.dwHeader40;
    // Taken from the size of the block copied below, not from the header's own length word, which
    // the parser keeps in wHeader34.
    bins.wCertLength = FW_CERT_BLOCK_SIZE;

    // The tables are cleared whole, so a record that is filled again keeps no entries of a longer
    // image before it.
    std::memset(bins.ucPartCnt, 0, sizeof bins.ucPartCnt);
    std::memset(bins.ucPart2Cnt, 0, sizeof bins.ucPart2Cnt);
    std::memset(bins.ucEntryCnt, 0, sizeof bins.ucEntryCnt);
    std::memset(bins.dwCodeBinOffset, 0, sizeof bins.dwCodeBinOffset);
    std::memset(bins.dwCodeOffset, 0, sizeof bins.dwCodeOffset);
    std::memset(bins.dwCodeLength, 0, sizeof bins.dwCodeLength);
    std::memset(bins.wEnable, 0, sizeof bins.wEnable);
    std::memset(bins.wCheckSum, 0, sizeof bins.wCheckSum);

    // Every copy of a system image carries the same codes; the sorting image has one.
    const int copies = sorting ? 1 : MAX_BIN_CODES;
    // For a system image the rows are filled for MAX_BIN_CODES copies whatever copyCount is;
    // ucCodeCnt tells how many of them count.
    for (int c = 0; c < copies; ++c) {
        // The extra 1 is the code that ReadFirmwareImage appended to a sorting image at index wN1.
        bins.ucPartCnt[c] = static_cast<uint8_t>(sorting ? image.wN1 + 1 : image.wN1);
        bins.ucPart2Cnt[c] = static_cast<uint8_t>(image.wN2);
        bins.ucEntryCnt[c] = image.ucEnabledCount;
        for (std::size_t j = 0; j < image.codes.size(); ++j) {
            const CodeEntry& e = image.codes[j];
            bins.dwCodeBinOffset[c][j] = e.dwCodeBinOffset;
            bins.dwCodeOffset[c][j] = e.dwCodeOffset;
            bins.dwCodeLength[c][j] = e.dwCodeLength;
            bins.wEnable[c][j] = e.wEnable;
            bins.wCheckSum[c][j] = e.wCheckSum;
        }
    }
    std::copy(image.aCertBlock.begin(), image.aCertBlock.end(), bins.aFwCertBlock);
    std::copy(image.aDigest1.begin(), image.aDigest1.end(), bins.aDigest1);
    std::copy(image.aDigest2.begin(), image.aDigest2.end(), bins.aDigest2);
    for (int i = 0; i < 3; ++i)
        std::copy_n(image.SecBlock(i).data(), FW_SEC_BLOCK_SIZE, bins.aFwSecBlock[i]);
    // The parameters are 32-bit little-endian words, word i at byte 4 * i of the map. For a system
    // image they stay zero.
    std::memset(bins.dwSortPara, 0, sizeof bins.dwSortPara);
    if (sorting)
        for (int i = 0; i < SORT_PARA_COUNT; ++i)
            bins.dwSortPara[i] = GetLe32(image.aSortParaMap.data() + 4 * i);
    return true;
}

// Describes the image as a single group made of the first table. Entries from index wN1 on, which
// are the second table or the appended sorting code, are left out.
void FillRamBinInfo(const FirmwareImage& image, RAM_BIN_INFO& info) {
    info.ucGroupCnt = 1;
    const std::size_t n = std::min<std::size_t>(image.wN1, MAX_BIN_PARTS);
    info.aPartCnt[0] = static_cast<uint8_t>(n);
    std::memset(info.adwBinOffset, 0, sizeof info.adwBinOffset);
    std::memset(info.adwRamAddr, 0, sizeof info.adwRamAddr);
    std::memset(info.adwLength, 0, sizeof info.adwLength);
    // The second limit protects against an image whose code list is shorter than its wN1.
    for (std::size_t j = 0; j < n && j < image.codes.size(); ++j) {
        info.adwBinOffset[0][j] = image.codes[j].dwCodeBinOffset;
        info.adwRamAddr[0][j] = image.codes[j].dwCodeOffset;
        info.adwLength[0][j] = image.codes[j].dwCodeLength;
    }
    std::copy(image.aCertBlock.begin(), image.aCertBlock.end(), info.aRsaBlock);
}

bool FillRdtParaMap(const FirmwareImage& image, RDT_PARA_MAP& map, std::string& error) {
    // ReadFirmwareImage fills aSortParaMap for sorting images alone, so other kinds would yield a
    // map without content.
    if (image.kind != ImageKind::Sorting) {
        error = "only a sorting image has a SORT parameter map";
        return false;
    }
    const uint8_t* m = image.aSortParaMap.data();
    map.dwDecodeLDPCOffset = GetLe32(m + 0);
    map.dwDecodeLDPCLength = GetLe32(m + 4);
    map.dwEncodeLDPCOffset = GetLe32(m + 8);
    map.dwPara12 = GetLe32(m + 12);
    // Bytes 16 to 47 hold four pairs of offset and length, 8 bytes each: pair 1 has its offset at
    // byte 24 and its length at byte 28.
    for (int i = 0; i < 4; ++i) {
        map.aUcodePart[i].dwOffset = GetLe32(m + 16 + 8 * i);
        map.aUcodePart[i].dwLength = GetLe32(m + 20 + 8 * i);
    }
    map.dwDPDOffset = GetLe32(m + 48);
    map.dwPara52 = GetLe32(m + 52);
    map.dwPara56 = GetLe32(m + 56);
    return true;
}

} // namespace qd::image
