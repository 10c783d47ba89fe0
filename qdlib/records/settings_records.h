// The setting records of the tool. Every record is one static instance, zero
// at program start. The settings readers fill them field by field; the drive
// procedures read them.
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>

// The settings block. Only the fields the lower layers need are declared so
// far; the settings readers add theirs in record order.
struct AP_INI_STATE {
    // [Setting]: vendor commands travel through the firmware-download tunnel.
    uint8_t EnNvmeCmdMode;
    // No key: the native transports use the Intel RST/VMD path when set.
    uint8_t EnNvmeIntelVMDCmd;

    // Shared image buffers, allocated with the port buffers; every worker's
    // copy of this record points at the same buffers.
    uint8_t* pLdpcImage;
    uint8_t* pOpalImage;
    uint8_t* pNandMemImage;
    uint8_t* pUefiImage;
};

// Tool state: [RDSetting] switches, version and time texts, the tool folder.
struct AP_OT_SET {
    uint8_t DumpDebugFile;
    uint8_t NoCheckTablesBeforeDownloadCode;
    uint8_t DumpPftFile;       // the PFT log also receives DebugTraceToFile text
    char sMPTVer[16];
    char sGDPVer[16];
    char sMPTime[16];
    char sRDTVer[16];
    char sMPTimeShort[14];
    uint8_t bAutoDetectRunning;
    char sToolPath[260];
    uint16_t ScanUSBDelay;
    uint16_t wFwNeedBU;
    uint32_t dwFwNeedDataBU;
};

// [RDT] sorting parameters; the settings readers add the other fields in
// record order.
struct AP_RDT_PARAM {
    uint8_t DumpRAWFile;       // raw sorting-result dumps
};

extern AP_INI_STATE AP_INIState;
extern AP_OT_SET AP_OtSet;
extern AP_RDT_PARAM AP_RDT_Param;
