// Records of the firmware images the main window checks and the drive
// procedures download: the system-firmware image (AP_Bins, copied per port
// into AP_Bins_Instance), the bins loaded into controller RAM (RAM_BIN_INFO)
// and the offsets found inside the sorting image (AP_RDT_PARA_MAP).
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>

constexpr int MAX_BIN_CODES = 7;  // firmware copies written to the loader blocks
constexpr int MAX_BIN_PARTS = 32; // code entries per copy
constexpr int PATH_TEXT = 260;
constexpr int FW_CERT_BLOCK_SIZE = 3072;
constexpr int FW_SEC_BLOCK_SIZE = 256;
constexpr int FW_DIGEST_SIZE = 32;
constexpr int SORT_PARA_COUNT = 14; // u32 kept in AP_BINS; the full map is 15

// Image file layout (little-endian offsets from the start of the file), shared
// by the system, sorting, GDP and SLT images.
namespace image_layout {
constexpr char TAG_SYSTEM[] = "ZEP47_FWTAG_V001";
constexpr char TAG_LDBK[] = "abLDBKFWTAG_V001";
constexpr int TAG_LENGTH = 16;
constexpr int CODE_COUNT = 18;        // u16 N1, entries of the first code table
constexpr int SECOND_CODE_COUNT = 20; // u16 N2; 0 or 0xFFFF = no second table
constexpr uint16_t NO_SECOND_TABLE = 0xFFFF;
constexpr int HEADER_BYTE32 = 32;  // u8, kept
constexpr int HEADER_BYTE33 = 33;  // u8, kept
constexpr int CERT_LENGTH = 34;    // u16, kept, then set to 3,072
constexpr int HEADER_WORD36 = 36;  // u16, kept
constexpr int HEADER_WORD38 = 38;  // u16, kept
constexpr int HEADER_DWORD40 = 40; // u32, kept
constexpr int CODE_ENTRIES = 112;  // 16-byte code entries, at most 32
constexpr int CODE_ENTRY_SIZE = 16;
// Code entry fields: u16 first page, u16 last page, u32 length, u32 load
// offset, u16 enable flags, u16 checksum.
constexpr int ENTRY_FIRST_PAGE = 0;
constexpr int ENTRY_LAST_PAGE = 2;
constexpr int ENTRY_LENGTH = 4;
constexpr int ENTRY_LOAD_OFFSET = 8;
constexpr int ENTRY_ENABLE = 12;
constexpr int ENTRY_CHECKSUM = 14;
// The same entries seen from their length field on, as the info-page builder
// and the updater read them: {u32 length, u32 RAM address, u16 type}.
constexpr int SECTION_ENTRIES = 116;
constexpr int SECTION_ENTRY_SIZE = 16;
constexpr int SECTION_TYPE = 8;       // u16 inside a section entry (= enable flags)
constexpr int SECTION_TYPE_PARAM = 3; // the firmware parameter part
constexpr int DIGEST1 = 624;          // SHA-256 of the verified codes (IsVerifiedCode), bytes reversed;
                                      // older tools: of bytes 4096.. end
constexpr int SECTION_OFFSETS = 656;  // u32 file offset of entry i at 656 + 4i
constexpr int CODE_BIN_OFFSETS = SECTION_OFFSETS;
constexpr int DIGEST2 = 784;        // 32 bytes, copied unchanged into the info page
constexpr int RAM_BIN_HEADER = 784; // header bytes read for a GDP or SLT bin
constexpr int FW_HEADER = 2048;     // header bytes read for a system or sorting image
constexpr int CERT_BLOCK = 1024;    // 3,072 bytes
constexpr int SEC_BLOCKS = 1280;    // three 256-byte blocks inside the certificate
constexpr int CODE_AREA = 4096;     // code
constexpr int BIN_INFO = 4288;      // bin-info record of a system image
constexpr int BIN_INFO_SIZE = 64;
constexpr int CUSTOMER_ID = BIN_INFO + 64; // four bytes just behind the record
constexpr int CUSTOMER_ID_SIZE = 4;
constexpr int SORT_VERSION = 4544; // version text of sorting, GDP and SLT images
constexpr int VERSION_TEXT = SORT_VERSION;
constexpr int VERSION_TEXT_SIZE = 64;
// Sorting image only: a further code the image check adds to the table, and
// the SORT parameter map.
constexpr int SORT_EXTRA_CODE = 6400;          // file offset 0x1900
constexpr int SORT_EXTRA_CODE_LENGTH = 0xB000; // 45,056 bytes
constexpr int SORT_EXTRA_CODE_LOAD = 0x900;
constexpr int SORT_EXTRA_CODE_ENABLE = 3;
constexpr int SORT_PARA_MAP = 8192;
constexpr int SORT_PARA_MAP_SIZE = 60; // 15 u32

// A code whose enable flags' low byte is 0xA1 or 0xA3: a part the drive's
// loader verifies, which the image digest (DIGEST1) and the table check's
// digest cover, whole and in entry order. The parameter part (low byte 1 or
// 3), which production rebuilds per drive and the updater's revision patch
// rewrites, is not one.
constexpr bool IsVerifiedCode(uint16_t enable) {
    const auto low = static_cast<uint8_t>(enable);
    return low == 0xA1 || low == 0xA3;
}

// Signatures at the start of the bin-info record (system firmware) and of
// the version text (sorting, GDP, SLT firmware): how a controller tells what
// code it was given to run.
constexpr char SIG_SYSTEM[] = "ROZOV";
constexpr char SIG_RDT[] = "QDRDT";
constexpr char SIG_GDP[] = "QDGDP";
constexpr char SIG_SLT[] = "QDSLT";

// Bin-info record fields (offsets inside the record; the same record is the
// drive's log page C1h). Character fields are ASCII without terminator.
constexpr int BI_FW_MAJOR = 6; // 3 decimal digits
constexpr int BI_FW_MAJOR_SIZE = 3;
constexpr int BI_INTERFACE = 20;  // 2
constexpr int BI_INTERFACE2 = 22; // 2
constexpr int BI_CHIP = 46;       // 7
constexpr int BI_CHIP_SIZE = 7;
constexpr int BI_BIN_NAME = 54; // 8
constexpr int BI_BIN_NAME_SIZE = 8;
constexpr int BI_CUSTOMER_ID = 64; // 4
constexpr int BI_RECORD_WITH_ID = 68;

// Image package (firmware updater): fixed slots, each holding one image from
// its start and the image's length as u32 in its last four bytes.
constexpr uint32_t PACKAGE_SLOT = 0x180000;
constexpr uint32_t PACKAGE_LENGTH_WORD = 0x17FFFC;
constexpr int PACKAGE_MAX_WRITE = 20; // slots the packer writes at most

// The updater's revision patch: 8 bytes at this offset inside the first
// section of type 3.
constexpr uint32_t REVISION_PATCH = 2124;
constexpr int REVISION_PATCH_SIZE = 8;
} // namespace image_layout

