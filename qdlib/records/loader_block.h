// Loader-block layout shared by the host's page writers and readers and the
// simulated drive: logical pages (LDBK_PAGE_MAP turns them into physical
// ones), the signatures of a code page, the table markers the download
// checks, and the flash status codes the diagnostic firmware reports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

// Logical pages of a loader block written by a production download.
enum LDBK_PAGE_KIND : uint16_t {
    LDBK_PAGE_INFO = 0,       // "LDBK BLOCKS V00", loader LDPC
    LDBK_PAGE_CERT = 1,       // loader LDPC
    LDBK_PAGE_LDPC_FIRST = 2, // 2..4 LDPC tables, 5..10 LDPC0 matrix, loader LDPC
    LDBK_PAGE_LDPC_LAST = 10,
    LDBK_PAGE_FW_SLOT = 11, // "LDBK FWSLOT MARK"
    LDBK_PAGE_DEFECT = 12,  // one page per logical channel, 12..19
    LDBK_PAGE_EARLY = 20,   // 20..27
    LDBK_PAGE_REMAP = 28,   // 28..35
    LDBK_PAGE_VREMAP = 36,  // virtual-remap / partial-good, 36..43
    LDBK_PAGE_VERSION = 44,
    LDBK_PAGE_ERASE_COUNT = 45, // 45, 46
    LDBK_PAGE_LATER_BAD = 47,   // 47..54
    LDBK_PAGE_OPAL = 55,        // 55..70
    LDBK_PAGE_NAND_MEM = 71,
    LDBK_PAGE_UEFI = 72, // 72..77
    LDBK_PAGE_SPI = 78,  // 78..92
    LDBK_PAGE_VREF = 93,
    LDBK_PAGE_TMC = 94,  // "LDBK FWTMC MARK", always 32 sectors
    LDBK_PAGE_CODE = 95, // first code page: the firmware header page
};

// The kinds follow each other without gaps or overlaps.
static_assert(LDBK_PAGE_CERT == LDBK_PAGE_INFO + 1 && LDBK_PAGE_LDPC_FIRST == LDBK_PAGE_CERT + 1 &&
              LDBK_PAGE_LDPC_LAST == LDBK_PAGE_LDPC_FIRST + 8 &&
              LDBK_PAGE_FW_SLOT == LDBK_PAGE_LDPC_LAST + 1 && LDBK_PAGE_DEFECT == LDBK_PAGE_FW_SLOT + 1 &&
              LDBK_PAGE_EARLY == LDBK_PAGE_DEFECT + 8 && LDBK_PAGE_REMAP == LDBK_PAGE_EARLY + 8 &&
              LDBK_PAGE_VREMAP == LDBK_PAGE_REMAP + 8 && LDBK_PAGE_VERSION == LDBK_PAGE_VREMAP + 8 &&
              LDBK_PAGE_ERASE_COUNT == LDBK_PAGE_VERSION + 1 &&
              LDBK_PAGE_LATER_BAD == LDBK_PAGE_ERASE_COUNT + 2 && LDBK_PAGE_OPAL == LDBK_PAGE_LATER_BAD + 8 &&
              LDBK_PAGE_NAND_MEM == LDBK_PAGE_OPAL + 16 && LDBK_PAGE_UEFI == LDBK_PAGE_NAND_MEM + 1 &&
              LDBK_PAGE_SPI == LDBK_PAGE_UEFI + 6 && LDBK_PAGE_VREF == LDBK_PAGE_SPI + 15 &&
              LDBK_PAGE_TMC == LDBK_PAGE_VREF + 1 && LDBK_PAGE_CODE == LDBK_PAGE_TMC + 1);

