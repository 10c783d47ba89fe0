// Records of the firmware images the main window checks and the drive
// procedures download: the system-firmware image (AP_Bins, copied per port
// into AP_Bins_Instance), the bins loaded into controller RAM (RAM_BIN_INFO)
// and the offsets found inside the sorting image (AP_RDT_PARA_MAP).
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>

constexpr int MAX_BIN_CODES = 7;
constexpr int MAX_BIN_PARTS = 32;
constexpr int PATH_TEXT = 260;
constexpr int FW_CERT_BLOCK_SIZE = 3072;
constexpr int FW_SEC_BLOCK_SIZE = 256;

// Image header offsets (little-endian), shared by the system, GDP and SLT images.
namespace image_layout {
constexpr char TAG_SYSTEM[] = "ZEP47_FWTAG_V001";
constexpr char TAG_LDBK[] = "abLDBKFWTAG_V001";
constexpr int TAG_LENGTH = 16;
constexpr int CODE_COUNT = 18;          // u16
constexpr int SECTION_ENTRIES = 116;    // 16-byte entries
constexpr int SECTION_ENTRY_SIZE = 16;  // u32 length, u32 RAM address, u16 type
constexpr int SECTION_TYPE_PARAM = 3;   // the firmware parameter part
constexpr int DIGEST1 = 624;            // 32 bytes
constexpr int SECTION_OFFSETS = 656;    // u32 file offset of section i at 656 + 4i
constexpr int DIGEST2 = 784;            // 32 bytes
constexpr int RAM_BIN_HEADER = 784;     // header bytes read for a RAM bin
constexpr int CERT_BLOCK = 1024;        // 3,072 bytes
constexpr int SEC_BLOCKS = 1280;        // three 256-byte blocks
constexpr int BIN_INFO = 4288;          // bin-info record of a system image
constexpr int SORT_VERSION = 4544;      // version text of a sorting image
} // namespace image_layout

struct CODE_PART {
    uint32_t dwCodeBinOffset;  // offset of the part in the image file
    uint32_t dwCodeOffset;     // load address in controller memory
    uint32_t dwCodeLength;
    uint16_t wStartPageNo;     // set per port by the info-page writer
    uint16_t wPageLength;
    uint16_t wEnable;          // low byte: 1/3 parameter part, 0 never enciphered, 0xA1/0xA3 digest checked
    uint16_t wCheckSum;
};

struct AP_BINS {
    char sBinFile[PATH_TEXT];
    char sSortSpiFile[PATH_TEXT];
    char sSsv8SpiFile[PATH_TEXT];
    uint8_t ucCodeCnt;                       // 1..7
    uint16_t wCertLength;                    // 3,072
    uint8_t ucPartCnt[MAX_BIN_CODES];
    uint8_t ucPart2Cnt[MAX_BIN_CODES];       // non-zero only in a two-slot image
    uint8_t ucEntryCnt[MAX_BIN_CODES];
    CODE_PART Part[MAX_BIN_CODES][MAX_BIN_PARTS];
    // Kept from the image by the check.
    uint8_t aFwCertBlock[FW_CERT_BLOCK_SIZE];
    uint8_t aFwSecBlock[3][FW_SEC_BLOCK_SIZE];
    uint8_t aDigest1[32];
    uint8_t aDigest2[32];
    uint8_t bMarkerSet;
    char sBinFileName[PATH_TEXT];            // "########.bin" with the bin name code
};

struct RAM_BIN_INFO {
    char sPath[PATH_TEXT];
    uint8_t ucGroupCnt;                      // always 1
    uint8_t aPartCnt[1];
    uint32_t adwBinOffset[1][MAX_BIN_PARTS];
    uint32_t adwRamAddr[1][MAX_BIN_PARTS];
    uint32_t adwLength[1][MAX_BIN_PARTS];
    uint8_t aRsaBlock[FW_CERT_BLOCK_SIZE];
};

struct RDT_PARA_MAP {
    uint32_t dwDPDOffset;
    uint32_t dwDecodeLDPCOffset;
    uint32_t dwDecodeLDPCLength;
    uint32_t dwEncodeLDPCOffset;
};

extern AP_BINS AP_Bins;
extern AP_BINS AP_Bins_Instance[MAX_PORTS];
extern RAM_BIN_INFO gGdpBinInfo;
extern RAM_BIN_INFO gSltBinInfo;
extern RDT_PARA_MAP AP_RDT_PARA_MAP;
