// Generator of firmware image files for tests and for the simulated world:
// valid images of every kind with chosen geometry and codes, and hostile
// ones. The code area starts at 4096 with code 0, so the bin-info record
// (system) and the version text (sorting, GDP, SLT) lie inside the first
// code and reach controller RAM with it, carrying the signature by which
// the simulated controller knows what it runs.
#pragma once

#include "qdlib/image/firmware_image.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd::imagegen {

using image::ImageKind;

struct CodeSpec {
    uint32_t dwLength = 0x400;
    uint32_t dwLoadOffset = 0;
    uint16_t wPages = 1; // page span; pages are numbered on from the previous code
    uint16_t wEnable = 1;
    std::optional<uint16_t> wCheckSum;    // default: 16-bit sum of the code's bytes
    std::optional<uint32_t> dwFileOffset; // default: behind the previous code, 16-byte aligned
    std::optional<uint16_t> wFirstPage;   // raw page fields, for hostile images
    std::optional<uint16_t> wLastPage;
};

struct BinInfoSpec {
    std::string sSignature = std::string(image_layout::SIG_SYSTEM) + "_"; // bytes 0..5
    std::string sVersion = "10200300400005"; // bytes 6..19: major "102" and more version digits
    std::string sInterface = "06";
    std::string sInterfaceTwo = "07";
    std::string sChip = "QRT8204";
    std::string sBinName = "QRTS1000";
    std::array<uint8_t, 4> aCustomerId{0x51, 0x44, 0x00, 0x01};
};

// The bin-info record a simulated drive reports (log page C1h) until an
// update gives it another: major "SIM", interfaces "01"/"01", chip
// "QRT8204", bin name "SIMBIN01", customer id 00 00 00 01. An image built
// with it fits a fresh simulated drive.
BinInfoSpec SimulatedDriveBinInfo();

struct ImageSpec {
    ImageKind kind = ImageKind::System;
    std::string sTag = image_layout::TAG_SYSTEM; // first 16 bytes (shorter: zero-filled)
    std::vector<CodeSpec> table1;
    std::vector<CodeSpec> table2;      // system image only
    bool bNoSecondTableAsFFFF = false; // write N2 = 0xFFFF rather than 0 when table2 is empty
    std::optional<uint16_t> wRawN1;    // header counts as written, for hostile images
    std::optional<uint16_t> wRawN2;
    uint8_t ucHeader32 = 0x5A;
    uint8_t ucHeader33 = 0xA5;
    uint16_t wHeader34 = 0x0C00;
    uint16_t wHeader36 = 0x1234;
    uint16_t wHeader38 = 0x5678;
    uint32_t dwHeader40 = 0x9ABCDEF0;
    BinInfoSpec binInfo; // system image
    // System image: the firmware revision at the first type-3 code + 2,124
    // (where the updater's revision patch writes and a drive reads it), when
    // that code is long enough; empty leaves the code's own bytes.
    std::string sRevision = "QRT10002";
    std::string sVersionText;                // sorting, GDP, SLT: default by kind
    std::array<uint32_t, 15> aSortParaMap{}; // sorting image
    uint32_t dwMinSize = 0;                  // pad the file with zeros to at least this
    bool bCorruptDigest = false;             // store a digest that does not match
    std::optional<std::size_t> truncateTo;   // cut the finished file (hostile)
};

// A valid image of the kind: system four codes in one table, sorting one
// code (plus the added code), GDP and SLT two codes.
ImageSpec DefaultSpec(ImageKind kind);

// The system image's parameter part (type 3): the last of its enabled codes,
// the one the loader info page's code count names (as a drive's images lay
// it out), with one unenabled code behind it.
constexpr std::size_t kSystemParamCode = 2;
// Default version text: signature, '_', then digits the version display shows.
std::string DefaultVersionText(ImageKind kind);

std::vector<uint8_t> BuildImage(const ImageSpec& spec);

// Packages: one slot of 0x180000 bytes per image, length word at its end;
// lengthOverride replaces slot i's length word when set (hostile packages).
std::vector<uint8_t> BuildPackageFile(const std::vector<std::vector<uint8_t>>& images,
                                      const std::vector<std::optional<uint32_t>>& lengthOverride = {});

// Hostile images, each refused by a sound reader.
enum class Hostile {
    BadTag,
    ShortFile,               // too short for its header
    NoEntries,               // N1 = 0
    TooManyEntries,          // N1 + N2 = 33
    SortingTooMany,          // sorting image with N1 = 32
    CodePastEnd,             // code length runs past the end of the file
    OffsetPastEnd,           // file offset beyond the end of the file
    OffsetWraps,             // offset + length wraps around 32 bits
    ReversedPages,           // last page below first page
    SortingWithoutAddedCode, // sorting image too short for the added code
};
struct HostileCase {
    Hostile kind;
    ImageKind imageKind;
    const char* name;
};
const std::vector<HostileCase>& HostileCases();
std::vector<uint8_t> BuildHostile(Hostile kind);

// The sample retry file ("SORT/mem.ini"): one section per sample part, rows
// of seven read-retry values, stored with the built-in retry key
// (VC_RETRY_TABLE_KEY), CR LF line ends.
std::string BuildRetryIni();

} // namespace qd::imagegen