// A loaded firmware image (system or sorting): copies are the firmware slots
// written to the loader blocks, codes are the entries of one copy.
struct AP_BINS {
    char sBinFile[PATH_TEXT];
    char sSortSpiFile[PATH_TEXT]; // sorting image: "SORT/sort_spi.bin"
    char sSsv8SpiFile[PATH_TEXT]; // "DAT/spidata.bin" for SSV8 parts with several dies per CE
    uint8_t ucCodeCnt;            // copies, 1..7
    uint8_t ucHeader32;           // header bytes 32 and 33, as read
    uint8_t ucHeader33;
    uint16_t wCertLength; // header bytes 34..35, then 3,072
    uint16_t wHeader36;   // header words 36 and 38, as read
    uint16_t wHeader38;
    uint32_t dwHeader40;               // header dword 40, as read
    uint8_t ucPartCnt[MAX_BIN_CODES];  // per copy: entries (N1, or N1 + 1 for the sorting image)
    uint8_t ucPart2Cnt[MAX_BIN_CODES]; // per copy: N2, 0 without a second table
    uint8_t ucEntryCnt[MAX_BIN_CODES]; // per copy: enabled entries
    uint32_t dwCodeBinOffset[MAX_BIN_CODES][MAX_BIN_PARTS]; // file offset of the code
    uint32_t dwCodeOffset[MAX_BIN_CODES][MAX_BIN_PARTS];    // load offset in controller memory
    uint32_t dwCodeLength[MAX_BIN_CODES][MAX_BIN_PARTS];
    uint16_t wStartPageNo[MAX_BIN_CODES][MAX_BIN_PARTS]; // set per port by the info-page writer
    uint16_t wPageLength[MAX_BIN_CODES][MAX_BIN_PARTS];
    uint16_t wEnable[MAX_BIN_CODES][MAX_BIN_PARTS]; // low byte: 1/3 parameter part, 0 never enciphered,
                                                    // 0xA1/0xA3 digest checked
    uint16_t wCheckSum[MAX_BIN_CODES][MAX_BIN_PARTS];
    uint8_t aFwCertBlock[FW_CERT_BLOCK_SIZE];  // file bytes 1024..4095
    uint8_t aDigest1[FW_DIGEST_SIZE];          // file bytes 624..655 (image digest)
    uint8_t aDigest2[FW_DIGEST_SIZE];          // file bytes 784..815
    uint8_t aFwSecBlock[3][FW_SEC_BLOCK_SIZE]; // file bytes 1280..2047
    uint32_t dwSortPara[SORT_PARA_COUNT];      // sorting image: file bytes 8192..8247
};

// A bin loaded into controller RAM (the GDP and SLT images).
struct RAM_BIN_INFO {
    char sPath[PATH_TEXT];
    uint8_t ucGroupCnt;  // always 1
    uint8_t aPartCnt[1]; // N1
    uint32_t adwBinOffset[1][MAX_BIN_PARTS];
    uint32_t adwRamAddr[1][MAX_BIN_PARTS];
    uint32_t adwLength[1][MAX_BIN_PARTS];
    uint8_t aRsaBlock[FW_CERT_BLOCK_SIZE]; // file bytes 1024..4095
};

// The SORT parameter map of the sorting image (15 u32 at file byte 8192).
struct RDT_UCODE_PART {
    uint32_t dwOffset;
    uint32_t dwLength;
};
struct RDT_PARA_MAP {
    uint32_t dwDecodeLDPCOffset;  // +0
    uint32_t dwDecodeLDPCLength;  // +4
    uint32_t dwEncodeLDPCOffset;  // +8
    uint32_t dwPara12;            // +12
    RDT_UCODE_PART aUcodePart[4]; // +16..+47: microcode entry bytes +0x100, +0x200, +0x1000, +0x2000
    uint32_t dwDPDOffset;         // +48
    uint32_t dwPara52;            // +52
    uint32_t dwPara56;            // +56
};

extern AP_BINS AP_Bins;
extern AP_BINS AP_Bins_Instance[MAX_PORTS];
extern RAM_BIN_INFO gGdpBinInfo;
extern RAM_BIN_INFO gSltBinInfo;
extern RDT_PARA_MAP AP_RDT_PARA_MAP;
