// Per-port state of the device library: one AP_INSTANCE per physical port,
// indexed by the port number of the hub walk (never by panel slot), and the
// large per-port work buffers it points to.
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>
#include <cstdio>
#include <string>

// Sizes of the per-port work buffers.
constexpr uint32_t DEFECT_TABLE_BUF_SIZE = 256 * 1024;
constexpr uint32_t EARLY_TABLE_BUF_SIZE = 256 * 1024;
constexpr uint32_t ERASE_COUNT_BUF_SIZE = 256 * 1024;
constexpr uint32_t INFO_PAGE_BUF_SIZE = 4 * 1024;
constexpr uint32_t TABLE_BUF_SIZE = 1523712; // 0x174000
constexpr uint32_t SECTOR_BUF_SIZE = 512;
constexpr uint32_t PARAM_BUF_SIZE = 2048;
constexpr uint32_t REMAP_BUF_SIZE = 256 * 1024;
constexpr uint32_t TMC_BUF_SIZE = 16 * 1024;

// Sizes of the shared image buffers kept in AP_INIState.
constexpr uint32_t LDPC_IMAGE_SIZE = 40960;
constexpr uint32_t OPAL_IMAGE_SIZE = 262144;
constexpr uint32_t NAND_MEM_IMAGE_SIZE = 16384;
constexpr uint32_t UEFI_IMAGE_SIZE = 98304;

// Copy of the remap build's result that later steps read back.
struct PF_RESULT_COPY {
    uint16_t wScanBlockUnit;
    uint16_t wScanBlockUnit2;
    uint16_t wScanBlockUnit3;
    uint16_t wHSPD_BLK_Qnty_Count;
    uint16_t wTotalGoodBU;
    uint16_t wTotalAllGoodBU;
    uint16_t wBadCount;
    uint32_t dwUserUnAvailBlk;
    uint32_t dwTotalPhyBad;
};

// Size of one NAND unique-id slot; 32 bytes are used.
constexpr int FLASH_UID_SLOT = 34;
// The TMC record taken over from a drive (layout of the timing record).
constexpr int TMC_RECORD_SIZE = 256;

struct AP_INSTANCE {
    // Transport (written by the device scans).
    char* pDevicePath; // device node of the drive; null or empty: no device
    uint8_t bUsbBridge;
    uint8_t bNativeNVMe;
    uint8_t ucBridgeChip; // CHIP_TYPE
    uint8_t bEnAES;       // AES_MODE
    uint8_t aAESKey[16];
    int PhysicalDriveNumber; // number of the device node (drive information utility)

    // Loader blocks.
    uint16_t aLoaderBlockNo[MAX_CHANNELS][MAX_BANKS][2];
    uint8_t ucLoaderBlockNum;
    uint16_t wLoaderBlockParam; // set by the loader-block finder, read by the parameter builders
    uint16_t wAllGoodCapacity;
    uint16_t wEndPage;
    // Firmware kind of the last code block VP_IsValidLoaderBlock accepted for
    // this port (3 sorting, 4 system); per port so that workers never see
    // another port's answer.
    uint8_t ucCodeBlockFwMode;

    // Remap results.
    PF_RESULT_COPY aPfResult;
    uint16_t wRemapBuildParam; // handed to the remap builder's parameters
    uint32_t adwSysParamValues[3];
    uint16_t wLaterBadCount; // also read as wLaterBadBlockCount

    // Work buffers (allocated by AllocPortBuffers).
    uint8_t* pDefectTableBuf;
    uint8_t* pEarlyTableBuf;
    uint8_t* pEraseCountBuf;
    uint8_t* pInfoPageBuf; // also the 4 KB S.M.A.R.T. buffer
    uint8_t* pTableBuf;
    uint8_t* pSectorBuf;
    uint8_t* pParamBuf;
    uint8_t* pTmcBuf;
    uint8_t* pRemapBuf;

    // Sorting result.
    uint8_t bRdtResultFound;
    uint8_t bInheritSort;
    uint16_t wRdtResultBlock;
    uint8_t aRdtStatus[32]; // last sorting status record; byte 4 the state