namespace ldbk {
// Table pages the download keeps: logical pages 12..70.
constexpr int TABLE_FIRST = LDBK_PAGE_DEFECT;
constexpr int TABLE_LAST = LDBK_PAGE_OPAL + 15;
constexpr int TABLE_PAGES = TABLE_LAST - TABLE_FIRST + 1;
// Page slots of the tables buffer that VP_GetTables dumps (and so needs).
constexpr int TABLE_DUMP_SLOTS = 71;

// Payload of a loader-LDPC page.
constexpr uint32_t LOADER_LDPC_BYTES = 4096;

// LDPC table pages 2 and 4 (the first and third LDPC page files) begin with
// these marks, 16 bytes without terminator.
constexpr int LDPC_MARK_BYTES = 16;
constexpr char LDPC_TABLE1_MARK[LDPC_MARK_BYTES + 1] = "LDBK LDPC TABLE1";
constexpr char LDPC_TABLE2_MARK[LDPC_MARK_BYTES + 1] = "LDBK LDPC TABLE2";

// Info page (logical page 0).
constexpr char INFO_SIGNATURE[16] = "LDBK BLOCKS V00";
constexpr int INFO_CODE_COUNT = 64; // u8: code entries in the map
constexpr int INFO_CODE_MAP = 544;  // 16-byte entries: u16 first page, u16 last page
constexpr int INFO_CODE_ENTRY = 16;
constexpr int INFO_MAX_CODES = 52;
constexpr int INFO_FULL_NAME = 480; // the flash part's full name, 32 bytes
constexpr int INFO_PAGE_MAP = 1056; // u16[384] copy of LDBK_PAGE_MAP
constexpr int INFO_PAGE_MAP_ENTRIES = 384;
constexpr int INFO_PAGE_BYTES = 4096;
// The code map's 52 entries reach past the page map's start (entry 32 on):
// images carry far fewer codes, and the layout is the drive's.
static_assert(sizeof INFO_SIGNATURE <= 16 && 16 <= INFO_CODE_COUNT && INFO_CODE_COUNT < INFO_FULL_NAME &&
              INFO_FULL_NAME + 32 <= INFO_CODE_MAP && INFO_CODE_MAP < INFO_PAGE_MAP &&
              INFO_PAGE_MAP + 2 * INFO_PAGE_MAP_ENTRIES <= INFO_PAGE_BYTES);
// Firmware parameter page (last code page): the all-good capacity, low then high.
constexpr int DPD_ALL_GOOD_CAPACITY = 2772;
static_assert(DPD_ALL_GOOD_CAPACITY + 2 <= INFO_PAGE_BYTES);

// Code page 95: the system firmware's brand at 192, the sorting firmware's
// version text at 448.
constexpr int CODE_SYSTEM_SIG_AT = 192;
constexpr int CODE_RDT_SIG_AT = 448;
constexpr const char* SYSTEM_SIGNATURES[] = {"ROZOV", "PVSSD", "WBSSD", "RZSSD"};
constexpr char RDT_SIGNATURE[] = "QDRDT";
constexpr int SIGNATURE_LENGTH = 5;
static_assert(sizeof RDT_SIGNATURE - 1 == SIGNATURE_LENGTH &&
              CODE_SYSTEM_SIG_AT + SIGNATURE_LENGTH <= CODE_RDT_SIG_AT);

// Whether five bytes carry one of the system firmware's brand signatures.
inline bool IsSystemSignature(const uint8_t* five) {
    return std::any_of(std::begin(SYSTEM_SIGNATURES), std::end(SYSTEM_SIGNATURES),
                       [&](const char* s) { return std::memcmp(five, s, SIGNATURE_LENGTH) == 0; });
}
inline bool IsRdtSignature(const uint8_t* five) {
    return std::memcmp(five, RDT_SIGNATURE, SIGNATURE_LENGTH) == 0;
}

// Table markers: a 4-byte signature per kind, then either 12-byte name.
constexpr int MARKER_BYTES = 16;
static_assert(4 + sizeof(char[12]) == MARKER_BYTES);
constexpr uint8_t MARKER_SIG_DEFECT[4] = {0xE9, 0x86, 0xAA, 0x55};
constexpr uint8_t MARKER_SIG_EARLY[4] = {0x45, 0x79, 0xAA, 0x55};
constexpr uint8_t MARKER_SIG_REMAP[4] = {0x9E, 0x68, 0x55, 0xAA};
constexpr char MARKER_NAME_0[12] = "ZEP47A0V000";
constexpr char MARKER_NAME_1[12] = "abLDBK0V000";

// Defect table entries after the marker: {u16 block unit, plane byte, channel};
// the CE tag's plane byte is the next CE, the end tag closes the table.
constexpr uint16_t DEFECT_TAG_CE = 0xA0FB;
constexpr uint16_t DEFECT_TAG_END = 0xD1FE;
// Plane byte of a defect entry from the mask of the unit's good planes: the
// mask itself from four planes up; for two planes 0 = plane 1 bad, 1 = plane
// 0 bad, 2 = both.
inline uint8_t DefectPlaneByte(uint8_t goodMask, unsigned planes) {
    if (planes >= 4) return goodMask;
    const uint8_t low = goodMask & 0x0F;
    const uint8_t coded = low == 0 ? 2 : low == 1 ? 0 : low == 2 ? 1 : low;
    return static_cast<uint8_t>((goodMask & 0xF0) | coded);
}

inline bool IsTableMarker(const uint8_t* page, const uint8_t (&signature)[4]) {
    return std::memcmp(page, signature, 4) == 0 &&
           (std::memcmp(page + 4, MARKER_NAME_0, 12) == 0 || std::memcmp(page + 4, MARKER_NAME_1, 12) == 0);
}
// The PSID of the OPAL pages: 32 bytes at byte 0xFFC0 of the OPAL image,
// which the page-sized pieces of the image (one logical page each from
// LDBK_PAGE_OPAL) carry on page LDBK_PAGE_OPAL + 0xFFC0 / page bytes, at
// 0xFFC0 % page bytes: page 58 byte 16320 with 16 KB pages, page 62 byte
// 8128 with 8 KB pages, page 56 byte 32704 with 32 KB pages. Writer and
// readers take the place from here. With pages below 4 KB the 16 OPAL pages
// end before image byte 0xFFC0: no page holds a PSID (held false).
struct PsidPlace {
    bool held = false;
    int logical = 0;     // logical page
    uint32_t offset = 0; // byte within the page
};
constexpr uint32_t OPAL_PSID_AT = 0xFFC0;
constexpr uint32_t OPAL_PSID_BYTES = 32;
constexpr int OPAL_PAGES = 16;
constexpr PsidPlace PsidPlaceOf(uint32_t pageBytes) {
    if (pageBytes == 0) return {};
    const uint32_t piece = OPAL_PSID_AT / pageBytes, offset = OPAL_PSID_AT % pageBytes;
    if (piece >= static_cast<uint32_t>(OPAL_PAGES) || offset + OPAL_PSID_BYTES > pageBytes) return {};
    return {true, LDBK_PAGE_OPAL + static_cast<int>(piece), offset};
}
static_assert(PsidPlaceOf(16384).logical == 58 && PsidPlaceOf(16384).offset == 16320);

} // namespace ldbk

// The diagnostic firmware's status sector (VC_GDP_CmdGetReturn): byte 0 is
// GDP_STATUS_BUSY while a command runs, GDP_STATUS_DONE afterwards; byte 1
// is a page or erase command's flash status.
constexpr uint8_t GDP_STATUS_BUSY = 0xAA;
constexpr uint8_t GDP_STATUS_DONE = 1;
constexpr uint8_t GDP_FLASH_OK = 1;
constexpr uint8_t GDP_FLASH_EMPTY_PAGE = 28;
constexpr uint8_t GDP_FLASH_UNCORRECTABLE = 29;
