// Reader of the firmware image files: the system and sorting images the
// production tool writes to the loader blocks, and the GDP and SLT images it
// loads into controller RAM. Every count, offset and length of an image is
// checked against the file and the records' arrays before anything of it is
// used; a bad image is refused whole, with a message naming what is wrong.
#pragma once

#include "qdlib/records/image_records.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qd::image {

enum class ImageKind : uint8_t {
    System,  // tagged; two code tables; bin-info record at 4288
    Sorting, // tagged; one table plus the added code; version text and SORT parameter map
    Gdp,     // untagged; version text at 4544
    Slt,     // untagged
};

const char* KindName(ImageKind kind);

// Smallest file that holds everything read at fixed offsets for that kind.
uint32_t MinimumImageSize(ImageKind kind);

// One code of a copy: a header entry, or the sorting image's added code.
struct CodeEntry {
    uint16_t wFirstPage = 0;
    uint16_t wLastPage = 0;
    uint32_t dwCodeLength = 0;
    uint32_t dwCodeOffset = 0; // load offset
    uint16_t wEnable = 0;
    uint16_t wCheckSum = 0;
    uint32_t dwCodeBinOffset = 0; // file offset
};

using Digest = std::array<uint8_t, FW_DIGEST_SIZE>;

struct FirmwareImage {
    ImageKind kind = ImageKind::System;
    uint64_t qwFileSize = 0;
    uint16_t wN1 = 0;
    uint16_t wN2 = 0; // 0 when there is no second table (read as 0 or 0xFFFF)
    uint8_t ucHeader32 = 0;
    uint8_t ucHeader33 = 0;
    uint16_t wHeader34 = 0;
    uint16_t wHeader36 = 0;
    uint16_t wHeader38 = 0;
    uint32_t dwHeader40 = 0;
    // The codes of one copy: N1 (+ N2) header entries; for the sorting image
    // the added code follows as code N1.
    std::vector<CodeEntry> codes;
    uint8_t ucEnabledCount = 0;
    uint32_t dwSlotPages = 0; // system image: sum of the entries' page spans
    Digest aDigest1{};        // as stored (bytes reversed)
    Digest aDigest2{};
    bool bDigestMatches = false; // aDigest1 is VerifiedCodeDigest or StoredImageDigest
    std::array<uint8_t, FW_CERT_BLOCK_SIZE> aCertBlock{};
    // System image: the bin-info record with the customer id behind it.
    std::array<uint8_t, image_layout::BI_RECORD_WITH_ID> aBinInfo{};
    // System: the bin-info record read as text; sorting and GDP: the version
    // text at 4544; SLT: empty. Up to the first NUL, at most 64 characters.
    std::string sVersionText;
    std::array<uint8_t, image_layout::SORT_PARA_MAP_SIZE> aSortParaMap{}; // sorting image

    // The certificate's three 256-byte blocks at file bytes 1280, 1536, 1792.
    std::span<const uint8_t, FW_SEC_BLOCK_SIZE> SecBlock(int i) const;
};

// Parses a whole image file. On failure returns false, writes why into
// error and leaves out untouched. A digest mismatch is not a failure: it is
// reported in bDigestMatches and the caller decides.
bool ReadFirmwareImage(std::span<const uint8_t> file, ImageKind kind, FirmwareImage& out, std::string& error);

// Whether the file ends before what its own header places in it: shorter
// than the fixed fields of its kind, or a code entry running past the end
// (a file cut short). Empty when not; else what is missing, as
// ReadFirmwareImage says it. A header whose entry counts make no sense is
// not judged here (ReadFirmwareImage refuses it).
std::string ImageCutShort(std::span<const uint8_t> file, ImageKind kind);

// Loads a file whole, refusing files larger than maxBytes.
constexpr uint64_t MAX_IMAGE_FILE = 64u << 20;
bool LoadFile(const std::string& path, std::vector<uint8_t>& data, std::string& error,
              uint64_t maxBytes = MAX_IMAGE_FILE);

bool ReadFirmwareImageFile(const std::string& path, ImageKind kind, FirmwareImage& out, std::string& error);

// The stored image digest (DIGEST1, bytes reversed) covers the codes the
// drive's loader verifies (image_layout::IsVerifiedCode), whole and in entry
// order: what the table check digests on the drive. Images digested over
// bytes 4096 to the end are read as intact too (StoredImageDigest).

// The verified codes' bytes; a code's bytes past the file's end are left out.
std::vector<uint8_t> VerifiedCodeBytes(std::span<const uint8_t> file, std::span<const CodeEntry> codes);

// SHA-256 of VerifiedCodeBytes, bytes in reverse order.
Digest VerifiedCodeDigest(std::span<const uint8_t> file, std::span<const CodeEntry> codes);

// SHA-256 of bytes 4096 to the end, bytes in reverse order. Files shorter
// than 4096 bytes digest no bytes.
Digest StoredImageDigest(std::span<const uint8_t> file);

// Firmware copies that fit a loader block of wPages pages for a slot of
// slotPages pages. Refuses a slot of 0 pages and a result outside 1..7.
bool ComputeCopyCount(uint32_t slotPages, uint32_t wPages, uint8_t ucFlashType, uint8_t& copyCount,
                      std::string& error);

// Fills the image record from a system or sorting image with copyCount
// copies (the sorting image has one). Paths and the page fields the
// download procedures set are left alone; the other code fields of every
// copy are cleared first, so nothing of an earlier image remains.
bool FillApBins(const FirmwareImage& image, uint8_t copyCount, AP_BINS& bins, std::string& error);

// Fills the record of a RAM-loaded bin (GDP or SLT); the path is left alone.
void FillRamBinInfo(const FirmwareImage& image, RAM_BIN_INFO& info);

// The sorting image's SORT parameter map, all 60 bytes.
bool FillRdtParaMap(const FirmwareImage& image, RDT_PARA_MAP& map, std::string& error);

} // namespace qd::image
