// The flash part table: one row per part of the flash list, vendor after
// vendor, filled by the flash-list reader and read by the geometry
// derivation and the flash auto-detect. In memory only; nothing writes a row
// to a file or a drive.
//
// The flash list's 25 tokens fill the named fields in this order (other
// names the design uses for a field are given as aliases):
//   1 part code (sFlashName)      2 sFlashFullName       3 ucFlashVendor
//   4 ucFlashType                 5 ucCE                 6 wBlocks
//   7 wPages                      8 wPageSize            9 ucDiePerCE
//  10 ucLdpcMode              11-16 aFlashID[0..5]      17 wExtendBlock (wExtendBlocks)
//  18 wLunUnitOffset (wRemapParam)       19 ucTablePageType (ucVersionPageByte)
//  20 ucFlashMode (ucTMCType)   21 ucPlanes             22 dwEndurance
//  23 ucPartVariant (ucRetryTableNo)     24 wSpareByte  25 wGpioStrap (wGPIOCode)
#pragma once

#include <cstdint>

constexpr int FLASH_TABLE_ROWS = 500;
constexpr int FLASH_VENDOR_MAX = 50;
constexpr int FLASH_VENDOR_NAME_SIZE = 20; // 19 characters and a NUL
constexpr int FLASH_NAME_SIZE = 32;        // 31 characters and a NUL

struct FLASH_TABLE_ROW {
    char sFlashName[FLASH_NAME_SIZE];     // part code; its first 4 characters select part rules
    char sFlashFullName[FLASH_NAME_SIZE]; // last letter 'e' / 'i': eTLC / iTLC
    uint8_t ucFlashVendor;
    uint8_t ucFlashType;
    uint8_t ucCE;
    uint16_t wBlocks;
    uint16_t wPages;
    uint16_t wPageSize; // KB
    uint8_t ucDiePerCE;
    uint8_t ucLdpcMode;
    uint8_t aFlashID[6];
    uint16_t wExtendBlock;   // alias wExtendBlocks
    uint16_t wLunUnitOffset; // alias wRemapParam
    uint8_t ucTablePageType; // alias ucVersionPageByte
    uint8_t ucFlashMode;     // alias ucTMCType: interface mode and timing family
    uint8_t ucPlanes;
    uint32_t dwEndurance;
    uint8_t ucPartVariant; // alias ucRetryTableNo
    uint16_t wSpareByte;
    uint16_t wGpioStrap; // alias wGPIOCode
};

// The table (the design's g_FlashPartTable is this table).
extern FLASH_TABLE_ROW gFlashTable[FLASH_TABLE_ROWS];
// Vendor names in file order.
extern char g_FlashVendorName[FLASH_VENDOR_MAX][FLASH_VENDOR_NAME_SIZE];
// Entry 0 is 0; entry v + 1 is the number of rows up to and including vendor v.
extern uint32_t g_FlashVendorRowStart[FLASH_VENDOR_MAX + 1];
