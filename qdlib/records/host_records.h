// Records of the production tool's windows that the device library reads or
// fills: the disk-interface list, the per-slot sort figures and die texts.
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>

constexpr int MAX_DEV_INFO = 256;
constexpr int DEVICE_PATH_TEXT = 1392;
constexpr int DEV_BLOCK_PATH_TEXT = 64;

// One enumerated disk interface. On Linux: DevicePath is the SCSI
// pass-through node ("/dev/sg2"), BlockPath the disk ("/dev/sdb"),
// deviceInstanceId the parent USB device ("2-1.4", compared with a port's
// deviceDesc by exact equality), devInst the sg number.
struct DEV_INFO {
    uint8_t aReserved[16];
    char deviceInstanceId[128];        // lower-case id of the disk's parent USB device
    uint32_t cbDetailSize;             // size word of the interface detail
    char DevicePath[DEVICE_PATH_TEXT]; // the disk's pass-through node
    uint32_t devInst;
    uint32_t parentDevInst;
    uint32_t bMatched; // set once a hub port has claimed this interface
    uint8_t aReserved2[4];
    char BlockPath[DEV_BLOCK_PATH_TEXT];
    char deviceDesc[80]; // native NVMe scan of the utilities: the disk's kernel name ("nvme0n1")
};

// The main window's global block, as far as the library uses it.
struct _AP_GOLBAL {
    DEV_INFO DevInfo[MAX_DEV_INFO];
    char sFlashIniVer[32]; // [Version] FlashIniVer of the flash list, "N/A" when absent
};

extern _AP_GOLBAL gJMGlobal;

// Per-slot sort figures written by the grading: [0] bad blocks, [1] ECC fails,
// [2] program fails, [3] erase fails, [4] factory bad blocks, [5] fail loop,
// [6] read loop, [7] fail and read loop as two bytes, [8] temperature.
constexpr int SORT_DEV_STAT_COUNT = 9;
extern uint16_t SortDevStat[MAX_SLOTS][SORT_DEV_STAT_COUNT];

// Per slot and die the identification text of the die's RDT info page.
constexpr int SORT_DIE_TEXT = 94;
extern char SortDieInfoText[MAX_SLOTS][MAX_CHANNELS][MAX_BANKS][MAX_LUNS][SORT_DIE_TEXT];