    // Identity. Where the pieces of the tool give a text two sizes, the larger is kept.
    uint8_t bEraseCountRead;
    uint8_t bSnInherited;
    char sInheritSN[41];
    char sDriveSN[41]; // serial number read from the drive (20 used, space padded)
    char sLogSN[22];   // serial number in log-file names (20 used)
    char OldSN[21];
    char sNewSN[51];
    char sStoredSN[22];
    char sStoredMN[42];
    char sStoredFwRev[10];
    uint8_t aNGUID[16];
    uint8_t aOUI[3];

    // Customer slot log.
    uint8_t bIsRomCode;
    uint8_t bModeChecked;
    char sSlogTime[32];
    uint8_t ucRunResult; // fail flag of the slot log
    uint8_t ucErrorDesc; // error row of the slot log
    uint8_t ucRdtResult; // sorting-fail flag of the slot log

    // Timing taken over from the drive.
    uint8_t aTmcInherit[TMC_RECORD_SIZE];
    // 1 while aTmcInherit holds a record taken over from this port's drive in
    // this run (the parameter page's timing comes from it only then).
    uint8_t bTmcTakenOver;
    // The port's stored TMC byte, byte 9 of the timing record: the ZQ-long
    // flag of the drive's switch to the legacy interface (1 when the drive's
    // status byte was 0 and the timing file asks for the long ZQ
    // calibration), replaced by byte 9 of a record taken over from the drive.
    uint8_t ucTmcByte;
    uint32_t dwFreq;

    // Run.
    uint8_t aParamDigest[32];
    uint8_t aWorkArea[16];
    uint8_t ucSecondDownload; // 0, 0xD5..0xD8 (also read as ucSecondDownloadResult)
    uint32_t dwCapacityMB;    // tested capacity in MiB (also read as dwDiskCapacityMB)
    uint8_t bEncryptionMode;
    uint8_t ucEncryptMode; // 0 none, 1 SHA-256 + AES, 3 SM3 + SM4
    uint8_t ucFwMode;      // FW_MODE
    uint8_t aFlashUID[MAX_CHANNELS][MAX_BANKS][MAX_LUNS][FLASH_UID_SLOT];
    uint8_t aVrefData[1024];
    uint32_t dwSwitchToSLCValue;
};

static_assert(sizeof(AP_INSTANCE::aFlashUID) == 2176, "UID table is 2,176 bytes");

extern AP_INSTANCE AP_Instance[MAX_PORTS];

// Error slots: [port][item row] 2,048-byte buffers. The first table receives a
// failed procedure's out buffer; the second is written for some items.
extern uint8_t* ErrorSlotTable[MAX_PORTS][ERROR_SLOT_COUNT];
extern uint8_t* ErrorSlotTable2[MAX_PORTS][ERROR_SLOT_COUNT];

// Allocates the work buffers of every port, the error slots and the shared
// image buffers. Returns false (and writes why into *error) when memory runs
// out; everything taken so far is given back then. Calling it again while the
// buffers exist takes nothing new: it points the records at the buffers held
// (a second main window's constructor has cleared AP_INIState, the image
// buffers' addresses with it) and returns true.
bool AllocPortBuffers(std::string* error = nullptr);
// Gives back everything AllocPortBuffers took and clears the pointers. The
// caller stops and joins every worker first; while any PortBufferLease is
// still held nothing is freed and the call returns false.
bool FreePortBuffers();
// Points the records' buffer fields at the buffers held now (null when none),
// for code that has written the records whole, such as a test putting back
// records it saved.
void RepointPortBuffers();

// Forgets what the port's last drive left behind for the next one's pages:
// the timing page buffer, the taken-over timing record and TMC byte, the
// virtual-unit map buffer, the preformat results and the values the
// loader-block finder and the block check took from a drive. Called when a
// run begins on the port, so that only this run's calibration, take-over,
// preformat and finder reach this drive's loader blocks.
void ForgetPortDrive(uint8_t port);

// Held by every thread that works on the port buffers (the port workers), so
// that the buffers cannot be given back under it.
class PortBufferLease {
  public:
    PortBufferLease();
    ~PortBufferLease();
    PortBufferLease(const PortBufferLease&) = delete;
    PortBufferLease& operator=(const PortBufferLease&) = delete;
};
// Leases held now (the number of workers at work on the ports).
int PortLeaseCount();
// True while the buffers exist.
bool PortBuffersAllocated();

// DebugTrace, and the same text written unchanged to stream when the PFT log
// switch is on. A null stream only traces.
void DebugTraceToFile(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
