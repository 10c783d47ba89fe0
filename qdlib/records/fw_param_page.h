// The firmware parameter page: the 4 KB page of the system image that tells
// the system firmware about its drive, kept by the running firmware in
// controller RAM at FW_PARAM_RAM_ADDRESS. Offsets are page offsets; the page
// is little-endian. Shared by the host's readers and the simulated drive.
#pragma once

#include <cstdint>

namespace fw_param {

constexpr uint32_t FW_PARAM_RAM_ADDRESS = 0x87F000;
constexpr uint32_t PAGE_BYTES = 4096;
constexpr char PAGE_TAG[6] = "TELUN"; // bytes 0..4 of the page and of the block

// Parameter block (page byte 2048 on) and its parts.
constexpr int BLOCK = 0x800;
constexpr int IDENTITY = BLOCK;            // g_factory_identify
constexpr int ID_SERIAL = IDENTITY + 16;   // char[20], blank-padded
constexpr int ID_MODEL = IDENTITY + 36;    // char[40]
constexpr int ID_FW_REV = IDENTITY + 76;   // char[8]
constexpr int ID_PCI_IDS = IDENTITY + 120; // u16 x 6: VID, DID, SSVID, SSID, PCI VID, PCI SSVID
constexpr int TIMING = BLOCK + 256;        // g_flash_timing (0x900)
constexpr int SYS = BLOCK + 512;           // g_dpd_param_sys / pSYSParam (0xA00)
constexpr int SYS_LDR_BLOCK = SYS + 28;    // u8[8 channels][4 CEs]: bits of the loader blocks
constexpr int SYS_RSVD_RATE = SYS + 92;    // u16 wResRatio
constexpr int SYS_DEF_PERCENT = SYS + 94;  // u16
constexpr int SYS_FEATURE = 0xA98;         // u32 feature switches
constexpr int SYS_SECURITY = 0xA9C;        // u32 security set-up
constexpr int SYS_CUSTOMER_ID = 0xAA8;     // u32
constexpr int SYS_FEATURE_ID = 0xAAC;      // u32
constexpr int DIE_TO_CECH = BLOCK + 1024;  // u8[64] (0xC00)
constexpr int CECH_TO_DIE = BLOCK + 1088;  // u8[128] (0xC40)
constexpr int FLASH_INFO = BLOCK + 1216;   // flash information (0xCC0), 20 bytes

// Flash information bytes (relative to FLASH_INFO).
constexpr int FI_VENDOR = 0;
constexpr int FI_TYPE = 1;
constexpr int FI_BLOCKS = 2;  // u16
constexpr int FI_PAGES = 4;   // u16
constexpr int FI_PAGE_KB = 6; // u16
constexpr int FI_DIE_PER_CE = 8;
constexpr int FI_PLANES = 9;
constexpr int FI_LDPC = 11;
constexpr int FI_BLOCK_ATTRIBUTE = 12;
constexpr int FI_CHANNELS = 13;
constexpr int FI_BANKS = 14;
constexpr int FI_CE = 15;
constexpr int FI_DEF_RATIO = 16; // u16
constexpr int FI_DRAM_TYPE = 18; // u16

} // namespace fw_param
