// The per-port device record and its two tables: the USB port table the hub
// walk fills, and the run table the device scan, the workers and the panels
// share. Both are indexed by physical port (the walk's port number minus 1).
#pragma once

#include "qdlib/records/types.h"

#include <cstdint>

constexpr int PORT_TEXT = 80;         // driverKeyName, deviceDesc
constexpr int PORT_DEVICE_PATH = 256; // devicePath
constexpr int PORT_ITEM_STATES = 57;  // item rows 1..56, entry 0 unused

struct PORT_DEV_INFO {
    int bConnected;                // the walk found a device (not a hub) on the port
    int bDrivePresent;             // a drive of the family answered on the port
    int nBridgeChip;               // CHIP_TYPE
    int nBridgeProbe;              // chip kind << 12, 0 when no bridge answered
    char driverKeyName[PORT_TEXT]; // "vvvv:pppp" vendor and product of the USB device
    char deviceDesc[PORT_TEXT];    // USB device id ("2-1.4"): the key that pairs port and disk
    char devicePath[PORT_DEVICE_PATH];
    int nPhysicalDrive;
    int nCapacityMB;
    int nErrorItem;
    int nErrorDetail;
    uint8_t ucErrorDetailEx; // the detail's second byte, cleared with nErrorDetail
    int nResult;
    int nErrorCode;
    int nFailUnit;
    int nFailUnitCount;
    char sBurnedSerialNum[50];
    char sEUI64[43];
    char sPSID[34];
    char sAuxText[34];
    char sNGUID[40]; // NGUID text shown by the panels
    int8_t cTemperature;
    uint32_t devInst;
    uint32_t parentDevInst;
    int nItemState[PORT_ITEM_STATES];
    int nStatus; // PORT_STATUS
    int bQDChip; // the drive information utility and the updater: the port holds a controller drive
};

// Lineforge keeps 150 records per table, the drive information utility and
// the updater 128; the program sets the bound once at start (the tables are
// always MAX_PORTS long) and the walk never numbers a port beyond it.
extern PORT_DEV_INFO g_UsbPortInfo[MAX_PORTS];
extern PORT_DEV_INFO g_PortDevInfo[MAX_PORTS];
extern int g_nPortTableSize;
